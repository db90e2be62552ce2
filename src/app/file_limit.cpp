#include "app/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace app {

errors::Status raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errors::fail(fmt::format("getrlimit: {}", std::strerror(errno)));
    }
    if (limit.rlim_cur == limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errors::fail(fmt::format("setrlimit: {}", std::strerror(errno)));
    }
    return {};
}

}  // namespace app
