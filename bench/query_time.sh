#!/bin/bash
# How long `chronark --query` takes: per answering host (one exchange each,
# the program's start and end included) and for a silent one (its 0.625 s
# wait). Prints median and worst over the runs.
#
#   bench/query_time.sh [BUILD_DIR] [RUNS]     (default: ../build, 50 runs)
#
# On loopback only (127.15.4.1-4, port 123, so run it as root); chronark
# queries on its virtual clock and touches no clock or file.
set -u

here=$(cd "$(dirname "$0")" && pwd) || exit 1
build=${1:-$here/../build}
runs=${2:-50}
build=$(cd "$build" && pwd) || { echo "no build directory $build" >&2; exit 1; }
chronark=$build/chronark
responder=$build/tools/ntp_responder
for f in "$chronark" "$responder"; do
    [ -x "$f" ] || { echo "missing $f (build the tree first)" >&2; exit 1; }
done

. "$here/responders.sh"
bench_start query 600

for a in 127.15.4.1 127.15.4.2 127.15.4.3; do start_responder "$a" || exit 1; done
start_responder 127.15.4.4 --silent || exit 1

# time_runs N HOST...: the wall time of N queries in ms, one a line.
time_runs() {
    local n=$1
    shift
    for _ in $(seq 1 "$n"); do
        local t0 t1
        t0=$(date +%s%N)
        (cd "$work" && "$chronark" --query "$@" >/dev/null)
        t1=$(date +%s%N)
        echo $(((t1 - t0) / 1000))
    done | awk '{ printf "%.3f\n", $1 / 1000 }'
}
stats() {
    sort -g | awk '{ v[NR] = $1 } END { printf "median %.1f ms, worst %.1f ms", v[int((NR + 1) / 2)], v[NR] }'
}

echo "one answering host:    $(time_runs "$runs" 127.15.4.1 | stats)"
three=$(time_runs "$runs" 127.15.4.1 127.15.4.2 127.15.4.3 | awk '{ printf "%.3f\n", $1 / 3 }' | stats)
echo "three answering hosts: $three per host"
echo "one silent host:       $(time_runs $((runs < 10 ? runs : 10)) 127.15.4.4 | stats)"
