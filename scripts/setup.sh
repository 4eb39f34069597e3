#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libboost-dev zlib1g-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libturbojpeg0-dev libjpeg-dev libbrotli-dev brotli
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxdamage-dev libxtst-dev libxcb1-dev libxcb-shm0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsqlite3-dev sqlite3
  libicu-dev
  xvfb x11-xserver-utils xdotool x11-utils imagemagick xclip x11vnc gdb
  nodejs webkit2gtk-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
