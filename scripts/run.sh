#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (missing packages only), builds the
# application and starts its window (GTK and WebKitGTK).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${SELKA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target selka
# Without a display the window opens on a virtual X server instead.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting Selka under xvfb-run, on a virtual X server whose windows are not visible." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build/selka" "$@"
fi
exec "$build/selka" "$@"
