#pragma once

// Bounds on request bodies, applied by the transport once the header has
// arrived: a larger body is answered 413 "request body too large" before it
// is held in memory.

#include <cstddef>

#include "http/message.h"

namespace app {

// A PDF for POST /print: documents of many pages with images stay well below it.
inline constexpr std::size_t kPdfBodyLimit = std::size_t{256} << 20;  // 256 MiB
// Every other body: a cash operation or a settings change is a few hundred bytes.
inline constexpr std::size_t kJsonBodyLimit = std::size_t{1} << 20;  // 1 MiB

// The bound for a request, from its method and its full path (the prefix still on it).
[[nodiscard]] std::size_t bodyLimit(const http::Request& head);

}  // namespace app
