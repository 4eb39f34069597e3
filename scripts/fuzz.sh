#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, build-fuzz/) and runs each for a while on its
# corpus: seeds from fuzz_seeds plus whatever earlier runs found (build-fuzz/corpus/).
#   scripts/fuzz.sh [seconds per target] [target names...]     (default 60 s, all targets)
# Environment: TY_FUZZ_BUILD_DIR, TY_JOBS (build jobs), TY_FUZZ_PARALLEL (targets run at
# once, default 1), TY_FUZZ_RUNS (-runs= instead of a time).
# A crash or a failed check stops the run with the reproducer saved in build-fuzz/crashes/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TY_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
parallel="${TY_FUZZ_PARALLEL:-1}"

bash "$root/scripts/setup.sh"
bash "$root/scripts/setup-clang.sh"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${TY_JOBS:-$(nproc)}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd "$build" && ls fuzz_* | sed -n 's/^fuzz_//p' | grep -vx seeds)
fi

rm -rf "$build/seeds"
"$build/fuzz_seeds" "$build/seeds" >/dev/null
mkdir -p "$build/crashes" "$build/logs"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_target() {
  local target="$1"
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$build/seeds/$target"
  local limit=(-max_total_time="$seconds")
  [[ -n "${TY_FUZZ_RUNS:-}" ]] && limit=(-runs="$TY_FUZZ_RUNS")
  # fuzz/<target>.lsan: leak reports in third-party code that a target lets through.
  local lsan=""
  [[ -f "$root/fuzz/$target.lsan" ]] && lsan="suppressions=$root/fuzz/$target.lsan"
  LSAN_OPTIONS="$lsan" "$build/fuzz_$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
    "$corpus" "$build/seeds/$target" >"$build/logs/$target.log" 2>&1
}

report() {
  local target="$1" status="$2" log="$build/logs/$1.log"
  if ((status != 0)); then
    echo "fuzz: $target FAILED (see $log; reproducer under $build/crashes/)" >&2
    tail -40 "$log" >&2
    return 1
  fi
  local runs time
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  printf 'fuzz: %-18s %12s executions in %4s s, clean\n' "$target" "${runs:-0}" "${time:-?}"
  total=$((total + ${runs:-0}))
}

total=0
failed=0
declare -A running=()
for target in "${targets[@]}"; do
  while ((${#running[@]} >= parallel)); do
    finished=""
    status=0
    wait -n -p finished "${!running[@]}" || status=$?
    report "${running[$finished]}" "$status" || failed=1
    unset "running[$finished]"
  done
  ((failed)) && break
  run_target "$target" &
  running[$!]="$target"
done
for pid in "${!running[@]}"; do
  status=0; wait "$pid" || status=$?
  report "${running[$pid]}" "$status" || failed=1
done
((failed)) && exit 1
printf 'fuzz: %d targets, %d executions in all, no crash\n' "${#targets[@]}" "$total"
