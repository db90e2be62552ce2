#pragma once

// The process's limit on open files. Every connection holds a descriptor, and
// the common default soft limit (1,024) is soon reached by a web page that
// opens many; the hard limit is what the system grants this process. Linux
// only: Windows sockets are bound by no such limit.

#include "errors/error.h"

namespace app {

// Raises the soft limit on open files to the hard limit.
[[nodiscard]] errors::Status raiseOpenFileLimit();

}  // namespace app
