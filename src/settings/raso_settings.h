#pragma once

// The fiscal receipt printer's settings, kept in the settings store. They
// belong to the fiscal printer's code (raso), which sees them through a
// module of their own; they are declared beside the settings record so that
// the settings module need not depend on that code.

#include <cstdint>
#include <string>

namespace raso {

struct RasoSettings {
    bool enabled = false;
    std::string port;       // empty: the driver's default port
    std::int64_t baud = 0;  // below 1: the driver's default speed

    friend bool operator==(const RasoSettings&, const RasoSettings&) = default;
};

}  // namespace raso
