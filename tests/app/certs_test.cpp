#include "app/certs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/tls_material.h"
#include "handles/unique_any.h"

namespace {

using namespace tls_material;

std::string withCrlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// One server key pair, one of another server, an RSA one and a small chain.
class Certs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Material;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    struct Material {
        Key key = ecKey();
        Cert cert = certificate(key.get(), "127.0.0.1");
        Key otherKey = ecKey();
        Cert otherCert = certificate(otherKey.get(), "other");
        Key rsa = rsaKey();
        Cert rsaCert = certificate(rsa.get(), "rsa");
        Key caKey = ecKey();
        Cert ca = certificate(caKey.get(), "Test CA");
        Key leafKey = ecKey();
        Cert leaf = certificate(leafKey.get(), "leaf", caKey.get(), ca.get());
    };
    static Material* server;
};

Certs::Material* Certs::server = nullptr;

std::string leafName(const app::TlsContext& context) {
    X509* cert = SSL_CTX_get0_certificate(context->native_handle());
    if (cert == nullptr) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
}

int extraChainCerts(const app::TlsContext& context) {
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(context->native_handle(), &chain);
    return chain == nullptr ? 0 : sk_X509_num(chain);
}

TEST_F(Certs, KeyPairsThatLoad) {
    const Material& m = *server;
    struct Case {
        const char* name;
        std::string certs;
        std::string key;
        std::string leaf;
        int chain;
    };
    const Case cases[] = {
        {"EC with PKCS#8 key", certPem(m.cert.get()), keyPem(m.key.get()), "127.0.0.1", 0},
        {"EC key in its own form", certPem(m.cert.get()), traditionalKeyPem(m.key.get()), "127.0.0.1", 0},
        {"RSA key in its own form", certPem(m.rsaCert.get()), traditionalKeyPem(m.rsa.get()), "rsa", 0},
        {"text before the key", certPem(m.cert.get()),
         "Key of the local test server.\nKeep it secret.\n\n" + keyPem(m.key.get()), "127.0.0.1", 0},
        {"other blocks before the key", certPem(m.cert.get()),
         "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + certPem(m.cert.get()) +
             traditionalKeyPem(m.key.get()),
         "127.0.0.1", 0},
        {"first key wins", certPem(m.cert.get()), keyPem(m.key.get()) + keyPem(m.otherKey.get()), "127.0.0.1", 0},
        {"chain in file order, text between", "server:\n" + certPem(m.leaf.get()) + "issuer:\n" + certPem(m.ca.get()),
         keyPem(m.leafKey.get()), "leaf", 1},
        {"other blocks in the chain file skipped", keyPem(m.otherKey.get()) + certPem(m.cert.get()),
         keyPem(m.key.get()), "127.0.0.1", 0},
        {"CR LF line ends", withCrlf(certPem(m.cert.get())), withCrlf(keyPem(m.key.get())), "127.0.0.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = app::x509KeyPair(c.certs, c.key);
        ASSERT_TRUE(context.has_value()) << context.error().text();
        EXPECT_EQ(leafName(*context), c.leaf);
        EXPECT_EQ(extraChainCerts(*context), c.chain);
    }
}

// No protocol version bounds of our own: those of a fresh server context stay.
TEST_F(Certs, ProtocolVersionsStayAtTheDefaults) {
    const auto context = app::x509KeyPair(certPem(server->cert.get()), keyPem(server->key.get()));
    ASSERT_TRUE(context.has_value()) << context.error().text();
    const handles::UniqueAny<SSL_CTX*, SSL_CTX_free> fresh(SSL_CTX_new(TLS_server_method()));
    ASSERT_NE(fresh, nullptr);
    SSL_CTX* loaded = (*context)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(loaded), SSL_CTX_get_min_proto_version(fresh.get()));
    EXPECT_EQ(SSL_CTX_get_max_proto_version(loaded), SSL_CTX_get_max_proto_version(fresh.get()));
}

TEST_F(Certs, KeyPairsThatFail) {
    const Material& m = *server;
    const std::string cert = certPem(m.cert.get());
    const std::string key = keyPem(m.key.get());
    struct Case {
        const char* name;
        std::string certs;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {"empty chain file", "", key, "tls: failed to find any PEM data in certificate input"},
        {"block not at a line start", "xx" + cert, key, "tls: failed to find any PEM data in certificate input"},
        {"broken base64", "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n", key,
         "tls: failed to find any PEM data in certificate input"},
        {"files switched", key, cert,
         "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
         "have been switched"},
        {"no certificate block", "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + traditionalKeyPem(m.key.get()), key,
         "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
         "following types: [FOO EC PRIVATE KEY]"},
        {"empty key file", cert, "", "tls: failed to find any PEM data in key input"},
        {"certificate as key", cert, cert, "tls: found a certificate rather than a key in the PEM for the private key"},
        {"no key block", cert, "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + cert,
         "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
         "the following types: [FOO CERTIFICATE]"},
        {"label without the blank", cert, "-----BEGIN ECPRIVATE KEY-----\nAAAA\n-----END ECPRIVATE KEY-----\n",
         "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
         "the following types: [ECPRIVATE KEY]"},
        {"key not DER", cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "tls: failed to parse private key"},
        {"certificate not DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key,
         "x509: malformed certificate"},
        {"key of another certificate", cert, keyPem(m.otherKey.get()), "tls: private key does not match public key"},
        {"key of another kind", cert, keyPem(m.rsa.get()), "tls: private key type does not match public key type"},
        {"key of the second certificate", certPem(m.leaf.get()) + certPem(m.ca.get()), keyPem(m.caKey.get()),
         "tls: private key does not match public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = app::x509KeyPair(c.certs, c.key);
        ASSERT_FALSE(context.has_value());
        EXPECT_EQ(context.error().text(), c.error);
    }
}

TEST_F(Certs, LoadCertsFromFiles) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("certs_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    };
    const auto cert = write("cert.pem", certPem(server->cert.get()));
    const auto key = write("key.pem", keyPem(server->key.get()));
    const auto otherKey = write("other.pem", keyPem(server->otherKey.get()));
    const auto missing = dir / "missing.pem";

    const auto loaded = app::loadCerts(cert, key);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(leafName(*loaded), "127.0.0.1");

    struct Case {
        std::filesystem::path cert;
        std::filesystem::path key;
        std::string error;
        std::string cause;
    };
    const Case cases[] = {
        // The key file is not read once the chain file failed.
        {missing, missing, "reading TLS certificate file: open " + missing.string() + ": No such file or directory",
         "open " + missing.string() + ": No such file or directory"},
        {cert, missing, "reading TLS key file: open " + missing.string() + ": No such file or directory",
         "open " + missing.string() + ": No such file or directory"},
        {dir, key, "reading TLS certificate file: read " + dir.string() + ": Is a directory",
         "read " + dir.string() + ": Is a directory"},
        {cert, otherKey, "X509KeyPair failed: tls: private key does not match public key",
         "tls: private key does not match public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto failed = app::loadCerts(c.cert, c.key);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().text(), c.error);
        ASSERT_TRUE(failed.error().cause().has_value());
        EXPECT_EQ(failed.error().cause()->text(), c.cause);
    }
}

}  // namespace
