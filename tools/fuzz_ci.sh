#!/usr/bin/env bash
# The fuzz step of the test run: builds build-fuzz (clang, ASan + UBSan) and
# runs each libFuzzer target for 20 s (or SECONDS) on its seed corpus; fails
# on any crash, leak, time-out or out-of-memory.
#
#   tools/fuzz_ci.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/fuzz "${1:-20}"
