#pragma once

// Putting a new executable in place of the running one. Failures of the
// system calls read "<op> <path>: <system message>", passed on unchanged.

#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/files.h"
#include "platform/process.h"

namespace desktop {

// The renames and removals of a replacement; tests put faults in.
struct FileOps {
    std::function<errors::Status(const std::string& from, const std::string& to)> rename =
        [](const std::string& from, const std::string& to) { return platform::renameFile(from, to); };
    std::function<errors::Status(const std::string& path)> remove = platform::removeFile;
};

// Puts bytes in place of the running executable: written whole to ".N.new"
// beside it, the executable moved aside to ".N.old" (a left-over one removed
// first), ".N.new" renamed to N, and ".N.old" removed or, where it cannot be
// (Windows keeps a running program's file, though it lets it be renamed),
// hidden. A failed last rename is rolled back.
[[nodiscard]] errors::Status replaceExecutable(platform::Process& process, std::string_view bytes,
                                               const FileOps& files = {});

}  // namespace desktop
