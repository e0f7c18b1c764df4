"""The chronark-plot command: its command line, the --check report, and the
road from the log to the charts in their directory."""

import os
import re
import shutil
import sys
import tempfile
import time

from chronark_plot.charts import Charts
from chronark_plot.drawer import Drawer, gnuplot_program
from chronark_plot.logread import POOL_BYTES, LogError, Run, read_log, shown_name

PROGRAM = "chronark-plot"
DEFAULT_SIZE = (1024, 640)

USAGE = f"""usage: {PROGRAM} LOGFILE [-o DIR] [--size WIDTHxHEIGHT]
       {PROGRAM} --check LOGFILE
       {PROGRAM} --data DIR LOGFILE [--size WIDTHxHEIGHT]

Draws PNG charts from a chronark log file (the XXXXXXXX.log of F11 or
CHRONARK_LOG=on): the ensemble offset with the corrections, the loop
filter, all servers on one axis, the learned frequency offset and one chart
per server.

  -o DIR            write the charts into DIR, made if missing (default: the
                    current directory)
  --size WxH        size of each chart in pixels (default: {DEFAULT_SIZE[0]}x{DEFAULT_SIZE[1]})
  --check           only read the log and report rows, servers, time span,
                    how often each server answered, and the events
  --data DIR        write the gnuplot scripts and data files into DIR instead
                    of drawing
  -h, --help        show this text
"""


def utc_text(unix_seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(unix_seconds))


def span_text(seconds):
    seconds = int(round(seconds))
    days, rest = divmod(seconds, 86400)
    text = f"{rest // 3600:02d}:{rest % 3600 // 60:02d}:{rest % 60:02d}"
    return f"{days} d {text}" if days else text


def parse_args(argv):
    """(log, out_dir, size, check, data_dir), or for a bad command line the
    reason, which goes before the usage text."""
    log, out_dir, size, check, data_dir = None, ".", DEFAULT_SIZE, False, None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-h", "--help"):
            sys.stdout.write(USAGE)
            sys.exit(0)
        if a == "--check":
            check = True
            i += 1
            continue
        if a in ("-o", "--size", "--data"):
            if i + 1 >= len(argv):
                return f"{a} needs a value"
            value = argv[i + 1]
            i += 2
            if a == "-o":
                out_dir = value
            elif a == "--data":
                data_dir = value
            else:
                m = re.fullmatch(r"(\d{2,5})x(\d{2,5})", value)
                if not m or not (100 <= int(m.group(1)) <= 10000 and 100 <= int(m.group(2)) <= 10000):
                    sys.stderr.write(f"{PROGRAM}: --size wants WIDTHxHEIGHT, each 100 to 10000 pixels\n")
                    sys.exit(1)
                size = (int(m.group(1)), int(m.group(2)))
            continue
        if a.startswith("-") and a != "-":
            return f"unknown option {shown_name(a)}"
        if log is not None:
            return f"one log file at a time: {shown_name(log)} and {shown_name(a)}"
        log = a
        i += 1
    if log is None:
        return "name a log file"
    return log, out_dir, size, check, data_dir


def start_pool(f):
    """Worker processes that check and convert rows, for a long log: None
    for a short one, or where processes cannot be made (the rows are then
    read here)."""
    try:
        size = os.fstat(f.fileno()).st_size
        jobs = min(4, os.cpu_count() or 1)
        if size < POOL_BYTES or jobs < 2:
            return None
        import multiprocessing
        return multiprocessing.get_context("fork").Pool(jobs)
    except (ImportError, OSError, ValueError):
        return None


def make_directory(path):
    """A missing directory is made (with its parents); a path that exists as
    something else is refused.  None, or the reason."""
    if os.path.isdir(path):
        return None
    if os.path.lexists(path):
        return f"{path} is not a directory"
    try:
        os.makedirs(path)
    except OSError as e:
        return f"cannot make {path}: {e.strerror}"
    return None


def report(log, run, data, np):
    """The --check report."""
    r = run.r
    counts = sorted({n for _, n in data.parts})
    timed = int(run.timed.sum())
    out = [f"{log}: parts: {len(data.parts)}, rows: {run.rows}, plotted rows: {timed}, "
           f"servers: {'/'.join(str(n) for n in counts)}"]
    if timed:
        tt = run.t[run.timed]
        out[0] += f", first: {utc_text(tt[0])}, last: {utc_text(tt[-1])}"
        out.append(f"  time span: {span_text(run.t_max - run.t_min)} "
                   f"({utc_text(run.t_min)} to {utc_text(run.t_max)})")
    else:
        out.append("  time span: none (no server answered in any row)")
    silent = int((run.no_answer & ~run.untimed).sum())
    out.append(f"  cycles with answers: {run.rows - int(run.no_answer.sum())}, "
               f"without any answer: {silent}"
               + (f", before any answer (no time stamp): {int(run.untimed.sum())}"
                  if run.untimed.any() else ""))
    part_rows = np.bincount(r["part"].astype(np.int64), minlength=len(data.parts)) if run.rows else []
    # The rows of the parts each server belongs to.
    totals = [0] * len(data.servers)
    for j, series in enumerate(data.part_servers):
        for p in series:
            totals[p.index] += int(part_rows[j])
    for k, p in enumerate(data.servers):
        got, total = data.answers[k], totals[k]
        share = 100.0 * got / total if total else 0.0
        out.append(f"  server {p.number:2d} {shown_name(p.name)}: answered in {got} of {total} rows "
                   f"({share:.1f} %)")
    names = {"coarse": ("coarse sets", "coarse set"),
             "failed": ("corrections not possible", "correction not possible"),
             "quick": ("quick syncs", "quick sync"),
             "back": ("time stamp steps back", "time stamp steps back")}
    out.append("  events: " + ", ".join(f"{names[k][0]}: {int(m.sum())}" for k, m in run.events.items())
               + f", corrections applied: {int(run.applied.sum())}")
    # The first few of each kind, with the line of the row.
    for kind, mask in run.events.items():
        where = np.flatnonzero(mask)
        for i in where[:10].tolist():
            out.append(f"    {names[kind][1]} at {utc_text(run.t[i])} (line {int(r['line'][i])})")
        if where.size > 10:
            out.append(f"    ... and {where.size - 10} more {names[kind][0]}")
    if not run.freq_learned:
        out.append("  frequency: none learned in this log")
    print("\n".join(out))


