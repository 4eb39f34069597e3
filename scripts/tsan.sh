#!/usr/bin/env bash
# The test suite under ThreadSanitizer (gcc, build-tsan/). Any report fails the run;
# scripts/sanitizer-suppressions/tsan.txt names the only reports let through, each in a
# library built without ThreadSanitizer.
#   scripts/tsan.sh [ctest arguments...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TY_SANITIZER=thread exec bash "$root/scripts/sanitize.sh" "$@"
