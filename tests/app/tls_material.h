#pragma once

// Keys and certificates made in process for the tests, in PEM form.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "handles/unique_any.h"

namespace tls_material {

using Key = handles::UniqueAny<EVP_PKEY*, EVP_PKEY_free>;
using Cert = handles::UniqueAny<X509*, X509_free>;
using Bio = handles::UniqueAny<BIO*, BIO_free>;

inline Key ecKey() { return Key(EVP_EC_gen("P-256")); }
inline Key rsaKey() { return Key(EVP_RSA_gen(2048)); }

// A certificate for `key`, issued by `issuerKey` under `issuer` (self-signed when null).
inline Cert certificate(EVP_PKEY* key, const std::string& cn, EVP_PKEY* issuerKey = nullptr, X509* issuer = nullptr) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

template <class Write>
inline std::string pem(Write write) {
    Bio bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline std::string certPem(X509* cert) {
    return pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
}
// PKCS#8, "PRIVATE KEY".
inline std::string keyPem(EVP_PKEY* key) {
    return pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}
// "RSA PRIVATE KEY" or "EC PRIVATE KEY".
inline std::string traditionalKeyPem(EVP_PKEY* key) {
    return pem([&](BIO* b) { PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace tls_material
