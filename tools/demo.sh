#!/usr/bin/env bash
# The live demo: a real NTP server (chronyd, run with -x so it never touches
# this machine's clock) on a loopback address, and chronark against it on
# its virtual clock, started 3.7 s off, in this terminal (80 x 25 or more:
# a smaller window is asked to grow, or told what to do before anything
# starts).
# It runs until Ctrl-C. State files go to a temporary directory, removed at
# the end.
#   tools/demo.sh
# It starts with the quick start (CHRONARK_START=quick), as the service does;
# to watch the loop alone, from the same start:
#   CHRONARK_DEMO_START=loop tools/demo.sh
# Its test runs it on an address and a program of its own:
#   CHRONARK_DEMO_ADDRESS   loopback address of the demo's chronyd (127.0.0.199)
#   CHRONARK_DEMO_BINARY    the chronark to run (build/chronark of this tree)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# The window first, before anything is started or asked: the screen needs
# 80 x 25, and most terminals open at 80 x 24. A smaller one is asked to
# grow (the xterm resize request, which most terminal emulators honour);
# where it stays smaller, one line says what to do, and nothing has run.
need_columns=80
need_rows=25
window_size() { stty size </dev/tty 2>/dev/null; }
if [ -t 1 ] && size=$(window_size) && [ -n "$size" ]; then
  read -r rows columns <<<"$size"
  if [ "$rows" -lt "$need_rows" ] || [ "$columns" -lt "$need_columns" ]; then
    want_rows=$(( rows > need_rows ? rows : need_rows ))
    want_columns=$(( columns > need_columns ? columns : need_columns ))
    printf '\033[8;%d;%dt' "$want_rows" "$want_columns"
    # A terminal that honours it resizes within a moment; wait for that,
    # a second at most.
    for _ in $(seq 1 20); do
      read -r rows columns <<<"$(window_size)"
      [ "$rows" -ge "$need_rows" ] && [ "$columns" -ge "$need_columns" ] && break
      sleep 0.05
    done
  fi
  if [ "$rows" -lt "$need_rows" ] || [ "$columns" -lt "$need_columns" ]; then
    echo "Make the window $need_columns x $need_rows or larger (it is $columns x $rows; in tmux or screen, theirs too)"
    exit 1
  fi
fi
binary=${CHRONARK_DEMO_BINARY:-$PWD/build/chronark}
address=${CHRONARK_DEMO_ADDRESS:-127.0.0.199}
start=${CHRONARK_DEMO_START:-quick}
[[ $start == quick || $start == loop ]] ||
  { echo "CHRONARK_DEMO_START must be quick or loop, not $start" >&2; exit 1; }
