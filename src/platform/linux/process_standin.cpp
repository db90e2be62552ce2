#include "platform/linux/process_standin.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "handles/unique_any.h"
#include "platform/executable_image.h"
#include "platform/files.h"

extern char** environ;

namespace platform::standin {

namespace {

void freeCertificates(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// The signers list of PKCS7_get0_signers borrows its certificates.
void freeSigners(STACK_OF(X509) * s) { sk_X509_free(s); }

using UniqueBio = handles::UniqueAny<BIO*, BIO_free>;
using UniqueX509 = handles::UniqueAny<X509*, X509_free>;
using UniqueKey = handles::UniqueAny<EVP_PKEY*, EVP_PKEY_free>;
using UniquePkcs7 = handles::UniqueAny<PKCS7*, PKCS7_free>;
using UniqueStore = handles::UniqueAny<X509_STORE*, X509_STORE_free>;
using UniqueStoreContext = handles::UniqueAny<X509_STORE_CTX*, X509_STORE_CTX_free>;
using UniqueCertificates = handles::UniqueAny<STACK_OF(X509) *, freeCertificates>;
using UniqueSigners = handles::UniqueAny<STACK_OF(X509) *, freeSigners>;

// A posix_spawn record between its init and destroy calls.
template <class T, int (*init)(T*), int (*destroy)(T*)>
struct SpawnRecord {
    T value;
    SpawnRecord() { init(&value); }
    ~SpawnRecord() { destroy(&value); }
    SpawnRecord(const SpawnRecord&) = delete;
    SpawnRecord& operator=(const SpawnRecord&) = delete;
};
using FileActions =
    SpawnRecord<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnRecord<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

constexpr std::size_t kTrailerSize = 8 + kSignatureMagic.size();

std::string opensslText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

UniqueBio memoryOf(std::string_view bytes) {
    return UniqueBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM text, in order.
UniqueCertificates certificatesOf(std::string_view pem) {
    UniqueCertificates certificates(sk_X509_new_null());
    const UniqueBio bio = memoryOf(pem);
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        sk_X509_push(certificates.get(), certificate);
    }
    ERR_clear_error();  // the end of the text reads as an error
    return certificates;
}

std::string subjectText(X509* certificate) {
    const UniqueBio out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Why the certificate does not chain up to a trusted root (the system's store
// or one of `rootsPem`) through the untrusted certificates given with it;
// nothing when it does.
std::optional<std::string> chainFault(X509* certificate, STACK_OF(X509) * untrusted, const std::string& rootsPem) {
    const UniqueStore store(X509_STORE_new());
    X509_STORE_set_default_paths(store.get());
    const UniqueCertificates roots = certificatesOf(rootsPem);
    for (int i = 0; i < sk_X509_num(roots.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), i));
    const UniqueStoreContext context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificate, untrusted) != 1) {
        return opensslText();
    }
    const bool verified = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    if (verified) return std::nullopt;
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

// The length of the signature a signed file's trailer gives; nothing when the
// file has no trailer, or one whose length does not fit the file.
std::optional<std::size_t> signatureLength(std::string_view file) {
    if (file.size() < kTrailerSize || !file.ends_with(kSignatureMagic)) return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        length |= std::uint64_t{static_cast<unsigned char>(file[file.size() - kTrailerSize + i])} << (8 * i);
    }
    if (length == 0 || length > file.size() - kTrailerSize) return std::nullopt;
    return static_cast<std::size_t>(length);
}

// The signer's certificate of a signed file, once its signature, its chain,
// its use and its subject name have been verified. `path` names the file in
// the failures.
errors::Result<UniqueX509> verifiedSigner(std::string_view file, const std::string& path,
                                          const std::string& trustedRootsPem) {
    if (file.size() < kTrailerSize || !file.ends_with(kSignatureMagic)) return errors::fail("not signed: " + path);
    const std::string broken = "broken signature: " + path;
    const auto length = signatureLength(file);
    if (!length) return errors::fail(broken);
    const std::size_t payloadSize = file.size() - kTrailerSize - *length;
    const auto* der = reinterpret_cast<const unsigned char*>(file.data() + payloadSize);
    const UniquePkcs7 signature(d2i_PKCS7(nullptr, &der, static_cast<long>(*length)));
    if (!signature || !PKCS7_type_is_signed(signature.get())) {
        ERR_clear_error();
        return errors::fail(broken);
    }

    // The signature over the payload here; the chain below, with a reason when it fails.
    const UniqueBio payload = memoryOf(file.substr(0, payloadSize));
    if (PKCS7_verify(signature.get(), nullptr, nullptr, payload.get(), nullptr,
                     PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOVERIFY) != 1) {
        ERR_clear_error();
        return errors::fail(broken);
    }
    const UniqueSigners signers(PKCS7_get0_signers(signature.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) < 1) {
        ERR_clear_error();
        return errors::fail(broken);
    }
    X509* signer = sk_X509_value(signers.get(), 0);
    if (const auto fault = chainFault(signer, signature->d.sign->cert, trustedRootsPem)) {
        return errors::fail("untrusted signer: " + path + " (" + *fault + ")");
    }
    if ((X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
        return errors::fail("signer is not a code-signing certificate: " + path);
    }
    // Two empty names would compare equal: a signer without one is nobody.
    if (X509_NAME_entry_count(X509_get_subject_name(signer)) == 0) {
        return errors::fail("signer has no subject name: " + path);
    }
    X509_up_ref(signer);
    return UniqueX509(signer);
}

// The whole of an open file, read through its descriptor.
errors::Result<std::string> contentOf(platform::File& file) {
    const auto size = file.size();
    if (!size) return errors::forward(size);
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    if (auto read = file.readAt(0, bytes); !read) return errors::forward(read);
    return bytes;
}

}  // namespace

ProcessStandin::ProcessStandin(std::string trustedRootsPem)
    : executable_(errors::fail("")), trustedRootsPem_(std::move(trustedRootsPem)) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            executable_ = std::unexpected(errors::fileError("readlink", "/proc/self/exe", errno));
            return;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // Linux marks a removed file; the path is still where the program was started from.
    constexpr std::string_view deleted = " (deleted)";
    if (buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
    executable_ = std::move(buffer);
}

errors::Result<std::string> ProcessStandin::executablePath() { return executable_; }

std::string ProcessStandin::commandLineProgram() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

errors::Status ProcessStandin::start(const Start& start) {
    FileActions files;
    posix_spawn_file_actions_addopen(&files.value, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files.value, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files.value, 2, "/dev/null", O_WRONLY, 0);
    if (!start.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&files.value, start.workingDirectory.c_str());
    }
    // The new program starts clean: no signal blocked (a stopping program may
    // block its stop signals) and none ignored (servers ignore SIGPIPE).
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    posix_spawnattr_setsigdefault(&attributes.value, &all);
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(start.path.c_str()));
    for (const auto& argument : start.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : start.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int failed = posix_spawn(&pid, start.path.c_str(), &files.value, &attributes.value, argv.data(), envp.data());
    if (failed != 0) return std::unexpected(errors::fileError("fork/exec", start.path, failed));
    // Not waited for, but reaped when it ends, so that no zombie stays.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
}

std::vector<std::string> ProcessStandin::environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::string ProcessStandin::currentDirectory() {
    std::error_code error;
    const auto directory = std::filesystem::current_path(error);
    return error ? std::string() : directory.string();
}

errors::Status ProcessStandin::setHidden(const std::string& path) { return platform::setHidden(path); }

bool ProcessStandin::isHidden(const std::string& path) const { return platform::isHidden(path); }

errors::Status ProcessStandin::checkSameSigner(platform::File& candidate, const std::string& reference) {
    const auto candidateBytes = contentOf(candidate);
    if (!candidateBytes) return errors::forward(candidateBytes);
    // The executable is the payload before the signature, or the whole file when it carries none.
    const std::string_view file = *candidateBytes;
    const auto length = signatureLength(file);
    const std::string_view image = length ? file.substr(0, file.size() - kTrailerSize - *length) : file;
    // A terminal's release is a Windows program; this machine starts what it
    // installs, so its own program format passes too.
    if (auto executable = platform::checkWindowsExecutable(image);
        !executable && !platform::checkLinuxExecutable(image)) {
        return errors::fail(errors::Error::wrap(candidate.name(), executable.error()));
    }
    const auto candidateSigner = verifiedSigner(file, candidate.name(), trustedRootsPem_);
    if (!candidateSigner) return errors::forward(candidateSigner);
    // The running executable is this build's own file, debug information
    // included; it is bounded by what a download may be at most.
    constexpr std::size_t kLargestExecutable = std::size_t{1} << 30;
    const auto referenceBytes = platform::readFile(reference, kLargestExecutable);
    if (!referenceBytes) return errors::fail(errors::Error::wrap("running executable", referenceBytes.error()));
    const auto referenceSigner = verifiedSigner(*referenceBytes, reference, trustedRootsPem_);
    if (!referenceSigner) return errors::fail(errors::Error::wrap("running executable", referenceSigner.error()));
    if (X509_NAME_cmp(X509_get_subject_name(candidateSigner->get()), X509_get_subject_name(referenceSigner->get())) !=
        0) {
        return errors::fail("signed by another publisher: " + subjectText(candidateSigner->get()) + ", expected " +
                            subjectText(referenceSigner->get()));
    }
    return {};
}

std::size_t countCertificates(std::string_view pem) {
    return static_cast<std::size_t>(sk_X509_num(certificatesOf(pem).get()));
}

errors::Result<std::string> ProcessStandin::sign(std::string_view payload, std::string_view certificatePem,
                                                 std::string_view privateKeyPem, std::string_view chainPem) {
    const UniqueBio certificateBio = memoryOf(certificatePem);
    const UniqueX509 certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!certificate) return errors::fail("signing certificate: " + opensslText());
    const UniqueBio keyBio = memoryOf(privateKeyPem);
    const UniqueKey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) return errors::fail("signing key: " + opensslText());
    const UniqueCertificates chain = certificatesOf(chainPem);
    const UniqueBio data = memoryOf(payload);
    const UniquePkcs7 signature(
        PKCS7_sign(certificate.get(), key.get(), chain.get(), data.get(), PKCS7_DETACHED | PKCS7_BINARY));
    if (!signature) return errors::fail("signing: " + opensslText());
    const int length = i2d_PKCS7(signature.get(), nullptr);
    if (length <= 0) return errors::fail("signing: " + opensslText());

    std::string signed_(payload);
    signed_.resize(payload.size() + static_cast<std::size_t>(length));
    auto* out = reinterpret_cast<unsigned char*>(signed_.data() + payload.size());
    i2d_PKCS7(signature.get(), &out);
    for (std::size_t i = 0; i < 8; ++i) signed_ += static_cast<char>((std::uint64_t(length) >> (8 * i)) & 0xFF);
    signed_ += kSignatureMagic;
    return signed_;
}

}  // namespace platform::standin
