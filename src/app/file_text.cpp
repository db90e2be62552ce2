#include "app/file_text.h"

#include "platform/files.h"

namespace app {

errors::Result<std::string> readWholeFile(const std::filesystem::path& path) {
    return platform::readFile(platform::textOf(path));
}

}  // namespace app
