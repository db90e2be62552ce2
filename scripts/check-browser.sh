#!/usr/bin/env bash
# Checks the service from a real browser, as a web application meets it: a
# headless Chromium that trusts a fresh development authority loads pages that
# run the JavaScript client of docs/http-api.md, as the manual prints it,
# against the HTTPS listener (under localhost and 127.0.0.1) and the HTTP
# listener:
# - from a page served over HTTP and one served over HTTPS, both of allowed
#   origins: the status, the printers, the fiscal printer enabled, a document
#   printed, a cash operation registered and a bad one refused (400);
# - from the HTTP page, against a second service whose printer is offline and
#   whose fiscal printer jams: a print refused with 409, and a cash operation
#   given up after the client's time limit, which the service registers all the
#   same (its record file appears once its three attempts have failed);
# - from a page of an origin that is not allowed (127.0.0.1 where localhost is
#   allowed): the call fails in the browser without an answer;
# - in a browser that does not trust the authority, the HTTPS listener fails.
# The pages report to the page server, so the client's time limits run on real
# time. Not part of the test command: it installs Chromium, and it waits the
# jamming fiscal printer's 30 s out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh chromium libnss3-tools python3

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dockhand >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
tls_port=$(free_port)
failing_port=$(free_port)
failing_tls_port=$(free_port)
page_port=$(free_port)
page_tls_port=$(free_port)
page="http://localhost:$page_port"
secure_page="https://localhost:$page_tls_port"

# start_service DIR PORT TLS_PORT: the build installed in DIR/Zentavo, started there.
start_service() {
  local dir=$1
  install -m 0755 "$build/src/app/dockhand" "$dir/Zentavo/dockhand.exe"
  AppData="$dir" "$dir/Zentavo/dockhand.exe" -port "$2" -tls-port "$3" -autostart=false -autoupdate=false \
    2>"$dir/service.log" &
  pids+=($!)
}

program_dir=$work/appdata/Zentavo
mkdir -p "$program_dir/tls" "$work/page" "$work/reports"
bash scripts/dev-cert.sh "$program_dir/tls" 2>/dev/null
echo "{\"allowedOrigins\": [\"$page\", \"$secure_page\"]}" >"$program_dir/service.json"
start_service "$work/appdata" "$port" "$tls_port"

# The manual's failing terminal: "Back office" offline, a fiscal printer that
# jams, and the real 10 s waits between its attempts.
failing_dir=$work/failing/Zentavo
mkdir -p "$failing_dir"
cp -r "$program_dir/tls" "$failing_dir/"
echo "{\"allowedOrigins\": [\"$page\"], \"terminalFile\": \"terminal.json\"}" >"$failing_dir/service.json"
cat >"$failing_dir/terminal.json" <<'TERMINAL'
{
  "printers": [{"name": "Counter"}, {"name": "Back office", "attributes": 1024}],
  "defaultPrinter": "Counter",
  "fiscalPrinter": {"results": {"FFinish3": 7}, "errorTexts": {"7": "paper jam"}}
}
TERMINAL
start_service "$work/failing" "$failing_port" "$failing_tls_port"

mutool create -o "$work/page/invoice.pdf" /dev/stdin <<'PAGE'
%%MediaBox 0 0 595 842
0 0 0 rg 72 700 200 50 re f
PAGE

# The manual's client, its service address left to the page.
awk '/^```js client$/ { on = 1; next } on && /^```$/ { exit } on' docs/http-api.md |
  sed 's/^const service = .*/let service;/' >"$work/page/client.js"
grep -q '^let service;$' "$work/page/client.js" || { echo "FAILED: no client in docs/http-api.md" >&2; exit 1; }

cat >"$work/page/index.html" <<PAGE
<!doctype html>
<html><body><pre id="out">running</pre>
<script src="client.js"></script>
<script>
const run = new URLSearchParams(location.search).get("run");
const bases = ["https://localhost:$tls_port", "https://127.0.0.1:$tls_port", "http://127.0.0.1:$port"];
const failing = "http://127.0.0.1:$failing_port";
const op = { type: "n", slipId: 42, currency: "EUR", amount: "12.50", timestamp: "2024-05-01T10:00:00+02:00" };
const report = (lines) => fetch("/report?run=" + run, { method: "POST", body: lines.join("\n") + "\n" });

async function useService(pdf) {
  const status = await getStatus();
  const printers = await getPrinters();
  await enableFiscalPrinter();
  await printDocument(pdf);
  await registerCashOperation(op);
  let refused = "nothing";
  try { await registerCashOperation({ ...op, type: "x" }); } catch (e) { refused = e.status + " " + e.message; }
  return status.printer + " " + printers.join(",") + " " + refused;
}

(async () => {
  const lines = [];
  const pdf = await (await fetch("invoice.pdf")).blob();
  if (run === "stranger") {
    service = bases[2] + "/v1/quelmora-print";
    try { await getStatus(); lines.push("stranger answered"); } catch (e) { lines.push("stranger failed " + e.status); }
    return report(lines);
  }
  for (const base of bases) {
    service = base + "/v1/quelmora-print";
    try {
      lines.push(base + " ok " + (await useService(pdf)));
    } catch (e) {
      lines.push(base + " failed " + e.status + " " + describe(e));
    }
  }
  if (run === "plain") {
    service = failing + "/v1/quelmora-print";
    try {
      await choosePrinter("Back office");
      try { await printDocument(pdf); lines.push("offline printed"); } catch (e) { lines.push("offline " + e.status + " " + describe(e)); }
      await enableFiscalPrinter();
      const late = { ...op, slipId: 43 };
      try { await registerCashOperation(late, 2000); lines.push("late answered"); } catch (e) { lines.push("late " + e.timedOut + " " + describe(e)); }
    } catch (e) {
      lines.push("failing service " + e.status + " " + describe(e));
    }
  }
  await report(lines);
})();
</script></body></html>
PAGE

