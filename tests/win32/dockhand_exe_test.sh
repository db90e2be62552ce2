#!/usr/bin/env bash
# dockhand.exe as a shop terminal starts it: the usage text, then the service
# under Wine with its configuration and certificate in the Wine user's
# %AppData%\Zentavo, answering on both listeners to clients on Linux.
#
#   dockhand_exe_test.sh <path of dockhand.exe>
#
# Runs inside scripts/run-windows-tests.sh (WINEPREFIX and HOME of the harness).
set -euo pipefail

exe=$1
work=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    # Killing the Unix side alone would leave the Windows process running.
    wine taskkill /f /im dockhand.exe >/dev/null 2>&1 || true
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  printf 'FAILED: %s\n' "$*" >&2
  [ -f "$work/service.log" ] && { echo '--- service log' >&2; cat "$work/service.log" >&2; }
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The usage text on standard error, status 0.
status=0
wine "$exe" -h >"$work/help.out" 2>"$work/help.err" || status=$?
[ "$status" -eq 0 ] || fail "-h exited with $status"
grep -q '^Usage of ' "$work/help.err" || fail "-h printed no usage text: $(cat "$work/help.err")"
grep -q -- '-autoupdate-interval duration' "$work/help.err" || fail "usage text lacks the options"
echo "ok: -h prints the usage text and exits 0"

# The Wine user's program directory.
appdata_win=$(wine cmd /c 'echo %AppData%' 2>/dev/null | tr -d '\r')
appdata=$(wine winepath -u "$appdata_win" 2>/dev/null | tr -d '\r')
[ -d "$appdata" ] || fail "no %AppData% folder: '$appdata_win' -> '$appdata'"
program_dir=$appdata/Zentavo
mkdir -p "$program_dir/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$program_dir/tls/key.pem" -out "$program_dir/tls/cert.pem" 2>/dev/null
printf '{"allowedOrigins":["https://shop.example"],"tlsCertFile":"tls/cert.pem","tlsKeyFile":"tls/key.pem"}\n' \
  >"$program_dir/service.json"

port=$(free_port)
tls_port=$(free_port)
wine "$exe" -port "$port" -tls-port "$tls_port" -autoupdate=false -autostart=false \
  >/dev/null 2>"$work/service.log" &
service_pid=$!

# The first start in a prefix is slow (the tray's window station, the spooler).
for _ in $(seq 600); do
  grep -q 'msg="starting web service"' "$work/service.log" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || fail "dockhand.exe stopped at start"
  sleep 0.1
done
grep -q 'msg="app started"' "$work/service.log" || fail "no 'app started' line"

check() {
  local name=$1; shift
  local body code
  for _ in $(seq 100); do
    if body=$(curl -sS --max-time 30 -o "$work/answer" -w '%{http_code} %{http_version}' "$@" 2>"$work/curl.err"); then
      break
    fi
    sleep 0.1
  done
  [ "$body" = "200 ${expected_version}" ] || fail "$name: answered '$body' $(cat "$work/curl.err")"
  grep -q '"printer":' "$work/answer" || fail "$name: not a printer status: $(cat "$work/answer")"
  echo "ok: $name answers $(cat "$work/answer")"
}
expected_version=1.1 check "HTTP/1.1 on the plain listener" "http://127.0.0.1:$port/v1/quelmora-print/status"
expected_version=2 check "HTTP/2 over TLS" --http2 --cacert "$program_dir/tls/cert.pem" \
  "https://127.0.0.1:$tls_port/v1/quelmora-print/status"
expected_version=1.1 check "HTTP/1.1 over TLS" --http1.1 --cacert "$program_dir/tls/cert.pem" \
  "https://127.0.0.1:$tls_port/v1/quelmora-print/status"
