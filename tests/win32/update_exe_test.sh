#!/usr/bin/env bash
# The self-update of dockhand.exe under Wine, against a release server on
# 127.0.0.1 over HTTPS: the installed service, signed by the test publisher,
# refuses a next release that is unsigned, signed by another publisher or
# self-signed under the publisher's name, leaving the disk as it was and
# checking on; it passes over a release that is its own build under another
# version; then it installs the one signed by its own publisher, keeps the
# old file hidden and restarts from the new one with the same arguments.
#
#   update_exe_test.sh <dockhand.exe> <the same with another version> <that version>
#
# The test root (signing.sh) signs the executables and the release server's
# certificate; it is trusted in the prefix while the test runs, so that both
# the signature check and the TLS stack of the download (Schannel) accept it.
# Wine's Schannel does not check the server's chain (a server under an
# untrusted root was answered as if trusted), where Windows refuses it: under
# Wine the signature check alone stands between the server and the executable.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=tests/win32/exe_harness.sh
source "$here/exe_harness.sh"
# shellcheck source=tests/win32/signing.sh
source "$here/signing.sh"

next_version=$3
exe_setup "$1"
pki=$exe_work/pki
www=$exe_work/www
server_pids=()

update_cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ ! -f "$pki/root.crt" ] || signing_distrust "$pki"
  exe_cleanup
}
trap update_cleanup EXIT

signing_make_pki "$pki"
server_extensions='basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n'
signing_cert "$pki" server /CN=127.0.0.1 root "$server_extensions"
signing_trust "$pki"

mkdir -p "$www"
signing_sign "$pki" publisher "$1" "$exe_work/installed.exe"
signing_sign "$pki" publisher "$2" "$www/next.exe"
signing_sign "$pki" other "$2" "$www/next-other.exe"
signing_sign "$pki" forged "$2" "$www/next-forged.exe"
cp "$2" "$www/next-unsigned.exe"

# serve NAME: the files of $www over HTTPS with the certificate NAME, on a
# free port ($port), one request per line in $exe_work/NAME.log.
serve() {
  port=$(exe_free_port)
  python3 - "$port" "$www" "$pki/$1.pem" "$pki/$1.key" 2>"$exe_work/$1.log" <<'EOF' &
import functools, http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
EOF
  server_pids+=("$!")
  local _
  # Checked against the test root from here, as Windows would check it.
  for _ in $(seq 100); do
    curl -s --cacert "$pki/root.crt" -o /dev/null "https://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  exe_fail "the release server with $1 does not answer"
}
serve server
base=https://127.0.0.1:$port
server_log=$exe_work/server.log

