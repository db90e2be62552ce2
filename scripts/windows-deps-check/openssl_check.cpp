// OpenSSL: an MD5 digest, a TLS server context with a certificate and key, and
// a handshake with a client through a pair of memory BIOs, ALPN choosing h2.
//   openssl_check <cert.pem> <key.pem>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>

#include "check.h"

namespace {

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxDeleter>;
using Ssl = std::unique_ptr<SSL, SslDeleter>;

std::string last_error() {
  char text[256] = "no error queued";
  if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  return text;
}

void md5() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check::expect(EVP_Digest("abc", 3, digest, &size, EVP_md5(), nullptr) == 1, "MD5: " + last_error());
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  check::expect(hex == "900150983cd24fb0d6963f7d28e17f72", "MD5(abc) is " + hex);
  std::printf("md5(abc) %s\n", hex.c_str());
}

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

bool pending(SSL* ssl, int rc) {
  const int e = SSL_get_error(ssl, rc);
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

void handshake(const char* cert, const char* key) {
  Ctx server_ctx(SSL_CTX_new(TLS_server_method()));
  check::expect(server_ctx != nullptr, "server context: " + last_error());
  check::expect(SSL_CTX_use_certificate_chain_file(server_ctx.get(), cert) == 1, "certificate: " + last_error());
  check::expect(SSL_CTX_use_PrivateKey_file(server_ctx.get(), key, SSL_FILETYPE_PEM) == 1, "key: " + last_error());
  check::expect(SSL_CTX_check_private_key(server_ctx.get()) == 1, "key does not match: " + last_error());
  SSL_CTX_set_alpn_select_cb(server_ctx.get(), select_h2, nullptr);

  Ctx client_ctx(SSL_CTX_new(TLS_client_method()));
  check::expect(client_ctx != nullptr, "client context: " + last_error());
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  check::expect(SSL_CTX_load_verify_locations(client_ctx.get(), cert, nullptr) == 1, "trust: " + last_error());

  Ssl server(SSL_new(server_ctx.get()));
  Ssl client(SSL_new(client_ctx.get()));
  static const unsigned char protos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  check::expect(SSL_set_alpn_protos(client.get(), protos, sizeof protos) == 0, "ALPN list");
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  check::expect(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) == 1, "BIO pair");
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int rc = SSL_do_handshake(client.get());
      client_done = rc == 1;
      check::expect(client_done || pending(client.get(), rc), "client handshake: " + last_error());
    }
    if (!server_done) {
      const int rc = SSL_do_handshake(server.get());
      server_done = rc == 1;
      check::expect(server_done || pending(server.get(), rc), "server handshake: " + last_error());
    }
  }
  check::expect(client_done && server_done, "handshake did not finish");
  check::expect(SSL_get_verify_result(client.get()) == X509_V_OK, "server certificate not verified");

  const unsigned char* alpn = nullptr;
  unsigned int alpn_size = 0;
  SSL_get0_alpn_selected(client.get(), &alpn, &alpn_size);
  check::expect(std::string(reinterpret_cast<const char*>(alpn), alpn_size) == "h2", "ALPN did not choose h2");

  const char ping[] = "ping";
  check::expect(SSL_write(client.get(), ping, sizeof ping) == static_cast<int>(sizeof ping), "write");
  char got[sizeof ping] = {};
  check::expect(SSL_read(server.get(), got, sizeof got) == static_cast<int>(sizeof ping), "read");
  check::expect(std::memcmp(got, ping, sizeof ping) == 0, "data came through changed");
  std::printf("tls: %s %s alpn h2\n", SSL_get_version(server.get()), SSL_get_cipher_name(server.get()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) check::fail("usage: openssl_check <cert.pem> <key.pem>");
  md5();
  handshake(argv[1], argv[2]);
  std::printf("%s ok\n", OpenSSL_version(OPENSSL_VERSION));
  return 0;
}
