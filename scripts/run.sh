#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (missing packages only), builds the
# application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${SELKA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target selka
exec "$build/selka" "$@"
