#!/bin/busybox sh
# PID 1 of the fine-discipline VM bench (bench/fine_vm/run.sh). One client
# (vm_client=fine: chronark with CHRONARK_DISCIPLINE=fine and the quick
# start; vm_client=chronyd: Debian's chronyd, makestep 1 3) disciplines the
# guest's clock against the responder's monotonic-raw reference, which runs
# off by vm_ppm so the guest's clock is vm_ppm fast against it; the clock
# starts 3.7 s behind. vm_probe watches the offset every 0.25 s, reads the
# real-time clock every 200 us for readings that go back, and the
# guest sends its lines to the host on the second serial port
# (/etc/vm_guest.sh, tests/vm/guest_common.sh).
. /etc/vm_guest.sh
mkdir -p /var/lib/chronark

run_seconds=${vm_run_seconds:-1800}
client=${vm_client:-fine}
ppm=${vm_ppm:-50}
ip link set lo up
result kernel "$(uname -r)"
result clocksource "$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"

# The guest's clock at the kernel's own rate; the reference runs -ppm off,
# so against it the guest is ppm fast.
vm_probe set-clock 0 0 >/tmp/set-clock.out 2>&1
ntp_responder --address 127.12.2.1 --monotonic-raw --drift-ppm "$(awk "BEGIN{print -($ppm)}")" \
    --lifetime $((run_seconds + 300)) --ready-file /tmp/responder.ready >/tmp/responder.out 2>&1 &
responder=$!
i=0
while [ ! -s /tmp/responder.ready ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
result responder_ready "$([ -s /tmp/responder.ready ] && echo yes || echo no)"
vm_probe set-clock -3.7 0 >>/tmp/set-clock.out 2>&1
result set_clock_status $?

# Every reading of the real-time clock from here on, as any program makes:
# after the start it must never go back.
vm_probe monotone >/tmp/backs 2>&1 &
monotone=$!
vm_probe watch 127.12.2.1 127.12.2.9 0.25 >/tmp/probes 2>&1 &
watcher=$!
sleep 1
result start_raw "$(vm_probe raw)"
cd /var/lib/chronark
if [ "$client" = chronyd ]; then
    printf 'server 127.12.2.1 iburst\nmakestep 1 3\ncmdport 0\npidfile /run/chronyd.pid\n' >/tmp/chrony.conf
    chronyd -d -u root -f /tmp/chrony.conf </dev/null >/tmp/client.out 2>&1 &
else
    CHRONARK_CLOCK=system CHRONARK_DISCIPLINE=fine CHRONARK_START=quick \
        chronark 127.12.2.1 16 0 </dev/null >/tmp/client.out 2>&1 &
fi
pid=$!
sleep "$run_seconds"
result stop_raw "$(vm_probe raw)"
result alive_at_end "$(kill -0 "$pid" 2>/dev/null && echo yes || echo no)"
stop "$pid" "$monotone" "$watcher" "$responder"
result kernel_frequency "$(adjtimex | sed -n 's/.*freq.adjust: *\([-0-9]*\).*/\1/p')"
send probes /tmp/probes
send backs /tmp/backs
send client /tmp/client.out
send set_clock /tmp/set-clock.out
finish
