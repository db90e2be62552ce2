#!/usr/bin/env bash
# Checks the service from a real browser, as a web application meets it: a
# headless Chromium that trusts a fresh development authority loads a page of
# an allowed origin, which runs the fetch example of docs/http-api.md against
# the HTTPS listener (under localhost and 127.0.0.1) and the HTTP listener:
# it enables the fiscal printer, registers a cash operation, prints a PDF
# document and has a bad cash operation refused. The same page in a browser
# that does not trust the authority must fail on HTTPS. Not part of the test
# command: it installs Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh chromium libnss3-tools python3

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dockhand >/dev/null

work=$(mktemp -d)
service_pid=""
page_pid=""
cleanup() {
  [ -n "$page_pid" ] && kill "$page_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
tls_port=$(free_port)
page_port=$(free_port)

program_dir=$work/appdata/Zentavo
mkdir -p "$program_dir/tls" "$work/page"
bash scripts/dev-cert.sh "$program_dir/tls" 2>/dev/null
echo "{\"allowedOrigins\": [\"http://localhost:$page_port\"]}" >"$program_dir/service.json"
install -m 0755 "$build/src/app/dockhand" "$program_dir/dockhand.exe"
AppData="$work/appdata" "$program_dir/dockhand.exe" -port "$port" -tls-port "$tls_port" \
  -autostart=false -autoupdate=false 2>"$work/service.log" &
service_pid=$!

mutool create -o "$work/page/invoice.pdf" /dev/stdin <<'PAGE'
%%MediaBox 0 0 595 842
0 0 0 rg 72 700 200 50 re f
PAGE

# The manual's example, its service address left to the page.
awk '/^```js$/ { on = 1; next } on && /^```$/ { exit } on' docs/http-api.md |
  sed 's/^const service = .*/let service;/' >"$work/page/example.js"
cat >"$work/page/index.html" <<PAGE
<!doctype html>
<html><body><pre id="out">running</pre>
<script src="example.js"></script>
<script>
const bases = ["https://localhost:$tls_port", "https://127.0.0.1:$tls_port", "http://127.0.0.1:$port"];
(async () => {
  const lines = [];
  for (const base of bases) {
    service = base + "/v1/quelmora-print";
    try {
      const enabled = await fetch(service + "/settings", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ raso: { enabled: true } }),
      });
      await registerCashOperation({ type: "n", slipId: 42, currency: "EUR", amount: "12.50", timestamp: "2024-05-01T10:00:00+02:00" });
      await printInvoice(await (await fetch("invoice.pdf")).blob());
      let refused = "";
      try { await registerCashOperation({ type: "x" }); } catch (e) { refused = e.message.trim(); }
      lines.push(base + " ok " + enabled.status + " " + refused);
    } catch (e) {
      lines.push(base + " failed " + e);
    }
  }
  document.getElementById("out").textContent = lines.join("\n");
})();
</script></body></html>
PAGE
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$work/page" >/dev/null 2>&1 &
page_pid=$!

for _ in $(seq 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$port/v1/quelmora-print/settings" &&
     curl -sf -o /dev/null "http://127.0.0.1:$page_port/index.html"; then break; fi
  sleep 0.1
done

# The page's report, from a browser whose user database trusts what $1 says ("" for nothing).
report() {
  local home=$work/home-$RANDOM
  mkdir -p "$home/.pki/nssdb"
  if [ -n "$1" ]; then
    certutil -d "sql:$home/.pki/nssdb" -N --empty-password
    certutil -d "sql:$home/.pki/nssdb" -A -t "C,," -n "dockhand development" -i "$1"
  fi
  HOME=$home timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$home/profile" \
    --virtual-time-budget=30000 --dump-dom "http://localhost:$page_port/index.html" 2>/dev/null |
    sed -n '/<pre id="out">/,/<\/pre>/p' | sed 's/<[^>]*>//g'
}

failed=0
trusted=$(report "$program_dir/tls/ca.pem")
untrusted=$(report "")
echo "trusting the development authority:"
echo "$trusted"
echo "not trusting it:"
echo "$untrusted"
for base in "https://localhost:$tls_port" "https://127.0.0.1:$tls_port" "http://127.0.0.1:$port"; do
  grep -qx "$base ok 200 invalid cash operation type" <<<"$trusted" || { echo "FAILED: $base with trust" >&2; failed=1; }
done
for base in "https://localhost:$tls_port" "https://127.0.0.1:$tls_port"; do
  grep -q "^$base failed" <<<"$untrusted" || { echo "FAILED: $base served without trust" >&2; failed=1; }
done

journal=$program_dir/output/fiscal-journal.jsonl
printed=$(grep -c '"result":"printed"' "$journal" 2>/dev/null || true)
jobs=$(find "$program_dir/output" -name job.json | wc -l)
echo "receipts printed: $printed, print jobs: $jobs"
if [ "$printed" -lt 3 ] || [ "$jobs" -lt 3 ]; then
  echo "FAILED: the terminal printed too little" >&2
  failed=1
fi

if [ "$failed" -ne 0 ]; then
  echo "service log:" >&2
  cat "$work/service.log" >&2
  exit 1
fi
echo "browser check passed"
