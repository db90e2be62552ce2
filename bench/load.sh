#!/usr/bin/env bash
# Load benchmark of the service's listeners. Builds the service optimised,
# starts it on free ports with a throw-away AppData folder and a certificate
# made for the run, and measures with h2load GET /status, then GET of an
# unknown path (the listeners' and protocols' own cost), over HTTP/1.1 (plain
# and TLS) and HTTP/2 (10 streams at a time on each connection) with 10, 100
# and 1,000 connections: requests/s, p50/p99 latency, the service's peak
# thread count and peak memory, each run on a fresh service. Then it holds
# 10,000 idle connections and times requests beside them: memory and threads
# per idle connection.
#
#   bench/load.sh [--binary PATH] [--requests N] [--idle N]
#
# --binary measures another build of the service (for a before and after);
# the build folder is DOCKHAND_BENCH_BUILD (default build-bench).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DOCKHAND_BENCH_BUILD:-$repo/build-bench}
binary=""
requests=30000
idle=10000
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

command -v h2load >/dev/null || { echo "h2load missing: run scripts/install-deps.sh (nghttp2-client)" >&2; exit 1; }
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Another build measured needs only the idle-connection tool from this one.
targets=(bench_idle)
[ -n "$binary" ] || targets+=(dockhand)
cmake --build "$build" --target "${targets[@]}" >/dev/null
binary=${binary:-$build/src/app/dockhand}

# shellcheck source=bench/service.sh
source "$repo/bench/service.sh"

# Samples the service's thread count and resident memory until told to stop;
# writes the peaks ("threads KiB") to the file given.
sample() {
  local out=$1 threads=0 rss=0 t r
  while [ ! -e "$work/stop-sampling" ] && [ -r "/proc/$pid/status" ]; do
    t=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    r=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${t:-0}" -gt "$threads" ] && threads=$t
    [ "${r:-0}" -gt "$rss" ] && rss=$r
    sleep 0.05
  done
  echo "$threads $rss" >"$out"
}

# One h2load run on a fresh service: prints a row of the table.
run() {
  local name=$1 connections=$2 scheme=$3 path=$4
  shift 4
  start_service
  local url="http://127.0.0.1:$port$path"
  [ "$scheme" = https ] && url="https://127.0.0.1:$tls_port$path"
  local log="$work/requests.log" peaks="$work/peaks"
  rm -f "$work/stop-sampling" "$log"
  sample "$peaks" &
  local sampler=$!
  local threads=$((connections < 4 ? connections : 4))
  local total=$((requests > 20 * connections ? requests : 20 * connections))
  local out
  out=$(timeout 600 h2load "$@" -n "$total" -c "$connections" -t "$threads" --log-file="$log" "$url" 2>&1) || true
  touch "$work/stop-sampling"
  wait "$sampler"
  local rps p50 p99 failed
  rps=$(grep -o 'finished in [^,]*, [0-9.]* req/s' <<<"$out" | awk '{print $4}')
  # Answers of another status class than the table expects, and requests without an answer.
  local total_requests answered
  total_requests=$(grep -o 'requests: [0-9]* total' <<<"$out" | awk '{print $2}')
  answered=$(grep -o "[0-9]* $expected_class" <<<"$out" | head -1 | awk '{print $1}')
  [ -n "$total_requests" ] && failed=$((total_requests - ${answered:-0}))
  read -r p50 p99 < <(awk -F'\t' '{print $3}' "$log" | sort -n |
    awk '{v[NR]=$1} END {if (NR == 0) {print "- -"; exit} i=int(NR*0.5); if (i<1) i=1; j=int(NR*0.99); if (j<1) j=1; printf "%.2f %.2f\n", v[i]/1000, v[j]/1000}')
  read -r peak_threads peak_rss <"$peaks"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$connections" "${rps:-0}" "$p50" "$p99" "$peak_threads" \
    "$(awk -v k="$peak_rss" 'BEGIN {printf "%.1f", k / 1024}')" "${failed:-?}"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the service ended during the run:" >&2
    tail -5 "$work/service.log" >&2
    pid=""
    return
  fi
  stop_service
}

# table <title> <path> <status class every answer must have, e.g. 2xx>
table() {
  expected_class=$3
  echo "$1, at least $requests requests per run (service: $binary)"
  printf 'protocol\tconns\treq/s\tp50 ms\tp99 ms\tthreads\tpeak MiB\tfailed\n'
  for c in 10 100 1000; do
    run "HTTP/1.1" "$c" http "$2" --h1
    run "HTTP/1.1+TLS" "$c" https "$2" --h1
    run "HTTP/2" "$c" https "$2" -m 10
  done
}

table "GET /status" /v1/quelmora-print/status 2xx
# A status request reads the printer through the terminal, whose cost is
# the same on every protocol; an unknown path is answered by the router
# alone, so this table shows what the listeners and protocols cost.
echo
table "GET of an unknown path (404 from the router)" /v1/quelmora-print/unknown 4xx

echo
start_service
"$build/bench/bench_idle" "$port" "$pid" "$idle"
stop_service
