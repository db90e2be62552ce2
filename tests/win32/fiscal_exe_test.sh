#!/usr/bin/env bash
# Cash operations through dockhand.exe under Wine to the fiscal printer's
# automation driver "POS.SA97", here the test server registered with regsvr32:
# a printed receipt lands in the server's journal; a receipt that keeps
# failing is tried three times and the operation kept in its record file.
#
#   fiscal_exe_test.sh <path of dockhand.exe> <path of pos_sa97.dll>
#
# Run with the build whose waits between attempts pass at once; the warnings
# still name the 10-second pause each would take.
set -euo pipefail
# shellcheck source=tests/win32/exe_harness.sh
source "$(dirname "$0")/exe_harness.sh"

exe_setup "$1"
server=$(wine winepath -w "$2" 2>/dev/null | tr -d '\r')

unregister() { wine regsvr32 /s /u "$server" >/dev/null 2>&1 || true; }
trap 'unregister; exe_cleanup' EXIT
wine regsvr32 /s "$server" >/dev/null 2>&1 || exe_fail "regsvr32 $server failed"

# The server reads its device script and writes its journal where the
# program's environment says; the program passes its environment on.
script=$exe_work/fiscal-script.json
journal=$exe_work/fiscal-journal.jsonl
echo '{}' >"$script"
DOCKHAND_FISCAL_SCRIPT=$(wine winepath -w "$script" 2>/dev/null | tr -d '\r')
DOCKHAND_FISCAL_JOURNAL=$(wine winepath -w "$journal" 2>/dev/null | tr -d '\r')
export DOCKHAND_FISCAL_SCRIPT DOCKHAND_FISCAL_JOURNAL
records=$exe_program_dir/raso-cash-ops
rm -rf "$records"

exe_start -autoupdate=false -autostart=false

api=http://127.0.0.1:$exe_port/v1/quelmora-print

# post <name> <path> <body> <status>
post() {
  local name=$1 path=$2 body=$3 want=$4 got
  got=$(curl -sS --max-time 120 -o "$exe_work/answer" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$body" "$api$path" 2>"$exe_work/curl.err") || exe_fail "$name: $(cat "$exe_work/curl.err")"
  [ "$got" = "$want" ] || exe_fail "$name: answered $got, not $want: $(cat "$exe_work/answer")"
}

# journal_check <python expression over the journal's lines as `lines`> <description>
journal_check() {
  python3 - "$journal" "$1" <<'EOF' || exe_fail "journal: $2: $(cat "$journal" 2>/dev/null)"
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
except FileNotFoundError:
    lines = []
sys.exit(0 if eval(sys.argv[2]) else 1)
EOF
}

post "enabling the fiscal printer" /settings '{"raso":{"enabled":true}}' 200

# A win payout: printed at once, the amount without sign rounded to cents.
post "a win payout" /cash-op \
  '{"type":"w","slipId":4294967297,"currency":"EUR","amount":"-12.345","timestamp":"2024-05-01T10:00:00+02:00"}' 204
journal_check 'len(lines) == 1 and lines[0]["result"] == "printed"' "one printed receipt"
journal_check 'lines[0]["title"] == "Laimejimas" and lines[0]["amount"] == 12.34 and lines[0]["currency"] == "EUR"' \
  "title, amount and currency"
journal_check 'lines[0]["lines"] == ["Bilieto numeris: 4294967297"] and lines[0]["slip"] == 1' "slip number"
journal_check 'lines[0]["port"] == "COM3" and lines[0]["speed"] == 57600' "default port and speed"
[ ! -e "$records" ] || exe_fail "a printed receipt left a record file: $(ls "$records")"
echo "ok: a cash operation is printed as a receipt"

# The paper jams at the end of every receipt: three attempts, each but the
# first cancelling the receipt its predecessor left open, then the record file.
printf '{"results":{"FFinish3":7},"errorTexts":{"7":"popierius u\\u017estrigo"}}\n' >"$script"
operation='{"type":"n","slipId":9007,"currency":"A&B","amount":7.50,"timestamp":"2024-05-01T23:30:00-02:00"}'
post "a stake whose receipt jams" /cash-op "$operation" 204
journal_check '[l["result"] for l in lines] == ["printed", "cancelled", "cancelled"]' "two cancelled receipts"
journal_check 'all(l["slip"] == 9007 and l["amount"] == 7.5 for l in lines[1:])' "the cancelled receipts' content"
for attempt in 1 2 3; do
  grep -F "will commence a $attempt retry (out of 3) in 10s" "$exe_log" | grep -qF 'popierius užstrigo' \
    || exe_fail "no warning for attempt $attempt with the driver's text"
done
record=$records/cash-operation-9007-n-2024-05-01.json
[ -f "$record" ] || exe_fail "no record file $record: $(ls "$records" 2>&1)"
# The operation as received, compact, with < > & escaped, and a line feed.
expected='{"type":"n","slipId":9007,"currency":"A\u0026B","amount":7.50,"timestamp":"2024-05-01T23:30:00-02:00"}'
[ "$(cat "$record")" = "$expected" ] || exe_fail "record file holds: $(cat "$record")"
[ "$(tail -c 1 "$record" | od -An -c | tr -d ' ')" = '\n' ] || exe_fail "record file does not end in a line feed"
grep -q "saved cash operation to " "$exe_log" || exe_fail "no 'saved cash operation' line"
echo "ok: a receipt that fails three times is kept in $(basename "$record")"

exe_stop
echo "ok: stopped in order"
