// libcurl: prints curl_version(), requires Schannel, HTTP/2 (nghttp2) and
// zlib, and with a URL fetches it and prints the body.
//   curl_check [url]
#include <curl/curl.h>

#include <memory>
#include <string>

#include "check.h"

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  check::expect(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK, "curl_global_init");
  std::printf("%s\n", curl_version());
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  check::expect(info->ssl_version && std::string(info->ssl_version).find("Schannel") != std::string::npos,
                "no Schannel TLS");
  check::expect((info->features & CURL_VERSION_HTTP2) && info->nghttp2_version, "no HTTP/2");
  check::expect((info->features & CURL_VERSION_LIBZ) && info->libz_version, "no zlib");

  if (argc > 1) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    check::expect(easy != nullptr, "curl_easy_init");
    std::string body;
    curl_easy_setopt(easy.get(), CURLOPT_URL, argv[1]);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");
    const CURLcode rc = curl_easy_perform(easy.get());
    check::expect(rc == CURLE_OK, std::string("GET: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    std::printf("GET %ld: %s", status, body.c_str());
  }
  curl_global_cleanup();
  return 0;
}
