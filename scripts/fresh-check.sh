#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh) on a clean clone of this
# repository's committed HEAD inside a fresh Debian 12 root, the way a new
# machine would: made with debootstrap (the minbase variant, the smallest
# Debian system), with no locale set, no /etc/machine-id, an empty compiler
# cache and an empty Windows library prefix, pinned to two cores. Prints the
# time of each stage and the total. Not part of the test command: run it
# before a change to the build or the test harness lands.
#
#   bash scripts/fresh-check.sh [options]
#
#   --cpus LIST        the cores the test command runs on, as taskset takes
#                      them (default 0,1)
#   --apt-cache DIR    keep the downloaded packages in DIR and reuse those
#                      already there (a warm run, said so in the output); by
#                      default every package is downloaded afresh
#   --work DIR         where the root is made (default /var/tmp; it holds the
#                      system, the builds and the compiler cache)
#   --keep             keep the root afterwards (its path is printed)
#
# Runs as root. The root's apt sources are this machine's
# (/etc/apt/sources.list.d/debian.sources); the root gets git (a machine that
# cloned the repository has it), an /etc/hosts naming localhost (an installed
# system has one) and a policy-rc.d that keeps packages from starting their
# services (there is no init system to run them). /proc, /sys, /dev, /dev/pts and
# /dev/shm are mounted inside the root in a mount namespace of this script's
# own, so they go with it on every exit path, and they are also taken down
# before the root is removed; /tmp is the root's own folder, on disk like the
# rest of it. The exit status is the test command's.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=0,1
apt_cache=
work=/var/tmp
keep=0
suite=bookworm

say() { printf 'fresh-check: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=${2:?--cpus needs a list}; shift 2 ;;
    --apt-cache) apt_cache=$(realpath -m "${2:?--apt-cache needs a folder}"); shift 2 ;;
    --work) work=${2:?--work needs a folder}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (--help lists them)" ;;
  esac
done

# The part inside the mount namespace: mounts the system folders into the
# root, runs the test command there and takes the mounts down again.
inside() {
  local status=0
  trap unmount_inside EXIT
  # Nothing mounted here reaches the machine's own mount table.
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount --bind /dev/shm "$root/dev/shm"
  # No LANG, no LC_*, no machine's variables: what a fresh login would not have either.
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    taskset -c "$cpus" chroot "$root" bash -c 'cd /src/dockhand && bash scripts/test.sh' || status=$?
  # Whatever the run left behind in the root (a server of a failed test) ends with it.
  kill_leftovers
  return "$status"
}
unmount_inside() {
  local m
  for m in dev/shm dev/pts dev sys proc; do
    if mountpoint -q "$root/$m"; then umount -l "$root/$m"; fi
  done
}

