# shellcheck shell=bash
# What the tests of dockhand.exe under Wine share: the program directory in
# the Wine user's %AppData%\Zentavo with a configuration and a test
# certificate, the service started on free ports and stopped in order, and
# checks that fail the test with the service's log. Sourced by the
# *_exe_test.sh scripts, which run inside scripts/run-windows-tests.sh (its
# WINEPREFIX, HOME, CUPS queue and display-less Wine). Such tests share the
# program directory and stop the program by its image name: ctest runs them
# one at a time (the resource lock dockhand-exe).
#
#   exe_setup <dockhand.exe>   program directory, certificate, service.json
#   exe_start [options...]     starts the service on free ports, waits for both listeners
#   exe_stop                   stops it the way the end of the session does; checks the orderly end
#   exe_stopped                waits for the service to end by itself; checks the orderly end
#   exe_fail <text>            fails the test, showing the log
#   exe_install <file>         <file> as dockhand.exe in the program directory, and
#                              exe_start starts that one (by its Windows path)
#   exe_restarted              the service has started itself anew (an update):
#                              waits for the first process to end, then for the
#                              plain listener to answer again
#   exe_stop_restarted         stops the restarted service and waits until it is gone
#   exe_until <seconds> <command...>   runs the command every 0.1 s until it succeeds,
#                              for at most that many seconds
#
# Tests that need a screen call, before exe_setup:
#   exe_display <artifacts>    an X display of the test's own (Xvfb) and a fresh
#                              Wine prefix on it with Wine's x11 driver; the
#                              test's files go to $DOCKHAND_ARTIFACTS or else
#                              <artifacts>, in a folder named after the test
#   exe_screenshot <name>      the whole screen as <name>.png there
#
# After exe_start: $exe_port, $exe_tls_port, $exe_log (the standard error
# stream), $exe_program_dir (Unix path), $exe_cert (the CA file for curl).
# After exe_display: $DISPLAY, $WINEPREFIX and $exe_artifacts.

exe_work=$(mktemp -d)
exe_pid=
# A service that the test did not start itself runs (a restart).
exe_detached=
exe_xvfb_pid=

exe_cleanup() {
  if [ -n "$exe_pid" ] && kill -0 "$exe_pid" 2>/dev/null; then
    # Killing the Unix side alone would leave the Windows process running.
    wine taskkill /f /im dockhand.exe >/dev/null 2>&1 || true
    kill "$exe_pid" 2>/dev/null || true
    wait "$exe_pid" 2>/dev/null || true
  fi
  [ -z "$exe_detached" ] || wine taskkill /f /im dockhand.exe >/dev/null 2>&1 || true
  if [ -n "$exe_xvfb_pid" ]; then
    # The prefix is the test's own: so is its wineserver.
    wineserver -k 2>/dev/null || true
    kill "$exe_xvfb_pid" 2>/dev/null || true
    wait "$exe_xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$exe_work"
}
trap exe_cleanup EXIT

exe_fail() {
  printf 'FAILED: %s\n' "$*" >&2
  if [ -n "${exe_log:-}" ] && [ -f "$exe_log" ]; then
    echo '--- service log' >&2
    cat "$exe_log" >&2
  fi
  exit 1
}

exe_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# The run's own prefix has the null graphics driver, and `wineboot -e` ends
# every program of a wineserver: a test with a screen gets a prefix and a
# wineserver of its own, which leaves the other tests as they run.
exe_display() {
  local tool
  for tool in Xvfb xwininfo xdotool xwd xwdtopnm pnmtopng; do
    command -v "$tool" >/dev/null || exe_fail "$tool is missing: run scripts/install-deps.sh"
  done
  exe_artifacts=${DOCKHAND_ARTIFACTS:-$1}/$(basename "$0" .sh)
  rm -rf "$exe_artifacts"
  mkdir -p "$exe_artifacts"
  echo "artifacts: $exe_artifacts"
  # Xvfb picks a free display and writes its number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$exe_work/display" >"$exe_work/xvfb.log" 2>&1 &
  exe_xvfb_pid=$!
  exe_until 30 grep -q '[0-9]' "$exe_work/display" || exe_fail "Xvfb did not start: $(cat "$exe_work/xvfb.log")"
  export DISPLAY=:$(tr -dc '0-9' <"$exe_work/display")
  export WINEPREFIX=$exe_work/wine
  wine wineboot -i >"$exe_work/wineboot.log" 2>&1 || exe_fail "wineboot failed: $(cat "$exe_work/wineboot.log")"
  wineserver -w
}

