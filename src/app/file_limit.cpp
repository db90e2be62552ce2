#include "app/file_limit.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#endif

namespace app {

errors::Status raiseOpenFileLimit() {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errors::fail(fmt::format("getrlimit: {}", std::strerror(errno)));
    }
    if (limit.rlim_cur == limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errors::fail(fmt::format("setrlimit: {}", std::strerror(errno)));
    }
#endif
    return {};
}

}  // namespace app
