#include "platform/linux/process_standin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

using platform::standin::ProcessStandin;

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "process-standin-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A certificate and its private key, as PEM texts.
struct Identity {
    std::string certificate;
    std::string key;
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string pemOf(const std::function<int(BIO*)>& write) {
    const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A certificate for the common name, made a CA when asked, signed by the issuer or by itself.
Identity makeIdentity(const std::string& commonName, const Identity* issuer = nullptr, bool ca = false) {
    static long serial = 1;
    const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    const std::unique_ptr<X509, X509Free> certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_pubkey(certificate.get(), key.get());

    std::unique_ptr<X509, X509Free> issuerCertificate;
    std::unique_ptr<EVP_PKEY, KeyFree> issuerKey;
    if (issuer != nullptr) {
        const std::unique_ptr<BIO, BioFree> certificateBio(BIO_new_mem_buf(issuer->certificate.data(), -1));
        issuerCertificate.reset(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
        const std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(issuer->key.data(), -1));
        issuerKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    }
    X509* signerCertificate = issuer != nullptr ? issuerCertificate.get() : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signerCertificate));
    X509V3_CTX context;
    X509V3_set_ctx(&context, signerCertificate, certificate.get(), nullptr, nullptr, 0);
    X509_EXTENSION* constraints =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(certificate.get(), constraints, -1);
    X509_EXTENSION_free(constraints);
    X509_sign(certificate.get(), issuer != nullptr ? issuerKey.get() : key.get(), EVP_sha256());

