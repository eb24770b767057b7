#!/usr/bin/env bash
# Renders the icon's PNG sizes from its SVG source into the hicolor layout.
# The PNGs are committed, so the build needs no renderer: run this after
# changing the SVG (rsvg-convert is in Debian's librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/hicolor"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" scalable/apps/com.drennet.selka.svg -o "${size}x${size}/apps/com.drennet.selka.png"
done
