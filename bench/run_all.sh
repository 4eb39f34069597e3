#!/usr/bin/env bash
# Runs the benchmark of each row of the speed table and prints the table: the
# project's figure, its limit measured in the same run, their ratio and the goal.
#   bash bench/run_all.sh [BUILD_DIR]      (default: build/; build it first)
# Rows whose benchmark program is missing are shown as "not built". The server rows
# start the real tessary-server binary; the screen rows start their own Xvfb.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# name | program (under the build folder) | benchmark filter
runs=(
  "api|bench/server/bench_server_api_rate|BM_SignedRequestsPerSecond"
  "relay|bench/server/bench_server_relay_rows|BM_(Tcp|Ws)Relay"
  "envelope|bench/server/bench_server_envelope_row|BM_SealedEnvelopeRoundTrip"
  "seal|bench/channel/channel_seal_bench|BM_ChannelSealVsBareEvp/bytes:(1024|16384)/one_shot:0"
  "screen|bench/screen_capture/screen_capture_bench|BM_Client(FullFrame|RedrawnFullFrame|FivePercent)VsBareTj"
)
for run in "${runs[@]}"; do
  IFS='|' read -r name program filter <<<"$run"
  if [[ ! -x "$build/$program" ]]; then
    echo "{}" >"$out/$name.json"
    continue
  fi
  echo "running $program ..." >&2
  (cd "$build" && "$build/$program" --benchmark_filter="$filter" \
     --benchmark_out="$out/$name.json" --benchmark_out_format=json >"$out/$name.log" 2>&1) ||
    echo "  $program failed; its log: $(tail -3 "$out/$name.log")" >&2
done

python3 - "$out" <<'PY'
import json, os, re, sys
out = sys.argv[1]

def load(name):
    try:
        with open(os.path.join(out, name + ".json")) as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []

# path | run | benchmark name pattern | figure's unit | goal text | ratio's counter
rows = [
    ("signed presence and inbox requests/s, 64 keep-alive clients", "api", r"BM_SignedRequestsPerSecond", "/s", ">= 0.3"),
    ("TCP relay throughput, 64 KiB frames (MB/s)", "relay", r"BM_TcpRelayThroughput", "MB/s", ">= 0.7"),
    ("WebSocket relay throughput, 64 KiB frames (MB/s)", "relay", r"BM_WsRelayThroughput", "MB/s", ">= 0.5"),
    ("TCP relay round trip of a 100-byte frame, p99 (us)", "relay", r"BM_TcpRelayRoundTripP99", "us", "<= 1.5"),
    ("WebSocket relay round trip of a 100-byte frame, p99 (us)", "relay", r"BM_WsRelayRoundTripP99", "us", "<= 1.5"),
    ("sealed envelope of 350 KB through the server and back (ms)", "envelope", r"BM_SealedEnvelopeRoundTrip", "ms", "<= 10"),
    ("seal at 1 KiB, share of bare EVP speed (us)", "seal", r"BM_ChannelSealVsBareEvp/bytes:1024/one_shot:0", "us", ">= 0.5"),
    ("seal at 16 KiB, share of bare EVP speed (us)", "seal", r"BM_ChannelSealVsBareEvp/bytes:16384/one_shot:0", "us", ">= 0.85"),
    ("capture -> packet, full 1920x1080 frame of a still screen, time / bare tjCompress2 (us)", "screen", r"BM_ClientFullFrameVsBareTj", "ms", "<= 1.25"),
    ("capture -> packet, full 1920x1080 frame of a screen redrawn all over (us)", "screen", r"BM_ClientRedrawnFullFrameVsBareTj", "ms", "<= 1.25"),
    ("5 % of tiles changed, capture included, time / bare full compress (us)", "screen", r"BM_ClientFivePercentVsBareTj", "ms", "<= 0.15"),
]

def number(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.3g}"

print("| path | now | limit | now / limit | goal | allocations |")
print("|---|---|---|---|---|---|")
for path, run, pattern, unit, goal in rows:
    found = [b for b in load(run) if re.match(pattern, b.get("name", ""))
             and b.get("run_type", "iteration") == "iteration"]
    if not found:
        print(f"| {path} | not run | | | {goal} | |")
        continue
    b = found[0]
    now = b.get("now", b.get("ours_us"))
    limit = b.get("limit", b.get("limit_us"))
    ratio = b.get("ratio")
    allocs = [f"{k}={number(v)}" for k, v in b.items()
              if ("alloc" in k or "tls_forwarder" in k) and isinstance(v, (int, float))]
    print(f"| {path} | {number(now)} | {number(limit)} | {number(ratio)} | {goal} | {' '.join(allocs)} |")
PY
