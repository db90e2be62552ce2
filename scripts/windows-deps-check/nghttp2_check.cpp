// nghttp2: a client session sends its preface, settings and a GET; a server
// session reads them and sees the request's headers.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <memory>
#include <string>

#include "check.h"

namespace {

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
using Session = std::unique_ptr<nghttp2_session, SessionDeleter>;
using Callbacks = std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;

int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
  auto& seen = *static_cast<std::string*>(user);
  seen.append(reinterpret_cast<const char*>(name), namelen).append("=");
  seen.append(reinterpret_cast<const char*>(value), valuelen).append(" ");
  return 0;
}

Callbacks new_callbacks() {
  nghttp2_session_callbacks* raw = nullptr;
  check::expect(nghttp2_session_callbacks_new(&raw) == 0, "callbacks");
  return Callbacks(raw);
}

nghttp2_nv header(const char* name, const char* value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)), reinterpret_cast<uint8_t*>(const_cast<char*>(value)),
          std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

int main() {
  Callbacks client_callbacks = new_callbacks();
  nghttp2_session* raw = nullptr;
  check::expect(nghttp2_session_client_new(&raw, client_callbacks.get(), nullptr) == 0, "client session");
  Session client(raw);
  check::expect(nghttp2_submit_settings(client.get(), NGHTTP2_FLAG_NONE, nullptr, 0) == 0, "settings");
  const nghttp2_nv request[] = {header(":method", "GET"), header(":scheme", "https"),
                                header(":authority", "127.0.0.1"), header(":path", "/status")};
  check::expect(nghttp2_submit_request(client.get(), nullptr, request, 4, nullptr, nullptr) == 1, "request");

  std::string wire;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(client.get(), &data);
    check::expect(n >= 0, "mem_send");
    if (n == 0) break;
    wire.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  check::expect(wire.rfind(NGHTTP2_CLIENT_MAGIC, 0) == 0, "no client preface");

  Callbacks server_callbacks = new_callbacks();
  nghttp2_session_callbacks_set_on_header_callback(server_callbacks.get(), on_header);
  std::string seen;
  check::expect(nghttp2_session_server_new(&raw, server_callbacks.get(), &seen) == 0, "server session");
  Session server(raw);
  const ssize_t read = nghttp2_session_mem_recv(server.get(), reinterpret_cast<const uint8_t*>(wire.data()),
                                                wire.size());
  check::expect(read == static_cast<ssize_t>(wire.size()), "server did not read everything");
  check::expect(seen == ":method=GET :scheme=https :authority=127.0.0.1 :path=/status ", "headers: " + seen);
  std::printf("server saw %s\n", seen.c_str());
  std::printf("nghttp2 %s ok\n", nghttp2_version(0)->version_str);
  return 0;
}
