#!/usr/bin/env bash
# The Linux tests once more under the sanitizers, each build in a folder of its
# own holding only what its run needs (no benchmarks; -O1, and line tables
# only for the debug information, which is what the reports use and a quarter
# of the compile time less):
#   build-asan  every test, under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan  the server, settings, desktop (tray, updater), program and
#               end-to-end tests, under ThreadSanitizer
# Reports go to files, so that those of the service processes the end-to-end
# tests start are caught as well: any report fails the run and is printed.
#   bash scripts/sanitize.sh          both
#   bash scripts/sanitize.sh asan     one of them
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then steps=(asan tsan); fi
jobs=$(nproc)
failed=0
# g++ 12 warns falsely of uninitialised members inside std::regex and
# std::function once the sanitizers instrument them.
common="-O1 -g1 -Wno-maybe-uninitialized"

# Configures and builds `targets` (all when empty) in `dir` with `flags`.
build() {
  local dir=$1 flags=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE= -DDOCKHAND_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
  if [ $# -eq 0 ]; then
    cmake --build "$dir" --parallel "$jobs"
  else
    cmake --build "$dir" --parallel "$jobs" --target "$@"
  fi
}

# Runs the tests built in `dir` but those matching `excluded`; fails on a
# failed test or on any report left in `reports`.
check() {
  local dir=$1 reports=$2 excluded=${3:-}
  local status=0
  # Executables this build did not make are listed by ctest as <target>_NOT_BUILT.
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" -E "_NOT_BUILT\$${excluded:+|$excluded}" || status=1
  if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
      echo "==== $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  return $status
}

for step in "${steps[@]}"; do
  case $step in
    asan)
      dir=${ASAN_BUILD_DIR:-build-asan}
      build "$dir" "$common -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
      reports=$(realpath "$dir")/reports
      rm -rf "$reports" && mkdir -p "$reports"
      export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
      export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
      # The server tests at the descriptor limit run under ThreadSanitizer
      # only: there UndefinedBehaviorSanitizer finds no descriptor for the pipe
      # it probes memory with, and reports sound objects as of the wrong type.
      check "$dir" "$reports" 'ServerLimits\.' || failed=1
      unset ASAN_OPTIONS UBSAN_OPTIONS
      ;;
    tsan)
      dir=${TSAN_BUILD_DIR:-build-tsan}
      # ThreadSanitizer does not see memory fences (g++ refuses them under it):
      # Asio's fences around each handler go, its locks order the hand-over.
      build "$dir" "$common -fsanitize=thread -DBOOST_ASIO_DISABLE_FENCED_BLOCK" \
        dockhand test_http test_settings test_desktop test_app test_e2e
      reports=$(realpath "$dir")/reports
      rm -rf "$reports" && mkdir -p "$reports"
      export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
      check "$dir" "$reports" || failed=1
      unset TSAN_OPTIONS
      ;;
    *)
      echo "unknown step $step (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
exit $failed
