# shellcheck shell=bash
# The VM check's shell helpers (sourced by tests/vm/run.sh). The caller
# sets `name` (its message prefix),
# `usage`, `seconds` (the default) and `least` (the shortest run) first.
#
# vm_options "$@"   --build DIR, --seconds N, --keep DIR into build, seconds, keep;
#                    --start MODE, --offset S, --ppm P, --poll S, --kill into the guest's
#                    settings (guest_args)
# fail TEXT          prints "NAME: FAIL: TEXT" and exits 1
# vm_workspace       makes $tmp; on every way out the VM ($qemu_pid) is
#                    ended by its PID and $tmp removed
# vm_wait LIMIT      waits for the VM to end by itself; 1 if it had to be killed

fail() { echo "$name: FAIL: $*"; exit 1; }

vm_options() {
  build=$repo/build
  keep=
  guest_args=
  while [ $# -gt 0 ]; do
    case $1 in
      --start) case ${2-} in loop|quick) guest_args="$guest_args vm_start=$2" ;; *) echo "usage: $usage" >&2; exit 2 ;; esac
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
