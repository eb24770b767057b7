#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (missing packages only), builds
# everything and runs every test. Used by .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${SELKA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
# GUI tests need a display; ctest runs them under xvfb-run themselves.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
