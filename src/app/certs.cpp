#include "app/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/file_text.h"
#include "http/server.h"
#include "handles/unique_any.h"

namespace app {

namespace {

struct PemBlock {
    std::string type;
    std::string bytes;
};

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

std::string_view trimRight(std::string_view s, std::string_view chars) {
    const auto end = s.find_last_not_of(chars);
    return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// The first line (without its line break and trailing blanks) and what follows it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
    std::size_t i = data.find('\n');
    std::size_t j = 0;
    if (i == std::string_view::npos) {
        i = j = data.size();
    } else {
        j = i + 1;
        if (i > 0 && data[i - 1] == '\r') --i;
    }
    return {trimRight(data.substr(0, i), " \t"), data.substr(j)};
}

// Standard base64 with padding; line breaks are ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
    std::string clean;
    for (const char c : text) {
        if (c != '\r' && c != '\n') clean += c;
    }
    if (clean.size() % 4 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        const bool last = i + 4 == clean.size();
        int padding = 0;
        unsigned bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = clean[i + k];
            if (c == '=') {
                if (!last || k < 2) return std::nullopt;
                ++padding;
                bits <<= 6;
                continue;
            }
            const int v = value(c);
            if (v < 0 || padding > 0) return std::nullopt;
            bits = (bits << 6) | static_cast<unsigned>(v);
        }
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

// The next PEM block of data, skipping any text and broken blocks before it;
// `data` is left after the block.
std::optional<PemBlock> decodePem(std::string_view& data) {
    std::string_view rest = data;
    for (;;) {
        if (rest.starts_with(kPemStart.substr(1))) {
            rest.remove_prefix(kPemStart.size() - 1);
        } else if (const auto at = rest.find(kPemStart); at != std::string_view::npos) {
            rest.remove_prefix(at + kPemStart.size());
        } else {
            return std::nullopt;
        }
        auto [typeLine, afterType] = getLine(rest);
        rest = afterType;
        if (!typeLine.ends_with(kPemEndOfLine)) continue;
        typeLine.remove_suffix(kPemEndOfLine.size());

        // Header lines ("Proc-Type: ...") before the data.
        bool headers = false;
        for (;;) {
            if (rest.empty()) return std::nullopt;
            const auto [line, next] = getLine(rest);
            if (line.find(':') == std::string_view::npos) break;
            headers = true;
            rest = next;
        }

        std::size_t endIndex = 0;
        std::size_t endTrailerIndex = 0;
        if (!headers && rest.starts_with(kPemEnd.substr(1))) {
            endTrailerIndex = kPemEnd.size() - 1;
        } else {
            endIndex = rest.find(kPemEnd);
            if (endIndex == std::string_view::npos) continue;
            endTrailerIndex = endIndex + kPemEnd.size();
        }
        std::string_view endTrailer = rest.substr(endTrailerIndex);
        const std::size_t endTrailerLength = typeLine.size() + kPemEndOfLine.size();
        if (endTrailer.size() < endTrailerLength) continue;
        const std::string_view restOfEndLine = endTrailer.substr(endTrailerLength);
        endTrailer = endTrailer.substr(0, endTrailerLength);
        if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemEndOfLine)) continue;
        if (!getLine(restOfEndLine).first.empty()) continue;

        std::string base64;
        for (const char c : rest.substr(0, endIndex)) {
            if (c != ' ' && c != '\t') base64 += c;
        }
        auto bytes = decodeBase64(base64);
        if (!bytes) continue;
        data = getLine(rest.substr(endIndex + kPemEnd.size() - 1)).second;
        return PemBlock{std::string(typeLine), std::move(*bytes)};
    }
}

std::string typeList(const std::vector<std::string>& types) {
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) out += ' ';
        out += types[i];
    }
    return out + "]";
}

