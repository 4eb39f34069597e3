#!/usr/bin/env bash
# The test suite under ThreadSanitizer (gcc, build-tsan/). Any report fails the run;
# scripts/sanitizer-suppressions/tsan.txt names the only reports let through, each in a
# library built without ThreadSanitizer.
#   scripts/tsan.sh [ctest arguments...]
# The run kept clean covers the libraries that start threads and those below them:
#   TY_SANITIZE_TESTS='(core|crypto|protocol|identity|networking|transport|session|desktop|server)_[a-z0-9_]*_test' scripts/tsan.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TY_SANITIZER=thread exec bash "$root/scripts/sanitize.sh" "$@"
