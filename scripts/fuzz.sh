#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (in build-fuzz) and runs each from
# its seed corpus for a bounded time:
#   bash scripts/fuzz.sh                          every harness, 20 s each
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh json   one harness, an hour
# Harnesses: json decimal cashop http_head options. Inputs that reach new
# code are kept in build-fuzz/corpus/<name> for the next run; an input that
# crashes or trips a sanitizer is saved in build-fuzz/artifacts and fails the
# run. To replay one: build-fuzz/fuzz/fuzz_<name> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then harnesses=(json decimal cashop http_head options); fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -g" -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DDOCKHAND_FUZZ=ON
cmake --build "$build" --parallel "$(nproc)" --target "${harnesses[@]/#/fuzz_}"

export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-14/bin/llvm-symbolizer}
mkdir -p "$build/artifacts" "$build/logs"
failed=0
for name in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$name"
  log=$build/logs/$name.log
  # New inputs go to the first folder; the committed seeds are only read.
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: ${seconds}s, $(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}') inputs," \
      "$(find "$build/corpus/$name" -type f | wc -l) in its corpus, no finding" >&2
  else
    echo "fuzz $name: FAILED (whole log in $log)" >&2
    tail -n 80 "$log" >&2
    failed=1
  fi
done
exit $failed
