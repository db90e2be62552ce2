#pragma once

// The fiscal receipt printer's settings, kept in the settings store.

#include <cstdint>
#include <string>

namespace raso {

struct RasoSettings {
    bool Enabled = false;
    std::string Port;       // empty: the driver's default port
    std::int64_t Baud = 0;  // below 1: the driver's default speed

    friend bool operator==(const RasoSettings&, const RasoSettings&) = default;
};

}  // namespace raso
