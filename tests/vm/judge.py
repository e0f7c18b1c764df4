#!/usr/bin/env python3
"""Judges the VM check's guest report (tests/vm/run.sh).

    judge.py REPORT [--keep DIR]

REPORT is what tests/vm/guest_init.sh sent through the second serial port.
Every time in it is the guest's CLOCK_MONOTONIC_RAW, which the clock under
test cannot move: the probe's exchanges ("RAW OFFSET HALF_DELAY", offset =
reference minus guest clock), the responder's request log ("RAW ADDR:PORT")
and chronark's status lines as they arrived ("RAW TEXT"). Prints one line
per check and exits 1 if any fails. --keep writes the data files to DIR
(for tools/vm-plot).
"""
import os
import re
import sys

FINAL_WINDOW = 60.0               # s: the last minute before SIGTERM
FINAL_LIMIT = 0.040               # s: the 1/32 s quantum plus the 8 ms threshold
# Between two corrections the classic loop's clock runs at its own rate
# until the loop has learned it, which takes hours: over the longest
# interval, 256 s, 12.8 ms more at the guest's 50 ppm (a loop run reached
# 40.3 ms). The fine discipline hands the frequency to the kernel at once.
LONGEST_INTERVAL = 256.0
# s: an ensemble line against the probes. Its one exchange has millisecond
# stamps and, under emulation, a scheduling delay of a few ms on one leg;
# the median over the run must be far tighter (a bias or a wrong sign).
# A guest descheduled by a loaded host between a stamp and its datagram can
# put one line further off: one in twenty may reach AGREE_OUTLIER, and one
# in any run (a run polling every 16 s has five or six lines, and a loaded
# host deschedules the guest as readily in them: 17.2 ms once, the other
# four within 10 ms).
AGREE_LIMIT = 0.010
AGREE_OUTLIER = 0.025
AGREE_MEDIAN = 0.002
# A run polling every 16 s has a handful of lines, whose median one loaded
# host's scheduling can move by a few ms: with fewer than AGREE_MANY lines
# the median may reach half of AGREE_LIMIT.
AGREE_MANY = 20
AGREE_MEDIAN_FEW = 0.005
# s: a shift's measured move against its report. The shift thread releases
# the divider on the 1/32 s tick nearest its target millisecond, so a shift
# lands up to 1/64 s off what it reports, plus scheduling delay. The move
# is the median of the probes on each side, not one probe against one:
# judged by one exchange on each side, a shift was once 36.7 ms from its
# report (software emulation on a host at load 15-18), where one exchange
# of a guest the host descheduled carries ten milliseconds and more of its
# own; the median of five keeps that scatter out and still sees a shift
# that moved the clock by the wrong amount.
SHIFT_LIMIT = 0.022
SHIFT_PROBES = 5                  # probes on each side of a shift, at most
FREE_PROBES = 40                  # probes of a free run after a shift that give its line
SETTLED_SLACK = 0.003             # s: the free run's probes (median of five) off its line, at most
COARSE_SLACK = 0.510              # s: a coarse set lands on a whole second
# A sub-second shift on the system clock is a slew of at most 10 %: the
# clock moves for up to ten times the amount (and its last passes) after
# the line that reports it.
SLEW_RATE = 0.1
SLEW_TAIL = 0.4
# The least free-running stretch before an ensemble line that the probes
# (four a second) can measure the cycle's clock in, s.
WINDOW_LEAST = 0.5
# The quick start: after its first 2 minutes the clock never goes back and
# the probe finds it within 40 ms.
QUICK_START_WINDOW = 120.0
QUICK_LIMIT = 0.040
# The frequency the fine discipline leaves in the kernel, as a share of the
# one that makes the guest run at the reference's rate: after 5 minutes of
# a 384 s time constant it is still on its way (four runs: 0.85 to 1.38).
FINE_FREQUENCY_SHARE = (0.25, 2.0)


def read_report(path):
    files, results, current, name = {}, {}, None, None
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            line = line.rstrip('\r\n')
            if line.startswith('@@ BEGIN '):
                name, current = line[9:], []
            elif line.startswith('@@ END ') and current is not None:
                files[name], current = current, None
            elif current is not None:
                current.append(line)
            elif line.startswith('@@ RESULT '):
                key, _, value = line[10:].partition(' ')
                results[key] = value
    return files, results