    return {pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
            pemOf([&](BIO* bio) {
                return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
}

std::string signedBy(std::string_view payload, const Identity& signer, std::string_view chain = {}) {
    auto bytes = ProcessStandin::sign(payload, signer.certificate, signer.key, chain);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
    return bytes.value_or("");
}

class SignatureTest : public ::testing::Test {
protected:
    TempDir dir;
    const Identity publisher = makeIdentity("Dockhand Publisher");
    const std::string reference = dir.file("dockhand.exe");
    const std::string candidate = dir.file("candidate.exe");

    void SetUp() override { writeFile(reference, signedBy("running program", publisher)); }
};

TEST_F(SignatureTest, RefusesAllButTheSamePublisher) {
    // The same subject under another key is the same publisher.
    const Identity renewed = makeIdentity("Dockhand Publisher");
    const Identity other = makeIdentity("Someone Else");
    std::string tampered = signedBy("new program", publisher);
    tampered[2] ^= 0x20;
    const std::string magic(platform::standin::kSignatureMagic);
    const std::string badDer = "new program" "junk!" + std::string("\x05\0\0\0\0\0\0\0", 8) + magic;
    const std::string overlong = "x" + std::string("\xff\0\0\0\0\0\0\0", 8) + magic;

    struct Case {
        const char* name;
        std::string candidateBytes;
        std::string referenceBytes;  // empty: the publisher's signed reference
        std::string error;           // empty: accepted
    };
    const Case cases[] = {
        {"same publisher", signedBy("new program", publisher), "", ""},
        {"same subject, new key", signedBy("new program", renewed), "", ""},
        {"unsigned", "new program", "", "not signed: " + candidate},
        {"payload changed after signing", tampered, "", "broken signature: " + candidate},
        {"trailer without a signature", badDer, "", "broken signature: " + candidate},
        {"length beyond the file", overlong, "", "broken signature: " + candidate},
        {"other publisher", signedBy("new program", other), "",
         "signed by another publisher: CN=Someone Else, expected CN=Dockhand Publisher"},
        {"running executable unsigned", signedBy("new program", publisher), "running program",
         "running executable: not signed: " + reference},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(candidate, c.candidateBytes);
        writeFile(reference, c.referenceBytes.empty() ? signedBy("running program", publisher) : c.referenceBytes);
        ProcessStandin process;
        const auto checked = process.checkSameSigner(candidate, reference);
        EXPECT_EQ(checked.has_value() ? "" : checked.error().text(), c.error);
    }
}

TEST_F(SignatureTest, MissingCandidateIsRefused) {
    ProcessStandin process;
    const auto checked = process.checkSameSigner(dir.file("missing.exe"), reference);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "open " + dir.file("missing.exe") + ": No such file or directory");
}

TEST_F(SignatureTest, TrustedRootsDecideTheChain) {
    const Identity root = makeIdentity("Dockhand Root", nullptr, true);
    const Identity intermediate = makeIdentity("Dockhand Code Signing CA", &root, true);
    const Identity chained = makeIdentity("Dockhand Publisher", &intermediate);
    const Identity strangerRoot = makeIdentity("Stranger Root", nullptr, true);
    const Identity strangerSigned = makeIdentity("Dockhand Publisher", &strangerRoot);
    writeFile(reference, signedBy("running program", chained, intermediate.certificate));

    struct Case {
        const char* name;
        std::string candidateBytes;
        std::string error;
    };
    const Case cases[] = {
        {"chain up to the root", signedBy("new program", chained, intermediate.certificate), ""},
        {"chain certificate missing", signedBy("new program", chained), "untrusted signer: " + candidate},
        {"other root, same subject", signedBy("new program", strangerSigned), "untrusted signer: " + candidate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(candidate, c.candidateBytes);
        ProcessStandin process(root.certificate);
        const auto checked = process.checkSameSigner(candidate, reference);
        EXPECT_EQ(checked.has_value() ? "" : checked.error().text(), c.error);
    }
}

TEST(ProcessStandinTest, ReportsTheRunningProgram) {
    ProcessStandin process;
    const auto path = process.executablePath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(std::filesystem::path(process.commandLineProgram()).filename(), "test_platform");
    EXPECT_EQ(process.currentDirectory(), std::filesystem::current_path().string());
}

TEST(ProcessStandinTest, EnvironmentIsTheProcesssOwn) {
    ASSERT_EQ(setenv("DOCKHAND_STANDIN_PROBE", "a=b c", 1), 0);
    ProcessStandin process;
    const auto environment = process.environment();
    unsetenv("DOCKHAND_STANDIN_PROBE");
    EXPECT_EQ(std::count(environment.begin(), environment.end(), "DOCKHAND_STANDIN_PROBE=a=b c"), 1);
}

TEST(ProcessStandinTest, StartsWithArgumentsEnvironmentAndDirectory) {
    TempDir dir;
    const std::string fifo = dir.file("report");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string work = dir.file("work");
    std::filesystem::create_directory(work);

    // The child reports through a named pipe: reading it waits for the child, with no sleep.
    ProcessStandin process;
    const auto started = process.start({
        .path = "/bin/sh",
        .arguments = {"-c",
                      "exec >\"$REPORT\"; pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
                      "echo \"$EXTRA\"; if read -r line; then echo input; else echo no-input; fi",
                      "sh", "two words", "say \"hi\"", "", "back\\slash"},
        .environment = {"REPORT=" + fifo, "EXTRA=x y"},
        .workingDirectory = work,
    });
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(readFile(fifo), work + "\n[two words]\n[say \"hi\"]\n[]\n[back\\slash]\nx y\nno-input\n");
}

TEST(ProcessStandinTest, StartFailureNamesThePath) {
    TempDir dir;
    ProcessStandin process;
    const auto started = process.start({.path = dir.file("missing.exe"), .arguments = {}, .environment = {},
                                        .workingDirectory = {}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "fork/exec " + dir.file("missing.exe") + ": No such file or directory");
}

TEST(ProcessStandinTest, HiddenAttributeIsRecorded) {
    TempDir dir;
    const std::string hidden = dir.file(".dockhand.exe.old");
    const std::string plain = dir.file("dockhand.exe");
    writeFile(hidden, "old");
    writeFile(plain, "new");
    ProcessStandin process;
    ASSERT_TRUE(process.setHidden(hidden));
    EXPECT_TRUE(process.isHidden(hidden));
    EXPECT_FALSE(process.isHidden(plain));

    const auto missing = process.setHidden(dir.file("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "setxattr " + dir.file("missing") + ": No such file or directory");
}

}  // namespace
