#!/bin/bash
# The service check over the starts a machine meets: the guest clock 3.7 s
# behind, an hour behind, 3.7 s ahead, and 3.7 s behind at -200 ppm, each
# run REPEATS times, with the unit's 16 s polling interval, and a table of
# what each run showed (the figures of the README's service section).
#
#   bash bench/service/cases.sh            (as root, like run.sh)
#
# Environment:
#   CHRONARK_SERVICE_REPEATS  runs of each start (default 3)
#   CHRONARK_SERVICE_LANES    guests at once (default 1); each lane has a cache
#                             of its own, hard-linked from the shared one
#   CHRONARK_SERVICE_WATCH    seconds each guest watches (default 300)
#   CHRONARK_SERVICE_LOGS     keep each run's report there (default: a
#                             temporary directory, removed at the end)
# Every other CHRONARK_SERVICE_* setting reaches run.sh as it stands.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
repeats=${CHRONARK_SERVICE_REPEATS:-3}
lanes=${CHRONARK_SERVICE_LANES:-1}
[[ $repeats =~ ^[1-9][0-9]*$ && $lanes =~ ^[1-9][0-9]*$ ]] ||
    { echo "service cases: CHRONARK_SERVICE_REPEATS and CHRONARK_SERVICE_LANES are whole numbers" >&2; exit 1; }
cache=${CHRONARK_SERVICE_CACHE:-$repo/.deps/service-image}
logs=${CHRONARK_SERVICE_LOGS:-}
keep_logs=1
[[ -n $logs ]] || { logs=$(mktemp -d /tmp/chronark-service-cases.XXXXXX) || exit 1; keep_logs=0; }
mkdir -p "$logs"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    ((keep_logs)) || rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# name offset ppm
cases=("behind-3.7s 3.7 0" "behind-1h 3600 0" "ahead-3.7s -3.7 0" "behind-3.7s-at-200ppm-slow 3.7 -200")
runs=()
for ((r = 1; r <= repeats; r++)); do for c in "${cases[@]}"; do runs+=("$c $r"); done; done

# The shared cache is made by a first run of its own when it is not there.
if [[ ! -f $cache/base.ok ]]; then
    echo "service cases: making the cache with the first run"
    read -r name offset ppm r <<<"${runs[0]}"
    CHRONARK_SERVICE_OFFSET=$offset CHRONARK_SERVICE_PPM=$ppm CHRONARK_SERVICE_POLL=16 \
        CHRONARK_SERVICE_WATCH=${CHRONARK_SERVICE_WATCH:-300} bash "$here/run.sh" >"$logs/$name-$r.log" 2>&1
    runs=("${runs[@]:1}")
fi
lane_cache() {   # lane_cache N: the lane's own cache, hard-linked from the shared one
    local dir=$repo/.deps/service-lane$1
    if ((lanes == 1)); then echo "$cache"; return; fi
    if [[ ! -f $dir/base.ok || $(cat "$dir/base.ok") != $(cat "$cache/base.ok") ]]; then
        rm -rf --one-file-system "$dir/base"
        mkdir -p "$dir"
        for part in "$cache"/*; do
            [[ $(basename "$part") == build* ]] && continue
            cp -al "$part" "$dir/" 2>/dev/null || cp -a "$part" "$dir/"
        done
    fi
    echo "$dir"
}
next=0
while ((next < ${#runs[@]})); do
    pids=()
    for ((l = 1; l <= lanes && next < ${#runs[@]}; l++, next++)); do
        read -r name offset ppm r <<<"${runs[next]}"
        echo "service cases: $name, run $r"
        CHRONARK_SERVICE_CACHE=$(lane_cache "$l") CHRONARK_SERVICE_OFFSET=$offset CHRONARK_SERVICE_PPM=$ppm \
            CHRONARK_SERVICE_POLL=16 CHRONARK_SERVICE_WATCH=${CHRONARK_SERVICE_WATCH:-300} \
            bash "$here/run.sh" >"$logs/$name-$r.log" 2>&1 &
        pids+=($!)
    done
    wait "${pids[@]}"
    pids=()
done

# One line a run: what the report said of the hold, the clock going back and
# the coarse sets, and whether the run passed.
printf '%-28s %3s  %-6s  %s\n' start run result "held / backward readings / coarse sets"
status=0
for f in "$logs"/*.log; do
    base=$(basename "$f" .log)
    result=$(grep -o 'service check: \(PASSED\|FAILED\)' "$f" | tail -1 | cut -d' ' -f3)
    [[ $result == PASSED ]] || status=1
    held=$(grep -E '^  (ok  |FAIL|note) (guest clock held|guest clock at)' "$f" | sed 's/^ *//' | cut -c1-150)
    backs=$(grep -E 'the real-time clock never goes back' "$f" | sed 's/.*: //' | cut -c1-60)
    sets=$(grep -E 'no backward coarse set in the journal' "$f" | sed 's/.*: //' | cut -c1-90)
    printf '%-28s %3s  %-6s  %s\n%40s %s\n%40s %s\n' "${base%-*}" "${base##*-}" "${result:-none}" "$held" "" "$backs" "" "$sets"
done
exit "$status"
