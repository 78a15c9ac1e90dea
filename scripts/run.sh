#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build, and show the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${MURKLE_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target murkle-syncd
"$build/murkle-syncd" help || true
