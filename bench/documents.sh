#!/usr/bin/env bash
# Builds the document benchmark optimised and runs it: two small hostile PDFs
# printed whole (the answer, time and peak memory), then the time until the
# first page of long documents is drawn (1,000, 10,000 and 100,000 pages).
#
#   bench/documents.sh [--timeout SECONDS] [--hostile] [--pages N]...   (build folder: DOCKHAND_BENCH_BUILD, default build-bench)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOCKHAND_BENCH_BUILD:-$repo/build-bench}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_documents >/dev/null
"$build/bench/bench_documents" "$@"
