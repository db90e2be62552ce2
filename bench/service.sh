# shellcheck shell=bash
# The service as the benchmarks run it: `binary` started on free ports with a
# throw-away AppData folder and a certificate made for the run. Sourced; sets
# $work (removed at the end), and start_service sets $pid, $port and $tls_port.
#
#   start_service    a fresh service, once both its listeners are up
#   stop_service     stops it the way Ctrl-C does, and waits for it

work=$(mktemp -d)
pid=""
stop_service() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}
trap 'stop_service; rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
mkdir -p "$work/appdata/Zentavo"
printf '{"tlsCertFile": "%s", "tlsKeyFile": "%s"}\n' "$work/cert.pem" "$work/key.pem" \
  >"$work/appdata/Zentavo/service.json"

listening() { ss -ltnH "sport = :$1" | grep -q .; }
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    listening "$port" || { echo "$port"; return; }
  done
}

# Ours: the port is listened on by the service just started.
ours() { ss -ltnpH "sport = :$1" | grep -q "pid=$pid,"; }

start_service() {
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    tls_port=$(free_port)
    while [ "$tls_port" = "$port" ]; do tls_port=$(free_port); done
    AppData="$work/appdata" HOME="$work" "$binary" -port "$port" -tls-port "$tls_port" -autostart=false \
      -autoupdate=false >>"$work/service.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 200); do
      if ours "$port" && ours "$tls_port"; then return; fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    # Another program took a port meanwhile: again on others.
    stop_service
  done
  echo "the service did not start:" >&2
  tail -20 "$work/service.log" >&2
  exit 1
}