exe_screenshot() {
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$exe_artifacts/$1.png" \
    || exe_fail "no screenshot $1"
}

exe_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

exe_setup() {
  exe=$1
  local appdata_win appdata
  appdata_win=$(wine cmd /c 'echo %AppData%' 2>/dev/null | tr -d '\r')
  appdata=$(wine winepath -u "$appdata_win" 2>/dev/null | tr -d '\r')
  [ -d "$appdata" ] || exe_fail "no %AppData% folder: '$appdata_win' -> '$appdata'"
  exe_program_dir=$appdata/Zentavo
  mkdir -p "$exe_program_dir/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$exe_program_dir/tls/key.pem" -out "$exe_program_dir/tls/cert.pem" 2>/dev/null \
    || exe_fail "no test certificate"
  exe_cert=$exe_program_dir/tls/cert.pem
  printf '{"allowedOrigins":["https://shop.example"],"tlsCertFile":"tls/cert.pem","tlsKeyFile":"tls/key.pem"}\n' \
    >"$exe_program_dir/service.json"
}

exe_start() {
  exe_port=$(exe_free_port)
  exe_tls_port=$(exe_free_port)
  exe_log=$exe_work/service.log
  wine "$exe" -port "$exe_port" -tls-port "$exe_tls_port" "$@" >/dev/null 2>"$exe_log" &
  exe_pid=$!
  # The first start in a prefix is slow (the tray's window station, the spooler).
  local _
  for _ in $(seq 600); do
    grep -q 'msg="starting web service"' "$exe_log" 2>/dev/null && break
    kill -0 "$exe_pid" 2>/dev/null || exe_fail "dockhand.exe stopped at start"
    sleep 0.1
  done
  grep -q 'msg="starting web service"' "$exe_log" || exe_fail "dockhand.exe did not start its listeners"
  exe_wait_answer 100 || exe_fail "nothing answers on port $exe_port"
}

# exe_wait_answer TRIES: until the plain listener answers, a tenth of a second between tries.
exe_wait_answer() {
  local _
  for _ in $(seq "$1"); do
    curl -s -o /dev/null "http://127.0.0.1:$exe_port/" && return 0
    sleep 0.1
  done
  return 1
}

# exe_ended WHEN: waits for the started process; it must end with status 0.
exe_ended() {
  local status=0
  wait "$exe_pid" || status=$?
  exe_pid=
  [ "$status" -eq 0 ] || exe_fail "dockhand.exe ended with status $status$1"
}

exe_stop() {
  # A close message to the program's windows: the tray's window ends and
  # takes the road of the end of the session.
  wine taskkill /im dockhand.exe >/dev/null 2>&1 || exe_fail "no dockhand.exe to stop"
  exe_stopped
}

# Both servers shut down, then "app stopped", and status 0.
exe_stopped() {
  exe_ended ""
  local line plain tls stopped
  plain=$(grep -n 'msg="shutting down plain-text server"' "$exe_log" | cut -d: -f1 | head -n1)
  tls=$(grep -n 'msg="shutting down TLS server"' "$exe_log" | cut -d: -f1 | head -n1)
  stopped=$(grep -n 'msg="app stopped"' "$exe_log" | cut -d: -f1 | head -n1)
  [ -n "$stopped" ] || exe_fail "no 'app stopped' line"
  for line in "$plain" "$tls"; do
    [ -n "$line" ] && [ "$line" -lt "$stopped" ] || exe_fail "the servers were not shut down before 'app stopped'"
  done
}

exe_install() {
  cp "$1" "$exe_program_dir/dockhand.exe" || exe_fail "could not install $1"
  exe=$(wine winepath -w "$exe_program_dir/dockhand.exe" 2>/dev/null | tr -d '\r')
}

exe_restarted() {
  exe_detached=1
  exe_ended " before its restart"
  # The new process's standard streams are the null device: only its answers tell it is up.
  exe_wait_answer 600 || exe_fail "the restarted service does not answer on port $exe_port"
}

exe_stop_restarted() {
  wine taskkill /im dockhand.exe >/dev/null 2>&1 || exe_fail "no dockhand.exe to stop"
  local _
  # taskkill fails once no such process is left.
  for _ in $(seq 100); do
    if ! wine taskkill /im dockhand.exe >/dev/null 2>&1; then
      exe_detached=
      return 0
    fi
    sleep 0.2
  done
  exe_fail "the restarted dockhand.exe did not stop"
}
