#!/usr/bin/env bash
# Runs the service on this machine: installs the packages it needs, builds it,
# and on first use makes a local development certificate for localhost,
# 127.0.0.1 and ::1 (scripts/dev-cert.sh) and the configuration file under
# .run/appdata. It then serves on the simulated terminal with the built-in
# options (HTTP on 127.0.0.1:7777, HTTPS on 127.0.0.1:7778), logging to this
# terminal; Ctrl-C stops it the way the tray's "Quit" does. Arguments are
# handed to the service, e.g. -port 8080. The autostart shortcut and what the
# terminal printed are recorded under .run/appdata/Zentavo/output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dockhand

appdata="$PWD/.run/appdata"
program_dir="$appdata/Zentavo"
mkdir -p "$program_dir/tls"

bash scripts/dev-cert.sh "$program_dir/tls"

if [ ! -f "$program_dir/service.json" ]; then
  echo "creating $program_dir/service.json" >&2
  cat >"$program_dir/service.json" <<'JSON'
{
  "allowedOrigins": ["http://localhost:3000", "https://localhost:3000"],
  "tlsCertFile": "tls/cert.pem",
  "tlsKeyFile": "tls/key.pem"
}
JSON
fi

# Run the build as installed in the program directory ("dockhand.exe" there),
# where the updater keeps it; started from elsewhere it would copy itself there
# and restart detached from this terminal.
install -m 0755 "$build/src/app/dockhand" "$program_dir/dockhand.exe"
exec env AppData="$appdata" "$program_dir/dockhand.exe" "$@"
