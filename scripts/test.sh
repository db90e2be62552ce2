#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: Debian packages, the Linux
# build with its unit and end-to-end tests, those tests under the sanitizers,
# the fuzzing harnesses, then the Windows libraries, build and tests under Wine.
#
# Each stage's start is marked on standard error with a line
# "test.sh: stage NAME", and the last lines give each stage's time in seconds
# ("test.sh: times: packages 41 s, ..."), on failure too.
set -euo pipefail
cd "$(dirname "$0")/.."

# Nothing of the run depends on the caller's locale: sorting, number formats
# and file names under Wine are those of C.UTF-8, which every Debian system has.
export LC_ALL=C.UTF-8
unset LANGUAGE

stage_times=()
stage_name=
stage_started=$SECONDS
stage_end() {
  [ -n "$stage_name" ] && stage_times+=("$stage_name $((SECONDS - stage_started)) s")
  stage_name=
}
stage() {
  stage_end
  stage_name=$1
  stage_started=$SECONDS
  printf 'test.sh: stage %s\n' "$1" >&2
}
times_report() {
  local status=$?
  [ "$status" -eq 0 ] || [ -z "$stage_name" ] || stage_name="$stage_name (failed)"
  stage_end
  local IFS=,
  printf 'test.sh: times:%s; total %s s\n' "${stage_times[*]/#/ }" "$SECONDS" >&2
  exit "$status"
}
trap times_report EXIT

stage packages
bash scripts/install-deps.sh

# One compiler cache for every build below and for later clones on this
# machine: paths inside the clone count relative to it.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/dockhand/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
mkdir -p "$CCACHE_DIR"

stage linux
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"

# The same tests under the sanitizers, then each fuzzing harness for a short while.
stage asan
bash scripts/sanitize.sh asan
stage tsan
bash scripts/sanitize.sh tsan
stage fuzz
bash scripts/fuzz.sh

# The Windows libraries come from a cache kept across runs (built when missing).
stage windows-libraries
bash scripts/build-windows-deps.sh >/dev/null
stage windows
bash scripts/run-windows-tests.sh
