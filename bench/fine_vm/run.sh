#!/usr/bin/env bash
# The fine discipline in a VM beside chronyd: four throwaway guests at once
# (qemu, Debian's cloud kernel, a busybox initramfs), the guest clock 3.7 s
# behind and +50 or -200 ppm fast against the responder's reference, each
# disciplined for 30 minutes by chronark (CHRONARK_DISCIPLINE=fine, quick
# start) or by Debian's chronyd (makestep 1 3, unpacked by
# tools/fetch_chronyd.sh). Prints RMS and worst of the independent probe's
# offsets over the last 10 minutes of each run, both clients in one table.
# Long: not part of the test run.
#
#   bench/fine_vm/run.sh [--build DIR] [--seconds N] [--keep DIR]
# CHRONARK_FINE_VM_RUNS names the runs (default "fine:50 fine:-200
# chronyd:50 chronyd:-200", CLIENT:PPM each).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd) || exit 1
name=fine_vm
usage="bench/fine_vm/run.sh [--build DIR] [--seconds N] [--keep DIR]"
seconds=1800
least=120   # the last 10 minutes (or the whole of a shorter run) are judged
. "$repo/tests/vm/common.sh"
vm_options "$@"
vm_workspace
trap 'for p in ${pids:-}; do kill "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT

qemu=$(command -v qemu-system-x86_64) || fail "qemu-system-x86_64 is not installed"
vm_busybox
vm_kernel
chronyd=$repo/.deps/chrony/usr/sbin/chronyd
[ -x "$chronyd" ] || bash "$repo/tools/fetch_chronyd.sh" >/dev/null || fail "no chronyd (tools/fetch_chronyd.sh)"

vm_initramfs "$repo/bench/fine_vm/guest_init.sh" \
  "$build/chronark" "$build/tools/ntp_responder" "$build/tests/vm/vm_probe" "$chronyd"

# Software emulation unless CHRONARK_VM_KVM=1: a /dev/kvm that opens can
# still hang (nested virtualisation), and both clients meet the same
# emulation.
accel=(-accel tcg)
[ "${CHRONARK_VM_KVM:-0}" = 1 ] && accel=(-accel kvm -cpu host)
echo "fine_vm: ${accel[*]}, guests of ${seconds} s each"
runs=${CHRONARK_FINE_VM_RUNS:-"fine:50 fine:-200 chronyd:50 chronyd:-200"}
pids=
for r in $runs; do
  client=${r%%:*} ppm=${r#*:} tag=${client}_${ppm}
  "$qemu" "${accel[@]}" -m 512 -smp 1 -display none -monitor none -no-reboot -nic none \
    -kernel "$kernel" -initrd "$tmp/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet vm_client=$client vm_ppm=$ppm vm_run_seconds=$seconds" \
    -serial "file:$tmp/$tag.console" -serial "file:$tmp/$tag.report" </dev/null >"$tmp/$tag.qemu" 2>&1 &
  pids="$pids $!"
done
limit=$((seconds + 300))
start=$(date +%s)
for p in $pids; do
  while kill -0 "$p" 2>/dev/null; do
    [ $(( $(date +%s) - start )) -lt "$limit" ] || { kill "$p"; break; }
    sleep 5
  done
done
pids=
[ -n "$keep" ] && mkdir -p "$keep" && cp "$tmp"/*.report "$tmp"/*.console "$keep/"
python3 - "$repo/tests/vm" "$tmp" $runs <<'PY'
import math, sys
sys.path.insert(0, sys.argv[1])
from judge import parse_backs, parse_probes, read_report   # the VM check's reading of a report
tmp, runs = sys.argv[2], sys.argv[3:]
print("| client | guest ppm | probes | RMS last 10 min (ms) | worst last 10 min (ms) | kernel freq at end (ppm) | readings back after 2 min |")
print("|---|---|---|---|---|---|---|")
for r in runs:
    client, ppm = r.split(':')
    files, results = read_report('%s/%s_%s.report' % (tmp, client, ppm))
    probes = parse_probes(files.get('probes', []))
    backs, watched = parse_backs(files.get('backs', []))
    stop = float(results.get('stop_raw', 'nan'))
    last = [o for t, o, _ in probes if stop - 600 <= t <= stop]
    rms = math.sqrt(sum(o * o for o in last) / len(last)) * 1000 if last else float('nan')
    worst = max((abs(o) for o in last), default=float('nan')) * 1000
    freq = results.get('kernel_frequency', '')
    freq = '%+.3f' % (int(freq) / 65536.0) if freq.lstrip('-').isdigit() else '?'
    label = 'chronark fine' if client == 'fine' else 'chronyd'
    # The readings that went back after the client's first 2 minutes; '?'
    # when the watcher sent nothing.
    start = float(results.get('start_raw', 'nan'))
    late = str(sum(1 for t, _ in backs if t > start + 120)) if watched else '?'
    print('| %s | %+d | %d | %.3f | %.3f | %s | %s |' % (label, int(ppm), len(last), rms, worst, freq, late))
PY
