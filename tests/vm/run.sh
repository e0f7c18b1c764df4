#!/usr/bin/env bash
# The VM check: chronark disciplines a real kernel clock. A throwaway
# virtual machine (qemu, a Debian cloud kernel, an initramfs of busybox, the
# built chronark, the test responder and vm_probe) runs tests/vm/guest_init.sh
# as PID 1; tests/vm/judge.py checks what the guest reports.
#
#   tests/vm/run.sh [--build DIR] [--seconds N] [--keep DIR] [--start loop|quick]
#                   [--discipline classic|fine] [--offset S] [--ppm P] [--poll S] [--kill]
#     --build DIR   the Release build with chronark, ntp_responder, vm_probe (default build)
#     --seconds N   how long chronark runs in the guest (default 540)
#     --keep DIR    copy the guest's data there (status lines, probes, requests)
#     --start MODE  CHRONARK_START of the run (default loop)
#     --discipline KIND  CHRONARK_DISCIPLINE of the run (default classic)
#     --offset S    where the guest clock starts, s ahead of the reference (default -3.7)
#     --ppm P       the guest kernel's frequency error (default 50)
#     --poll S      chronark's polling interval (default 2)
#     --kill        a first run is killed with SIGKILL in mid-slew before the run
#
# Everything lives in one temporary directory, removed on every way out,
# and the VM is ended by its PID; the whole run has a time limit. The kernel
# package is kept in .deps/vm/ (git-ignored) so later runs need no
# download. Without qemu, busybox-static, python3 or the kernel the check
# FAILS with the reason: it never passes without having run.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd) || exit 1
name=vm
usage="tests/vm/run.sh [--build DIR] [--seconds N] [--keep DIR] [--start loop|quick] [--discipline classic|fine] [--offset S] [--ppm P] [--poll S] [--kill]"
seconds=540
least=90   # the last minute is judged
. "$repo/tests/vm/common.sh"
vm_options "$@"
vm_workspace

# CHRONARK_VM_QEMU names another qemu (the self-test names a missing one).
qemu=${CHRONARK_VM_QEMU:-$(command -v qemu-system-x86_64)}
[ -n "$qemu" ] && [ -x "$qemu" ] || fail "qemu-system-x86_64 is not installed (bash tools/setup.sh installs qemu-system-x86)"
vm_busybox
command -v python3 >/dev/null || fail "python3 is not installed (it judges the guest's report)"
find_built() {
  for p in "$build/$1" "$build/tools/$1" "$build/tests/vm/$1"; do [ -x "$p" ] && { echo "$p"; return; }; done
}

# ---- the kernel: Debian's cloud image, unpacked, never installed ----
vm_kernel

# ---- the initramfs ----
programs=()
for p in chronark ntp_responder vm_probe; do
  path=$(find_built "$p")
  [ -n "$path" ] || fail "no built $p in $build"
  programs+=("$path")
done
vm_initramfs "$repo/tests/vm/guest_init.sh" "${programs[@]}"

# ---- boot ----
# boot MODE SECONDS LOG ACCEL...: starts the VM in the background.
boot() {
  local mode=$1 run=$2 tag=$3; shift 3
  : >"$tmp/$tag.console"; : >"$tmp/$tag.report"
  "$qemu" "$@" -m 512 -smp 2 -display none -monitor none -no-reboot -nic none \
    -kernel "$kernel" -initrd "$tmp/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet vm_mode=$mode vm_run_seconds=$run$guest_args" \
    -serial "file:$tmp/$tag.console" -serial "file:$tmp/$tag.report" </dev/null >"$tmp/$tag.qemu" 2>&1 &
  qemu_pid=$!
}
# KVM only where it really answers: a /dev/kvm that opens can still hang
# (nested virtualisation), so a trial boot must report within 20 s.
accel=(-accel tcg ${CHRONARK_VM_ICOUNT:+-icount $CHRONARK_VM_ICOUNT})
accel_name="TCG (software emulation)"
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  boot probe 0 kvm -accel kvm -cpu host
  if vm_wait 20 && grep -q '^@@ RESULT boot ok' "$tmp/kvm.report"; then
    accel=(-accel kvm -cpu host)
    accel_name=KVM
  fi
fi
echo "vm: accelerator $accel_name"

limit=$((seconds + 150))
# The run killed in mid-slew comes first.
case $guest_args in *vm_kill=1*) limit=$((limit + 120)) ;; esac
started=$(date +%s)
echo "vm: chronark runs ${seconds} s in the guest (time limit of the VM ${limit} s)"
boot run "$seconds" run "${accel[@]}"
if ! vm_wait "$limit"; then
  tail -n 30 "$tmp/run.console"
  fail "the VM did not end within ${limit} s (killed)"
fi
echo "vm: the VM ran $(( $(date +%s) - started )) s"
if ! grep -q '^@@ DONE' "$tmp/run.report"; then
  echo "--- guest console (last 40 lines)"; tail -n 40 "$tmp/run.console"
  echo "--- qemu"; cat "$tmp/run.qemu"
  fail "the guest did not finish its report"
fi

if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$tmp/run.report" "$tmp/run.console" "$keep/"; fi
python3 "$repo/tests/vm/judge.py" "$tmp/run.report" ${keep:+--keep "$keep"}
