#!/usr/bin/env bash
# Runs the screen-stream benchmark against x11vnc: starts a private 1920x1080
# Xvfb, builds and runs the screen animator for each workload (scroll, small,
# video) at each fixed rate (30, 60), keeps x11vnc serving the same screen,
# and runs stream_vs_vnc_bench once per combination.
#
# usage: bench/stream/run_stream_bench.sh [BUILD_DIR] [SECONDS]
#   ANIMATOR_SRC  the animator's source (default: ../shared/bench/screen-animator.c
#                 beside the repository)
#   WORKLOADS, RATES  to run fewer combinations, e.g. WORKLOADS="video" RATES="30"
#   ROUNDS        rounds of x11vnc then ours per combination (default 1); the
#                 figures are medians over the rounds
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$repo/build}"
seconds="${2:-10}"
animator_src="${ANIMATOR_SRC:-$repo/../shared/bench/screen-animator.c}"
# A worktree sits one folder deeper than the repository it belongs to.
[[ -f "$animator_src" || -n "${ANIMATOR_SRC:-}" ]] || animator_src="$repo/../../shared/bench/screen-animator.c"
workloads="${WORKLOADS:-scroll small video}"
rates="${RATES:-30 60}"
bench="$build/bench/stream/stream_vs_vnc_bench"

for tool in Xvfb x11vnc gcc xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
[[ -x "$bench" ]] || { echo "build stream_vs_vnc_bench first (cmake --build $build --target stream_vs_vnc_bench)" >&2; exit 1; }
[[ -f "$animator_src" ]] || { echo "animator source not found: $animator_src" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

gcc -O2 -o "$work/screen-animator" "$animator_src" -lX11 -lm

# A free display number and port.
for _ in $(seq 50); do
  n=$((50 + RANDOM % 400))
  [[ -e "/tmp/.X11-unix/X$n" || -e "/tmp/.X$n-lock" ]] || break
done
display=":$n"
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xdpyinfo -display "$display" >/dev/null 2>&1 && break
  sleep 0.1
done

port=$((20000 + RANDOM % 20000))
x11vnc -display "$display" -rfbport "$port" -localhost -shared -forever -nopw -quiet \
  >"$work/x11vnc.log" 2>&1 &
vnc_pid=$!
pids+=("$vnc_pid")
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

for workload in $workloads; do
  for rate in $rates; do
    DISPLAY="$display" "$work/screen-animator" "$workload" "$rate" 0 >"$work/animator.log" 2>&1 &
    animator=$!
    for _ in $(seq 100); do
      grep -q READY "$work/animator.log" && break
      sleep 0.1
    done
    TY_BENCH_DISPLAY="$display" TY_BENCH_VNC_PORT="$port" TY_BENCH_VNC_PID="$vnc_pid" \
      TY_BENCH_FPS="$rate" TY_BENCH_WORKLOAD="$workload" TY_BENCH_SECONDS="$seconds" \
      TY_BENCH_ROUNDS="${ROUNDS:-1}" \
      "$bench" --benchmark_counters_tabular=true
    kill "$animator" 2>/dev/null || true
    wait "$animator" 2>/dev/null || true
    grep ANIM_STATS "$work/animator.log" || true
  done
done
