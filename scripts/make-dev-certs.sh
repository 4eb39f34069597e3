#!/usr/bin/env bash
# Makes the development certificates of the local API server, only when missing:
#   server/certs/local.crt   a local CA (the client trusts it through its fallback path)
#   server/certs/local.key   its key (stays on this machine)
#   server/certs/server.crt  the server certificate for localhost and 127.0.0.1
#   server/certs/server.key  its key
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/server/certs}"
mkdir -p "$dir"
chmod 700 "$dir"
umask 077

ca_crt="$dir/local.crt"
ca_key="$dir/local.key"
srv_crt="$dir/server.crt"
srv_key="$dir/server.key"

if [[ -s "$ca_crt" && -s "$srv_crt" && -s "$srv_key" ]]; then
  exit 0
fi

if [[ ! -s "$ca_crt" || ! -s "$ca_key" ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$ca_key" -out "$ca_crt" -days 825 -subj "/CN=Tessary Local Development CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi

csr="$(mktemp)"
ext="$(mktemp)"
trap 'rm -f "$csr" "$ext"' EXIT
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$srv_key" -out "$csr" -subj "/CN=localhost" 2>/dev/null
cat >"$ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
openssl x509 -req -in "$csr" -CA "$ca_crt" -CAkey "$ca_key" -CAcreateserial \
  -out "$srv_crt" -days 825 -extfile "$ext" 2>/dev/null
rm -f "$dir/local.srl"
chmod 644 "$ca_crt" "$srv_crt"
echo "make-dev-certs: wrote $ca_crt and $srv_crt" >&2
