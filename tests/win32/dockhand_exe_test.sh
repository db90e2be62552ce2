#!/usr/bin/env bash
# dockhand.exe as a shop terminal starts it: the usage text, then the service
# under Wine answering on both listeners to clients on Linux, and its orderly stop.
#
#   dockhand_exe_test.sh <path of dockhand.exe>
set -euo pipefail
# shellcheck source=tests/win32/exe_harness.sh
source "$(dirname "$0")/exe_harness.sh"

exe_setup "$1"

# The usage text on standard error, status 0.
status=0
wine "$exe" -h >"$exe_work/help.out" 2>"$exe_work/help.err" || status=$?
[ "$status" -eq 0 ] || exe_fail "-h exited with $status"
grep -q '^Usage of ' "$exe_work/help.err" || exe_fail "-h printed no usage text: $(cat "$exe_work/help.err")"
grep -q -- '-autoupdate-interval duration' "$exe_work/help.err" || exe_fail "usage text lacks the options"
echo "ok: -h prints the usage text and exits 0"

exe_start -autoupdate=false -autostart=false
grep -q 'msg="app started"' "$exe_log" || exe_fail "no 'app started' line"

check() {
  local name=$1 version=$2; shift 2
  local answer
  answer=$(curl -sS --max-time 30 -o "$exe_work/answer" -w '%{http_code} %{http_version}' "$@" 2>"$exe_work/curl.err") \
    || exe_fail "$name: $(cat "$exe_work/curl.err")"
  [ "$answer" = "200 $version" ] || exe_fail "$name: answered '$answer' $(cat "$exe_work/answer")"
  grep -q '"printer":' "$exe_work/answer" || exe_fail "$name: not a printer status: $(cat "$exe_work/answer")"
  echo "ok: $name answers $(cat "$exe_work/answer")"
}
status_path=/v1/quelmora-print/status
check "HTTP/1.1 on the plain listener" 1.1 "http://127.0.0.1:$exe_port$status_path"
check "HTTP/2 over TLS" 2 --http2 --cacert "$exe_cert" "https://127.0.0.1:$exe_tls_port$status_path"
check "HTTP/1.1 over TLS" 1.1 --http1.1 --cacert "$exe_cert" "https://127.0.0.1:$exe_tls_port$status_path"

exe_stop
echo "ok: stopped in order"