# Ends every process whose root folder is the root.
kill_leftovers() {
  local real pid _
  real=$(realpath "$root")
  for _ in 1 2 3; do
    local -a pids=()
    for pid in /proc/[0-9]*; do
      [ "$(readlink "$pid/root" 2>/dev/null)" = "$real" ] && pids+=("${pid#/proc/}")
    done
    [ ${#pids[@]} -gt 0 ] || return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 1
  done
}

if [ -n "${FRESH_CHECK_ROOT:-}" ]; then
  root=$FRESH_CHECK_ROOT
  inside
  exit $?
fi

# The whole run, read in full before it starts: the script may be edited in
# the work tree while it runs.
outer() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap, chroot and mounts)"
  sources=/etc/apt/sources.list.d/debian.sources
  [ -f "$sources" ] || die "no $sources to give the root"
  # The mirror of the stanza that carries the suite.
  mirror=$(awk -v suite="$suite" '
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) { print uri; exit } }' "$sources")
  [ -n "$mirror" ] || die "no entry for $suite in $sources"
  head=$(git -C "$repo" rev-parse HEAD)
  if [ -n "$(git -C "$repo" status --porcelain)" ]; then
    say "the work tree has changes that are not committed: they are not part of the check"
  fi

  bash "$repo/scripts/install-deps.sh" debootstrap
  mkdir -p "$work"
  root=$(mktemp -d "$work/dockhand-fresh.XXXXXX")
  # The root's own "/": mktemp makes it 0700, which would keep every user but
  # root out of the whole system (CUPS runs its filters as lp).
  chmod 755 "$root"
  started=$SECONDS

  inner=
  keep_log=0
  cleanup() {
    local status=$?
    [ "$keep_log" = 1 ] || rm -f "$root.debootstrap.log"
    # An interrupted run: the test command's processes end first, then the
    # inside part, which takes its mounts down.
    kill_leftovers
    if [ -n "$inner" ]; then wait "$inner" 2>/dev/null || true; fi
    # The mounts live in the namespace of the inside part; should one be seen
    # here all the same, the root is left alone rather than removed through it.
    if grep -qF " $root/" /proc/self/mounts; then
      say "mounts under $root are still there: the root is kept"
    elif [ "$keep" = 1 ]; then
      say "kept the root in $root"
    else
      rm -rf --one-file-system "$root"
    fi
    exit "$status"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  say "commit $head, cores $cpus, root $root"
  if [ -n "$apt_cache" ]; then
    say "WARM: downloaded packages are reused from and kept in $apt_cache"
    mkdir -p "$apt_cache/debootstrap" "$apt_cache/apt"
    cache_args=(--cache-dir="$apt_cache/debootstrap")
  else
    say "cold: every package is downloaded afresh"
    cache_args=()
  fi

  # --- the root ---
  say "making a Debian 12 root ($suite, minbase) from $mirror"
  debootstrap --variant=minbase "${cache_args[@]}" "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
    || { tail -n 30 "$root.debootstrap.log" >&2; keep_log=1; die "debootstrap failed (log: $root.debootstrap.log)"; }
  rm -f "$root/etc/apt/sources.list"
  cp "$sources" "$root/etc/apt/sources.list.d/debian.sources"
  rm -f "$root/etc/machine-id" "$root/var/lib/dbus/machine-id"
  chmod 1777 "$root/tmp"
  # What an installed Debian system has and debootstrap leaves out: the names
  # of the loopback addresses.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  # The root has no init system: packages do not start their services in it
  # (the tests start the servers they need themselves).
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  if [ -n "$apt_cache" ]; then
    # The root's downloads go to a folder of their own, copied from the cache
    # folder now and back into it after the run.
    mkdir -p "$root/var/cache/fresh-check-apt/partial"
    cp -a "$apt_cache/apt/." "$root/var/cache/fresh-check-apt/"
    echo 'Dir::Cache::archives "/var/cache/fresh-check-apt/";' >"$root/etc/apt/apt.conf.d/00fresh-check-cache"
  fi
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends git >/dev/null' \
    || die "could not install git in the root"
  mkdir -p "$root/src"
  git clone -q --no-hardlinks "$repo" "$root/src/dockhand"
  git -C "$root/src/dockhand" checkout -q --detach "$head"
  root_time=$((SECONDS - started))
  say "root ready in $root_time s"

  # --- the test command ---
  log=$root/fresh-check-test.log
  status=0
  # In the background, so that a signal reaches this script's traps at once.
  (
    FRESH_CHECK_ROOT=$root unshare --mount --propagation private bash "$0" --cpus "$cpus" 2>&1 | tee "$log"
    exit "${PIPESTATUS[0]}"
  ) &
  inner=$!
  wait "$inner" || status=$?
  inner=
  if [ -n "$apt_cache" ]; then
    cp -a "$root/var/cache/fresh-check-apt/." "$apt_cache/apt/"
  fi

  # --- the times ---
  if [ -e "$root/etc/machine-id" ]; then
    say "note: /etc/machine-id exists in the root after the run (a package made it)"
  fi
  times=$(grep -a '^test.sh: times:' "$log" | tail -n 1 | sed 's/^test.sh: times: *//')
  echo
  echo "fresh-check: commit $head on cores $cpus, $( [ -n "$apt_cache" ] && echo "WARM (downloaded packages reused)" || echo cold)"
  printf '  %-22s %6s s\n' "root (debootstrap, git)" "$root_time"
  if [ -n "$times" ]; then
    tr ',;' '\n\n' <<<"$times" | sed 's/^ *//' | awk 'NF { time = $(NF - 1); $(NF - 1) = ""; $NF = ""; sub(/ +$/, ""); printf "  %-22s %6s s\n", $0, time }'
  else
    echo "  (the test command printed no times)"
  fi
  printf '  %-22s %6s s\n' "all, root included" "$((SECONDS - started))"
  echo "fresh-check: $([ "$status" -eq 0 ] && echo PASSED || echo "FAILED (status $status)")"
  return "$status"
}

outer
exit $?
