#pragma once

// What the updater installs must be a program Windows can start as
// "dockhand.exe": a 64-bit executable image. A file its publisher signed for
// another purpose (a DLL, an installer package, a script) carries as valid a
// signature, so the signature alone does not tell.

#include <cstddef>
#include <string_view>

#include "errors/error.h"

namespace platform {

// The headers are looked for within this many bytes from the start.
inline constexpr std::size_t kExecutableHeaderBytes = 64 * 1024;

// Nothing when `image` begins with the headers of a 64-bit Windows executable
// image: the MS-DOS header ("MZ"), the PE signature it points at, the x64
// machine, the PE32+ optional header, and an executable image that is not a
// DLL. Otherwise "not a 64-bit Windows executable: " and what is wrong.
[[nodiscard]] errors::Status checkWindowsExecutable(std::string_view image);

// The same for the program format of the Linux machine that simulates a
// terminal, which starts what it installs: nothing when `image` begins with
// the headers of a 64-bit x86-64 ELF executable (a fixed-address one, or a
// position-independent one that names its program interpreter, which a
// shared library does not). Otherwise "not a 64-bit Linux executable: " and
// what is wrong.
[[nodiscard]] errors::Status checkLinuxExecutable(std::string_view image);

}  // namespace platform
