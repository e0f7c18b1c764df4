#!/bin/bash
# Offset accuracy of chronark against the test responder at known offsets,
# side by side with sntp, and the wall time of one cycle over 22 servers.
#
#   bench/accuracy.sh [BUILD_DIR]      (default: build next to this script's parent)
#
# Everything runs on loopback (127.0.3.1-22 and 127.0.3.200-204, port 123, so
# run it as root) and nothing touches the host clock: chronark uses its
# virtual clock, sntp only reports, the responders add their offset to the
# host time they read. The goals: chronark's median error is no worse than
# sntp's plus 1 ms, and chronark --query's (stamps to the nanosecond) is at
# most twice sntp's.
set -u

here=$(cd "$(dirname "$0")" && pwd) || exit 1
build=${1:-$here/../build}
build=$(cd "$build" && pwd) || { echo "no build directory $build" >&2; exit 1; }
chronark=$build/chronark
responder=$build/tools/ntp_responder
probe=$build/bench/accuracy_probe
for f in "$chronark" "$responder" "$probe"; do
    [ -x "$f" ] || { echo "missing $f (build the tree first)" >&2; exit 1; }
done
sntp=$(command -v sntp || true)

. "$here/responders.sh"
bench_start accuracy 120

abs() { awk -v x="$1" 'BEGIN { if (x == "") print ""; else printf "%.6f\n", (x < 0 ? -x : x) }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

offsets=(-2.5 -0.3 0.0 0.3 7.0)

# chronark: one counted cycle per offset, all in parallel (each in its own
# directory with its own lock). A known RTC type makes the cycle report the
# ensemble line "(Server-Client) Ensemble µ = %+8.3f, ..." (1 ms steps).
for i in "${!offsets[@]}"; do
    address=127.0.3.$((200 + i))
    start_responder "$address" --offset "${offsets[$i]}" || exit 1
    dir=$work/run-$i
    mkdir -p "$dir"
    echo 0 >"$dir/rtc_type"
    (cd "$dir" && CHRONARK_LOCK="$dir/lock" timeout 90 "$chronark" "$address" 16 1 \
        </dev/null >"$dir/out.txt" 2>&1) &
done
wait_runs() {
    for i in "${!offsets[@]}"; do
        for _ in $(seq 1 900); do
            grep -aq "Terminating" "$work/run-$i/out.txt" 2>/dev/null && break
            sleep 0.1
        done
    done
}
wait_runs

printf "%8s | %10s %9s | %10s %9s | %12s %9s | %10s %9s\n" "true s" chronark "|err|" probe "|err|" "--query" "|err|" sntp "|err|"
: >"$work/err-chronark"; : >"$work/err-probe"; : >"$work/err-sntp"; : >"$work/err-query"
for i in "${!offsets[@]}"; do
    address=127.0.3.$((200 + i))
    truth=${offsets[$i]}
    measured=$(grep -a "Ensemble" "$work/run-$i/out.txt" | head -1 | sed -n 's/.*Ensemble µ = *\([-+0-9.]*\).*/\1/p')
    fine=$("$probe" offset "$address" 5 2>/dev/null)
    # --query: one exchange, its stamps at the clock's full resolution, the
    # offset in seconds from its JSON object.
    query=$("$chronark" --query --json "$address" 2>/dev/null |
        python3 -c 'import json, sys
o = json.loads(sys.stdin.readline())
print("" if o["offset"] is None else "%.6f" % o["offset"])' 2>/dev/null)
    theirs=""
    if [ -n "$sntp" ]; then
        # "date time (+zone) OFFSET +/- ERROR host sN leap"
        theirs=$("$sntp" -t 1 "$address" 2>/dev/null | awk '/\+\/-/ { for (k = 1; k <= NF; k++) if ($k == "+/-") { print $(k - 1); exit } }')
    fi
    e1=""; e2=""; e3=""; e4=""
    [ -n "$query" ] && e4=$(abs "$(awk -v a="$query" -v b="$truth" 'BEGIN { print a - b }')") && echo "$e4" >>"$work/err-query"
    [ -n "$measured" ] && e1=$(abs "$(awk -v a="$measured" -v b="$truth" 'BEGIN { print a - b }')") && echo "$e1" >>"$work/err-chronark"
    [ -n "$fine" ] && [ "$fine" != no-reply ] && e2=$(abs "$(awk -v a="$fine" -v b="$truth" 'BEGIN { print a - b }')") && echo "$e2" >>"$work/err-probe"
    [ -n "$theirs" ] && e3=$(abs "$(awk -v a="$theirs" -v b="$truth" 'BEGIN { print a - b }')") && echo "$e3" >>"$work/err-sntp"
    printf "%+8.3f | %10s %9s | %10s %9s | %12s %9s | %10s %9s\n" "$truth" "${measured:-none}" "$e1" "${fine:-none}" "$e2" "${query:-none}" "$e4" "${theirs:-none}" "$e3"
done

m1=$(median <"$work/err-chronark")
m2=$(median <"$work/err-probe")
m3=$(median <"$work/err-sntp")
m4=$(median <"$work/err-query")
echo
echo "median |error|: chronark ${m1:-n/a} s (printed in 1 ms steps), exchange alone ${m2:-n/a} s, sntp ${m3:-n/a} s"
if [ -n "$m1" ] && [ -n "$m3" ]; then
    awk -v a="$m1" -v b="$m3" 'BEGIN {
        if (b > 0) printf "ratio chronark / sntp = %.2f\n", a / b; else print "ratio chronark / sntp = n/a (sntp error 0)";
        if (a <= b + 0.001) print "goal met: chronark median error <= sntp + 1 ms"; else print "GOAL MISSED: chronark median error > sntp + 1 ms" }'
fi
echo "median |error| of chronark --query: ${m4:-n/a} s, sntp: ${m3:-n/a} s"
if [ -n "$m4" ] && [ -n "$m3" ]; then
    awk -v q="$m4" -v b="$m3" 'BEGIN {
        if (b > 0) printf "ratio --query / sntp = %.2f\n", q / b; else print "ratio --query / sntp = n/a (sntp error 0)";
        if (q <= 2 * b) print "goal met: --query median error <= twice sntp'"'"'s"; else print "GOAL MISSED: --query median error > twice sntp'"'"'s" }'
