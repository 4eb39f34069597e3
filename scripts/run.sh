#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TY_BUILD_DIR:-$root/build}"

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

if [[ -x "$build/apps/client/tessary-client" ]]; then
  exec "$build/apps/client/tessary-client"
fi
echo "Built everything in $build; the desktop client is not part of this build yet." >&2
