#!/bin/busybox sh
# PID 1 of the VM check's guest (tests/vm/run.sh). Runs chronark on the
# guest's own real-time clock against the responder's monotonic-raw
# reference, with an independent probe beside it, and sends what it saw to
# the host through the second serial port (/etc/vm_guest.sh, from
# tests/vm/guest_common.sh, says how). The host judges; this script only
# runs and reports. The addresses are the guest's own loopback, from
# range_vm of tests/addresses.cpp all the same.
# Settings come from the kernel command line (vm_mode, vm_run_seconds, and
# vm_start, vm_discipline, vm_offset, vm_ppm, vm_poll, vm_kill: how chronark
# starts, its discipline, where the guest clock starts, its polling interval,
# and a first run killed with SIGKILL in mid-slew).
. /etc/vm_guest.sh

if [ "${vm_mode:-run}" = probe ]; then
    result boot ok
    finish
fi

run_seconds=${vm_run_seconds:-540}
start_mode=${vm_start:-loop}
clock_offset=${vm_offset:--3.7}
clock_ppm=${vm_ppm:-50}
poll=${vm_poll:-2}
discipline=${vm_discipline:-classic}
# The fine discipline sets the kernel's frequency itself: an error put there
# would be gone at its first cycle. For it the guest's kernel runs at its own
# rate and the reference runs -ppm off, so that against the reference the
# guest is ppm fast all the same.
kernel_ppm=$clock_ppm
reference_ppm=0
if [ "$discipline" = fine ]; then
    kernel_ppm=0
    reference_ppm=$(awk "BEGIN{print -($clock_ppm)}")
fi
result start_mode "$start_mode"
result discipline "$discipline"
result clock_ppm "$clock_ppm"
result clock_offset "$clock_offset"
ip link set lo up
hostname chronark-vm
echo "guest: kernel $(uname -r), clocksource $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
result kernel "$(uname -r)"
result clocksource "$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
result cpus "$(grep -c ^processor /proc/cpuinfo)"

# A user without any capability is refused before anything else happens.
mkdir -p /tmp/nobody && chmod 777 /tmp/nobody
cd /tmp/nobody
vm_probe as-user 65534 /bin/env CHRONARK_CLOCK=system /opt/chronark/chronark 127.12.2.1 2 0 \
    </dev/null >/tmp/refused.out 2>&1
result refused_status $?
send refused /tmp/refused.out
# Nor is root whose CAP_SYS_TIME is gone (a container's root, a service
# with the capability taken away); it runs once, bounded, if it were not.
timeout 30 vm_probe without-sys-time /bin/env CHRONARK_CLOCK=system /opt/chronark/chronark 127.12.2.1 2 1 \
    </dev/null >/tmp/refused_root.out 2>&1
result refused_root_status $?
send refused_root /tmp/refused_root.out

# The reference: fixed now, before the guest clock is put off.
ntp_responder --address 127.12.2.1 --monotonic-raw --drift-ppm "$reference_ppm" --lifetime $((run_seconds + 300)) \
    --answer-log /tmp/answers --ready-file /tmp/responder.ready >/tmp/responder.out 2>&1 &
