#!/usr/bin/env bash
# Builds the print benchmark optimised (-O2), makes a 1-page and a 10-page A4
# PDF and times the print path beside `mutool draw` on both, in one run.
#
#   bench/run.sh [--runs N] [--png DIR]      (build folder: DOCKHAND_BENCH_BUILD, default build-bench)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOCKHAND_BENCH_BUILD:-$repo/build-bench}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_print >/dev/null

docs=$build/bench-documents
mkdir -p "$docs"
# A page of text lines, boxes and a filled band: about what a receipt or a
# report page holds.
page() {
  local file=$1 n=$2
  {
    printf '%%%%MediaBox 0 0 595 842\n%%%%Font Helv Helvetica\n'
    printf '0.2 0.3 0.7 rg 40 760 515 50 re f\n'
    printf '1 g BT /Helv 24 Tf 56 778 Td (Report page %d) Tj ET\n' "$n"
    printf '0 g\n'
    for line in $(seq 0 55); do
      y=$((730 - line * 12))
      printf 'BT /Helv 9 Tf 40 %d Td (Line %02d  item %d  quantity %d  price %d.%02d  total %d.%02d) Tj ET\n' \
        "$y" "$line" "$((n * 100 + line))" "$((line % 7 + 1))" "$((line * 3 + 1))" "$((line * 7 % 100))" \
        "$((line * 11 + 5))" "$((line * 13 % 100))"
    done
    printf '0.5 G 1 w 36 48 523 700 re S\n'
  } >"$file"
}
pages=()
for n in $(seq 1 10); do
  page "$docs/page$n.txt" "$n"
  pages+=("$docs/page$n.txt")
done
mutool create -o "$docs/a4-1-page.pdf" "${pages[0]}"
mutool create -o "$docs/a4-10-pages.pdf" "${pages[@]}"

"$build/bench/bench_print" "$@" "$docs/a4-1-page.pdf" "$docs/a4-10-pages.pdf"
