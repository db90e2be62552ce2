#pragma once

// The system calls under platform/files.h, one per operation, each answering
// the system's own error code (errno on Linux, GetLastError on Windows):
// files.cpp holds every decision above them once for both systems, and
// linux/files_linux.cpp and win32/files_win32.cpp only translate.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/files.h"

namespace platform::native {

using Code = unsigned long;
template <class T>
using Outcome = std::expected<T, Code>;

// "<op> <path>: <the system's message for code>".
[[nodiscard]] errors::Error failure(std::string_view op, std::string_view path, Code code);

[[nodiscard]] Outcome<std::intptr_t> open(const std::string& path, File::Access access, unsigned mode);
[[nodiscard]] Outcome<std::size_t> read(std::intptr_t handle, std::span<char> buffer);
// Some of the bytes, at least one.
[[nodiscard]] Outcome<std::size_t> write(std::intptr_t handle, std::string_view bytes);
// At the offset, leaving the file position alone where the system can.
[[nodiscard]] Outcome<std::size_t> readAt(std::intptr_t handle, std::uint64_t offset, std::span<char> buffer);
[[nodiscard]] Outcome<std::size_t> writeAt(std::intptr_t handle, std::uint64_t offset, std::string_view bytes);
// The code of a read that meets the end of the file too early.
[[nodiscard]] Code endOfFile();
[[nodiscard]] Outcome<void> sync(std::intptr_t handle);
[[nodiscard]] Outcome<void> close(std::intptr_t handle);
[[nodiscard]] Outcome<std::uint64_t> size(std::intptr_t handle);

[[nodiscard]] Outcome<void> rename(const std::string& from, const std::string& to);
// Whether the code is another program's hold on a file, which ends by itself.
[[nodiscard]] bool heldByAnother(Code code);
[[nodiscard]] Outcome<void> remove(const std::string& path);

enum class Kind { none, directory, other };
[[nodiscard]] Kind kindOf(const std::string& path);
[[nodiscard]] Outcome<void> makeDir(const std::string& path, unsigned mode);
// The code of a directory's creation that finds something else in the way.
[[nodiscard]] Code notADirectory();

}  // namespace platform::native
