#!/usr/bin/env bash
# Runs every test: the normal build, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the ThreadSanitizer build, then each
# fuzz target for 20 s on its corpus; the VM check runs beside them from
# the moment the normal build is made. Ends with one line of totals.
#
# Each suite runs in a network namespace of its own (as root, with
# `unshare --net` and its own loopback brought up), so the fixed loopback
# addresses of the tests never meet those of a suite that another checkout
# runs at the same moment. Where that cannot be done the script says so and
# runs the suites on the machine's loopback.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# Most tests wait on timers and peers rather than the processor, so more
# run at once than there are cores.
jobs=$(nproc)
[ "$jobs" -lt 8 ] && jobs=8
status=0
passed=0
failed=0
skipped=0
logs=$(mktemp -d /tmp/chronark-tests-XXXXXX) || exit 1
vm_pids=()
step_pid=
# On every way out (Ctrl-C and SIGTERM too) the running suite and the
# background VM check are ended (the VM check's own trap ends its VM and
# removes its directory) and the logs go. A job started with & ignores
# SIGINT, so each is told with SIGTERM.
cleanup() {
  if [ -n "$step_pid" ]; then
    kill -TERM -- "-$step_pid" 2>/dev/null
    wait "$step_pid" 2>/dev/null
    step_pid=
  fi
  for pid in "${vm_pids[@]}"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  vm_pids=()
  rm -rf "$logs"
}
trap cleanup EXIT
trap 'echo "=== stopped by a signal"; exit 130' INT TERM HUP

# step LOG COMMAND...: COMMAND in a session of its own, its output shown
# and kept in LOG; its status is COMMAND's. The script waits for it with
# `wait`, which a signal interrupts at once. (A suite in the foreground
# would not do: ctest catches Ctrl-C and ends normally, and
# bash then takes the Ctrl-C as handled and runs on into the next suite.)
# The trap ends the whole session.
step() {
  local log=$1 rc
  shift
  setsid -w bash -c '"$@" 2>&1 | tee "$0"; exit "${PIPESTATUS[0]}"' "$log" "$@" &
  step_pid=$!
  wait "$step_pid"
  rc=$?
  step_pid=
  return "$rc"
}

# "${isolated[@]}" COMMAND...: runs COMMAND in a network namespace of its
# own with its loopback up, or as it is where no namespace can be made.
isolated=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare --net -- ip link set lo up 2>/dev/null; then
  isolated=(unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh)
  echo "=== network: each suite runs in a network namespace of its own"
else
  echo "=== network: NOT ISOLATED: a network namespace needs root, unshare and ip;"
  echo "=== the suites use the machine's loopback, so a second suite run at the same"
  echo "=== time on this machine would answer this one's requests"
fi
. tools/fresh_build_dir.sh || exit 1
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
  step "$logs/$dir.log" "${isolated[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
  local rc=$?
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
# times: the loop from 3.7 s behind, the quick start from 3.7 s behind
# (after a first run killed in mid-slew of the identification's trial
# shift), and from 1 h ahead the quick start with the fine discipline, as
# the service runs. (The classic loop from 1 h ahead left the +-40 ms band
# in one run of ten, by its own 1/64 s overshoot: the README says so.) Each
# result counts as one check in the totals. It needs no network of the host (its
# guest has only its own loopback) but may fetch its kernel with apt, so
# it runs outside the suites' namespaces.
vm_runs=("vm" "vm-quick-behind --start quick --kill --poll 16 --seconds 300"
         "vm-quick-ahead --start quick --discipline fine --offset 3600 --poll 16 --seconds 300")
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
if step "$logs/fuzz.log" bash tools/fuzz_ci.sh 20; then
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
  vm_pids[i]=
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
if [ $status -ne 0 ]; then echo "SOME TESTS FAILED"; else echo "ALL TEST SUITES PASSED"; fi
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
