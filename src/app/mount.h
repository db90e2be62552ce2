#pragma once

// The one mount both listeners share: every path under the prefix goes to the
// router with the prefix removed; the router only ever sees clean paths.

#include <string_view>

#include "http/message.h"

namespace app {

inline constexpr std::string_view kPathPrefix = "/v1/quelmora-print";

// Paths outside the prefix get 404 "404 page not found"; the bare prefix a 301
// to the prefix with a slash; a path with empty, "." or ".." segments a 301 to
// its cleaned form (for every method), the query kept in both redirects.
[[nodiscard]] http::Handler mount(http::Handler router);

}  // namespace app
