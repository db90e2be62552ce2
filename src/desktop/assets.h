#pragma once

// The files the executable carries with it (the tray icon "icon.ico"), read
// by name like files of a read-only folder.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace desktop {

// File name -> the file's bytes.
using FileSet = std::map<std::string, std::string_view, std::less<>>;

// The executable's built-in file set.
[[nodiscard]] const FileSet& assetsFS();

// The not-found error of a file set, "file does not exist"; readFile's error
// for a missing name wraps it.
[[nodiscard]] const errors::Error& errNotExist();

// The whole file, or "open <name>: file does not exist".
[[nodiscard]] errors::Result<std::string> readFile(const FileSet& files, std::string_view name);

}  // namespace desktop
