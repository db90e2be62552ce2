#!/usr/bin/env bash
# Builds the Windows executable dockhand.exe (and, without arguments, the
# Windows tests) with MinGW-w64 against the libraries that
# scripts/build-windows-deps.sh builds from Debian's source packages, and
# prints the executable's path as the last line on stdout.
#
#   scripts/build-windows.sh [cmake --build arguments, e.g. --target dockhand]
#
#   DOCKHAND_WIN_BUILD=DIR   build folder (default: <repository>/build-win)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOCKHAND_WIN_BUILD:-$repo/build-win}

prefix=$(bash "$repo/scripts/build-windows-deps.sh")
# Results found in another prefix would stay in the cache: configure afresh.
if [ "$(cat "$build/.windows-prefix" 2>/dev/null)" != "$prefix" ]; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DDOCKHAND_WINDOWS_PREFIX="$prefix" >&2
printf '%s\n' "$prefix" >"$build/.windows-prefix"
cmake --build "$build" "$@" >&2
echo "$build/src/app/dockhand.exe"
