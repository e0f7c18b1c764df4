# The guests' common start (sourced as /etc/vm_guest.sh by the init scripts
# of tests/vm and bench/fine_vm, which run as PID 1): the file systems, the
# busybox tools on the PATH, and the report to the host on the second
# serial port:
#   @@ BEGIN NAME ... @@ END NAME   a file or an output, line by line
#   @@ RESULT KEY VALUE              one fact
#   @@ DONE                          everything was sent
# It also gives stop, which ends the guest's background programs in turn.
/bin/busybox mkdir -p /proc /sys /dev /tmp /run /sbin /usr/bin /usr/sbin
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/opt/chronark
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
mkdir -p /run/lock
out=/dev/ttyS1
stty -F "$out" raw -echo 2>/dev/null

result() { echo "@@ RESULT $*" >"$out"; }
send() {   # NAME FILE
    echo "@@ BEGIN $1" >"$out"
    [ -f "$2" ] && cat "$2" >"$out"
    echo "@@ END $1" >"$out"
}
stop() {   # PID...: each ended with SIGTERM and waited for, in turn
    for p in "$@"; do
        kill -TERM "$p"
        wait "$p"
    done
}
# The serial driver's count of bytes the second port has sent
# ("1: uart:16550A ... tx:N ..."), empty where the kernel shows none.
sent_count() { sed -n 's/^1: .* tx:\([0-9]*\).*/\1/p' /proc/tty/driver/serial 2>/dev/null; }
finish() {
    echo "@@ DONE" >"$out"
    # The port must have sent everything before the machine goes: once its
    # count stands still, it has. At most 2 s, as long as a fixed pause was.
    i=0
    last=
    while [ $i -lt 40 ]; do
        now=$(sent_count)
        [ -n "$now" ] && [ "$now" = "$last" ] && break
        last=$now
        sleep 0.05
        i=$((i + 1))
    done
    poweroff -f
}
