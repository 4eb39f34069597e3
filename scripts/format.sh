#!/usr/bin/env bash
# Checks that every C++ file of the repository is laid out as .clang-format says, or
# lays them out with --fix. The layout depends on the formatter's version, so this
# always uses Debian 12's clang-format 14 (installed here when missing).
#   bash scripts/format.sh         exits 1 and names the files that differ
#   bash scripts/format.sh --fix   rewrites them in place
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "format: installing $formatter" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "$formatter"
fi

# Files not yet added count too, so that a new file is laid out before its first commit.
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h' '*.cc')
if [[ "${1:-}" == "--fix" ]]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi

# One run over all files; the formatter names each differing file in its messages.
report=$("$formatter" --dry-run --Werror "${files[@]}" 2>&1) && exit 0
printf 'format: not laid out as .clang-format says (run bash scripts/format.sh --fix):\n' >&2
grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
exit 1
