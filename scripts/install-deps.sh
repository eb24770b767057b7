#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Safe to run again and again: it does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libboost1.81-dev libfmt-dev libicu-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev libhidapi-dev uuid-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev libpng-dev libxtst-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth minisign nodejs clang lld openssl libssl-dev
  openbox xcompmgr mutter weston
  libpulse-dev pulseaudio pulseaudio-utils iproute2 dbus-daemon
  gstreamer1.0-pulseaudio gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  desktop-file-utils xdg-utils
)
# The MCP SDK test installs its client with npm. Some nodejs packages bring
# npm along (and conflict with Debian's own); only a missing npm is added.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
