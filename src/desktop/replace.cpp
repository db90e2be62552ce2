#include "desktop/replace.h"

#include <filesystem>

#include <fmt/format.h>

namespace desktop {

errors::Status replaceExecutable(platform::Process& process, std::string_view bytes, const FileOps& files) {
    const auto target = process.executablePath();
    if (!target) return errors::forward(target);
    const std::filesystem::path targetPath = platform::pathOf(*target);
    const std::string directory = platform::textOf(targetPath.parent_path());
    const std::string name = platform::textOf(targetPath.filename());
    const std::string newPath = platform::joinPath(directory, fmt::format(".{}.new", name));
    const std::string oldPath = platform::joinPath(directory, fmt::format(".{}.old", name));

    if (auto written = platform::writeFile(newPath, bytes, platform::kExecutableMode); !written) return written;

    (void)files.remove(oldPath);
    if (auto movedAside = files.rename(*target, oldPath); !movedAside) return movedAside;
    if (auto moved = files.rename(newPath, *target); !moved) {
        // Put the previous executable back; when even that fails, the new one stays in newPath.
        (void)files.rename(oldPath, *target);
        return moved;
    }
    if (!files.remove(oldPath)) (void)process.setHidden(oldPath);
    return {};
}

}  // namespace desktop
