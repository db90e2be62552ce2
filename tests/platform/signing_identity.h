#pragma once

// Certificates and keys made in process for the code-signature tests, in PEM form.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/tls_material.h"

namespace signing_testing {

// A certificate and its private key, as PEM texts.
struct Identity {
    std::string certificate;
    std::string key;
};

enum class Role {
    codeSigner,  // extended key usage: code signing
    anyUse,      // no extended key usage at all
    webServer,   // extended key usage: server authentication only
    authority,   // a CA
};

namespace detail {

inline void addExtension(X509* certificate, X509V3_CTX& context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace detail

// A certificate for the common name in the role, signed by the issuer or by itself.
inline Identity makeIdentity(const std::string& commonName, const Identity* issuer = nullptr,
                             Role role = Role::codeSigner) {
    static std::atomic<long> serial = 1;
    const tls_material::Key key = tls_material::ecKey();
    const tls_material::Cert certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    // An empty common name makes a certificate whose subject is empty.
    if (!commonName.empty()) {
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    }
    X509_set_pubkey(certificate.get(), key.get());

    tls_material::Cert issuerCertificate;
    tls_material::Key issuerKey;
    if (issuer != nullptr) {
        const tls_material::Bio certificateBio(BIO_new_mem_buf(issuer->certificate.data(), -1));
        issuerCertificate.reset(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
        const tls_material::Bio keyBio(BIO_new_mem_buf(issuer->key.data(), -1));
        issuerKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    }
    X509* signerCertificate = issuer != nullptr ? issuerCertificate.get() : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signerCertificate));
    X509V3_CTX context;
    X509V3_set_ctx(&context, signerCertificate, certificate.get(), nullptr, nullptr, 0);
    detail::addExtension(certificate.get(), context, NID_basic_constraints,
                         role == Role::authority ? "critical,CA:TRUE" : "CA:FALSE");
    if (role == Role::codeSigner) detail::addExtension(certificate.get(), context, NID_ext_key_usage, "codeSigning");
    if (role == Role::webServer) detail::addExtension(certificate.get(), context, NID_ext_key_usage, "serverAuth");
    X509_sign(certificate.get(), issuer != nullptr ? issuerKey.get() : key.get(), EVP_sha256());
    return {tls_material::certPem(certificate.get()), tls_material::keyPem(key.get())};
}

}  // namespace signing_testing