def parse_probes(lines):
    out = []
    for line in lines:
        parts = line.split()
        if len(parts) == 3:
            try:
                out.append((float(parts[0]), float(parts[1]), float(parts[2])))
            except ValueError:
                pass
    return out


def parse_backs(lines):
    """vm_probe monotone's output: the readings that went back, as (RAW,
    seconds back), and whether the watcher ran to its end (its READS line)."""
    backs = []
    for line in lines:
        parts = line.split()
        if len(parts) == 3 and parts[0] == 'BACK':
            backs.append((float(parts[1]), float(parts[2])))
    return backs, any(line.startswith('READS ') for line in lines)


def parse_answers(lines, probe_from):
    """The chronark requests (those not from the probe's address)."""
    out = []
    for line in lines:
        parts = line.split()
        if len(parts) == 2 and not parts[1].startswith(probe_from + ':'):
            try:
                out.append(float(parts[0]))
            except ValueError:
                pass
    return out


def parse_lines(lines):
    out = []
    for line in lines:
        raw, _, text = line.partition(' ')
        try:
            out.append((float(raw), text))
        except ValueError:
            pass
    return out


ENSEMBLE = re.compile(r'Ensemble µ = +([-+][0-9.]+),')
ADJUSTED = re.compile(r'Local Clock Adjusted by +([-+][0-9.]+) seconds')


class judge:
    def __init__(self):
        self.failed = 0

    def check(self, name, ok, detail):
        print('vm: %-4s %s: %s' % ('ok' if ok else 'FAIL', name, detail))
        if not ok:
            self.failed += 1


