# shellcheck shell=bash
# Sourced by the benchmark scripts: a work directory removed at the end and
# test responders started on loopback and ended with it.
#
#   bench_start NAME LIFETIME   make $work (/tmp/chronark-NAME-XXXXXX) and the
#                               trap that ends every responder and removes it
#                               (kept if the script sets bench_keep)
#   start_responder ADDRESS ARGS...
#                               start one responder (lives LIFETIME s, logs to
#                               $work/responder-ADDRESS.log), wait until bound

bench_start() {
    work=$(mktemp -d "/tmp/chronark-$1-XXXXXX")
    responder_lifetime=$2
    pids=()
    # The clean-up runs on the way out; a signal makes the way out (a
    # handler alone would let the script run on without its directory).
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

bench_cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${bench_keep:-}" ] || rm -rf "$work"
}

start_responder() {
    local address=$1
    shift
    local ready=$work/ready-$address
    "$responder" --address "$address" --lifetime "$responder_lifetime" --ready-file "$ready" "$@" \
        >"$work/responder-$address.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 500); do
        [ -e "$ready" ] && return 0
        sleep 0.01
    done
    echo "responder on $address did not start:" >&2
    cat "$work/responder-$address.log" >&2
    return 1
}
