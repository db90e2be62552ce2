#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: Debian packages, the Linux
# build with its unit and end-to-end tests, those tests under the sanitizers,
# the fuzzing harnesses, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# One compiler cache for every build below and for later clones on this
# machine: paths inside the clone count relative to it.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/dockhand/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
mkdir -p "$CCACHE_DIR"

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"

# The same tests under the sanitizers, then each fuzzing harness for a short while.
bash scripts/sanitize.sh
bash scripts/fuzz.sh

bash scripts/run-windows-tests.sh
