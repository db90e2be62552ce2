#pragma once

// The GET client of the release list and the download: libcurl with the
// settings the update road needs (redirects, proxies from the environment,
// gzip content coding, time and size limits). Private to the module.

#include <chrono>
#include <cstddef>
#include <string>

#include "errors/error.h"

namespace desktop {

// Bounds of one request: the whole exchange (connection, answer, body) and the
// body held in memory.
struct TransferLimits {
    std::chrono::milliseconds timeout;
    std::size_t maxBytes;
};

struct HttpAnswer {
    long status = 0;
    // The code and its reason phrase, e.g. "404 Not Found".
    std::string statusText;
    std::string body;
};

enum class BodyWanted {
    always,  // read the body whatever the status
    onlyOk,  // leave the body unread unless the final status is 200
};

// A failure of the request itself reads `Get "<url>": <cause>`.
[[nodiscard]] errors::Result<HttpAnswer> httpGet(const std::string& url, const TransferLimits& limits,
                                                 BodyWanted wanted);

}  // namespace desktop
