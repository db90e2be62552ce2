#include "platform/linux/shell_standin.h"

#include <system_error>
#include <utility>

#include "platform/utf16.h"

namespace platform::standin {

namespace {

// MAX_PATH, the terminating zero included.
constexpr std::size_t kPathBuffer = 260;

}  // namespace

ShellStandin::ShellStandin(std::filesystem::path folder) : folder_(std::move(folder)) {}

errors::Result<std::shared_ptr<ShellStandin>> ShellStandin::inOutputFolder(const std::filesystem::path& outputDir) {
    const std::filesystem::path folder = outputDir / kStartupFolderName;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(errors::fileError("mkdir", folder.string(), ec.value()));
    return std::make_shared<ShellStandin>(folder);
}

SpecialFolder ShellStandin::startupFolder() {
    if (unavailable_) return {};
    std::error_code ec;
    if (!std::filesystem::is_directory(folder_, ec)) return {};
    std::string path = folder_.string();
    if (toUtf16(path).size() >= kPathBuffer) return {};
    return {true, std::move(path)};
}

}  // namespace platform::standin
