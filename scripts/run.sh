#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build, start a local
# murkle-server when no server is configured, set this device up against it (asks for
# an e-mail and a password), sync ~/Murkle once, install the background service and
# show the status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${MURKLE_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target murkle-syncd murkle-server
syncd="$PWD/$build/murkle-syncd"
server="$PWD/$build/murkle-server"
server_url=${MURKLE_SERVER_URL:-http://127.0.0.1:8080}

state_dir="${XDG_STATE_HOME:-$HOME/.local/state}/murkle/logs"
mkdir -p "$state_dir"

server_up() { curl -s -o /dev/null --max-time 2 "$server_url/v1/auth/kdf?email=probe%40localhost"; }

if ! "$syncd" enrolled | grep -q '"enrolled": true'; then
  if ! server_up; then
    echo "Starting a local murkle-server at $server_url (log: $state_dir/server.log)"
    hostport=${server_url#http://}
    setsid "$server" --listen "$hostport" </dev/null >>"$state_dir/server.log" 2>&1 &
    for _ in $(seq 1 50); do server_up && break; sleep 0.2; done
    server_up || { echo "murkle-server did not start; see $state_dir/server.log" >&2; exit 1; }
  fi
  "$syncd" init --server "$server_url"
fi

mkdir -p "$HOME/Murkle"
"$syncd" sync
"$syncd" service install
"$syncd" status