def main(argv):
    args = parse_args(argv)
    if isinstance(args, str):
        sys.stderr.write(f"{PROGRAM}: {args}\n{USAGE}")
        return 1
    log, out_dir, size, check, data_dir = args
    try:
        import numpy as np
    except ImportError:
        sys.stderr.write(f"{PROGRAM}: needs numpy for python3 (Debian: apt-get install python3-numpy)\n")
        return 1
    try:
        f = open(log, "rb")
    except OSError as e:
        sys.stderr.write(f"{PROGRAM}: cannot read {log}: {e.strerror}\n")
        return 1
    pool = None
    try:
        with f:
            pool = start_pool(f)
            try:
                data, warns = read_log(f, np, pool)
            finally:
                if pool is not None:
                    pool.terminate()
                    pool.join()
        # A log of a run without servers has nothing to chart or report,
        # whether it holds rows or not (and a header that ends the file is
        # then no cut one).
        if data.header_counts and not any(data.header_counts):
            raise LogError(0, "the log names no servers")
        for w in warns:
            sys.stderr.write(f"{PROGRAM}: {log}: warning: {w}\n")
        if data.rows == 0:
            raise LogError(0, "no complete data rows to plot (logging was started, "
                              "but no cycle was reported)")
        run = Run(data, np)
        if run.untimed.any():
            sys.stderr.write(f"{PROGRAM}: {log}: note: {int(run.untimed.sum())} row(s) without a time "
                             f"stamp (written before any server had answered) are left out\n")
        if check:
            report(log, run, data, np)
            return 0
        if not run.timed.any():
            if run.untimed.all():
                raise LogError(0, "no row has a time stamp (no server ever answered)")
            raise LogError(0, f"no server answered in any of the {run.rows} rows; there is "
                              f"nothing to chart")
        if data_dir is None:
            problem = make_directory(out_dir)
            if problem:
                sys.stderr.write(f"{PROGRAM}: {problem}\n")
                return 1
            gnuplot = gnuplot_program()
        else:
            problem = make_directory(data_dir)
            if problem:
                sys.stderr.write(f"{PROGRAM}: {problem}\n")
                return 1
    except LogError as e:
        where = f"line {e.line}: " if e.line else ""
        sys.stderr.write(f"{PROGRAM}: {log}: {where}{e.message}\n")
        return 1
    except BrokenPipeError:
        raise                 # the reader of the report went away, not the log
    except OSError as e:
        sys.stderr.write(f"{PROGRAM}: cannot read {log}: {e.strerror}\n")
        return 1
    except MemoryError:
        sys.stderr.write(f"{PROGRAM}: {log}: out of memory while reading the log\n")
        return 1
    if not run.freq_learned:
        sys.stderr.write(f"{PROGRAM}: {log}: note: no frequency chart: the log holds no learned "
                         f"frequency (FreqOffset stays 0 until the loop filter locks the drift in, "
                         f"some 30 cycles after the poll interval reaches 256 s, or a drift file is "
                         f"read at start)\n")
    stem = os.path.basename(log)
    if stem.endswith(".log"):
        stem = stem[:-4]
    stem = stem or "chronark"
    if data_dir is not None:
        data_dir = os.path.abspath(data_dir)

        def keep(name, program, out):
            path = os.path.join(data_dir, name + ".gp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(program)
            print(path)
        Charts(run, data_dir, size, keep).build()
        return 0
    with tempfile.TemporaryDirectory(prefix="chronark-plot-") as work:
        drawer = Drawer(gnuplot, work, max(1, min(4, os.cpu_count() or 1)))
        try:
            Charts(run, work, size, drawer.emit).build()
        finally:
            problems = drawer.finish()
        for name, _, path in drawer.charts:
            if name in problems:
                sys.stderr.write(f"{PROGRAM}: {name}.png not drawn: {problems[name]}\n")
                continue
            target = os.path.join(out_dir, f"{stem}-{name}.png")
            try:
                shutil.move(path, target)
            except OSError as e:
                sys.stderr.write(f"{PROGRAM}: cannot write {target}: {e.strerror}\n")
                return 1
            print(target)
    return 1 if problems else 0

