#!/usr/bin/env bash
# Runs every test: the normal build, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the ThreadSanitizer build, then each
# fuzz target for 20 s on its corpus; the VM check runs beside them from
# the moment the normal build is made. Ends with one line of totals.
set -uo pipefail
cd "$(dirname "$0")/.."
# Most tests wait on timers and peers rather than the processor, so more
# run at once than there are cores.
jobs=$(nproc)
[ "$jobs" -lt 8 ] && jobs=8
status=0
passed=0
failed=0
skipped=0
logs=$(mktemp -d /tmp/chronark-tests-XXXXXX)
source tools/fresh_build_dir.sh
run_suite() {
  local dir=$1; shift
  echo "=== $dir: configure and build"
  fresh_build_dir "$dir"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || ! cmake --build "$dir"; then
    echo "=== $dir: BUILD FAILED"
    echo "$dir: BUILD FAILED" >>"$logs/summary"
    status=1
    failed=$((failed + 1))
    return
  fi
  echo "=== $dir: tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 2>&1 | tee "$logs/$dir.log"
  local rc=${PIPESTATUS[0]}
  local line total bad skip
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$dir.log" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  if [ -z "$line" ]; then total=0; bad=1; fi
  # CTest counts a skipped test among the passed ones and lists it under
  # "The following tests did not run:" as "NUMBER - NAME (Skipped)".
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$logs/$dir.log")
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  echo "$dir: $((total - bad - skip)) passed, $bad failed, $skip skipped" >>"$logs/summary"
  if [ "$rc" -ne 0 ] || [ "$bad" -ne 0 ]; then
    echo "=== $dir: FAILED"
    status=1
    # Keep the names for the closing summary: a long log's tail is often
    # all a reader sees.
    sed -n '/The following tests FAILED:/,/^$/p' "$logs/$dir.log" |
      sed "s|^|$dir: |" >>"$logs/failures"
  fi
}
# The VM check (tests/vm/run.sh: chronark on a throwaway VM's system clock)
# takes the Release build's programs and runs beside the suites, three
# times: the loop from 3.7 s behind, and the quick start from 3.7 s behind
# (after a first run killed in mid-slew) and from 1 h ahead. Each result
# counts as one check in the totals.
vm_runs=("vm" "vm-quick-behind --start quick --kill --poll 16 --seconds 300"
         "vm-quick-ahead --start quick --offset 3600 --poll 16 --seconds 300")
vm_pids=()
echo "=== build: configure and build"
fresh_build_dir build
if cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build; then
  echo "=== vm: the VM checks start in the background (tests/vm/run.sh)"
  for run in "${vm_runs[@]}"; do
    read -r -a vm_args <<<"$run"
    bash tests/vm/run.sh --build build "${vm_args[@]:1}" >"$logs/${vm_args[0]}.log" 2>&1 </dev/null &
    vm_pids+=($!)
  done
fi
run_suite build -DCMAKE_BUILD_TYPE=Release
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCHRONARK_SANITIZE=address -DCHRONARK_BENCH=OFF
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DCHRONARK_SANITIZE=thread -DCHRONARK_BENCH=OFF
unset TSAN_OPTIONS
echo "=== fuzz targets, 20 s each on their corpus"
if bash tools/fuzz_ci.sh 20; then
  passed=$((passed + 1))
  echo "fuzz: all targets clean" >>"$logs/summary"
else
  echo "fuzz: FAILED" >>"$logs/summary"
  echo "=== fuzz: FAILED"
  status=1
  failed=$((failed + 1))
fi
for i in "${!vm_runs[@]}"; do
  read -r -a vm_args <<<"${vm_runs[i]}"
  vm=${vm_args[0]}
  echo "=== $vm: the VM check (${vm_args[*]:1})"
  if [ -z "${vm_pids[i]:-}" ]; then
    echo "$vm: not run (the Release build failed)"
    echo "$vm: FAILED (not run)" >>"$logs/summary"
    status=1
    failed=$((failed + 1))
    continue
  fi
  wait "${vm_pids[i]}"
  vm_rc=$?
  cat "$logs/$vm.log"
  # A pass is the judge's own last line, not only a status of 0.
  if [ "$vm_rc" -eq 0 ] && grep -qx 'vm: all checks passed' "$logs/$vm.log"; then
    passed=$((passed + 1))
    echo "$vm: all checks passed" >>"$logs/summary"
  else
    echo "$vm: FAILED" >>"$logs/summary"
    echo "$vm: $(grep -c 'FAIL' "$logs/$vm.log") failing line(s), see above" >>"$logs/failures"
    status=1
    failed=$((failed + 1))
  fi
done
echo "=== summary"
[ -s "$logs/summary" ] && cat "$logs/summary"
if [ -s "$logs/failures" ]; then
  echo "=== failed tests"
  cat "$logs/failures"
fi
rm -rf "$logs"
if [ $status -ne 0 ]; then echo "SOME TESTS FAILED"; else echo "ALL TEST SUITES PASSED"; fi
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
