#pragma once

// The option values of the command line (options.h reads them).

#include <chrono>
#include <cstdint>
#include <string>

namespace app {

struct Config {
    std::int64_t portPlainText = 7777;
    std::int64_t portTls = 7778;
    bool enableAutoStart = true;
    bool autoUpdateEnabled = true;
    std::string autoUpdateUrl;
    std::chrono::nanoseconds autoUpdateInterval = std::chrono::hours(1);
};

}  // namespace app
