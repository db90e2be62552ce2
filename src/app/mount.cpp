#include "app/mount.h"

#include <string>

#include "http/router.h"

namespace app {

namespace {

std::string percentEncoded(char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    return {'%', hex[byte >> 4], hex[byte & 0x0F]};
}

// The path written back into a URL: everything but unreserved characters and
// the separators a path may hold is percent-encoded.
std::string escapePath(std::string_view path) {
    std::string out;
    for (const char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
        out += plain ? std::string(1, c) : percentEncoded(c);
    }
    return out;
}

bool hasQuery(const http::Request& r) { return !r.rawQuery.empty() || r.target.find('?') != std::string::npos; }

void movedPermanently(http::Response& w, const http::Request& r, std::string_view path) {
    std::string location = escapePath(path);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    http::redirect(w, r, location, 301);
}

// The path as the mount compares it: rooted, with empty and dot segments
// resolved and a trailing slash kept (a final "." segment is no slash here).
std::string canonical(std::string_view path) {
    if (path.empty()) return "/";
    std::string out = path.front() == '/' ? http::cleanPath(path) : http::cleanPath("/" + std::string(path));
    if (!path.ends_with('/') && out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The request's target behind the prefix, as written by the client where it
// can be, so that encoded characters stay encoded.
std::string strippedTarget(const http::Request& r, std::string_view strippedPath) {
    std::string_view rawPath = r.target;
    if (const auto q = rawPath.find('?'); q != std::string_view::npos) rawPath = rawPath.substr(0, q);
    std::string target = rawPath.starts_with(kPathPrefix) ? std::string(rawPath.substr(kPathPrefix.size()))
                                                         : escapePath(strippedPath);
    if (hasQuery(r)) target += "?" + r.rawQuery;
    return target;
}

}  // namespace

http::Handler mount(http::Handler router) {
    return [router = std::move(router)](http::Response& w, const http::Request& r) {
        const std::string path = canonical(r.path);
        const std::string subtree = std::string(kPathPrefix) + "/";
        if (path == kPathPrefix) {
            movedPermanently(w, r, subtree);
            return;
        }
        if (path != r.path) {
            movedPermanently(w, r, path);
            return;
        }
        if (!path.starts_with(subtree)) {
            http::writeError(w, "404 page not found", 404);
            return;
        }
        http::Request inner = r;
        inner.path = path.substr(kPathPrefix.size());
        inner.target = strippedTarget(r, inner.path);
        router(w, inner);
    };
}

}  // namespace app
