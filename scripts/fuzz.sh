#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, build-fuzz/) and runs each for a while on its
# corpus: seeds from fuzz_seeds plus whatever earlier runs found (build-fuzz/corpus/).
#   scripts/fuzz.sh [seconds per target] [target names...]     (default 60 s, all targets)
# Environment: TY_FUZZ_BUILD_DIR, TY_JOBS, TY_FUZZ_RUNS (-runs= instead of a time).
# A crash or a failed check stops the run with the reproducer saved in build-fuzz/crashes/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TY_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true

bash "$root/scripts/setup.sh"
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

"$build/fuzz_seeds" "$build/seeds" >/dev/null
mkdir -p "$build/crashes"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

total=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$build/seeds/$target"
  limit=(-max_total_time="$seconds")
  [[ -n "${TY_FUZZ_RUNS:-}" ]] && limit=(-runs="$TY_FUZZ_RUNS")
  log="$build/logs/$target.log"
  mkdir -p "$build/logs"
  if ! "$build/fuzz_$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
      "$corpus" "$build/seeds/$target" >"$log" 2>&1; then
    echo "fuzz: $target FAILED (see $log; reproducer under $build/crashes/)" >&2
    tail -40 "$log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  total=$((total + ${runs:-0}))
  printf 'fuzz: %-22s %12s executions, clean\n' "$target" "${runs:-0}"
done
printf 'fuzz: %d targets, %d executions in all, no crash\n' "${#targets[@]}" "$total"
