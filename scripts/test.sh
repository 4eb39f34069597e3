#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TY_BUILD_DIR:-$root/build}"

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

# Tests that need a display use this one unless they start a private Xvfb.
xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  fifo="$(mktemp -u)"; mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension RANDR 3>"$fifo" \
    >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 30 display_number < "$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display_number"
fi

cd "$build"
ctest --output-on-failure -j "${TY_TEST_JOBS:-$(nproc)}" --timeout 300
