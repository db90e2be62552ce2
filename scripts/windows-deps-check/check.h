// Shared bits of the Windows library checks: each check prints what it found
// and exits 1 with a message on the first thing that is wrong.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace check {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "FAIL: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

inline void expect(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

inline std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot open ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace check
