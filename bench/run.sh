#!/usr/bin/env bash
# Builds the print benchmark optimised (-O2), makes A4 PDFs of 1, 10, 60 and
# 100 text pages and one image-heavy page, and times the print path beside
# `mutool draw` on each, in one run, with four 10-page jobs at once at the end.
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
for n in $(seq 1 100); do
  [ -f "$docs/page$n.txt" ] || page "$docs/page$n.txt" "$n"
  pages+=("$docs/page$n.txt")
done
mutool create -o "$docs/a4-1-page.pdf" "${pages[0]}"
mutool create -o "$docs/a4-10-pages.pdf" "${pages[@]:0:10}"
mutool create -o "$docs/a4-60-pages.pdf" "${pages[@]:0:60}"
mutool create -o "$docs/a4-100-pages.pdf" "${pages[@]:0:100}"

# A scanned page: a 150-ppi colour image over the whole sheet (the same
# pseudo-random bytes every run, which hardly compress), with text over it.
if [ ! -f "$docs/scan.ppm" ]; then
  { printf 'P6\n1240 1754\n255\n'
    (openssl enc -aes-128-ctr -K 00000000000000000000000000000000 -iv 00000000000000000000000000000000 -nosalt \
      </dev/zero 2>/dev/null || true) | head -c $((1240 * 1754 * 3)); } >"$docs/scan.ppm"
fi
{
  printf '%%%%MediaBox 0 0 595 842\n%%%%Font Helv Helvetica\n%%%%Image Scan %s\n' "$docs/scan.ppm"
  printf 'q 595 0 0 842 0 0 cm /Scan Do Q\n'
  printf '1 g BT /Helv 24 Tf 56 778 Td (Scanned delivery note) Tj ET\n'
} >"$docs/image-page.txt"
mutool create -O compress-images -o "$docs/a4-image-page.pdf" "$docs/image-page.txt"

"$build/bench/bench_print" "$@" --concurrent 4 "$docs/a4-10-pages.pdf" \
  "$docs/a4-1-page.pdf" "$docs/a4-image-page.pdf" "$docs/a4-10-pages.pdf" "$docs/a4-60-pages.pdf" \
  "$docs/a4-100-pages.pdf"