responder=$!
i=0
while [ ! -s /tmp/responder.ready ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
result responder_ready "$([ -s /tmp/responder.ready ] && echo yes || echo no)"

# The clock chronark meets: 3.7 s behind (or vm_offset), 50 ppm fast (or
# vm_ppm).
vm_probe set-clock "$clock_offset" "$kernel_ppm" >/tmp/set-clock.out 2>&1
result set_clock_status $?
send set_clock /tmp/set-clock.out
result rate_before "$(vm_probe rate)"
# Every reading of the real-time clock from here on, as any program makes.
vm_probe monotone >/tmp/backs 2>&1 &
monotone=$!

result probe_from 127.12.2.9
vm_probe watch 127.12.2.1 127.12.2.9 0.25 >/tmp/probes 2>&1 &
watcher=$!
sleep 1

mkdir -p /var/lib/chronark
cd /var/lib/chronark
if [ "${vm_kill:-0}" = 1 ]; then
    # A first run killed with SIGKILL while it slews (the identification's
    # trial shift): the kernel is left at the slewing tick, the state file
    # beside the lock says so, and the run below must put it back.
    base_tick=$(vm_probe rate | cut -d' ' -f1)
    CHRONARK_START="$start_mode" CHRONARK_DISCIPLINE="$discipline" CHRONARK_CLOCK=system chronark 127.12.2.1 "$poll" 0 </dev/null >/tmp/killed.out 2>&1 &
    killed=$!
    i=0
    while [ $i -lt 1200 ]; do
        tick=$(vm_probe rate | cut -d' ' -f1)
        [ -s /run/chronark/slew ] && [ "$tick" != "$base_tick" ] && break
        sleep 0.05; i=$((i + 1))
    done
    kill -KILL "$killed"
    wait "$killed"
    result killed_status $?
    result killed_rate "$(vm_probe rate)"
    result killed_state "$(cat /run/chronark/slew 2>&1)"
fi
mkfifo /tmp/lines.fifo
vm_probe stamp </tmp/lines.fifo >/tmp/lines &
stamper=$!
CHRONARK_START="$start_mode" CHRONARK_DISCIPLINE="$discipline" CHRONARK_CLOCK=system chronark 127.12.2.1 "$poll" 0 </dev/null >/tmp/lines.fifo 2>/tmp/chronark.err &
chronark=$!
result start_raw "$(vm_probe raw)"

# One instance per system on the system clock: with the first one running
# (its first line is out, so it holds the lock), a root run with other lock
# settings and another user's run with CAP_SYS_TIME are both refused.
i=0
while [ ! -s /tmp/lines ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
sleep 1
mkdir -p /tmp/xdg
CHRONARK_CLOCK=system CHRONARK_LOCK=/tmp/other.lock XDG_RUNTIME_DIR=/tmp/xdg \
    timeout 30 chronark 127.12.2.1 2 0 </dev/null >/tmp/second_root.out 2>&1
result second_root_status $?
send second_root /tmp/second_root.out
cd /tmp/nobody
timeout 30 vm_probe as-user 1000 --cap-sys-time /bin/env CHRONARK_CLOCK=system CHRONARK_LOCK=/tmp/nobody/user.lock \
    /opt/chronark/chronark 127.12.2.1 2 0 </dev/null >/tmp/second_user.out 2>&1
result second_user_status $?
send second_user /tmp/second_user.out
cd /var/lib/chronark
result lock_file "$(stat -c '%n %U %a' /run/chronark/chronark.lock 2>&1)"
result other_locks "$(ls /tmp/other.lock /tmp/xdg/chronark.lock /tmp/nobody/user.lock 2>/dev/null | wc -l)"

sleep "$run_seconds"
result stop_raw "$(vm_probe raw)"
# What the kernel was told: its status word and maxerror (adjtimex).
kernel_state() { adjtimex | awk '/status:/ { s = $2 } /maxerror:/ { m = $2 } END { print "status " s " maxerror " m }'; }
result kernel_running "$(kernel_state)"
alive=no
kill -0 "$chronark" 2>/dev/null && alive=yes
result alive_at_end "$alive"
kill -TERM "$chronark"
wait "$chronark"
result exit_status $?
result kernel_after "$(kernel_state)"
wait "$stamper"
result rate_after "$(vm_probe rate)"
result state_file_after "$(ls /run/chronark/slew 2>/dev/null | wc -l)"
sleep 1
stop "$monotone" "$watcher" "$responder"

result rtc_type "$(cat /var/lib/chronark/rtc_type 2>/dev/null || echo missing)"
result kernel_frequency "$(adjtimex | sed -n 's/.*freq.adjust: *\([-0-9]*\).*/\1/p')"
send lines /tmp/lines
send chronark_err /tmp/chronark.err
send probes /tmp/probes
send backs /tmp/backs
send answers /tmp/answers
send responder /tmp/responder.out
finish
