# shellcheck shell=bash
# Sourced by the scripts that start a chronyd of their own (the demo, the
# benchmarks): sets CHRONYD to the chronyd to run, or to nothing when there
# is none. The one order of look-up, the same as the tests':
#   1. $CHRONARK_CHRONYD, if it names an executable;
#   2. .deps/chrony/usr/sbin/chronyd of this tree, unpacked by tools/setup.sh
#      from Debian's chrony package without installing it;
#   3. an installed /usr/sbin/chronyd.
# Every caller runs it with -x (the host clock is never touched) on loopback.
chronyd_lookup() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) || return 1
  local candidate
  for candidate in "${CHRONARK_CHRONYD:-}" "$root/.deps/chrony/usr/sbin/chronyd" /usr/sbin/chronyd; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && [ ! -d "$candidate" ]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  return 1
}
CHRONYD=$(chronyd_lookup || true)
