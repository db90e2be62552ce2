#!/usr/bin/env bash
# Builds the Windows executable dockhand.exe and the Windows tests (the
# portable modules' tests, those of the Windows ports and the executable's own)
# with scripts/build-windows.sh, and runs the tests under Wine, against a
# private CUPS server whose default queue prints to PDF files.
#
#   scripts/run-windows-tests.sh [ctest arguments, e.g. -R win32_smoke]
#
#   DOCKHAND_WIN_BUILD=DIR   build folder (default: <repository>/build-win)
#   BUILD_DIR=DIR            this machine's build, whose end-to-end suite runs
#                            against dockhand.exe (win32_e2e; default: <repository>/build)
#   DOCKHAND_KEEP_WORK=1     keep the temporary folder (CUPS logs, PDFs, Wine prefix)
#   DOCKHAND_ARTIFACTS=DIR   where the tests with a screen leave their screenshots
#                            (default: <build folder>/artifacts)
#
# Runs as root (cups-pdf's backend insists), needs no terminal and no display,
# and runs in the locale C.UTF-8 whatever the caller's. The tests see:
#   DOCKHAND_TEST_PRINTER    the cups-pdf queue, which is the default printer
#   DOCKHAND_PDF_OUT         cups-pdf's output folder as a Windows path; a job
#                            named NAME becomes NAME.pdf there
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOCKHAND_WIN_BUILD:-$repo/build-win}
queue=PDF
ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd
started=$SECONDS

# Wine maps Windows file names to the host's in the character set of the
# locale: under C or POSIX, names with letters outside ASCII (the tests' folders
# "Zoë Ünal 東京") cannot be made. The run sets its own, whatever the caller's;
# C.UTF-8 is part of every Debian system.
export LC_ALL=C.UTF-8
unset LANGUAGE

say() { printf 'run-windows-tests: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] || die "must run as root: the cups-pdf backend refuses to run otherwise"
for tool in x86_64-w64-mingw32-g++-posix cmake ninja wine wineserver cupsd lpadmin lpstat; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
[ -f "$ppd" ] && [ -x /usr/lib/cups/backend/cups-pdf ] \
  || die "printer-driver-cups-pdf is missing: run scripts/install-deps.sh"

DOCKHAND_WIN_BUILD=$build bash "$repo/scripts/build-windows.sh" >/dev/null
# The end-to-end suite is this machine's test_e2e, told to run dockhand.exe:
# build it when missing or behind.
linux_build=${BUILD_DIR:-build}
case $linux_build in /*) ;; *) linux_build=$repo/$linux_build ;; esac
if [ ! -f "$linux_build/build.ninja" ]; then
  cmake -S "$repo" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$linux_build" --target test_e2e >/dev/null
export DOCKHAND_E2E_BINARY=$linux_build/tests/e2e/test_e2e
built=$SECONDS

work=$(mktemp -d /tmp/dockhand-win.XXXXXX)
# cupsd runs its filters as user lp, which must reach the spool below.
chmod 755 "$work"
# cups-pdf reads its settings only from /etc/cups, as cups-pdf-<instance>.conf
# for a queue whose device is cups-pdf:/<instance>: one file per run, removed at exit.
instance=$(basename "$work" | tr -c 'A-Za-z0-9\n' '-')
cups_pdf_conf=/etc/cups/cups-pdf-$instance.conf
cupsd_pid=

cleanup() {
  local status=$?
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
  fi
  if [ -n "$cupsd_pid" ]; then
    kill "$cupsd_pid" 2>/dev/null || true
    wait "$cupsd_pid" 2>/dev/null || true
  fi
  rm -f "$cups_pdf_conf"
  if [ "${DOCKHAND_KEEP_WORK:-}" = 1 ]; then
    say "kept $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A CUPS server of this run alone, on a socket of its own: a system cupsd, if
# any, is left untouched, and two runs at once do not meet.
cups=$work/cups
mkdir -p "$cups/spool/tmp" "$cups/cache" "$cups/state" "$cups/log" "$work/pdf" "$work/cups-pdf-spool"
export CUPS_SERVER=$work/cups.sock
cat >"$cups/cupsd.conf" <<EOF
LogLevel warn
Listen $CUPS_SERVER
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cat >"$cups/cups-files.conf" <<EOF
ServerRoot $cups
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
ErrorLog $cups/log/error_log
AccessLog $cups/log/access_log
PageLog $cups/log/page_log
SystemGroup root
EOF
# The file is named after the job's title (the document name), as it stands:
# no job number, no lower-casing.
cat >"$cups_pdf_conf" <<EOF
Out $work/pdf
Spool $work/cups-pdf-spool
Log $cups/log
GSTmp $work/cups-pdf-spool
TitlePref 1
Label 0
LowerCase 0
EOF

cupsd -f -c "$cups/cupsd.conf" -s "$cups/cups-files.conf" >"$cups/log/cupsd.out" 2>&1 &
cupsd_pid=$!
for _ in $(seq 100); do
  lpstat -r 2>/dev/null | grep -q 'scheduler is running' && break
  kill -0 "$cupsd_pid" 2>/dev/null || { cat "$cups/log/cupsd.out" "$cups/log/error_log" >&2 2>/dev/null; die "cupsd stopped"; }
  sleep 0.1
done
lpstat -r | grep -q 'scheduler is running' || die "cupsd did not answer on $CUPS_SERVER"
if ! out=$(lpadmin -p "$queue" -E -v "cups-pdf:/$instance" -P "$ppd" 2>&1 && lpadmin -d "$queue" 2>&1); then
  printf '%s\n' "$out" >&2
  die "could not set up the $queue queue"
fi

# A throw-away Wine prefix. The null graphics driver lets windows be created
# with no display (the default driver needs X).
unset DISPLAY WAYLAND_DISPLAY
export HOME=$work/home
export WINEPREFIX=$work/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
mkdir -p "$HOME"
wine wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; die "wineboot failed"; }
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
# Wine reports every file whose name begins with "." hidden unless told
# otherwise; Windows does not, and the tests check the hidden attribute of
# ".dockhand.exe.old" that the updater sets itself.
wine reg add 'HKCU\Software\Wine' /v ShowDotFiles /d Y /f >/dev/null
wineserver -w
export DOCKHAND_TEST_PRINTER=$queue
DOCKHAND_PDF_OUT=$(wine winepath -w "$work/pdf" | tr -d '\r')
export DOCKHAND_PDF_OUT
prepared=$SECONDS

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  say "CUPS log: $cups/log/error_log (kept with DOCKHAND_KEEP_WORK=1)"
fi
artifacts=${DOCKHAND_ARTIFACTS:-$build/artifacts}
if [ -d "$artifacts" ]; then
  say "screenshots and logs of the tests with a screen: $artifacts"
fi
say "libraries and build $((built - started)) s, CUPS and Wine $((prepared - built)) s, tests $((SECONDS - prepared)) s"
exit "$status"
