# shellcheck shell=bash
# The VM check's shell helpers (sourced by tests/vm/run.sh). The caller
# sets `name` (its message prefix),
# `usage`, `seconds` (the default) and `least` (the shortest run) first.
#
# vm_options "$@"   --build DIR, --seconds N, --keep DIR into build, seconds, keep;
#                    --start MODE, --discipline KIND, --offset S, --ppm P, --poll S,
#                    --kill into the guest's settings (guest_args)
# fail TEXT          prints "NAME: FAIL: TEXT" and exits 1
# vm_workspace       makes $tmp; on every way out the VM ($qemu_pid) is
#                    ended by its PID and $tmp removed
# vm_wait LIMIT      waits for the VM to end by itself; 1 if it had to be killed
# vm_busybox         sets busybox to a static busybox, or fails
# vm_kernel          sets kernel to Debian's cloud kernel in .deps/vm, fetched
#                    (apt-get download, unpacked, never installed) the first time
# vm_initramfs INIT PROGRAM...
#                    packs $tmp/initrd.gz: busybox, the programs with their
#                    libraries in /opt/chronark, INIT as /init and the guest's
#                    helpers (tests/vm/guest_common.sh) as /etc/vm_guest.sh

fail() { echo "$name: FAIL: $*"; exit 1; }

vm_options() {
  build=$repo/build
  keep=
  guest_args=
  while [ $# -gt 0 ]; do
    case $1 in
      --start) case ${2-} in loop|quick) guest_args="$guest_args vm_start=$2" ;; *) echo "usage: $usage" >&2; exit 2 ;; esac
               shift 2 ;;
      --discipline) case ${2-} in classic|fine) guest_args="$guest_args vm_discipline=$2" ;; *) echo "usage: $usage" >&2; exit 2 ;; esac
               shift 2 ;;
      --offset|--ppm|--poll)
        [[ ${2-} =~ ^[-+]?[0-9]+(\.[0-9]+)?$ ]] || { echo "usage: $usage" >&2; exit 2; }
        guest_args="$guest_args vm_${1#--}=$2"; shift 2 ;;
      --kill) guest_args="$guest_args vm_kill=1"; shift ;;
      --build) build=${2-}; shift 2 || break ;;
      --seconds) seconds=${2-}; shift 2 || break ;;
      --keep) keep=${2-}; shift 2 || break ;;
      *) echo "usage: $usage" >&2; exit 2 ;;
    esac
  done
  case $seconds in ''|*[!0-9]*) echo "$name: --seconds takes a whole number" >&2; exit 2 ;; esac
  [ "$seconds" -ge "$least" ] || { echo "$name: --seconds must be at least $least" >&2; exit 2; }
  local given=$build
  build=$(cd "$given" 2>/dev/null && pwd) || fail "no build directory $given"
}

vm_stop() {
  if [ -n "${qemu_pid:-}" ]; then
    kill "$qemu_pid" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    qemu_pid=
  fi
}

vm_workspace() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/chronark-$name-XXXXXX") || fail "cannot make a temporary directory"
  qemu_pid=
  trap 'vm_stop; rm -rf "$tmp"' EXIT
  trap 'exit 1' INT TERM HUP
}

vm_wait() {
  local limit=$1 waited=0
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ "$waited" -ge "$limit" ]; then
      vm_stop
      return 1
    fi
    sleep 1; waited=$((waited + 1))
  done
  wait "$qemu_pid" 2>/dev/null
  qemu_pid=
  return 0
}

vm_busybox() {
  busybox=
  local b
  for b in /bin/busybox /usr/bin/busybox; do
    # Only a static busybox runs in the guest without libraries of its own.
    if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then busybox=$b; return 0; fi
  done
  fail "no static busybox (bash tools/setup.sh installs busybox-static)"
}

vm_kernel() {
  local cache=$repo/.deps/vm meta image
  kernel=$(ls "$cache"/vmlinuz-* 2>/dev/null | head -n 1)
  if [ -z "$kernel" ]; then
    echo "$name: fetching the kernel package (linux-image-cloud-amd64) into $cache"
    mkdir -p "$tmp/deb" "$cache" || fail "cannot make $cache"
    ( cd "$tmp/deb" && apt-get download linux-image-cloud-amd64 >"$tmp/apt.log" 2>&1 ) ||
      { cat "$tmp/apt.log"; fail "apt-get download linux-image-cloud-amd64 failed (apt-get update first?)"; }
    meta=$(ls "$tmp"/deb/linux-image-cloud-amd64_*.deb)
    image=$(dpkg-deb -f "$meta" Depends | grep -o 'linux-image-[0-9][^ ,]*' | head -n 1)
    [ -n "$image" ] || fail "cannot tell the kernel image package from $meta"
    ( cd "$tmp/deb" && apt-get download "$image" >>"$tmp/apt.log" 2>&1 ) ||
      { cat "$tmp/apt.log"; fail "apt-get download $image failed"; }
    dpkg-deb -x "$tmp"/deb/"$image"_*.deb "$tmp/deb/x" || fail "cannot unpack $image"
    cp "$tmp"/deb/x/boot/vmlinuz-* "$cache/" || fail "the package $image holds no kernel"
    rm -rf "$tmp/deb"
    kernel=$(ls "$cache"/vmlinuz-* | head -n 1)
  fi
  echo "$name: kernel $(basename "$kernel")"
}

vm_initramfs() {
  local init=$1 root=$tmp/root p lib
  shift
  mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,run,opt/chronark,var/lib} || fail "cannot lay out the initramfs"
  cp "$busybox" "$root/bin/busybox" || fail "cannot copy $busybox"
  for p in "$@"; do
    [ -x "$p" ] || fail "no $p"
    cp "$p" "$root/opt/chronark/" || fail "cannot copy $p"
    for lib in $(ldd "$p" | grep -o '/[^ ]*'); do
      mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib" || fail "cannot copy $lib for $p"
    done
  done
  cp "$init" "$root/init" && chmod 755 "$root/init" || fail "cannot copy $init"
  cp "$repo/tests/vm/guest_common.sh" "$root/etc/vm_guest.sh" || fail "cannot copy the guest's helpers"
  printf 'root:x:0:0:root:/root:/bin/sh\nprobe:x:1000:1000:probe:/tmp:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
  printf 'root:x:0:\nprobe:x:1000:\nnogroup:x:65534:\n' >"$root/etc/group"
  ( cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 ) >"$tmp/initrd.gz" ||
    fail "cannot pack the initramfs"
}
