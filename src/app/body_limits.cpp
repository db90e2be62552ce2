#include "app/body_limits.h"

#include <string>

#include "app/mount.h"

namespace app {

std::size_t bodyLimit(const http::Request& head) {
    // Only the print route itself takes a document; a path the mount or the
    // router would redirect carries no body worth holding.
    static const std::string printPath = std::string(kPathPrefix) + "/print";
    return head.method == "POST" && head.path == printPath ? kPdfBodyLimit : kJsonBodyLimit;
}

}  // namespace app