# publish [URL VERSION]: the release list, written whole, names URL with
# VERSION for this system; without them, it has no release for this system.
publish() {
  printf '[{"os":"linux","arch":"amd64","url":"%s/next-unsigned.exe","version":"0"}' "$base" >"$www/list.tmp"
  [ $# -eq 0 ] || printf ',{"os":"windows","arch":"amd64","url":"%s","version":"%s"}' "$1" "$2" >>"$www/list.tmp"
  printf ']\n' >>"$www/list.tmp"
  mv "$www/list.tmp" "$www/releases.json"
}
list_requests() { grep -c 'GET /releases.json ' "$server_log" || true; }
# wait_list_requests N: until the release list has been asked for N times in all.
wait_list_requests() {
  local _
  for _ in $(seq 300); do
    [ "$(list_requests)" -ge "$1" ] && return 0
    sleep 0.1
  done
  exe_fail "the release list was asked for $(list_requests) times, not $1"
}
# wait_log TEXT: until the service's log holds TEXT.
wait_log() {
  local _
  for _ in $(seq 300); do
    grep -qF -- "$1" "$exe_log" && return 0
    sleep 0.1
  done
  exe_fail "no log line with: $1"
}
# The program directory and the candidates left in the temporary folder, as bytes and attributes.
temp_dir=$(wine winepath -u "$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')" 2>/dev/null | tr -d '\r')
disk_state() {
  (cd "$exe_program_dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  wine cmd /c attrib "$(wine winepath -w "$exe_program_dir" 2>/dev/null | tr -d '\r')\\*" 2>/dev/null | tr -d '\r'
  find "$temp_dir" -maxdepth 1 -name 'dockhand-update-*'
}

exe_install "$exe_work/installed.exe"

# Nothing to download at first, so that the disk is seen with no check in flight.
publish
exe_start -autostart=false -autoupdate-url "$base/releases.json" -autoupdate-interval 1s
wait_list_requests 1
before=$(disk_state)
wait_log 'msg="failed to get releases list"'

# Refusals: each release is fetched, refused and tried again at the next check.
publish "$base/next-unsigned.exe" "$next_version"
wait_log 'msg="failed to download new version"'
unsigned=$(grep -F 'msg="failed to download new version"' "$exe_log" | head -1)
grep -qF 'No Signature found in file.' <<<"$unsigned" || exe_fail "unsigned release refused for another reason: $unsigned"
grep -qF "new-version=$next_version" <<<"$unsigned" || exe_fail "refusal names no new version: $unsigned"
echo "ok: an unsigned release is refused"

cases=(
  "$base/next-other.exe|signed by another publisher: O=Other Test, CN=Other Test Publisher, expected O=Zentavo Test, CN=Zentavo Test Publisher"
  # CERT_E_UNTRUSTEDROOT, which Wine has no text for.
  "$base/next-forged.exe|: winapi error #2148204809"
)
for entry in "${cases[@]}"; do
  url=${entry%%|*} error=${entry#*|}
  publish "$url" "$next_version"
  wait_log "$error"
  echo "ok: $url is refused: $error"
done

# A list that names another version for this very build: its download is
# the running executable's bytes. It is logged once and not installed, nor
# fetched again, while the checks go on.
cp "$exe_work/installed.exe" "$www/same.exe"
publish "$base/same.exe" "$next_version"
wait_log 'msg="new version is identical to the running application, not updating"'
asked=$(list_requests)
wait_list_requests $((asked + 2))
identical=$(grep -cF 'msg="new version is identical to the running application' "$exe_log" || true)
[ "$identical" -eq 1 ] || exe_fail "the identical release was logged $identical times"
fetched=$(grep -c 'GET /same.exe ' "$server_log" || true)
[ "$fetched" -eq 1 ] || exe_fail "the identical release was fetched $fetched times"
! grep -qF 'msg="updating application"' "$exe_log" || exe_fail "the identical release was installed"
echo "ok: a release that is the running build is logged once and not installed; the checks went on"

# The list back at the running version: no download starts any more, so the
# disk can be compared without a check in flight.
running_version=$(grep -F 'msg="app started"' "$exe_log" | grep -o 'version=[0-9a-f]*' | cut -d= -f2)
[ "$running_version" != "$next_version" ] || exe_fail "both builds have version $next_version"
publish "$base/next.exe" "$running_version"
asked=$(list_requests)
wait_list_requests $((asked + 2))
after=$(disk_state)
[ "$before" = "$after" ] || exe_fail "refused releases changed the disk:
$(diff <(echo "$before") <(echo "$after"))"
echo "ok: nothing on disk changed; the checks went on ($(list_requests) list requests)"

# The release of the same publisher: installed, the service restarts from it.
publish "$base/next.exe" "$next_version"
wait_log 'msg="restarting application"'
asked=$(list_requests)
exe_restarted
state=$(curl -sS --max-time 30 "http://127.0.0.1:$exe_port/v1/quelmora-print/") || exe_fail "no application state"
grep -qF "\"version\":\"$next_version\"" <<<"$state" || exe_fail "the restarted service reports: $state"
cmp -s "$www/next.exe" "$exe_program_dir/dockhand.exe" || exe_fail "dockhand.exe is not the new release"
cmp -s "$exe_work/installed.exe" "$exe_program_dir/.dockhand.exe.old" || exe_fail ".dockhand.exe.old is not the old file"
[ ! -e "$exe_program_dir/.dockhand.exe.new" ] || exe_fail ".dockhand.exe.new left behind"
old_attributes=$(wine cmd /c attrib "$(wine winepath -w "$exe_program_dir/.dockhand.exe.old" 2>/dev/null | tr -d '\r')" \
  2>/dev/null | tr -d '\r')
[[ "${old_attributes%%[A-Z]:\\*}" == *H* ]] || exe_fail ".dockhand.exe.old is not hidden: $old_attributes"
echo "ok: the new release is installed, the old file kept hidden, and the service answers as $next_version"

# Same arguments: the same two ports answer, and the same release list is checked.
curl -fsS --max-time 30 --cacert "$exe_cert" -o /dev/null "https://127.0.0.1:$exe_tls_port/v1/quelmora-print/status" \
  || exe_fail "the restarted service does not answer on the TLS port $exe_tls_port"
wait_list_requests $((asked + 1))
echo "ok: the restarted service uses the same ports and release list"

exe_stop_restarted
echo "ok: stopped"
