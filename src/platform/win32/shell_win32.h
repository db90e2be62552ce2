#pragma once

// The shell port on Windows: the special-folder lookup, forwarded.

#include "platform/shell.h"

namespace platform::win32 {

class ShellWin32 final : public Shell {
public:
    [[nodiscard]] SpecialFolder startupFolder() override;
};

}  // namespace platform::win32
