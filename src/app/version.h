#pragma once

#include <string>

namespace app {

// The version text fixed at build time: 40 lower-case hexadecimal characters.
[[nodiscard]] const std::string& buildVersion();

}  // namespace app