using X509Ptr = handles::UniqueAny<X509*, X509_free>;
using PkeyPtr = handles::UniqueAny<EVP_PKEY*, EVP_PKEY_free>;
void freeCertificates(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// The oldest OpenSSL error of this thread as text, the queue cleared.
std::string openSslError(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool isKeyBlock(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

bool knownKeyType(int id) { return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519; }

}  // namespace

errors::Result<TlsContext> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
    std::vector<std::string> chain;
    std::vector<std::string> skipped;
    while (auto block = decodePem(certPem)) {
        if (block->type == "CERTIFICATE") {
            chain.push_back(std::move(block->bytes));
        } else {
            skipped.push_back(std::move(block->type));
        }
    }
    if (chain.empty()) {
        if (skipped.empty()) return errors::fail("tls: failed to find any PEM data in certificate input");
        if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
            return errors::fail(
                "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
                "inputs may have been switched");
        }
        return errors::fail(
            "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
            "following types: " +
            typeList(skipped));
    }

    skipped.clear();
    std::optional<PemBlock> keyBlock;
    for (;;) {
        keyBlock = decodePem(keyPem);
        if (!keyBlock) {
            if (skipped.empty()) return errors::fail("tls: failed to find any PEM data in key input");
            if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
                return errors::fail("tls: found a certificate rather than a key in the PEM for the private key");
            }
            return errors::fail(
                "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
                "blocks of the following types: " +
                typeList(skipped));
        }
        if (isKeyBlock(keyBlock->type)) break;
        skipped.push_back(std::move(keyBlock->type));
    }

    ERR_clear_error();
    std::vector<X509Ptr> certs;
    for (const std::string& der : chain) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
            ERR_clear_error();
            return errors::fail("x509: malformed certificate");
        }
        certs.push_back(std::move(cert));
    }

    const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->bytes.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->bytes.size())));
    if (!key) {
        ERR_clear_error();
        return errors::fail("tls: failed to parse private key");
    }
    if (!knownKeyType(EVP_PKEY_get_base_id(key.get()))) {
        return errors::fail("tls: found unknown private key type in PKCS#8 wrapping");
    }

    const EVP_PKEY* publicKey = X509_get0_pubkey(certs.front().get());
    if (publicKey == nullptr || !knownKeyType(EVP_PKEY_get_base_id(publicKey))) {
        ERR_clear_error();
        return errors::fail("tls: unknown public key algorithm");
    }
    if (EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_get_base_id(key.get())) {
        return errors::fail("tls: private key type does not match public key type");
    }
    if (EVP_PKEY_eq(publicKey, key.get()) != 1) {
        ERR_clear_error();
        return errors::fail("tls: private key does not match public key");
    }

    // The TLS facility's defaults: asio's own server context would lower the minimum protocol version.
    auto context = http::makeTlsContext();
    SSL_CTX* ctx = context->native_handle();
    // The rest of the chain goes out after the server's own certificate.
    const handles::UniqueAny<STACK_OF(X509) *, freeCertificates> rest(sk_X509_new_null());
    if (!rest) return errors::fail(openSslError("tls: out of memory"));
    for (std::size_t i = 1; i < certs.size(); ++i) {
        if (sk_X509_push(rest.get(), certs[i].get()) == 0) return errors::fail(openSslError("tls: out of memory"));
        certs[i].release();
    }
    if (SSL_CTX_use_cert_and_key(ctx, certs.front().get(), key.get(), rest.get(), 1) != 1) {
        return errors::fail(openSslError("tls: the key pair was refused"));
    }
    return context;
}

errors::Result<TlsContext> loadCerts(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) {
    const auto certPem = readWholeFile(certFile);
    if (!certPem) return errors::fail(errors::Error::wrap("reading TLS certificate file", certPem.error()));
    const auto keyPem = readWholeFile(keyFile);
    if (!keyPem) return errors::fail(errors::Error::wrap("reading TLS key file", keyPem.error()));
    auto pair = x509KeyPair(*certPem, *keyPem);
    if (!pair) return errors::fail(errors::Error::wrap("X509KeyPair failed", pair.error()));
    return pair;
}

}  // namespace app
