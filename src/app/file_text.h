#pragma once

#include <filesystem>
#include <string>

#include "errors/error.h"

namespace app {

// The whole file as bytes. Failures read "open <path>: <reason>" or
// "read <path>: <reason>".
[[nodiscard]] errors::Result<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace app
