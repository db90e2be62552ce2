#include "platform/win32/process_win32.h"

#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/executable_image.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "platform/win32/console_win32.h"
#include "platform/win32/system_message.h"
#include "platform/win32/owners.h"

namespace platform::win32 {

namespace {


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
    // The path is kept here: the state points at it until the close. With a
    // handle, the file is read through it, never opened again by its path.
    TrustCheck(std::wstring path, HANDLE file) : path_(std::move(path)) {
        file_.cbStruct = sizeof file_;
        file_.pcwszFilePath = path_.c_str();
        file_.hFile = file;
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
    // The chain of the first signer's certificate, as the verification built
    // it; owned by the state, so it lives as long as this object.
    [[nodiscard]] PCCERT_CHAIN_CONTEXT signerChain() const noexcept {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
        if (provider == nullptr) return nullptr;
        const CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        if (signer == nullptr || signer->pChainContext == nullptr || signer->pChainContext->cChain == 0 ||
            signer->pChainContext->rgpChain[0]->cElement == 0) {
            return nullptr;
        }
        return signer->pChainContext;
    }

private:
    std::wstring path_;
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file_{};
    WINTRUST_DATA data_{};
    LONG status_ = 0;
};

// The certificate's subject as text; nothing when it has none that can be
// read. CertGetNameStringW answers the length with the terminating NUL, and 1
// (the NUL alone) for a name it cannot give.
std::optional<std::wstring> subjectName(PCCERT_CONTEXT certificate) {
    DWORD nameType = CERT_X500_NAME_STR;
    const DWORD length = CertGetNameStringW(certificate, CERT_NAME_RDN_TYPE, 0, &nameType, nullptr, 0);
    if (length <= 1) return std::nullopt;
    std::wstring subject(length, L'\0');
    if (CertGetNameStringW(certificate, CERT_NAME_RDN_TYPE, 0, &nameType, subject.data(), length) != length) {
        return std::nullopt;
    }
    subject.resize(wcsnlen(subject.c_str(), subject.size()));
    if (subject.empty()) return std::nullopt;
    return subject;
}

// The subject of the certificate that signed a file, once its signature and
// the signer's chain up to a trusted root have been verified; read through
// `file` when it is given. Wine's WinVerifyTrust answers success for a chain
// that ends in an untrusted root (a self-signed certificate with a
// publisher's subject, say), so the chain goes through the Authenticode
// policy once more; on Windows that repeats what WinVerifyTrust did.
errors::Result<std::wstring> signerSubject(const std::string& path, HANDLE file = nullptr) {
    const auto refused = [&](unsigned long code) {
        return errors::fail(errors::Error(path + ": " + systemMessage(code)));
    };
    const TrustCheck trust(wide(path), file);
    if (trust.status() != ERROR_SUCCESS) return refused(static_cast<DWORD>(trust.status()));
    const PCCERT_CHAIN_CONTEXT chain = trust.signerChain();
    if (chain == nullptr) return refused(static_cast<DWORD>(TRUST_E_NO_SIGNER_CERT));

    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &verdict)) {
        return refused(GetLastError());
    }
    if (verdict.dwError != ERROR_SUCCESS) return refused(verdict.dwError);

    // Two names that cannot be read would compare equal: such a signer is nobody.
    auto subject = subjectName(chain->rgpChain[0]->rgpElement[0]->pCertContext);
    if (!subject) return errors::fail(path + ": the signer's subject name cannot be read");
    return std::move(*subject);
}

}  // namespace

errors::Result<std::string> ProcessWin32::executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return errors::fail(errors::Error("GetModuleFileName: " + systemMessage(GetLastError())));
        // A full buffer means the name was cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ProcessWin32::commandLineProgram() {
    const auto arguments = commandLineArguments();
    return arguments.empty() ? std::string() : arguments.front();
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
    const handles::UniqueAny<wchar_t*, FreeEnvironmentStringsW> block(GetEnvironmentStringsW());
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

errors::Status ProcessWin32::checkSameSigner(File& candidate, const std::string& reference) {
    const auto size = candidate.size();
    if (!size) return errors::forward(size);
    std::string headers(static_cast<std::size_t>(std::min<std::uint64_t>(*size, kExecutableHeaderBytes)), '\0');
    if (auto read = candidate.readAt(0, headers); !read) return read;
    if (auto executable = checkWindowsExecutable(headers); !executable) {
        return errors::fail(errors::Error::wrap(candidate.name(), executable.error()));
    }
    const auto candidateSubject =
        signerSubject(candidate.name(), reinterpret_cast<HANDLE>(candidate.nativeHandle()));
    if (!candidateSubject) return errors::forward(candidateSubject);
    const auto referenceSubject = signerSubject(reference);
    if (!referenceSubject) return errors::fail(errors::Error::wrap("running executable", referenceSubject.error()));
    if (*candidateSubject != *referenceSubject) {
        return errors::fail("signed by another publisher: " + narrow(*candidateSubject) + ", expected " +
                            narrow(*referenceSubject));
    }
    return {};
}

}  // namespace platform::win32
