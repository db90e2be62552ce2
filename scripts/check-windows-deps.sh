#!/usr/bin/env bash
# Checks the Windows libraries of scripts/build-windows-deps.sh: builds the
# small programs of scripts/windows-deps-check with the project's MinGW
# toolchain file against the prefix, and runs each under Wine in a throw-away
# Wine prefix. MuPDF's rendering of a PDF must match Linux mutool's pixel for pixel.
#
#   scripts/check-windows-deps.sh [PREFIX]    (default: builds or reuses it)
#
#   DOCKHAND_KEEP_WORK=1   keep the temporary folder (build, Wine prefix, outputs)
#
# Needs Wine, cmake, ninja, mutool, openssl and python3 (scripts/install-deps.sh).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
started=$SECONDS

say() { printf 'check-windows-deps: %s\n' "$*" >&2; }
die() { say "FAILED: $*"; exit 1; }

prefix=${1:-}
if [ -z "$prefix" ]; then
  prefix=$(bash "$repo/scripts/build-windows-deps.sh" | tail -n1)
fi
[ -f "$prefix/.dockhand-complete" ] || die "$prefix is not a complete prefix of build-windows-deps.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/dockhand-deps-check.XXXXXX")
cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
  if [ "${DOCKHAND_KEEP_WORK:-}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The Wine prefix is made while the programs build.
unset DISPLAY WAYLAND_DISPLAY
export HOME=$work/home WINEPREFIX=$work/wine WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
mkdir -p "$HOME"
wine wineboot -i >"$work/wineboot.log" 2>&1 &
wineboot_pid=$!

cmake -S "$repo/scripts/windows-deps-check" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DDOCKHAND_WINDOWS_DEPS="$prefix" >"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log" >&2; die "configuring the checks against $prefix"; }
cmake --build "$work/build" --parallel "$(nproc)" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; die "building the checks against $prefix"; }
wait "$wineboot_pid" || { cat "$work/wineboot.log" >&2; die "wineboot"; }
built=$SECONDS

# Inputs, made with the Linux tools.
run=$work/run
mkdir -p "$run/tree/sub" "$run/www"
printf 'hello' >"$run/tree/a.txt"
printf 'world' >"$run/tree/sub/b.txt"
tar -czf "$run/sample.tar.gz" -C "$run/tree" a.txt sub
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$run/key.pem" -out "$run/cert.pem" 2>/dev/null
cp "$repo/tests/printer/fixtures/small.pdf" "$repo/tests/printer/fixtures/book.epub" "$run/"
mutool draw -q -r 100 -c rgb -o "$run/linux.pnm" "$run/small.pdf" 1 2>"$run/mutool.err"
printf 'release list\n' >"$run/www/releases.json"

failures=0
# check NAME ARGS...: runs NAME.exe in $run; it must succeed and its stdout
# must hold each text of the array expect.
check() {
  local name=$1 out status=0 text missing=()
  shift
  out=$(cd "$run" && wine "$work/build/$name.exe" "$@" 2>"$run/$name.err" | tr -d '\r') || status=$?
  printf '%s\n' "$out" | sed "s/^/  $name: /" >&2
  for text in "${expect[@]}"; do
    [[ "$out" == *"$text"* ]] || missing+=("$text")
  done
  if [ "$status" -ne 0 ] || [ ${#missing[@]} -gt 0 ]; then
    sed "s/^/  $name: /" "$run/$name.err" >&2
    for text in "${missing[@]}"; do printf '  %s: missing: %s\n' "$name" "$text" >&2; done
    say "$name failed (status $status)"
    failures=$((failures + 1))
  fi
}

expect=("mupdf 1.21" "html5: refused")
check mupdf_check small.pdf 100 windows.pnm book.epub
if ! cmp -s "$run/linux.pnm" "$run/windows.pnm"; then
  say "mupdf_check: page 1 of small.pdf differs from Linux mutool draw"
  failures=$((failures + 1))
fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$run/www" >"$run/http.log" 2>&1 &
http_pid=$!
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$port/releases.json" >/dev/null && break
  sleep 0.1
done
expect=(Schannel nghttp2/ zlib/ "GET 200: release list")
check curl_check "http://127.0.0.1:$port/releases.json"
kill "$http_pid" 2>/dev/null || true
wait "$http_pid" 2>/dev/null || true

expect=("$(printf 'a.txt 5 hello\nsub/ 0 \nsub/b.txt 5 world')" "gzip=1")
check archive_check sample.tar.gz
expect=("md5(abc) 900150983cd24fb0d6963f7d28e17f72" "alpn h2" "OpenSSL 3.")
check openssl_check cert.pem key.pem
expect=("server saw :method=GET :scheme=https :authority=127.0.0.1 :path=/status" "nghttp2 1.52")
check nghttp2_check
expect=("lz4 1.9")
check lz4_check

say "build $((built - started)) s, runs $((SECONDS - built)) s"
[ "$failures" -eq 0 ] || die "$failures check(s)"
say "all checks passed against $prefix"
