#!/usr/bin/env bash
# The live demo: a real NTP server (chronyd, never touching this machine's
# clock) on a loopback address, and chronark against it on the virtual
# clock, started 3.7 s off, in this terminal. State files go to a temporary
# directory. Usage: tools/demo.sh [CYCLES]   (default 12; 0 runs until Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$PWD/build/chronark
. tools/chronyd.sh
[ -n "$CHRONYD" ] || { echo "no chronyd: run tools/setup.sh (or tools/fetch_chronyd.sh) first" >&2; exit 1; }
cycles=${1:-12}
address=127.0.0.199
work=$(mktemp -d /tmp/chronark-demo-XXXXXX)
cleanup() {
  [ -f "$work/chronyd.pid" ] && kill "$(cat "$work/chronyd.pid")" 2>/dev/null || true
  [ -n "${chronyd_pid:-}" ] && kill "$chronyd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cat > "$work/chrony.conf" <<CONF
bindaddress $address
port 123
allow 127.0.0.0/8
local stratum 8
cmdport 0
pidfile $work/chronyd.pid
driftfile $work/chrony.drift
CONF
"$CHRONYD" -x -d -u root -f "$work/chrony.conf" >"$work/chronyd.log" 2>&1 &
chronyd_pid=$!
sleep 1
echo "chronyd serves NTP on $address; starting chronark 3.7 s off (virtual clock)..."
sleep 1
cd "$work"
CHRONARK_LOCK="$work/chronark.lock" CHRONARK_CLOCK=virtual CHRONARK_CLOCK_OFFSET=-3.7 \
  "$binary" "$address" 4 "$cycles"