fi

# One cycle over 22 answering servers.
echo
servers=()
for n in $(seq 1 22); do
    start_responder "127.0.3.$n" --offset 0.010 || exit 1
    servers+=("127.0.3.$n")
done
read -r seconds good < <("$probe" cycle "${servers[@]}")
echo "exchanges with 22 servers: $seconds s wall time, $good good replies ($(awk -v s="$seconds" 'BEGIN { printf "%.2f", s * 1000 / 22 }') ms per server)"

# The same through the program: cfg_data with the 22 servers, time from
# start to the first status report, then SIGTERM ends the run in order.
dir=$work/run-22
mkdir -p "$dir"
echo 0 >"$dir/rtc_type"
{ echo "cfg_data"; echo "poll interval = 16"; printf '%s\n' "${servers[@]}"; } >"$dir/cfg_data"
start=$(date +%s.%N)
(cd "$dir" && CHRONARK_LOCK="$dir/lock" exec timeout 90 "$chronark" </dev/null >"$dir/out.txt" 2>&1) &
run=$!
for _ in $(seq 1 600); do
    grep -aq "Ensemble" "$dir/out.txt" 2>/dev/null && break
    sleep 0.05
done
end=$(date +%s.%N)
kill -TERM "$run" 2>/dev/null
wait "$run" 2>/dev/null
used=$(grep -a "Ensemble" "$dir/out.txt" | head -1 | sed -n 's/.*using *\([0-9]*\) servers.*/\1/p')
awk -v s="$start" -v e="$end" -v u="${used:-0}" 'BEGIN { printf "chronark start to first report with 22 servers: %.3f s, %d servers used\n", e - s, u }'
