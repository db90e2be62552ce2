#pragma once

// The Windows shell's per-user folders, as far as the system needs them: the
// Startup folder, whose shortcuts start programs at logon.

#include <string>

namespace platform {

// SHGetSpecialFolderPathW's answer: its BOOL result and the buffer's text up
// to the first zero unit (UTF-8). The text means nothing when found is false.
struct SpecialFolder {
    bool found = false;
    std::string path;
    friend bool operator==(const SpecialFolder&, const SpecialFolder&) = default;
};

class Shell {
public:
    virtual ~Shell() = default;

    // SHGetSpecialFolderPathW with no owner window, a buffer of MAX_PATH (260)
    // units, CSIDL_STARTUP (7) and create = FALSE: a missing folder is not made.
    [[nodiscard]] virtual SpecialFolder startupFolder() = 0;
};

}  // namespace platform