def median_of(values):
    ordered = sorted(values)
    n = len(ordered)
    return (ordered[(n - 1) // 2] + ordered[n // 2]) / 2


def line_through(points):
    """The least-squares line through (time, offset) points: a function of time."""
    n = len(points)
    mt = sum(p[0] for p in points) / n
    mo = sum(p[1] for p in points) / n
    var = sum((p[0] - mt) ** 2 for p in points)
    slope = sum((p[0] - mt) * (p[1] - mo) for p in points) / var if var > 0 else 0.0
    return lambda t: mo + slope * (t - mt)


def line_at(points, t0):
    """The least-squares line through (time, offset) points, at time t0."""
    return line_through(points)(t0)


def settled_part(free):
    """The probes of a free run from where the slew had really ended.

    A pause of the slew that ends late (a guest the host descheduled) moves
    the clock past its shift, and a slower pass brings it back: that pass
    may still run after the time the shift's amount alone needs. The last
    half of the run is taken as settled when the line through it fits it;
    the run starts at the first probe after which the running median of
    five stays on that line. Empty when the last half does not fit."""
    tail = free[len(free) // 2:]
    if len(tail) < 5:
        return []
    line = line_through(tail)
    smooth = [median_of(p[1] - line(p[0]) for p in free[i:i + 5]) for i in range(len(free) - 4)]
    first = len(free) - len(tail)
    if any(abs(r) > SETTLED_SLACK for r in smooth[first:]):
        return []
    while first > 0 and abs(smooth[first - 1]) <= SETTLED_SLACK:
        first -= 1
    return free[first:]


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    files, results = read_report(args[0])
    if '--keep' in args:
        keep = args[args.index('--keep') + 1]
        os.makedirs(keep, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(keep, name), 'w', encoding='utf-8') as f:
                f.write('\n'.join(content) + ('\n' if content else ''))

    j = judge()
    print('vm: guest kernel %s, clocksource %s, %s processors' %
          (results.get('kernel', '?'), results.get('clocksource', '?'), results.get('cpus', '?')))
    probes = parse_probes(files.get('probes', []))
    requests = parse_answers(files.get('answers', []), results.get('probe_from', '?'))
    lines = parse_lines(files.get('lines', []))
    j.check('set-up', results.get('responder_ready') == 'yes' and results.get('set_clock_status') == '0'
            and len(probes) > 100 and requests,
            'responder %s, guest clock put off (status %s), %d probe exchanges, %d chronark requests' %
            (results.get('responder_ready'), results.get('set_clock_status'), len(probes), len(requests)))

    for who, title in (('refused', 'no capability, no run'), ('refused_root', 'root without CAP_SYS_TIME, no run')):
        text = '\n'.join(files.get(who, []))
        j.check(title, results.get(who + '_status') == '1' and 'CAP_SYS_TIME' in text,
                'exit status %s, "%s"' % (results.get(who + '_status'), text.strip()[:100]))

    # The second instances: a root run with its own CHRONARK_LOCK and
    # XDG_RUNTIME_DIR, another user with CAP_SYS_TIME and its own lock.
    for who in ('second_root', 'second_user'):
        text = '\n'.join(files.get(who, []))
        j.check('%s refused while one runs' % who.replace('_', ' '),
                results.get(who + '_status') == '1' and 'CHRONARK is already running on this system!!!' in text,
                'exit status %s, "%s"' % (results.get(who + '_status'), text.strip().replace('\n', ' | ')[-120:]))
    j.check('one system-wide lock', results.get('lock_file', '').startswith('/run/chronark/chronark.lock ')
            and results.get('other_locks') == '0',
            '%s; lock files at the other paths: %s' % (results.get('lock_file'), results.get('other_locks')))

    # The fine discipline makes its shifts exactly, never through the RTC
    # model: it makes no identification and writes no rtc_type.
    fine = results.get('discipline') == 'fine'
    identified = any('Real Time Clock Identified is IBM AT-Standard' in t for _, t in lines)
    if fine:
        identifying = any('Identifying Real Time Clock type' in t for _, t in lines)
        j.check('no RTC identification in the fine discipline', not identifying and results.get('rtc_type') == 'missing',
                'identification: %s, rtc_type file: %s' % ('yes' if identifying else 'none', results.get('rtc_type')))
    else:
        j.check('RTC type identified and stored', identified and results.get('rtc_type') == '0',
                'identified: %s, rtc_type file: %s' % ('yes' if identified else 'no', results.get('rtc_type')))

    # The clock moves only in a correction, and each correction's line
    # ("Local Clock Adjusted by") is written once it is made. Between the
    # previous such line and a cycle's ensemble line the clock runs free, so
    # a probe in that window measures the same clock the cycle measured.
    # A slew runs on after its line: the clock runs free from its end.
    adjusts = []
    for t, text in lines:
        a = ADJUSTED.search(text)
        if a:
            amount = abs(float(a.group(1)))
            adjusts.append((t, t + (amount / SLEW_RATE + SLEW_TAIL if amount <= 0.5 else 0.0)))

    def window_start(t):
        return max((free for a, free in adjusts if a < t), default=0.0)

    def probes_between(lo, hi):
        return [p for p in probes if p[0] - p[2] > lo and p[0] + p[2] < hi]

    agree, worst, compared, ensembles, errors = 0, 0.0, 0, 0, []
    windowless = 0   # lines whose cycle left the clock no free stretch to probe
    shifts, shift_worst, coarse = [], 0.0, []
    carried = None   # (amount, probes before) of corrections not yet judged
    for t, text in lines:
        m = ENSEMBLE.search(text)
        if m:
            ensembles += 1
            value = float(m.group(1))
            request = max((r for r in requests if r < t), default=None)
            if request is None:
                continue
            # A cycle that began at once after the last one overran its
            # interval (the identification's, a shift's timed wait at a 2 s
            # interval) may have no free-running stretch before its line at
            # all: nothing can be compared, and nothing is missing.
            start = window_start(request)
            near = probes_between(start, t)
            if not near:
                if t - start < WINDOW_LEAST:
                    windowless += 1
                continue
            # The median of the probes around the cycle's own request: one
            # exchange under emulation may be a few ms off by itself.
            around = sorted(p[1] for p in near if abs(p[0] - request) <= 1.5)
            if not around:
                continue
            compared += 1
            d = value - around[len(around) // 2]
            errors.append(abs(d))
            worst = max(worst, abs(d))
            if abs(d) <= AGREE_LIMIT:
                agree += 1
            continue
        a = ADJUSTED.search(text)
        if a:
            amount = float(a.group(1))
            request = max((r for r in requests if r < t), default=None)
            if request is None:
                continue
            before = probes_between(window_start(request), request)
            next_request = min((r for r in requests if r > t), default=float('inf'))
            after = probes_between(t, next_request)
            # A cycle that took longer than its interval (the one that
            # identified the RTC type, with its pauses) starts the next at
            # once: no probe lies between its correction and the next
            # cycle's, so the two are judged as one move, from before the
            # first to after the last.
            if carried is not None:
                amount += carried[0]
                before = carried[1]
                carried = None
            if before and not after:
                carried = (amount, before)
                continue
            if not before or not after:
                continue
            # The clock went forward by this much: the offsets on either
            # side where the clock ran free (after it, just before the next
            # cycle, which comes only once a slew has ended).
            last_before = before[-SHIFT_PROBES:]
            moved = (median_of(p[1] for p in last_before) -
                     median_of(p[1] for p in after[-SHIFT_PROBES:]))
            # Between those two moments the clock also ran at its own rate,
            # 12.8 ms over 256 s at +50 ppm: as much as the smallest shift,
            # so a 1/64 s shift against the drift could read as one the wrong
            # way. Where the clock ran free long enough after the slew, the
            # line through those probes, taken back to the moment before the
            # shift, leaves the drift out.
            free = settled_part(probes_between(t + abs(amount) / SLEW_RATE + SLEW_TAIL, next_request))
            if abs(amount) <= 0.5 and len(free) >= FREE_PROBES:
                moved = (median_of(p[1] for p in last_before) -
                         line_at(free, median_of(p[0] for p in last_before)))
            if abs(amount) > 0.5:
                coarse.append((amount, moved))
            else:
                shifts.append((amount, moved, t))
                shift_worst = max(shift_worst, abs(moved - amount))
    median = sorted(errors)[len(errors) // 2] if errors else float('inf')
    median_limit = AGREE_MEDIAN if compared >= AGREE_MANY else AGREE_MEDIAN_FEW
    j.check('each ensemble line agrees with the probe', compared > 0 and worst <= AGREE_OUTLIER
            and compared - agree <= max(1, compared // 20) and compared >= ensembles - windowless - 2 and median <= median_limit,
            '%d of %d lines compared (%d with no free stretch before them), %d within %.0f ms, median %.1f ms, '
            'worst %.1f ms' % (compared, ensembles, windowless, agree, AGREE_LIMIT * 1e3, median * 1e3, worst * 1e3))

    # A coarse set writes whole seconds: it lands within half a second
    # (and the milliseconds of its reading) of what it was asked.
    coarse_ok = bool(coarse) and all(abs(moved - amount) <= COARSE_SLACK for amount, moved in coarse)
    j.check('coarse sets move the guest clock', coarse_ok,
            '; '.join('asked %+.3f s, moved %+.3f s' % c for c in coarse) or 'none made')
    bad_shifts = [(amount, moved, t) for amount, moved, t in shifts
                  if abs(moved - amount) > SHIFT_LIMIT or (moved > 0) != (amount > 0)]
    # The ones that missed, for a reader of a CI log that keeps nothing else.
    j.check('shifts move the guest clock', bool(shifts) and not bad_shifts,
            '%d shifts, %d moved the clock their way by their reported amount within %.0f ms, worst %.1f ms%s' %
            (len(shifts), len(shifts) - len(bad_shifts), SHIFT_LIMIT * 1e3, shift_worst * 1e3,
             ''.join('; at %.1f s: reported %+.3f s, moved %+.3f s' % (t, amount, moved)
                     for amount, moved, t in bad_shifts)))

    stop = float(results.get('stop_raw', '0') or 0)
    final = [p for p in probes if stop - FINAL_WINDOW <= p[0] <= stop]
    # A running median of five probes (about 1.25 s): one exchange delayed
    # by the emulator is not the clock's offset, a shift that holds is.
    smooth = [sorted(q[1] for q in final[i:i + 5])[2] for i in range(len(final) - 4)]
    peak = max((abs(v) for v in smooth), default=float('inf'))
    final_limit = FINAL_LIMIT
    if not fine:
        final_limit += LONGEST_INTERVAL * abs(float(results.get('clock_ppm', '50') or 50)) * 1e-6
    j.check('guest clock within %.0f ms over the last minute' % (final_limit * 1e3),
            len(final) > 100 and peak <= final_limit,
            '%d probes, largest |offset| %.1f ms, last %+.1f ms' %
            (len(final), peak * 1e3, (final[-1][1] * 1e3) if final else float('nan')))

    # What every program on the machine sees: readings of the real-time
    # clock never earlier than the one before, after the start.
    start = float(results.get('start_raw', '0') or 0)
    quick = results.get('start_mode') == 'quick'
    backs, watched = parse_backs(files.get('backs', []))
    late_backs = [b for b in backs if b[0] > start + QUICK_START_WINDOW]
    detail = '%d steps back in all, %d after the first %.0f s%s' % (
        len(backs), len(late_backs), QUICK_START_WINDOW,
        ' (largest %.1f ms)' % (max(b for _, b in late_backs) * 1e3) if late_backs else '')
    if quick:
        j.check('the clock never goes back after the first 2 minutes', watched and not late_backs, detail)
        after = [p for p in probes if start + QUICK_START_WINDOW <= p[0] <= stop]
        smooth_after = [sorted(q[1] for q in after[i:i + 5])[2] for i in range(len(after) - 4)]
        peak_after = max((abs(v) for v in smooth_after), default=float('inf'))
        j.check('guest clock within %.0f ms after the first 2 minutes' % (QUICK_LIMIT * 1e3),
                len(after) > 100 and peak_after <= QUICK_LIMIT,
                '%d probes, largest |offset| %.1f ms' % (len(after), peak_after * 1e3))
    else:
        print('vm: info the real-time clock as programs read it: %s' % detail)
    if fine:
        # The fine discipline hands its frequency to the kernel, which keeps
        # it after the end as a start point: the guest ppm fast against the
        # reference, it is about -ppm. The tick is the kernel's own again.
        before = (results.get('rate_before') or '? ?').split()
        after_rate = (results.get('rate_after') or '? ?').split()
        try:
            kept = float(after_rate[1]) / 65536.0
        except (IndexError, ValueError):
            kept = float('nan')
        wanted = -float(results.get('clock_ppm', 'nan'))
        share = kept / wanted if wanted else float('nan')
        j.check('tick as before the run, the learned frequency kept',
                before[0] == after_rate[0] and results.get('state_file_after') == '0'
                and FINE_FREQUENCY_SHARE[0] <= share <= FINE_FREQUENCY_SHARE[1],
                'tick before %s, after %s; kernel frequency %+.3f ppm, %.2f of the %+.0f ppm that runs the guest at '
                'the reference\'s rate (%.2f to %.2f); slew state file left: %s' %
                (before[0], after_rate[0], kept, share, wanted, FINE_FREQUENCY_SHARE[0], FINE_FREQUENCY_SHARE[1],
                 results.get('state_file_after')))
    else:
        j.check('tick and frequency as before the run', results.get('rate_before') is not None
                and results.get('rate_before') == results.get('rate_after') and results.get('state_file_after') == '0',
                'before "%s", after "%s", slew state file left: %s' %
                (results.get('rate_before'), results.get('rate_after'), results.get('state_file_after')))
    if 'killed_status' in results:
        before_tick = (results.get('rate_before') or '?').split()[0]
        killed_tick = (results.get('killed_rate') or '?').split()[0]
        err = '\n'.join(files.get('chronark_err', []))
        j.check('a run killed in mid-slew is mended by the next start',
                results.get('killed_status') == '137' and killed_tick != before_tick
                and "put the clock's tick back" in err and results.get('rate_before') == results.get('rate_after'),
                'killed (status %s) at tick %s (own %s), state "%s"; the next start: "%s"' %
                (results.get('killed_status'), killed_tick, before_tick, results.get('killed_state'),
                 err.strip()[:120]))

    j.check('SIGTERM ends the headless run with status 0',
            results.get('alive_at_end') == 'yes' and results.get('exit_status') == '0',
            'running until the signal: %s, exit status %s' % (results.get('alive_at_end'), results.get('exit_status')))

    # The kernel told: synchronised (STA_UNSYNC, 0x40, clear; maxerror below
    # its 16 s) while the run goes on, unsynchronised once it has ended.
    def kernel(key):
        words = results.get(key, '').split()
        try:
            return int(words[1]), int(words[3])
        except (IndexError, ValueError):
            return None
    running, after = kernel('kernel_running'), kernel('kernel_after')
    j.check('the kernel told: synchronised while it runs, not after',
            running is not None and after is not None and not running[0] & 0x40 and running[1] < 16000000
            and after[0] & 0x40 and after[1] >= 16000000,
            'while it runs: %s; after SIGTERM: %s' % (results.get('kernel_running'), results.get('kernel_after')))

    if j.failed:
        print('vm: %d check(s) FAILED' % j.failed)
        return 1
    print('vm: all checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