# The page server: the page over HTTP and over HTTPS (the development
# certificate names localhost), and POST /report?run=NAME into reports/NAME.
cat >"$work/pages.py" <<'SERVER'
import http.server, os, ssl, sys, threading, urllib.parse

directory, reports, port, tls_port, cert, key = sys.argv[1:7]

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=directory, **kwargs)

    def do_POST(self):
        run = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("run", ["unnamed"])[0]
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(f"{reports}/{run}.tmp", "wb") as f:
            f.write(body)
        os.replace(f"{reports}/{run}.tmp", f"{reports}/{run}")
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass

plain = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
secure = http.server.ThreadingHTTPServer(("127.0.0.1", int(tls_port)), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
threading.Thread(target=secure.serve_forever, daemon=True).start()
plain.serve_forever()
SERVER
python3 "$work/pages.py" "$work/page" "$work/reports" "$page_port" "$page_tls_port" \
  "$program_dir/tls/cert.pem" "$program_dir/tls/key.pem" 2>"$work/pages.log" &
pids+=($!)

for _ in $(seq 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$port/v1/quelmora-print/status" &&
     curl -sf -o /dev/null "http://127.0.0.1:$failing_port/v1/quelmora-print/status" &&
     curl -sf -o /dev/null "http://127.0.0.1:$page_port/index.html"; then break; fi
  sleep 0.1
done

home_trusting=$work/home-trusting
home_distrusting=$work/home-distrusting
mkdir -p "$home_trusting/.pki/nssdb" "$home_distrusting/.pki/nssdb"
certutil -d "sql:$home_trusting/.pki/nssdb" -N --empty-password
certutil -d "sql:$home_trusting/.pki/nssdb" -A -t "C,," -n "dockhand development" -i "$program_dir/tls/ca.pem"

# visit HOME URL RUN: the report of the page at URL?run=RUN, in a browser whose
# user certificate database is HOME's; the browser ends with the report.
visit() {
  local home=$1 url=$2 run=$3 browser
  HOME=$home chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$home/profile-$run" "$url/index.html?run=$run" >/dev/null 2>&1 &
  browser=$!
  for _ in $(seq 600); do
    [ -f "$work/reports/$run" ] && break
    sleep 0.1
  done
  kill "$browser" 2>/dev/null || true
  wait "$browser" 2>/dev/null || true
  cat "$work/reports/$run" 2>/dev/null || echo "no report from the page"
}

failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

plain=$(visit "$home_trusting" "$page" plain)
secure=$(visit "$home_trusting" "$secure_page" secure)
stranger=$(visit "$home_trusting" "http://127.0.0.1:$page_port" stranger)
distrusting=$(visit "$home_distrusting" "$page" distrusting)
for run in plain secure stranger distrusting; do
  echo "$run:"
  echo "${!run}"
done

for base in "https://localhost:$tls_port" "https://127.0.0.1:$tls_port" "http://127.0.0.1:$port"; do
  for run in plain secure; do
    grep -qxF "$base ok Printer Printer 400 invalid cash operation type" <<<"${!run}" ||
      fail "$base from the $run page"
  done
done
grep -qxF "offline 409 The printer is not ready: check its paper and that it is on and online, then print again." \
  <<<"$plain" || fail "no 409 for the offline printer"
grep -qxF "late true The print service gave no answer in time (no answer within 2 s); it may still finish the work." \
  <<<"$plain" || fail "the cash operation's time limit"
grep -qxF "stranger failed 0" <<<"$stranger" || fail "a page of another origin read an answer"
for base in "https://localhost:$tls_port" "https://127.0.0.1:$tls_port"; do
  grep -q "^$base failed 0 " <<<"$distrusting" || fail "$base served without trust"
done
grep -qxF "http://127.0.0.1:$port ok Printer Printer 400 invalid cash operation type" <<<"$distrusting" ||
  fail "the HTTP listener without trust"

journal=$program_dir/output/fiscal-journal.jsonl
printed=$(grep -c '"result":"printed"' "$journal" 2>/dev/null || true)
jobs=$(find "$program_dir/output" -name job.json | wc -l)
echo "receipts printed: $printed, print jobs: $jobs"
[ "$printed" -eq 7 ] && [ "$jobs" -eq 7 ] || fail "the terminal printed other than 7 receipts and 7 documents"

# The cash operation the page gave up on is registered all the same, once the
# fiscal printer's three attempts have failed.
record=$failing_dir/raso-cash-ops/cash-operation-43-n-2024-05-01.json
for _ in $(seq 600); do
  [ -f "$record" ] && break
  sleep 0.1
done
if [ -f "$record" ]; then
  echo "kept after the time limit: $(cat "$record")"
else
  fail "no record file for the cash operation given up on"
fi

if [ "$failed" -ne 0 ]; then
  for log in "$work/appdata/service.log" "$work/failing/service.log" "$work/pages.log"; do
    echo "$log:" >&2
    cat "$log" >&2
  done
  exit 1
fi
echo "browser check passed"
