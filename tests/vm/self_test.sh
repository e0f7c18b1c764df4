#!/usr/bin/env bash
# The VM check's own failure paths, without a VM: it must fail loudly, never
# pass, when it cannot run or when the guest's report is missing or wrong,
# and leave no temporary directory behind.
#   tests/vm/self_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd) || exit 1
build=$1
failures=0
# The made-up reports import tests/vm/made_report.py; the tree gets no cache of it.
export PYTHONDONTWRITEBYTECODE=1
expect_fail() {   # TITLE TEXT COMMAND...
  local title=$1 text=$2; shift 2
  local out rc
  out=$("$@" 2>&1); rc=$?
  if [ "$rc" -eq 0 ] || ! grep -qF -- "$text" <<<"$out" || grep -qx 'vm: all checks passed' <<<"$out"; then
    echo "FAIL: $title: status $rc, output:"; echo "$out" | tail -n 5
    failures=$((failures + 1))
  else
    echo "ok: $title"
  fi
}
expect_line() {   # TITLE TEXT COMMAND...: the output holds TEXT, whatever the status
  local title=$1 text=$2; shift 2
  local out
  out=$("$@" 2>&1)
  if grep -qF -- "$text" <<<"$out"; then
    echo "ok: $title"
  else
    echo "FAIL: $title: no \"$text\" in:"; echo "$out" | tail -n 12
    failures=$((failures + 1))
  fi
}
work=$(mktemp -d /tmp/chronark-vmself-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Without qemu: a clear failure, and its temporary directory is gone.
: >"$work/marker"
expect_fail "no qemu" "qemu-system-x86_64 is not installed" \
  env CHRONARK_VM_QEMU=/nonexistent/qemu TMPDIR="$work" bash "$here/run.sh" --build "$build"
expect_fail "no build directory" "no build directory" bash "$here/run.sh" --build "$work/none"
expect_fail "a run too short to judge" "at least 90" bash "$here/run.sh" --build "$build" --seconds 30

# The judge on reports of runs that did not do their work.
: >"$work/empty"
expect_fail "an empty report" "check(s) FAILED" python3 "$here/judge.py" "$work/empty"
printf '@@ RESULT responder_ready yes\n@@ RESULT set_clock_status 0\n@@ RESULT refused_status 0\n@@ DONE\n' >"$work/bare"
expect_fail "a report without data" "FAIL no capability, no run" python3 "$here/judge.py" "$work/bare"
# A clock that never moved: probes all 3.7 s off, chronark's lines saying
# so (the addresses are only text here: documentation ones).
PYTHONPATH="$here" python3 - "$work/stuck" <<'PY'
import sys
from made_report import write_results
with open(sys.argv[1], 'w') as f:
    write_results(f, '200.0', ('alive_at_end', 'yes'), ('exit_status', '0'))
    f.write('@@ BEGIN probes\n')
    for i in range(800):
        f.write('%.3f +3.700000 0.000500\n' % (10 + i * 0.25))
    f.write('@@ END probes\n@@ BEGIN answers\n')
    for i in range(90):
        f.write('%.3f 192.0.2.1:40000\n' % (12 + i * 2))
    f.write('@@ END answers\n@@ BEGIN lines\n')
    for i in range(90):
        t = 12.5 + i * 2
        f.write('%.3f x (Server-Client) Ensemble µ =   +3.700, σ =    0.001 seconds using  1 servers\n' % t)
        f.write('%.3f x Local Clock Adjusted by   +3.700 seconds\n' % (t + 0.01))
    f.write('@@ END lines\n@@ DONE\n')
PY
expect_fail "a clock that never moved" "FAIL coarse sets move the guest clock" python3 "$here/judge.py" "$work/stuck"
expect_fail "a clock that never moved" "FAIL guest clock within 53 ms over the last minute" python3 "$here/judge.py" "$work/stuck"

# One shift of +0.1 s; the probe right after it was delayed by a host that
# descheduled the guest (36.7 ms off by itself). Judged by the probes on
# each side, the shift holds; a shift that moved the clock by half its
# report does not.
PYTHONPATH="$here" python3 - "$work" <<'PY'
import sys
from made_report import write_results
for name, after in (('delayed_probe', -0.050), ('short_shift', 0.000)):
    with open('%s/%s' % (sys.argv[1], name), 'w') as f:
        write_results(f, '40.0')
        f.write('@@ BEGIN probes\n')
        for i in range(120):
            t = 10 + i * 0.25
            offset = 0.050 if t < 20.55 else after
            if 20.55 < t < 20.8:
                offset += 0.0367
            f.write('%.3f %+.6f 0.000500\n' % (t, offset))
        f.write('@@ END probes\n@@ BEGIN answers\n')
        for i in range(15):
            f.write('%.3f 192.0.2.1:40000\n' % (12 + i * 2))
        f.write('@@ END answers\n@@ BEGIN lines\n')
        f.write('20.500 x Local Clock Adjusted by   +0.100 seconds\n')
        f.write('@@ END lines\n@@ DONE\n')
PY
expect_line "one delayed probe beside a shift" "ok   shifts move the guest clock" python3 "$here/judge.py" "$work/delayed_probe"
expect_line "a shift short of its report" "FAIL shifts move the guest clock" python3 "$here/judge.py" "$work/short_shift"

# A cycle longer than its interval (the identification's, with its pauses)
# starts the next at once: its coarse set and the next cycle's lie back to
# back, with no probe between, and are judged as one move. A clock that
# took only the first of them fails.
PYTHONPATH="$here" python3 - "$work" <<'PY'
import sys
from made_report import write_results
for name, after in (('back_to_back', 0.000), ('back_to_back_half', 1.400)):
    with open('%s/%s' % (sys.argv[1], name), 'w') as f:
        write_results(f, '40.0')
        f.write('@@ BEGIN probes\n')
        for i in range(120):
            t = 10 + i * 0.25
            f.write('%.3f %+.6f 0.000500\n' % (t, 3.700 if t < 20.5 else after))
        f.write('@@ END probes\n@@ BEGIN answers\n')
        for t in [12 + i * 2 for i in range(5)] + [20.502] + [22 + i * 2 for i in range(8)]:
            f.write('%.3f 192.0.2.1:40000\n' % t)
        f.write('@@ END answers\n@@ BEGIN lines\n')
        f.write('20.500 x Local Clock Adjusted by   +2.300 seconds\n')
        f.write('20.504 x Local Clock Adjusted by   +1.400 seconds\n')
        f.write('@@ END lines\n@@ DONE\n')
PY
expect_line "two coarse sets back to back" "ok   coarse sets move the guest clock" python3 "$here/judge.py" "$work/back_to_back"
expect_line "two back to back, the clock moved by one" "FAIL coarse sets move the guest clock" \
    python3 "$here/judge.py" "$work/back_to_back_half"

# Three cycles that began at once after a correction (a cycle that overran
# its interval): the clock had no free stretch before their lines, so they
# are not compared, and that is no missing data. Three lines whose long
# windows hold no probe are.
PYTHONPATH="$here" python3 - "$work" <<'PY'
import sys
from made_report import write_results
for name, at_once in (('at_once', True), ('no_probes', False)):
    with open('%s/%s' % (sys.argv[1], name), 'w') as f:
        write_results(f, '100.0')
        requests = [12 + 4 * i for i in range(20)]
        gaps = [(r - 1.6, r + 2.1) for r in requests[5:8]] if not at_once else []
        f.write('@@ BEGIN probes\n')
        for i in range(360):
            t = 10 + i * 0.25
            if not any(lo < t < hi for lo, hi in gaps):
                f.write('%.3f +0.000000 0.000500\n' % t)
        f.write('@@ END probes\n@@ BEGIN answers\n')
        extra = [r + 2.2 for r in requests[5:8]] if at_once else []
        for t in sorted(requests + extra):
            f.write('%.3f 192.0.2.1:40000\n' % t)
        f.write('@@ END answers\n@@ BEGIN lines\n')
        for r in requests:
            f.write('%.3f x (Server-Client) Ensemble µ =   +0.000, σ =    0.001 seconds using  1 servers\n' % (r + 2.0))
            if at_once and r in requests[5:8]:
                f.write('%.3f x Local Clock Adjusted by   +0.016 seconds\n' % (r + 2.1))
                f.write('%.3f x (Server-Client) Ensemble µ =   +0.000, σ =    0.001 seconds using  1 servers\n' % (r + 2.3))
        f.write('@@ END lines\n@@ DONE\n')
PY
expect_line "three cycles begun at once" "ok   each ensemble line agrees with the probe" python3 "$here/judge.py" "$work/at_once"
expect_line "three lines with no probe in their windows" "FAIL each ensemble line agrees with the probe" \
    python3 "$here/judge.py" "$work/no_probes"

# A shift of -0.390 s whose slew overshot by 45 ms (a pause that ended
# late) and whose slower last pass brought the clock back: it holds, though
# that pass runs on past the time the amount alone needs. The same
# overshoot left standing does not.
PYTHONPATH="$here" python3 - "$work" <<'PY'
import sys
from made_report import write_results
for name, back in (('overshoot_mended', True), ('overshoot_kept', False)):
    with open('%s/%s' % (sys.argv[1], name), 'w') as f:
        write_results(f, '60.0')
        f.write('@@ BEGIN probes\n')
        for i in range(200):
            t = 10 + i * 0.25
            offset = -0.382 + 0.1 * min(max(t - 28.5, 0), 4.35)
            if back:
                offset -= 0.01 * min(max(t - 32.85, 0), 4.5)
            f.write('%.3f %+.6f 0.000500\n' % (t, offset))
        f.write('@@ END probes\n@@ BEGIN answers\n')
        for t in (12, 28, 44):
            f.write('%.3f 192.0.2.1:40000\n' % t)
        f.write('@@ END answers\n@@ BEGIN lines\n')
        f.write('28.500 x Local Clock Adjusted by   -0.390 seconds\n')
        f.write('@@ END lines\n@@ DONE\n')
PY
expect_line "an overshoot the slew brought back" "ok   shifts move the guest clock" python3 "$here/judge.py" "$work/overshoot_mended"
expect_line "an overshoot left standing" "FAIL shifts move the guest clock" python3 "$here/judge.py" "$work/overshoot_kept"

# The fine discipline keeps the frequency it learned in the kernel, the
# tick back at its own: a run that left the frequency where it found it
# handed none over, and one that identified the RTC ran the classic loop.
python3 - "$work" <<'PY'
import sys
for name, freq, lines in (('fine_no_frequency', 0, ''), ('fine_identified', -3276800, 'Identifying Real Time Clock type')):
    with open('%s/%s' % (sys.argv[1], name), 'w') as f:
        for k, v in [('discipline', 'fine'), ('clock_ppm', '50'), ('rate_before', '10000 0'),
                     ('rate_after', '10000 %d' % freq), ('state_file_after', '0'), ('rtc_type', 'missing')]:
            f.write('@@ RESULT %s %s\n' % (k, v))
        f.write('@@ BEGIN lines\n20.000 x %s\n@@ END lines\n@@ DONE\n' % lines)
PY
expect_line "a fine run that handed no frequency over" "FAIL tick as before the run, the learned frequency kept" \
  python3 "$here/judge.py" "$work/fine_no_frequency"
expect_line "a fine run that kept its frequency" "ok   tick as before the run, the learned frequency kept" \
  python3 "$here/judge.py" "$work/fine_identified"
expect_line "a fine run that identified the RTC" "FAIL no RTC identification in the fine discipline" \
  python3 "$here/judge.py" "$work/fine_identified"

# A run of five cycles (polling every 16 s) against a steady clock: one
# ensemble line 17 ms off the probes (a guest descheduled once) is the one
# outlier any run may have; two are not.
PYTHONPATH="$here" python3 - "$work" <<'PY'
import sys
from made_report import write_results
for name, off in (('few_one_off', 1), ('few_two_off', 2)):
    with open('%s/%s' % (sys.argv[1], name), 'w') as f:
        write_results(f, '100.0')
        f.write('@@ BEGIN probes\n')
        for i in range(360):
            f.write('%.3f +0.000000 0.000500\n' % (10 + i * 0.25))
        f.write('@@ END probes\n@@ BEGIN answers\n')
        for i in range(5):
            f.write('%.3f 192.0.2.1:40000\n' % (15 + i * 16))
        f.write('@@ END answers\n@@ BEGIN lines\n')
        for i in range(5):
            value = 0.0172 if i < off else 0.001
            f.write('%.3f x (Server-Client) Ensemble µ =   %+.3f, σ =    0.001 seconds using  1 servers\n'
                    % (15.5 + i * 16, value))
        f.write('@@ END lines\n@@ DONE\n')
PY
expect_line "one line of five off by 17 ms" "ok   each ensemble line agrees with the probe" python3 "$here/judge.py" "$work/few_one_off"
expect_line "two lines of five off by 17 ms" "FAIL each ensemble line agrees with the probe" python3 "$here/judge.py" "$work/few_two_off"

[ "$(ls "$work")" = "$(printf 'at_once\nback_to_back\nback_to_back_half\nbare\ndelayed_probe\nempty\nfew_one_off\nfew_two_off\nfine_identified\nfine_no_frequency\nmarker\nno_probes\novershoot_kept\novershoot_mended\nshort_shift\nstuck')" ] ||
  { echo "FAIL: the check left files behind: $(ls "$work")"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || { echo "$failures self-test case(s) failed"; exit 1; }
echo "all self-test cases passed"
