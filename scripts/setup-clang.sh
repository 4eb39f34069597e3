#!/usr/bin/env bash
# Installs clang 19 with its runtime (libFuzzer and the sanitizer runtimes) for the fuzz
# targets. Debian 12's own clang 14 cannot compile the tree (it cannot read libstdc++
# 12's <expected>); clang 19 comes from bookworm's updates. Idempotent.
set -euo pipefail

packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]} == 0)) && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup-clang: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
