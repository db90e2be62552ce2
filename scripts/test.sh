#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: Debian packages, the Linux
# build with its unit and end-to-end tests, those tests under the sanitizers,
# the fuzzing harnesses, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"

# The same tests under the sanitizers, then each fuzzing harness for a short while.
bash scripts/sanitize.sh
bash scripts/fuzz.sh

bash scripts/run-windows-tests.sh
