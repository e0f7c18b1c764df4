#!/usr/bin/env bash
# Runs every test: the normal build, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Most tests wait on timers and peers rather than the processor, so more
# run at once than there are cores.
jobs=$(nproc)
[ "$jobs" -lt 8 ] && jobs=8
status=0
run_suite() {
  local dir=$1; shift
  echo "=== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  echo "=== $dir: tests"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300; then
    echo "=== $dir: FAILED"
    status=1
  fi
}
run_suite build -DCMAKE_BUILD_TYPE=Release
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCHRONARK_SANITIZE=address -DCHRONARK_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DCHRONARK_SANITIZE=thread -DCHRONARK_BENCH=OFF
if [ $status -ne 0 ]; then echo "SOME TESTS FAILED"; else echo "ALL TEST SUITES PASSED"; fi
exit $status
