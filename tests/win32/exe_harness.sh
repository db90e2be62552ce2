# shellcheck shell=bash
# What the tests of dockhand.exe under Wine share: the program directory in
# the Wine user's %AppData%\Zentavo with a configuration and a test
# certificate, the service started on free ports and stopped in order, and
# checks that fail the test with the service's log. Sourced by the
# *_exe_test.sh scripts, which run inside scripts/run-windows-tests.sh (its
# WINEPREFIX, HOME, CUPS queue and display-less Wine).
#
#   exe_setup <dockhand.exe>   program directory, certificate, service.json
#   exe_start [options...]     starts the service on free ports, waits for both listeners
#   exe_stop                   stops it the way the end of the session does; checks the orderly end
#   exe_fail <text>            fails the test, showing the log
#
# After exe_start: $exe_port, $exe_tls_port, $exe_log (the standard error
# stream), $exe_program_dir (Unix path), $exe_cert (the CA file for curl).

exe_work=$(mktemp -d)
exe_pid=

exe_cleanup() {
  if [ -n "$exe_pid" ] && kill -0 "$exe_pid" 2>/dev/null; then
    # Killing the Unix side alone would leave the Windows process running.
    wine taskkill /f /im dockhand.exe >/dev/null 2>&1 || true
    kill "$exe_pid" 2>/dev/null || true
    wait "$exe_pid" 2>/dev/null || true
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
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$exe_port/" && return 0
    sleep 0.1
  done
  exe_fail "nothing answers on port $exe_port"
}

exe_stop() {
  # A close message to the program's windows: the tray's window ends and
  # takes the road of the end of the session.
  wine taskkill /im dockhand.exe >/dev/null 2>&1 || exe_fail "no dockhand.exe to stop"
  local status=0
  wait "$exe_pid" || status=$?
  exe_pid=
  [ "$status" -eq 0 ] || exe_fail "dockhand.exe ended with status $status"
  grep -q 'msg="app stopped"' "$exe_log" || exe_fail "no 'app stopped' line"
}
