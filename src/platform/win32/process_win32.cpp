#include "platform/win32/process_win32.h"

#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstddef>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "platform/win32/system_message.h"

namespace platform::win32 {

namespace {

struct LocalFreer {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
struct HandleCloser {
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
struct EnvironmentFreer {
    void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};
struct StoreCloser {
    void operator()(HCERTSTORE store) const noexcept { CertCloseStore(store, 0); }
};
struct MessageCloser {
    void operator()(HCRYPTMSG message) const noexcept { CryptMsgClose(message); }
};
struct CertificateFreer {
    void operator()(PCCERT_CONTEXT certificate) const noexcept { CertFreeCertificateContext(certificate); }
};
using UniqueCertificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

// An attribute list of CreateProcessW, deleted once initialised.
class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_ =
            std::make_unique<std::max_align_t[]>((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
    }
    ~AttributeList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    std::unique_ptr<std::max_align_t[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

UniqueHandle openNul(DWORD access, SECURITY_ATTRIBUTES& inheritable) {
    const HANDLE handle = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The state WinVerifyTrust keeps after a verification, released on every path.
class TrustCheck {
public:
    explicit TrustCheck(const std::wstring& path) {
        file_.cbStruct = sizeof file_;
        file_.pcwszFilePath = path.c_str();
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = WTD_REVOKE_NONE;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &file_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        status_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    ~TrustCheck() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    TrustCheck(const TrustCheck&) = delete;
    TrustCheck& operator=(const TrustCheck&) = delete;
    [[nodiscard]] LONG status() const noexcept { return status_; }

private:
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file_{};
    WINTRUST_DATA data_{};
    LONG status_ = 0;
};

// The subject of the certificate that signed a file whose signature has been verified.
errors::Result<std::wstring> signerSubject(const std::string& path) {
    const std::wstring file = wide(path);
    const TrustCheck trust(file);
    if (trust.status() != ERROR_SUCCESS) {
        return std::unexpected(errors::Error(path + ": " + systemMessage(static_cast<DWORD>(trust.status()))));
    }

    DWORD encoding = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, nullptr, nullptr, &store, &message, nullptr)) {
        return std::unexpected(errors::Error(path + ": " + systemMessage(GetLastError())));
    }
    const std::unique_ptr<void, StoreCloser> storeOwner(store);
    const std::unique_ptr<void, MessageCloser> messageOwner(message);

    DWORD size = 0;
    if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
        return std::unexpected(errors::Error(path + ": " + systemMessage(GetLastError())));
    }
    // The record holds pointers into the rest of the buffer: keep it aligned for them.
    auto buffer =
        std::make_unique<std::max_align_t[]>((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.get(), &size)) {
        return std::unexpected(errors::Error(path + ": " + systemMessage(GetLastError())));
    }
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.get());
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    const UniqueCertificate certificate(
        CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    if (!certificate) return std::unexpected(errors::Error(path + ": " + systemMessage(GetLastError())));

    DWORD nameType = CERT_X500_NAME_STR;
    const DWORD length = CertGetNameStringW(certificate.get(), CERT_NAME_RDN_TYPE, 0, &nameType, nullptr, 0);
    std::wstring subject(length, L'\0');
    CertGetNameStringW(certificate.get(), CERT_NAME_RDN_TYPE, 0, &nameType, subject.data(), length);
    subject.resize(wcsnlen(subject.c_str(), subject.size()));
    return subject;
}

}  // namespace

errors::Result<std::string> ProcessWin32::executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(errors::Error("GetModuleFileName: " + systemMessage(GetLastError())));
        // A full buffer means the name was cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ProcessWin32::commandLineProgram() {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    const std::unique_ptr<void, LocalFreer> owner(words);
    if (words == nullptr || count < 1) return {};
    return narrow(words[0]);
}

errors::Status ProcessWin32::start(const Start& start) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const UniqueHandle input = openNul(GENERIC_READ, inheritable);
    if (!input) return std::unexpected(failure("open", "NUL", GetLastError()));
    const UniqueHandle output = openNul(GENERIC_WRITE, inheritable);
    if (!output) return std::unexpected(failure("open", "NUL", GetLastError()));

    // Only the null device's handles are handed to the new process.
    AttributeList attributes(1);
    HANDLE inherited[] = {input.get(), output.get()};
    if (attributes.get() == nullptr ||
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        return std::unexpected(failure("fork/exec", start.path, GetLastError()));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();
    startup.lpAttributeList = attributes.get();

    std::vector<std::u16string> arguments;
    for (const auto& argument : start.arguments) arguments.push_back(toUtf16(argument));
    const std::u16string line16 = commandLine(toUtf16(start.path), arguments);
    std::wstring line(line16.begin(), line16.end());
    // Each entry ends in NUL, and the block in one more.
    std::wstring block;
    for (const auto& entry : start.environment) {
        block += wide(entry);
        block += L'\0';
    }
    if (start.environment.empty()) block += L'\0';
    block += L'\0';
    const std::wstring program = wide(start.path);
    const std::wstring directory = wide(start.workingDirectory);

    PROCESS_INFORMATION created{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &created)) {
        return std::unexpected(failure("fork/exec", start.path, GetLastError()));
    }
    // Not waited for: its handles go at once.
    const UniqueHandle process(created.hProcess);
    const UniqueHandle thread(created.hThread);
    return {};
}

std::vector<std::string> ProcessWin32::environment() {
    const std::unique_ptr<wchar_t, EnvironmentFreer> block(GetEnvironmentStringsW());
    std::vector<std::string> entries;
    if (!block) return entries;
    for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += wcslen(entry) + 1) {
        entries.push_back(narrow(entry));
    }
    return entries;
}

std::string ProcessWin32::currentDirectory() {
    std::wstring buffer;
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    // The directory can change between the size query and the read.
    while (needed > buffer.size()) {
        buffer.resize(needed);
        needed = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (needed == 0) return {};
        if (needed < buffer.size()) {
            buffer.resize(needed);
            return narrow(buffer);
        }
    }
    return {};
}

errors::Status ProcessWin32::setHidden(const std::string& path) { return platform::setHidden(path); }

errors::Status ProcessWin32::checkSameSigner(const std::string& candidate, const std::string& reference) {
    const auto candidateSubject = signerSubject(candidate);
    if (!candidateSubject) return std::unexpected(candidateSubject.error());
    const auto referenceSubject = signerSubject(reference);
    if (!referenceSubject) return std::unexpected(errors::Error::wrap("running executable", referenceSubject.error()));
    if (*candidateSubject != *referenceSubject) {
        return errors::fail("signed by another publisher: " + narrow(*candidateSubject) + ", expected " +
                            narrow(*referenceSubject));
    }
    return {};
}

}  // namespace platform::win32
