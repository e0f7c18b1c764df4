#!/bin/bash
# The service for real: chronark's Debian package installed in a Debian
# bookworm image, its unit enabled, the image booted with systemd under
# qemu, and the service watched from inside the guest while it disciplines
# the guest's own clock against a test server on the guest's loopback.
#
#   bash bench/service/run.sh            (as root; a few minutes, more the first time)
#
# Environment:
#   CHRONARK_SERVICE_CACHE    the cache (default .deps/service-image): the
#                             debootstrap image, the kernel, busybox, the build
#   CHRONARK_SERVICE_WATCH    seconds the guest watches the discipline (default 600)
#   CHRONARK_SERVICE_LIMIT    seconds for the whole run (default 2400)
#   CHRONARK_SERVICE_OFFSET   how far the test server is ahead of the guest clock (default 3.7)
#   CHRONARK_SERVICE_POLL     the poll interval written to the guest's cfg_data (default 2)
#   CHRONARK_SERVICE_PPM      the guest kernel's frequency error from its boot (default 0)
#   CHRONARK_SERVICE_PROBE    the VM check's vm_probe, which measures the guest clock
#                             (default build/tests/vm/vm_probe of this tree)
#   CHRONARK_SERVICE_SERIAL   keep the guest's serial console output in this file
#
# The guest has no network but its loopback.  The host keeps nothing but the
# cache; the run's files live in a temporary directory removed at the end,
# and qemu is ended by its process id on every path.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache=${CHRONARK_SERVICE_CACHE:-$repo/.deps/service-image}
watch=${CHRONARK_SERVICE_WATCH:-600}
limit=${CHRONARK_SERVICE_LIMIT:-2400}
offset=${CHRONARK_SERVICE_OFFSET:-3.7}
# A short first interval keeps the run to a few minutes; the program
# lengthens it by itself once the clock holds.
poll=${CHRONARK_SERVICE_POLL:-2}
ppm=${CHRONARK_SERVICE_PPM:-0}
probe_binary=${CHRONARK_SERVICE_PROBE:-$repo/build/tests/vm/vm_probe}

die() { echo "service check: $*" >&2; exit 1; }

