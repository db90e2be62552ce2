#!/usr/bin/env bash
# What unfinished uploads cost the service: N connections each send M MiB of
# a POST /print that declares 256 MiB, and then nothing. Once every byte has
# been sent (and a moment given to take it in), it reports the service's
# resident memory (now and its peak) and what its request bodies take in the
# temporary folder; then the senders leave, and it reports the folder again.
#
#   bench/uploads.sh [--binary PATH] [--uploads N] [--mib M]
#
# Defaults: six uploads of 200 MiB. --binary measures another build of the
# service (for a before and after); the build folder is DOCKHAND_BENCH_BUILD
# (default build-bench).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOCKHAND_BENCH_BUILD:-$repo/build-bench}
binary=""
uploads=6
mib=200
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --uploads) uploads=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "$binary" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target dockhand >/dev/null
  binary=$build/src/app/dockhand
fi

# shellcheck source=bench/service.sh
source "$repo/bench/service.sh"
# The service's temporary folder, where its request bodies go.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
start_service

status() { awk -v k="$1" '$1 == k":" {printf "%.0f", $2 / 1024}' "/proc/$pid/status"; }
# The request bodies' files: their MiB and their number.
held() {
  find "$TMPDIR" -maxdepth 1 -name 'dockhand-body-*.tmp' -printf '%s\n' |
    awk '{bytes += $1; n++} END {printf "%.1f MiB in %d files", bytes / 1048576, n}'
}

mkfifo "$work/senders"
cat >"$work/senders.py" <<'EOF'
import socket, sys
port, uploads, mib = (int(a) for a in sys.argv[1:])
head = (b"POST /v1/quelmora-print/print HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Type: application/pdf\r\nContent-Length: 268435456\r\n\r\n")
block = b"%PDF-1.4\n" + b"x" * ((1 << 20) - 9)
senders = [socket.create_connection(("127.0.0.1", port)) for _ in range(uploads)]
for s in senders:
    s.sendall(head)
for _ in range(mib):
    for s in senders:
        s.sendall(block)
print("sent", flush=True)
sys.stdin.read()
EOF
python3 "$work/senders.py" "$port" "$uploads" "$mib" <"$work/senders" >"$work/sent" &
sender=$!
exec 3>"$work/senders"
until grep -q sent "$work/sent" 2>/dev/null; do
  kill -0 "$sender" 2>/dev/null || { echo "the senders failed" >&2; exit 1; }
  sleep 0.2
done
sleep 2
echo "$uploads unfinished uploads of $mib MiB (service: $binary)"
printf 'resident now\t%s MiB\n' "$(status VmRSS)"
printf 'resident peak\t%s MiB\n' "$(status VmHWM)"
printf 'body files\t%s (%s)\n' "$(held)" "$TMPDIR"
exec 3>&-
wait "$sender" 2>/dev/null || true
sleep 1
printf 'after the senders left: body files\t%s, resident %s MiB\n' "$(held)" "$(status VmRSS)"
stop_service
