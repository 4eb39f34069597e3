#!/usr/bin/env bash
# Sets up the machine, builds everything, starts the local API server
# (https://localhost:8443) in the background and then the desktop client.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TY_BUILD_DIR:-$root/build}"

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

# The server and the client both work from the repository root: the client
# trusts the development CA at server/certs/local.crt from there.
cd "$root"
bash "$root/scripts/make-dev-certs.sh"

"$build/server/tessary-server" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
echo "API server running at https://localhost:8443 (pid $server_pid)" >&2
echo "Add an operator with: printf 'password\\n' | $build/server/tessary-server add-operator NAME" >&2

if [[ -x "$build/apps/client/tessary-client" ]]; then
  "$build/apps/client/tessary-client"
else
  echo "The desktop client is not part of this build yet; the server runs until Ctrl-C." >&2
  wait "$server_pid"
fi