[[ $watch =~ ^[0-9]+$ && $limit =~ ^[0-9]+$ ]] || die "CHRONARK_SERVICE_WATCH and CHRONARK_SERVICE_LIMIT are whole seconds"
[[ $poll =~ ^[1-9][0-9]*$ ]] || die "CHRONARK_SERVICE_POLL is a whole number of seconds, at least 1"
[[ $offset =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || die "CHRONARK_SERVICE_OFFSET is a number of seconds"
[[ $ppm =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || die "CHRONARK_SERVICE_PPM is a number of ppm"
[[ -x $probe_binary ]] || die "no vm_probe at $probe_binary (build the tests: cmake --build build)"

# The whole run under one time limit: timeout signals the whole process
# group, and the trap below still ends qemu by its id.
if [[ -z ${CHRONARK_SERVICE_TIMED:-} ]]; then
    CHRONARK_SERVICE_TIMED=1 exec timeout -k 20 "$limit" bash "${BASH_SOURCE[0]}" "$@"
fi

[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, chroot, mkfs.ext4 -d of a root-owned tree)"

work=
qemu_pid=
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    [[ -n $qemu_pid ]] && end_qemu
    if [[ -n $work && -d $work ]]; then
        if [[ -n ${CHRONARK_SERVICE_SERIAL:-} && -f $work/serial.log ]]; then
            cp "$work/serial.log" "$CHRONARK_SERVICE_SERIAL" || true
        fi
        rm -rf --one-file-system "$work"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'echo "service check: stopped by a signal (time limit ${limit} s?)" >&2; exit 1' INT TERM

# ---- host tools -------------------------------------------------------------
need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
command -v debootstrap >/dev/null || need+=(debootstrap)
command -v mkfs.ext4 >/dev/null || need+=(e2fsprogs)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v dpkg-deb >/dev/null || need+=(dpkg)
if ((${#need[@]})); then
    echo "service check: installing ${need[*]}"
    apt-get install -y "${need[@]}" >/dev/null || die "cannot install ${need[*]}"
fi
command -v qemu-system-x86_64 >/dev/null || die "qemu-system-x86_64 is missing"

mkdir -p "$cache"

# ---- the package --------------------------------------------------------------
build=$cache/build
echo "service check: building the Release package in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCHRONARK_TESTS=OFF -DCHRONARK_BENCH=OFF >"$cache/build.log" 2>&1 \
    || { tail -20 "$cache/build.log"; die "cmake failed"; }
cmake --build "$build" -j 4 >>"$cache/build.log" 2>&1 || { tail -20 "$cache/build.log"; die "build failed"; }
rm -rf "$build/service-pkg"
(cd "$build" && cpack -G DEB -B "$build/service-pkg") >>"$cache/build.log" 2>&1 \
    || { tail -20 "$cache/build.log"; die "cpack failed"; }
deb=$(ls "$build"/service-pkg/chronark_*.deb 2>/dev/null | head -1)
[[ -f $deb ]] || die "cpack made no .deb"
responder=$build/tools/ntp_responder
[[ -x $responder ]] || die "tools/ntp_responder was not built"

# ---- the Debian base image (cached) ----------------------------------------------
# The mirror is the one apt uses on this machine.
mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[[ -n $mirror ]] || mirror=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[[ -n $mirror ]] || mirror=http://deb.debian.org/debian
# What the package depends on is in the base already, so it installs with
# dpkg alone, offline.
# dbus for timedatectl (systemd-timedated); node exporter and curl for the
# metrics as a collector serves them; systemd-timesyncd, the time service
# the package is to replace when it is installed.
base_packages=systemd,systemd-sysv,udev,kmod,libncursesw6,libtinfo6,libstdc++6,dbus,prometheus-node-exporter,curl,systemd-timesyncd
base=$cache/base
if [[ ! -f $cache/base.ok || $(cat "$cache/base.ok") != "$base_packages" ]]; then
    echo "service check: debootstrap bookworm from $mirror (once; a few minutes)"
    rm -rf --one-file-system "$base" "$base.new"
    timeout 1200 debootstrap --variant=minbase --include="$base_packages" bookworm "$base.new" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log"; rm -rf --one-file-system "$base.new"; die "debootstrap failed"; }
    rm -rf "$base.new"/var/cache/apt/archives/*.deb
    mv "$base.new" "$base"
    echo "$base_packages" >"$cache/base.ok"
fi

# ---- the kernel and busybox (cached, unpacked with dpkg -x, never installed) --------
fetch_deb() {   # fetch_deb PACKAGE DIR: the package's .deb unpacked into DIR
    local pkg=$1 dir=$2
    [[ -f $dir/.ok ]] && return 0
    rm -rf "$dir"; mkdir -p "$dir/deb"
    (cd "$dir/deb" && apt-get download "$pkg" >/dev/null 2>&1) || die "apt-get download $pkg failed"
    dpkg -x "$dir"/deb/*.deb "$dir/x" || die "cannot unpack $pkg"
    touch "$dir/.ok"
}
kpkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
[[ -n $kpkg ]] || die "apt knows no linux-image-cloud-amd64 (run apt-get update)"
fetch_deb "$kpkg" "$cache/$kpkg"
fetch_deb busybox-static "$cache/busybox-static"
kdir=$cache/$kpkg/x
kver=$(ls "$kdir/lib/modules" | head -1)
vmlinuz=$kdir/boot/vmlinuz-$kver
[[ -f $vmlinuz ]] || die "no kernel in $kpkg"
busybox=$cache/busybox-static/x/bin/busybox
[[ -x $busybox ]] || die "no busybox in busybox-static"

# ---- this run's image ----------------------------------------------------------------
work=$(mktemp -d /tmp/chronark-service.XXXXXX)
root=$work/root
echo "service check: preparing the guest in $work"
cp -a "$base" "$root"
cp -a "$kdir/lib/modules" "$root/lib/"
chroot "$root" depmod "$kver"
cp "$deb" "$root/tmp/chronark.deb"
# Installed as a user installs a local package: apt takes away the time
# service it conflicts with in the same step (everything it depends on is
# in the base, so nothing is downloaded).
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/chronark.deb \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "the package does not install in a clean bookworm"; }
rm "$root/tmp/chronark.deb"
# It conflicts with and replaces every time-daemon: timesyncd is gone.
if chroot "$root" dpkg-query -W -f='${Status}' systemd-timesyncd 2>/dev/null | grep -q 'install ok installed'; then
    echo "systemd-timesyncd is still installed" >"$work/replaced"
else
    echo "systemd-timesyncd removed by apt-get install of the .deb: $(grep -m1 'Removing systemd-timesyncd' "$work/dpkg.log")" >"$work/replaced"
fi
chroot "$root" systemctl enable chronark.service >/dev/null 2>&1 || die "systemctl enable chronark failed"
# A unit that waits for synchronised time, as a machine that needs it has;
# node exporter serves the metrics from its textfile directory.
chroot "$root" systemctl enable systemd-time-wait-sync.service prometheus-node-exporter.service >/dev/null 2>&1 \
    || die "cannot enable systemd-time-wait-sync and node exporter in the guest"
install -m 0755 "$responder" "$root/usr/local/bin/ntp_responder"
# The responder must run with the guest's own libraries.
chroot "$root" /usr/local/bin/ntp_responder --help >/dev/null 2>&1 \
    || [[ $? -ne 127 ]] || die "ntp_responder does not run in the guest"
install -m 0755 "$probe_binary" "$root/usr/local/bin/vm_probe"
install -m 0755 "$here/guest/chronark-service-check" "$root/usr/local/sbin/chronark-service-check"
# busybox's adjtimex reads the kernel's status, maxerror and esterror.
install -m 0755 "$busybox" "$root/usr/local/bin/busybox"
install -m 0644 "$here/guest/chronark-test-server.service" "$here/guest/chronark-service-check.service" \
        "$root/etc/systemd/system/"
sed -i "s/@OFFSET@/$offset/; s/@PPM@/$ppm/" "$root/etc/systemd/system/chronark-test-server.service"
# chronark waits for the test server, as it would for any local server.
mkdir -p "$root/etc/systemd/system/chronark.service.d"
printf '[Unit]\nWants=chronark-test-server.service\nAfter=chronark-test-server.service\n' \
    >"$root/etc/systemd/system/chronark.service.d/test-server.conf"
chroot "$root" systemctl enable chronark-test-server.service chronark-service-check.service >/dev/null 2>&1 \
    || die "cannot enable the guest's test units"
# The service's configuration, where the unit and the manual page say it goes.
mkdir -p "$root/var/lib/chronark"
printf 'cfg_data\npoll interval = %s\n127.0.0.1\n' "$poll" >"$root/var/lib/chronark/cfg_data"
# A quiet, known first boot: a machine id (no first-boot questions), no
# login prompts on the serial line, nothing to mount but the root.
chroot "$root" systemd-machine-id-setup >/dev/null 2>&1
echo chronark-guest >"$root/etc/hostname"
: >"$root/etc/fstab"
chroot "$root" systemctl mask serial-getty@ttyS0.service getty@tty1.service >/dev/null 2>&1 || true
echo "chronark.watch=$watch" >"$work/params"

# A small initramfs: the kernel's virtio modules (in the order modules.dep
# gives: each one's dependencies first), then the root disk.
initrd=$work/initrd
mkdir -p "$initrd"/{bin,dev,proc,sys,newroot,modules}
cp "$busybox" "$initrd/bin/busybox"
modules=()
for m in virtio_pci virtio_blk; do
    line=$(grep "/$m.ko[^:]*:" "$root/lib/modules/$kver/modules.dep") || die "module $m missing from $kpkg"
    read -r -a deps <<<"${line#*:}"
    for ((i = ${#deps[@]} - 1; i >= 0; i--)); do modules+=("${deps[i]}"); done
    modules+=("${line%%:*}")
done
: >"$initrd/modules/order"
for f in "${modules[@]}"; do
    b=$(basename "$f")
    grep -qx "$b" "$initrd/modules/order" && continue
    cp "$root/lib/modules/$kver/$f" "$initrd/modules/" || die "cannot copy $f"
    echo "$b" >>"$initrd/modules/order"
done

size_mb=$(( $(du -sm "$root" | cut -f1) + 400 ))
mkfs.ext4 -q -F -L chronark-root -d "$root" "$work/disk.img" "${size_mb}M" || die "mkfs.ext4 -d failed"
rm -rf --one-file-system "$root"

cat >"$initrd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox mount -t proc proc /proc
# chronark.probe: only show that the kernel came up, then power off.
if /bin/busybox grep -q chronark.probe /proc/cmdline; then
    echo "CHRONARK-SVC kernel up"
    /bin/busybox poweroff -f
fi
# The first sign of life on the serial line: the host takes a boot that
# shows none for its hung.
echo "CHRONARK-SVC initramfs up"
for m in $(/bin/busybox cat /modules/order); do
    /bin/busybox insmod /modules/$m
done
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do /bin/busybox sleep 0.1; i=$((i + 1)); done
/bin/busybox mount -o rw /dev/vda /newroot || { echo "CHRONARK-SVC fatal no root disk"; /bin/busybox poweroff -f; }
/bin/busybox umount /proc
/bin/busybox umount /dev
exec /bin/busybox switch_root /newroot /sbin/init
EOF
chmod 0755 "$initrd/init"
(cd "$initrd" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initrd.gz")

# ---- boot ---------------------------------------------------------------------------------
# start_qemu LOG APPEND ACCEL...: the guest in the background, its serial
# line into LOG; qemu_pid is its process id.
start_qemu() {
    local log=$1 append=$2
    shift 2
    : >"$log"
    qemu-system-x86_64 "$@" -machine q35 -m 768 -smp 2 -nodefaults -no-user-config \
        -display none -no-reboot -nic none \
        -serial "file:$log" \
        -drive "file=$work/disk.img,format=raw,if=virtio" \
        -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 root=/dev/vda rw panic=-1 $append" \
        >"$work/qemu.log" 2>&1 &
    qemu_pid=$!
}
# end_qemu: qemu ended by its process id (if it still runs) and reaped.
end_qemu() {
    if kill -0 "$qemu_pid" 2>/dev/null; then
        kill "$qemu_pid" 2>/dev/null || true
        for _ in $(seq 20); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.5; done
        kill -9 "$qemu_pid" 2>/dev/null || true
    fi
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
}
# KVM only when /dev/kvm opens and a guest really runs on it (a nested
# KVM can open and still fail to run the kernel); software emulation
# otherwise.
accel=(-accel tcg -cpu max)
if { exec 3<>/dev/kvm; } 2>/dev/null; then
    exec 3>&-
    start_qemu "$work/probe.log" "chronark.probe quiet" -accel kvm -cpu host
    for _ in $(seq 60); do
        grep -aq '^CHRONARK-SVC kernel up' "$work/probe.log" && break
        kill -0 "$qemu_pid" 2>/dev/null || break
        grep -q 'internal error' "$work/qemu.log" && break
        sleep 1
    done
    if grep -aq '^CHRONARK-SVC kernel up' "$work/probe.log"; then
        accel=(-accel kvm -cpu host)
    else
        echo "service check: /dev/kvm opens but the kernel does not run on it; software emulation"
    fi
    end_qemu
fi
echo "service check: booting ($kpkg, ${accel[1]}), watching the service for at most $watch s"
# A boot that prints nothing on the serial line within silent_limit seconds
# is hung (qemu once sat busy 25 minutes on a loaded host without a byte):
# it is ended and booted once more, and the report says so. The initramfs
# prints its first line seconds after the kernel starts, even emulated.
silent_limit=120
boots=0
hung_boots=0
while :; do
    boots=$((boots + 1))
    start=$(date +%s)
    start_qemu "$work/serial.log" "quiet loglevel=3 systemd.show_status=error $(cat "$work/params")" "${accel[@]}"
    while kill -0 "$qemu_pid" 2>/dev/null && [[ ! -s $work/serial.log ]] &&
        (($(date +%s) - start < silent_limit)); do
        sleep 1
    done
    [[ -s $work/serial.log ]] && break
    end_qemu
    hung_boots=$((hung_boots + 1))
    if ((boots >= 2)); then
        echo "service check: FAILED: $boots boots printed nothing on the serial line within $silent_limit s" >&2
        cat "$work/qemu.log" >&2 || true
        exit 1
    fi
    echo "service check: boot $boots printed nothing within $silent_limit s; ended it, booting once more"
done
# Booting under emulation takes a few minutes; past this the guest is taken for hung.
deadline=$((start + watch + 900))

done_seen=0
while kill -0 "$qemu_pid" 2>/dev/null; do
    if grep -aq '^CHRONARK-SVC done' "$work/serial.log" 2>/dev/null; then done_seen=1; break; fi
    if (($(date +%s) > deadline)); then echo "service check: the guest ran past its time" >&2; break; fi
    if grep -q 'internal error' "$work/qemu.log"; then echo "service check: qemu stopped the guest" >&2; break; fi
    sleep 1
done
# The guest powers itself off after its last line.
if ((done_seen)); then
    for _ in $(seq 60); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 1; done
    kill -0 "$qemu_pid" 2>/dev/null && echo "service check: the guest did not power off; ending qemu" >&2
fi
end_qemu
elapsed=$(( $(date +%s) - start ))
grep -aq '^CHRONARK-SVC done' "$work/serial.log" 2>/dev/null && done_seen=1

if ((!done_seen)); then
    echo "service check: FAILED: the guest ended without its report; last console lines:" >&2
    tail -40 "$work/serial.log" >&2 || true
    cat "$work/qemu.log" >&2 || true
    exit 1
fi

# ---- the report ------------------------------------------------------------------------------
tr -d '\r' <"$work/serial.log" | grep -a '^CHRONARK-SVC' >"$work/markers" || true
# The service's log, as the guest sent it, read by chronark-plot (and drawn
# into CHRONARK_SERVICE_PLOT when that names a directory).
sed -n 's/^CHRONARK-SVC-LOG //p' "$work/markers" | base64 -d >"$work/service.log" 2>/dev/null || true
if [[ -s $work/service.log ]]; then
    "$repo/tools/chronark-plot" --check "$work/service.log" >"$work/plot-check" 2>&1 \
        && echo ok >"$work/plot-rc" || echo failed >"$work/plot-rc"
    if [[ -n ${CHRONARK_SERVICE_PLOT:-} ]]; then
        mkdir -p "$CHRONARK_SERVICE_PLOT"
        cp "$work/service.log" "$CHRONARK_SERVICE_PLOT/service.log"
        "$repo/tools/chronark-plot" "$work/service.log" -o "$CHRONARK_SERVICE_PLOT" >>"$work/plot-check" 2>&1 || true
    fi
else
    echo "no log came from the guest" >"$work/plot-check"
    echo failed >"$work/plot-rc"
fi
export CHRONARK_PLOT_CHECK=$work/plot-check CHRONARK_PLOT_RC=$work/plot-rc CHRONARK_REPLACED=$(cat "$work/replaced")
python3 - "$work/markers" "$elapsed" "$SECONDS" "$boots" "$hung_boots" "$silent_limit" "$offset" "$ppm" <<'EOF' || exit 1
import os, re, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
elapsed = int(sys.argv[2])
def get(key):
    return [l[len("CHRONARK-SVC " + key):].strip() for l in lines if l.startswith("CHRONARK-SVC " + key + " ")]
ok = True
def check(name, good, detail):
    global ok
    ok = ok and good
    print(f"  {'ok  ' if good else 'FAIL'} {name}: {detail}")

print(f"service check: report (guest ran {elapsed} s; the guest clock started {float(sys.argv[7]):+g} s off the "
      f"server, server minus guest, at {float(sys.argv[8]):+g} ppm)")
boots, hung = int(sys.argv[4]), int(sys.argv[5])
if hung:
    print(f"       booted {boots} times: {hung} boot(s) printed nothing within {sys.argv[6]} s and were ended")
for l in get("note"):
    print("       " + l)
first = get("probe-start")
check("test server answers before chronark starts", bool(first), first[0] if first else "no probe")
probes = [p.split() for p in get("probe")]
series = [(float(t), float(o)) for t, o in probes]
# The clock holds from the first probe after which a running median of five
# (5 s) stays within +-40 ms to the end of the watch.
HOLD_MS, HOLD_GOAL_S, START_PHASE_S = 40.0, 120.0, 120.0
smooth = [(series[i + 2][0], sorted(o for _, o in series[i:i + 5])[2]) for i in range(len(series) - 4)]
held_from = None
for t, o in smooth:
    if abs(o) > HOLD_MS:
        held_from = None
    elif held_from is None:
        held_from = t
ppm = float(sys.argv[8])
after = [abs(o) for t, o in smooth if t >= START_PHASE_S]
detail = ((f"within ±{HOLD_MS:.0f} ms from {held_from:.0f} s of service to the end of the watch"
           if held_from is not None else f"not within ±{HOLD_MS:.0f} ms at the end of the watch")
          + (f"; after {START_PHASE_S:.0f} s the largest |offset| {max(after):.1f} ms" if after else "")
          + (f"; last {series[-1][1]:+.1f} ms at {series[-1][0]:.0f} s" if series else "; no probes"))
if ppm <= -100:
    # A clock this far off its rate leaves the loop a sawtooth that the
    # hold band may not contain: what it reached is said, not judged.
    print(f"  note guest clock at {ppm:+.0f} ppm (not judged): {detail}")
else:
    check(f"guest clock held within ±{HOLD_MS:.0f} ms after at most {HOLD_GOAL_S:.0f} s", bool(series)
          and held_from is not None and held_from <= HOLD_GOAL_S, detail)
if series:
    print("       probes (s, ms): " + ", ".join(f"{t:.0f} {o:+.0f}" for t, o in series[:: max(1, len(series) // 12)]))
backs = [l.split() for l in get("back")]
late_backs = [(float(t), float(b)) for t, b in backs if float(t) > START_PHASE_S]
watched = get("watched")
check(f"the real-time clock never goes back after {START_PHASE_S:.0f} s", bool(watched) and watched[0] != ""
      and not late_backs, f"{len(backs)} steps back in all ({watched[0] if watched else 'not watched'}), "
      + f"{len(late_backs)} after {START_PHASE_S:.0f} s" + (f", largest {max(b for _, b in late_backs) * 1e3:.1f} ms" if late_backs else ""))
adjusted = [(float(t), float(a)) for t, a in (l.split() for l in get("adjusted"))]
coarse = [(t, a) for t, a in adjusted if abs(a) > 0.5]
late_back_sets = [(t, a) for t, a in coarse if a < 0 and t > START_PHASE_S]
check(f"no backward coarse set in the journal after {START_PHASE_S:.0f} s", bool(adjusted) and not late_back_sets,
      f"{len(coarse)} coarse sets (" + ", ".join(f"{a:+.3f} s at {t:.0f} s" for t, a in coarse[:6]) + f"), "
      + f"{len(adjusted) - len(coarse)} shifts; {len(late_back_sets)} backward sets after {START_PHASE_S:.0f} s")
count = get("journal-status-lines")
n = int(count[0]) if count else 0
check("journal shows the headless status lines", n > 0, f"{n} ensemble lines")
for l in get("journal"):
    print("       | " + l)
rtc = get("rtc_type")
discipline = (get("discipline") or ["classic"])[0] or "classic"
if discipline == "fine":
    # The fine discipline makes no identification trial and keeps no rtc_type.
    check("no rtc_type under the fine discipline (it makes no identification trial)",
          bool(rtc) and rtc[0] == "missing", rtc[0] if rtc else "not reported")
else:
    check("rtc_type stored in the state directory", bool(rtc) and rtc[0] != "missing", rtc[0] if rtc else "not reported")
seconds = dict(l.split(" ", 1) for l in get("second"))
for label, who in (("root", "a root shell with its own CHRONARK_LOCK"), ("user", "another user with CAP_SYS_TIME")):
    r = seconds.get(label, "not run")
    check(f"second instance beside the service refused: {who}", r == "exit=1 refused=yes", r)
    for l in get("second-output"):
        if l.startswith(label + " "):
            print("       | " + l[len(label) + 1:])
stop = dict(kv.split("=", 1) for kv in " ".join(get("stop")).split() if "=" in kv)
active = get("active-before-stop")
banner = get("banner")
good_stop = (bool(active) and active[0] == "active" and stop.get("ExecMainStatus") == "0"
             and stop.get("Result") == "success" and stop.get("ActiveState") == "inactive"
             and stop.get("NRestarts") == "0" and bool(banner) and banner[0] != "0")
check("systemctl stop chronark ends it cleanly", good_stop,
      f"was {active[0] if active else '?'}, terminating banner {'logged' if banner and banner[0] != '0' else 'missing'}; "
      + " ".join(f"{k}={v}" for k, v in stop.items()))
for l in get("journal-end"):
    print("       | " + l)
replaced = os.environ.get("CHRONARK_REPLACED", "")
check("the package replaces the machine's time service", replaced.startswith("systemd-timesyncd removed"), replaced)
synced = get("ntp-synchronized")
synced_at = None
if synced and synced[0] != "never":
    synced_at = float(synced[0])
check("timedatectl says synchronised within 2 minutes", synced_at is not None and synced_at <= 120,
      f"NTPSynchronized=yes at {synced_at:.1f} s of service" if synced_at is not None else "never said yes")
tws = get("time-wait-sync")
tw = tws[0].split() if tws else []
def after(word):
    return tw[tw.index(word) + 1] if word in tw and tw.index(word) + 1 < len(tw) else "?"
try:
    words = tws[0].split(" ended ")[0].split()
    good_wait = (all(w in words for w in ("active", "exited", "success")) and after("target") == "active"
                 and float(after("reached")) >= float(after("ended")))
except (ValueError, IndexError):
    good_wait = False
check("systemd-time-wait-sync finishes, then time-sync.target", good_wait, tws[0] if tws else "not reported")
for l in get("time-wait-sync-journal"):
    print("       | " + l)
rc = get("status-rc")
check("chronark --status answers under the service", bool(rc) and rc[0] == "0", f"exit {rc[0] if rc else '?'}")
for l in get("status")[:14]:
    print("       | " + l)
exp = get("exporter")
check("node exporter serves the metrics", bool(exp) and exp[0] == "chronark_synchronized 1", exp[0] if exp else "not reported")
for l in get("exporter-line"):
    print("       | " + l)
after_stop = get("ntp-after-stop")
check("systemctl stop chronark makes it unsynchronised", bool(after_stop) and after_stop[0] == "no",
      f"NTPSynchronized={after_stop[0] if after_stop else '?'} after the stop")
for l in get("status-after-stop"):
    print("       --status after the stop: " + l)
for l in get("rtc"):
    print("       hardware clock: " + l)
for l in get("kernel"):
    print("       kernel: " + l)
plot_check = open(os.environ["CHRONARK_PLOT_CHECK"], encoding="utf-8", errors="replace").read().strip().splitlines()
plot_rc = open(os.environ["CHRONARK_PLOT_RC"]).read().strip()
names = get("log-name")
check("the service's log is one chronark-plot reads", plot_rc == "ok",
      (names[0] if names else "no log") + ("; " + plot_check[0] if plot_check else ""))
for l in plot_check[1:6]:
    print("       | " + l)
sec = [l[len("CHRONARK-SVC-SEC "):] for l in lines if l.startswith("CHRONARK-SVC-SEC ")]
overall = [l for l in sec if "Overall exposure level" in l]
check("systemd-analyze security chronark", bool(overall), overall[0].strip() if overall else "no output")
for l in sec:
    if l.lstrip().startswith("✗"):
        cols = re.split(r"\s{2,}", l.strip().lstrip("✗").strip())
        print("       ✗ " + " — ".join(cols))
print("service check: " + ("PASSED" if ok else "FAILED") + f" (whole run {sys.argv[3]} s)")
sys.exit(0 if ok else 1)
EOF
