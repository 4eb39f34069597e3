#!/usr/bin/env bash
# Builds the test suite with sanitizers (gcc) in a build folder of its own and runs it
# with ctest; any report fails the run.
#   scripts/sanitize.sh [ctest arguments...]      AddressSanitizer + UndefinedBehaviorSanitizer
#   TY_SANITIZER=thread scripts/sanitize.sh ...   ThreadSanitizer (scripts/tsan.sh does this)
# Environment: TY_SANITIZER (address|thread), TY_SANITIZE_BUILD_DIR, TY_JOBS, TY_TEST_JOBS,
# TY_SANITIZE_TESTS: an extended regular expression on test program names (such as
# core_hex_test); only those programs are built, and only their GoogleTest cases run
# (the tests that are no such program, the page and window tests, stay out).
# Default: everything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${TY_SANITIZER:-address}"

case "$kind" in
  address)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all"
    build="${TY_SANITIZE_BUILD_DIR:-$root/build-asan}"
    ;;
  thread)
    # GCC warns (-Wtsan) that Asio's fences are not seen by ThreadSanitizer; Asio's headers
    # are not ours to change, so that stays a warning.
    flags="-fsanitize=thread -Wno-error=tsan"
    build="${TY_SANITIZE_BUILD_DIR:-$root/build-tsan}"
    ;;
  *) echo "sanitize: unknown TY_SANITIZER '$kind' (address or thread)" >&2; exit 2 ;;
esac
# Under the sanitizers GCC 12 inlines differently and reports "may be used uninitialized"
# from inside libstdc++'s own templates (std::regex's std::function states): a warning there,
# not an error.
flags="$flags -fno-omit-frame-pointer -g -Wno-error=maybe-uninitialized"

bash "$root/scripts/setup.sh"

jobs="${TY_JOBS:-$(nproc)}"
# Sanitized translation units take more memory than plain ones (Beast ones about 2 GB).
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 2200000 ))
(( mem_jobs < 1 )) && mem_jobs=1
(( jobs > mem_jobs )) && jobs=$mem_jobs
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DTY_BUILD_BENCH=OFF >/dev/null
if [[ -n "${TY_SANITIZE_TESTS:-}" ]]; then
  mapfile -t programs < <(ninja -C "$build" -t targets all |
    sed -n 's/^\([A-Za-z0-9_]*_test\): phony$/\1/p' | grep -E "^(${TY_SANITIZE_TESTS})$" || true)
  if ((${#programs[@]} == 0)); then
    echo "sanitize: no test program matches '$TY_SANITIZE_TESTS'" >&2
    exit 2
  fi
  cmake --build "$build" -j "$jobs" --target "${programs[@]}"
  # Every GoogleTest case's name holds a dot; programs left out of the build stand in
  # the list as <name>_NOT_BUILT, the other tests by names without one.
  only=(-R '[.]')
else
  only=()
  cmake --build "$build" -j "$jobs"
fi

suppressions="$root/scripts/sanitizer-suppressions"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.txt"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.txt"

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
# Sanitized code runs several times slower: give each test more time than the plain run.
ctest --output-on-failure -j "${TY_TEST_JOBS:-$(nproc)}" --timeout 600 "${only[@]}" "$@"
