"""The gnuplot drawer: a few gnuplot processes side by side, fed the chart
programs as they are made.

gnuplot runs in a private temporary directory and writes only there; the
caller moves the charts out afterwards, so no name in the log or on the
command line can change what gnuplot does or where it writes.
"""

import os
import shutil
import subprocess
import time

from chronark_plot.logread import LogError


def gnuplot_program():
    path = shutil.which("gnuplot")
    if path is None:
        raise LogError(0, "gnuplot was not found; install it (Debian: apt-get install gnuplot-nox)")
    return path


class Drawer:
    """A few gnuplot processes side by side, each reading chart programs on
    its input as they are made; each program reports its end on the
    process's output, so a chart that stopped its process is known."""

    def __init__(self, gnuplot, work, jobs):
        self.gnuplot = gnuplot
        self.work = work
        self.env = dict(os.environ, LC_ALL="C.UTF-8")
        self.charts = []          # (name, program, png path)
        self.procs = []           # (process, output file, error file)
        self.turn = 0
        for k in range(jobs):
            # Output into files, not pipes: a process that says much can
            # never block while it is being fed.
            out = open(os.path.join(work, f"gnuplot{k}.out"), "w+", encoding="utf-8")
            err = open(os.path.join(work, f"gnuplot{k}.err"), "w+", encoding="utf-8")
            proc = subprocess.Popen([gnuplot], stdin=subprocess.PIPE, stdout=out, stderr=err,
                                    text=True, env=self.env, cwd=work)
            self.procs.append((proc, out, err))

    def emit(self, name, program, out):
        self.charts.append((name, program, out))
        proc = self.procs[self.turn % len(self.procs)][0]
        self.turn += 1
        try:
            # gnuplot reading its input goes on after an error: the error
            # state is cleared before each chart and reported after it.
            proc.stdin.write("reset\nreset errors\n" + program +
                             f"\nset print '-'\nprint sprintf('chart done {name} %d %s', "
                             f"GPVAL_ERRNO, GPVAL_ERRMSG)\nunset print\n")
            proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass                  # it stopped at an earlier chart; see finish

    def finish(self):
        """The charts that were not drawn, each with the reason."""
        deadline = time.monotonic() + 300
        done = set()
        problems = {}
        for proc, out, err in self.procs:
            try:
                proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                proc.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            out.seek(0)
            for line in out:
                if not line.startswith("chart done "):
                    continue
                name, _, rest = line[len("chart done "):].rstrip("\n").partition(" ")
                code, _, message = rest.partition(" ")
                done.add(name)
                if code != "0":
                    problems[name] = message.strip() or "gnuplot reported an error"
            out.close()
            err.close()
        # A chart that did not get through is drawn again alone, for its
        # own message; the charts after it in its process are just redrawn.
        for name, program, out in self.charts:
            if name in done:
                continue
            script = os.path.join(self.work, f"{name}.gp")
            with open(script, "w", encoding="utf-8") as f:
                f.write(program)
            try:
                run = subprocess.run([self.gnuplot, script], stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=120, env=self.env,
                                     cwd=self.work)
                if run.returncode != 0:
                    lines = run.stderr.strip().splitlines()
                    problems[name] = lines[-1].strip() if lines else \
                        f"gnuplot ended with status {run.returncode}"
            except subprocess.TimeoutExpired:
                problems[name] = "gnuplot did not finish within 120 s"
        for name, _, out in self.charts:
            if name not in problems and (not os.path.isfile(out) or os.path.getsize(out) == 0):
                problems[name] = "gnuplot wrote nothing"
        for name in problems:
            # A chart with an error may be half drawn: it is not kept.
            for path in [c[2] for c in self.charts if c[0] == name]:
                if os.path.exists(path):
                    os.remove(path)
        return problems

