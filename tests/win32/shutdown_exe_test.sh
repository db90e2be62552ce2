#!/usr/bin/env bash
# How dockhand.exe stops under Wine: an orderly stop shuts both listeners down
# under one deadline of 5 seconds, past which a busy request is left to end with
# the process; a listener that cannot serve stops the whole program, once its
# port has stayed in use for 5 seconds; a port let go meanwhile is served.
#
#   shutdown_exe_test.sh <path of dockhand.exe>
set -euo pipefail
# shellcheck source=tests/win32/exe_harness.sh
source "$(dirname "$0")/exe_harness.sh"

exe_setup "$1"

# The first log line holding every one of the given texts.
log_line() {
  local line
  while IFS= read -r line; do
    local text found=1
    for text in "$@"; do
      [[ "$line" == *"$text"* ]] || { found=0; break; }
    done
    ((found)) && { printf '%s\n' "$line"; return 0; }
  done <"$exe_log"
  return 1
}

# The line's time as seconds since the epoch.
log_time() { date -d "$(sed -n 's/^time="\([^"]*\)".*/\1/p' <<<"$1")" +%s; }

# A connection to the plain listener, held open until the process ends;
# prints "ready" once it is in the state asked for: "idle" after a whole
# request and its answer, "busy" in the middle of sending a request's body.
hold_connection() {
  python3 - "$exe_port" "$1" >"$exe_work/$1.out" <<'EOF' &
import socket, sys
port, state = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
if state == "idle":
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.settimeout(2)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(4096)
    try:
        while True:
            answer += s.recv(4096)
    except TimeoutError:
        pass
    assert answer.startswith(b"HTTP/1.1 404"), answer
    s.settimeout(None)
else:
    s.sendall(b"POST /v1/quelmora-print/cash-op HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
print("ready", flush=True)
while s.recv(4096):
    pass
EOF
  holder=$!
}

# A cash operation with the fiscal printer enabled keeps the TLS listener busy:
# no fiscal printer's automation server is registered in the prefix, so every
# attempt fails and the request waits between its attempts for far longer than
# the deadline. Each case: name, the plain listener's connection, the servers
# that pass the deadline.
cases=(
  "TLS busy, plain idle|idle|TLS"
  "both busy|busy|TLS plain-text"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name plain late <<<"$c"
  exe_start -autoupdate=false -autostart=false
  tls=(--http2 --cacert "$exe_cert" -sS --max-time 120)
  settings=$(curl "${tls[@]}" -o /dev/null -w '%{http_code}' -X POST -d '{"raso":{"enabled":true}}' \
    "https://127.0.0.1:$exe_tls_port/v1/quelmora-print/settings") || exe_fail "$name: the settings were not saved"
  [ "$settings" = 200 ] || exe_fail "$name: the settings answered $settings"
  hold_connection "$plain"
  curl "${tls[@]}" -o "$exe_work/busy.out" -X POST \
    -d '{"type":"n","slipId":7,"currency":"EUR","amount":12.50,"timestamp":"2024-05-01T10:00:00Z"}' \
    "https://127.0.0.1:$exe_tls_port/v1/quelmora-print/cash-op" 2>"$exe_work/busy.err" &
  busy=$!
  exe_until 60 grep -q ready "$exe_work/$plain.out" || exe_fail "$name: no $plain connection to the plain listener"
  exe_until 60 log_line 'level=warning' 'unable to print raso' >/dev/null \
    || exe_fail "$name: the cash operation never failed an attempt"

  exe_stop
  for server in TLS plain-text; do
    started=$(log_line "msg=\"shutting down $server server\"")
    if [[ " $late " == *" $server "* ]]; then
      exceeded=$(log_line 'level=error' "msg=\"error shutting down $server server\"" 'error="context deadline exceeded"') \
        || exe_fail "$name: no deadline error for the $server server"
      waited=$(($(log_time "$exceeded") - $(log_time "$started")))
      ((waited >= 5)) || exe_fail "$name: the $server server gave up after ${waited} s, before the deadline"
      echo "ok: $name: the $server server passes the deadline after ${waited} s: $exceeded"
    else
      ! log_line "error shutting down $server server" >/dev/null \
        || exe_fail "$name: the $server server waited for its idle connection"
    fi
  done
  # One deadline for both: two, one after the other, would take 10 s.
  took=$(($(log_time "$(log_line 'msg="app stopped"')") - $(log_time "$(log_line 'msg="shutting down')")))
  ((took < 10)) || exe_fail "$name: the stop took ${took} s"
  busy_status=0
  wait "$busy" || busy_status=$?
  [ "$busy_status" -ne 0 ] || exe_fail "$name: the busy request was answered: $(cat "$exe_work/busy.out")"
  wait "$holder" || true
  echo "ok: $name: stopped in ${took} s, the busy request left to end with the process"
done

# A listener that cannot serve: the program logs why and stops with status 0,
# without shutting the other listener down. Each case: name, plain port, TLS
# port ("taken": one another program listens on), the message expected.
# hold_port PORT: another program listens on PORT until it is killed ($holder).
hold_port() {
  python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
time.sleep(600)' "$1" >"$exe_work/holder" &
  holder=$!
  exe_until 10 grep -q listening "$exe_work/holder" || exe_fail "nothing listens on port $1"
}
taken=$(exe_free_port)
trap 'kill "$holder" 2>/dev/null || true; exe_cleanup' EXIT
hold_port "$taken"
same=$(exe_free_port)
cases=(
  "same port for both|$same|$same|web service failed"
  "plain port taken|$taken|free|plain-text web service failed"
  "TLS port taken|free|$taken|TLS web service failed"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name plain secure message <<<"$c"
  [ "$plain" = free ] && plain=$(exe_free_port)
  [ "$secure" = free ] && secure=$(exe_free_port)
  exe_log=$exe_work/listener.log
  status=0
  wine "$exe" -port "$plain" -tls-port "$secure" -autoupdate=false -autostart=false >/dev/null 2>"$exe_log" \
    || status=$?
  [ "$status" -eq 0 ] || exe_fail "$name: dockhand.exe ended with status $status"
  log_line 'msg="app stopped"' >/dev/null || exe_fail "$name: no 'app stopped' line"
  ! log_line 'shutting down' >/dev/null || exe_fail "$name: a listener was shut down"
  failed=$(log_line 'level=error' "$message\"") || exe_fail "$name: no '$message' line"
  [ "$(grep -c 'web service failed' "$exe_log")" -eq 1 ] || exe_fail "$name: more than one listener failed"
  # The bind error names the port that was taken, and the address in use:
  # Windows has a text for it, Wine only the code (10048, WSAEADDRINUSE).
  port=$secure
  [[ "$failed" == *'msg="plain-text'* ]] && port=$plain
  in_use='(only one usage of each socket address [^"]*|unknown error \(10048\))'
  [[ "$failed" =~ error=\"listen\ tcp\ 127\.0\.0\.1:$port:\ bind:\ $in_use\" ]] || exe_fail "$name: $failed"
  echo "ok: $name: $failed, then status 0"
done

# A port still held at start, as by a previous copy that is ending: the
# listener tries again, and serves once the port is let go.
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
held=$(exe_free_port)
hold_port "$held"
exe_port=$held
exe_log=$exe_work/retry.log
wine "$exe" -port "$held" -tls-port "$(exe_free_port)" -autoupdate=false -autostart=false >/dev/null 2>"$exe_log" &
exe_pid=$!
exe_until 60 grep -q 'msg="starting web service"' "$exe_log" || exe_fail "dockhand.exe did not start its listeners"
exe_until 10 grep -q "listen tcp 127.0.0.1:$held: bind: .*; trying again for 5000 ms" "$exe_log" \
  || exe_fail "the listener did not find its port in use"
kill "$holder"
wait "$holder" 2>/dev/null || true
exe_wait_answer 100 || exe_fail "nothing answers on port $held once it is let go"
! grep -q 'web service failed' "$exe_log" || exe_fail "a listener failed: $(grep 'web service failed' "$exe_log")"
exe_stop
echo "ok: a port let go within 5 s is served"