# The address goes into chronyd's configuration: a loopback address in
# dotted form and nothing else.
[[ $address =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] ||
  { echo "CHRONARK_DEMO_ADDRESS must be a 127.x.y.z address, not $address" >&2; exit 1; }
. tools/chronyd.sh
[ -x "$binary" ] || { echo "no $binary: run tools/setup.sh first" >&2; exit 1; }
[ -n "$CHRONYD" ] || { echo "no chronyd: run tools/setup.sh (or tools/fetch_chronyd.sh) first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/chronark-demo-XXXXXX") || exit 1
chronyd_pid=
# Stops our chronyd and waits until it has ended (it writes its drift file
# on the way out), then removes the directory. Never fails the command.
cleanup() {
  if [ -n "$chronyd_pid" ]; then
    kill -TERM "$chronyd_pid" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$chronyd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$chronyd_pid" 2>/dev/null
    wait "$chronyd_pid" 2>/dev/null
  fi
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
# Ctrl-C before chronark runs (the introduction, the prompt) ends the demo
# there, through the clean-up; once chronark runs, see below.
trap 'exit 130' INT

cat > "$work/chrony.conf" <<CONF
bindaddress $address
port 123
allow 127.0.0.0/8
local stratum 8
cmdport 0
bindcmdaddress $work/chronyd.sock
pidfile $work/chronyd.pid
driftfile $work/chrony.drift
CONF
# Its own session, so the Ctrl-C meant for chronark does not reach it.
setsid "$CHRONYD" -x -d -u root -f "$work/chrony.conf" >"$work/chronyd.log" 2>&1 &
chronyd_pid=$!

if [ "$start" = quick ]; then
  cat <<TEXT
chronyd serves NTP on $address (loopback) without touching this machine's
clock. chronark starts against it on its own virtual clock, set 3.7 s
behind, polling every 4 s, with the quick start (CHRONARK_START=quick; the
service runs it too, with CHRONARK_DISCIPLINE=fine). What to watch on the
three message lines:

 1. "Identifying Real Time Clock type": a trial shift of +0.27 s tells
    which kind of real-time clock it drives (once on a new machine).
 2. The quick start: the first cycle that corrects hands the whole
    measured offset to the clock, a coarse set ("Local Clock Adjusted by
    +3.7.. seconds"; above 0.5 s the clock is set outright), and the next
    one what the set left, a sub-second shift (these come in odd
    multiples of 1/64 s: 0.016, 0.047, 0.078 ... s).
 3. Settling: from then on the loop keeps the clock; most cycles say "No
    Local Clock Correction Necessary", and the polling interval doubles
    (towards 256 s) whenever the offset is under 16 ms.

To watch the loop alone from the same start (coarse sets overshooting, then
minutes of settling): CHRONARK_DEMO_START=loop tools/demo.sh

Keys: F6 quick sync (the next cycle hands the whole measured offset to the
clock), F1/F2 the servers' replies, F7 the peers, F12 the About panel.

TEXT
else
  cat <<TEXT
chronyd serves NTP on $address (loopback) without touching this machine's
clock. chronark starts against it on its own virtual clock, set 3.7 s
behind, polling every 4 s, with the loop alone (CHRONARK_START=loop). What
to watch on the three message lines:

 1. "Identifying Real Time Clock type": a trial shift of +0.27 s tells
    which kind of real-time clock it drives (once on a new machine).
 2. Coarse sets: corrections above 0.5 s set the clock outright ("Local
    Clock Adjusted by +2.3.. seconds", then about +0.8).
 3. Sub-second shifts: smaller corrections move the real-time clock by odd
    multiples of 1/64 s (0.016, 0.047, 0.078 ... s).
 4. Settling, over the next minutes: the corrections shrink until most
    cycles say "No Local Clock Correction Necessary" and the offset stays
    within a few hundredths of a second; the polling interval doubles
    (towards 256 s) whenever the offset is under 16 ms.

Keys: F6 quick sync (the next cycle hands the whole measured offset to the
clock), F1/F2 the servers' replies, F7 the peers, F12 the About panel.

TEXT
fi
cat <<TEXT
It runs until you press Ctrl-C.
TEXT
# chronyd answers within a second or so; wait for it rather than guess.
for _ in $(seq 1 50); do
  [ -s "$work/chronyd.pid" ] && break
  kill -0 "$chronyd_pid" 2>/dev/null || { echo "chronyd did not start:" >&2; cat "$work/chronyd.log" >&2; exit 1; }
  sleep 0.1
done
if [ -t 0 ]; then
  printf 'Press Enter to start (or wait 10 s). '
  read -r -t 10 _ || true
  echo
fi
cd "$work" || exit 1
# From here Ctrl-C is for chronark, which ends in order on it; the script
# itself carries on to its clean-up.
trap 'true' INT
# The child gets the default Ctrl-C handling back (chronark installs its own).
CHRONARK_LOCK="$work/chronark.lock" CHRONARK_CLOCK=virtual CHRONARK_CLOCK_OFFSET=-3.7 CHRONARK_START="$start" \
  "$binary" "$address" 4 0
status=$?
cd / || true
exit "$status"
