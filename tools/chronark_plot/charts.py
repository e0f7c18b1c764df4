"""The charts: data files and gnuplot programs of every chart of a log.

Each time chart has two panels: the whole run, and the last 80 % of it with
a y range fitted to the settled part (points beyond it are drawn on its
edge as triangles).  Cycles in which nobody answered are shaded; coarse
sets, failed corrections, quick syncs and steps of the time stamps back
are marked in a strip under each panel, clear of the data; corrections
are arrows up (the clock advanced) or down (set back).  Each series is
cut down to the chart's pixel width keeping every column's minimum and
maximum.

Text from the log (server names) never reaches gnuplot unquoted.
"""

import math
import os
import re

from chronark_plot.logread import column_extremes

# Vertical lines are drawn for coarse sets and quick syncs up to this many;
# beyond it only the marks along the time axis remain.
EVENT_LINES_MAX = 40

def decimate(np, t, values, gap, t0, t1, width):
    """The points of a series to draw between t0 and t1 on a chart of the
    given pixel width: blocks of indices (a line is broken between blocks).
    A series that is denser than the pixels keeps each column's smallest
    and largest value; the line is broken where the series was silent for a
    column or more (for a sparse one, wherever it missed a cycle), and where
    the time steps back."""
    inside = np.flatnonzero((t >= t0) & (t <= t1) & np.isfinite(values))
    if inside.size == 0:
        return []
    blocks = []
    cuts = np.flatnonzero(np.diff(t[inside]) < 0) + 1
    for idx in np.split(inside, cuts):
        if idx.size <= 2 * width:
            breaks = np.flatnonzero(gap[idx][1:] > 0) + 1
            blocks += [b for b in np.split(idx, breaks) if b.size]
            continue
        column_time = (t1 - t0) / width if t1 > t0 else 1.0
        col = np.clip(((t[idx] - t0) / column_time).astype(np.int64), 0, width - 1)
        keep, starts = column_extremes(np, col, values[idx])
        group_gap = np.maximum.reduceat(gap[idx], starts)
        group_of = np.searchsorted(starts, keep, side="right") - 1
        first_of_group = np.r_[True, group_of[1:] != group_of[:-1]]
        brk = first_of_group & (group_gap[group_of] >= column_time)
        brk[0] = False
        kept = idx[keep]
        blocks += [b for b in np.split(kept, np.flatnonzero(brk)) if b.size]
    return blocks


def write_blocks(path, blocks, columns):
    """A gnuplot data file: one line per point (time with milliseconds, then
    the columns), an empty line between blocks.  Only finite values reach
    it (decimate leaves out the rest)."""
    form = "%.3f" + " %.7g" * (len(columns) - 1) + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join("".join(form % row for row in zip(*[c[block].tolist() for c in columns]))
                          for block in blocks))


def gp_string(text):
    """A gnuplot single-quoted string (no escapes are interpreted inside;
    a quote is doubled).  Control characters are dropped."""
    text = "".join(ch for ch in text if ch.isprintable())
    return "'" + text.replace("'", "''") + "'"


# Where the panels stand across the chart (screen fractions), and the
# legend right of them.
PLOT_LEFT, PLOT_RIGHT = 0.08, 0.76
LEGEND_LEFT, LEGEND_RIGHT = 0.77, 0.995


def legend_width(chart_width):
    """Characters a legend line may have on a chart this wide (31 at the
    default 1024 pixels): the legend panel less the 45 pixels of the sample
    before the text, at some 5.8 pixels a character of its font."""
    return max(10, int(((LEGEND_RIGHT - LEGEND_LEFT) * chart_width - 45) / 5.8))


def legend_text(text, width):
    """A legend line short enough for the legend panel: gnuplot leaves out a
    legend it thinks too wide."""
    return text if len(text) <= width else text[:width - 1] + "\u2026"


def gp_time(t):
    return f"'{t:.3f}'"


def nice_step(raw):
    """The smallest of 1, 2 or 5 times a power of ten that is at least raw
    (None for no finite positive raw)."""
    if not (raw > 0 and math.isfinite(raw)):
        return None
    power = 10.0 ** math.floor(math.log10(raw))
    for m in (1, 2, 5, 10):
        if m * power >= raw * (1 - 1e-9):
            return m * power
    return 10 * power


def smaller_step(step):
    """The nice step below step: 5 -> 2 -> 1 -> 0.5 and so on."""
    power = 10.0 ** math.floor(math.log10(step) + 1e-9)
    mantissa = round(step / power)
    return power * (2 if mantissa >= 5 else 1 if mantissa >= 2 else 0.5)


# Steps of the time axis below a day, in seconds; gnuplot puts the tics on
# multiples of the step since 1970, so these fall on whole minutes and hours.
TIME_STEPS = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200)


def time_step(raw, whole_days):
    """A step of the time axis of at least raw seconds; whole days where the
    labels show dates only."""
    if whole_days or raw > TIME_STEPS[-1]:
        return 86400 * max(1.0, nice_step(raw / 86400) or 1.0)
    return next(step for step in TIME_STEPS if step >= raw)


def settled_range(np, values, least):
    """A y range for the settled part: the 1st to the 99th percentile of the
    values, widened by a tenth on each side (at least 2 x least high)."""
    v = values[np.isfinite(values)]
    if v.size == 0:
        return None
    lo, hi = (float(x) for x in np.percentile(v, [1.0, 99.0]))
    pad = max((hi - lo) * 0.1, least)
    return lo - pad, hi + pad


SERVER_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                  "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939",
                  "#8c6d31", "#843c39", "#7b4173", "#3182bd", "#e6550d", "#31a354",
                  "#756bb1", "#636363", "#9c9ede", "#cedb9c"]

EVENT_STYLES = {
    # kind: (row in the strip of marks below the panel, 0 to 1; point
    # type; colour; title)
    "coarse": (0.8, 13, "#c0392b", "coarse set"),
    "failed": (0.6, 2, "#e67e22", "correction not possible"),
    "quick": (0.4, 5, "#8e44ad", "quick sync"),
    "back": (0.2, 3, "#000000", "time stamp steps back"),
}
# Corrections are arrows from zero to the amount: up (the clock advanced)
# and down (set back) in colours of their own, and beyond the fitted range
# of a panel a triangle on its edge points the same way.
CORRECTION_UP = "#2e8b3a"
CORRECTION_DOWN = "#c2185b"
BEYOND_ABOVE = "with points pt 8 ps 0.9 lc rgb '#555555'"
BEYOND_BELOW = "with points pt 10 ps 0.9 lc rgb '#555555'"
# What a chart draws of a value: one beyond these is drawn on the limit and
# marked (a log may hold any double; the range of a chart must be finite).
# An offset beyond 1e10 s lies past any NTP era (2^32 s); a frequency
# offset of 1e6 ppm is the clock running at twice or no speed.
SECONDS_LIMIT = 1e10
PPM_LIMIT = 1e6
LIMIT_STYLE = "with points pt 6 ps 1.1 lw 1.5 lc rgb '#c0392b'"


def drawable(np, values, limit=SECONDS_LIMIT):
    """values with those beyond +-limit (infinities too) on the limit; a
    value that is not a number stays one."""
    return np.clip(values, -limit, limit)


# Tics at least this far apart, in pixels: the time labels (a time of day,
# or a date), and the values of the y axis.
TIME_LABEL_PX = 75
DATE_LABEL_PX = 50
VALUE_TIC_PX = 28

# Heights in pixels within a panel: its title, the time labels under it
# and the strip of event marks between those and the data (a plot of its
# own, so that no mark ever lies on a point); smaller on a small chart.
TITLE_PX = 30
LABELS_PX = 40
STRIP_PX = 34
STRIP_GAP_PX = 4


class Charts:
    """Data files and gnuplot programs of all charts, in the work directory."""

    def __init__(self, run, work, size, emit):
        self.run = run
        self.emit = emit          # emit(name, gnuplot program, png path) for each chart
        self.cache = {}
        self.np = run.np
        self.work = work
        self.size = size
        self.width = size[0]
        t0, t1 = run.t_min, run.t_max
        span = t1 - t0
        pad = max(span * 0.02, 30.0 if span == 0 else 0.0)
        self.full = (t0 - pad, t1 + pad)
        # The settled part: the last 80 % of the run.  A run of fewer than
        # five cycles or of no length has only the one panel.
        self.zoom = (t0 + 0.2 * span, t1 + pad) if span > 0 and run.timed.sum() >= 5 else None
        self.event_files = self.write_events()
        self.span_file = self.write_spans()
        # Seconds on the time axis of a short run, the year of a long one.
        self.whole_days = self.full[1] - self.full[0] > 2 * 86400
        self.xformat = ("set format x \"%m-%d\\n%Y\"" if self.whole_days
                        else "set format x \"%m-%d\\n%H:%M:%S\"")

    def path(self, name):
        return os.path.join(self.work, name)

    def write_events(self):
        np, run = self.np, self.run
        files = {}
        column = (self.full[1] - self.full[0]) / self.width
        for kind, mask in run.events.items():
            times = run.t[mask]
            if times.size == 0:
                continue
            # One mark per pixel column is all a chart can show.
            cols = np.floor((times - self.full[0]) / column)
            _, first = np.unique(cols, return_index=True)
            marks = np.sort(times[first])
            path = self.path(f"events-{kind}.dat")
            with open(path, "w", encoding="utf-8") as f:
                f.write("".join(f"{x:.3f}\n" for x in marks.tolist()))
            files[kind] = (path, int(mask.sum()), times if times.size <= EVENT_LINES_MAX else None)
        return files

    def write_spans(self):
        if not self.run.spans:
            return None
        column = (self.full[1] - self.full[0]) / self.width
        merged = []
        for a, b in sorted(self.run.spans):
            if merged and a - merged[-1][1] < column:
                merged[-1][1] = max(merged[-1][1], b)
            else:
                merged.append([a, b])
        path = self.path("noanswer.dat")
        with open(path, "w", encoding="utf-8") as f:
            # A span is drawn at least one pixel column wide.
            f.write("".join(f"{a:.3f} {max(b, a + column):.3f}\n" for a, b in merged))
        return path

    def preamble(self, out):
        w, h = self.size
        # The same margins in both panels, so that their time axes line up;
        # the legend stands right of them.
        return "\n".join([
            f"set terminal pngcairo size {w},{h} noenhanced font 'DejaVu Sans,9'",
            f"set output {gp_string(out)}",
            "set datafile missing 'NaN'",
            "set xdata time",
            "set timefmt '%s'",
            "set grid",
            f"set lmargin at screen {PLOT_LEFT}",
            f"set rmargin at screen {PLOT_RIGHT}",
            "unset y2tics",
            "set y2range [0:1]",
            "set style textbox opaque noborder",
            "set multiplot",
            "",
        ])

    def background(self, with_titles, t0, t1):
        """What the time charts share, for a panel from t0 to t1: the shaded
        cycles without an answer (drawn first, behind), the event marks for
        the strip below the panel, and the vertical lines of the coarse sets
        and quick syncs within it."""
        shade, marks, lines = [], [], []
        if self.span_file:
            style = "with boxes fs solid 0.4 noborder lc rgb '#a0a0a0'"
            shade.append(f"{gp_string(self.span_file)} using (($1+$2)/2):(1):($2-$1) axes x1y2 "
                         f"{style} notitle")
            if with_titles:
                self.legend.append((style, "no server answered"))
        for kind, (path, count, times) in self.event_files.items():
            y, pt, colour, title = EVENT_STYLES[kind]
            style = f"with points pt {pt} ps 1.0 lc rgb '{colour}'"
            marks.append(f"{gp_string(path)} using 1:({y}) {style} notitle")
            if with_titles:
                self.legend.append((style, f"{title} ({count})"))
            if times is not None and kind in ("coarse", "quick"):
                for x in times.tolist():
                    if t0 <= x <= t1:
                        lines.append(f"set arrow from {gp_time(x)}, graph 0 to {gp_time(x)}, graph 1 "
                                     f"nohead dt 2 lw 1 lc rgb '{colour}' back")
        return shade, marks, lines

    def layout(self, heights):
        """Screen heights (0 at the foot) of each panel of the given shares of
        the chart, top first: (bottom, top) of its data and of its strip of
        marks (None without events)."""
        h = self.size[1]
        out = []
        top = 1.0
        for share in heights:
            bottom = top - share
            parts = [TITLE_PX, LABELS_PX] + ([STRIP_PX, STRIP_GAP_PX] if self.event_files else [])
            # The data keep at least a fifth of a small panel.
            scale = min(1.0, 0.8 * share * h / sum(parts)) / h
            labels = bottom + LABELS_PX * scale
            if self.event_files:
                strip = (labels, labels + STRIP_PX * scale)
                data = (strip[1] + STRIP_GAP_PX * scale, top - TITLE_PX * scale)
            else:
                strip = None
                data = (labels, top - TITLE_PX * scale)
            out.append((data, strip))
            top = bottom
        return out

    def decimated(self, t, values, gap, t0, t1):
        # The overview and the server charts draw the same offsets.
        key = (id(t), id(values), t0, t1)
        if key not in self.cache:
            # The arrays are kept with the result, so that their ids stay theirs.
            self.cache[key] = (decimate(self.np, t, values, gap, t0, t1, self.width), t, values)
        return self.cache[key][0]

    def panels(self, name, title, ylabel, layers, zoom_values, empty_note=None, first_is_main=True,
               least=0.0005, limit=SECONDS_LIMIT, unit="s"):
        """A chart of one or two panels.  layers: (label, t, values, gap,
        extra columns, style, title) for each series, drawn in order;
        zoom_values (times, values): the values whose settled part sets the
        second panel's y range; least: the smallest half height of a y range
        (the values' unit); limit: what drawable cut the values to (a point
        on it is marked).  A panel without a point of its main series (the
        first, if first_is_main; else any) says so in its middle."""
        np = self.np
        out = self.path(name + ".png")
        script = [self.preamble(out)]
        self.legend = []          # (style, title) of each legend line
        windows = [("full", self.full)] + ([("zoom", self.zoom)] if self.zoom else [])
        places = self.layout([0.55, 0.45] if self.zoom else [1.0])
        for (panel, (t0, t1)), (data_place, strip_place) in zip(windows, places):
            shade, marks, arrows = self.background(panel == "full", t0, t1)
            items = list(shade)
            yr = None
            if panel == "zoom":
                zt, zv = zoom_values
                yr = settled_range(np, zv[(zt >= t0) & (zt <= t1)], least)
            above, below, at_limit = [], [], []
            lo, hi = math.inf, -math.inf
            main_drawn = False
            for number, (label, t, values, gap, extra, style, series_title) in enumerate(layers):
                # A style may be (how it is plotted, how the legend shows it);
                # one that starts with "using" says its own columns.
                style, legend_style = style if isinstance(style, tuple) else (style, style)
                blocks = self.decimated(t, values, gap, t0, t1)
                if panel == "full" and series_title:
                    # A series without a point still has its line in the
                    # legend (a server that never answered).
                    self.legend.append((legend_style, series_title))
                if not blocks:
                    continue
                main_drawn = main_drawn or number == 0 or not first_is_main
                kept = np.concatenate(blocks)
                extra = [drawable(np, c, limit) for c in extra]
                for c in [values] + list(extra):
                    lo, hi = min(lo, float(np.nanmin(c[kept]))), max(hi, float(np.nanmax(c[kept])))
                path = self.path(f"{name}-{panel}-{label}.dat")
                write_blocks(path, blocks, [t, values] + list(extra))
                if style.startswith("using "):
                    items.append(f"{gp_string(path)} {style} notitle")
                else:
                    using = "1:2" if not extra else "1:" + ":".join(str(3 + i) for i in range(len(extra)))
                    items.append(f"{gp_string(path)} using {using} {style} notitle")
                if not extra:
                    hit = kept[np.abs(values[kept]) >= limit]
                    if hit.size:
                        at_limit.append((t[hit], values[hit]))
                if yr is not None and not extra:
                    v = values[kept]
                    above.append((t[kept[v > yr[1]]], np.full(int((v > yr[1]).sum()), yr[1])))
                    below.append((t[kept[v < yr[0]]], np.full(int((v < yr[0]).sum()), yr[0])))
            beyond_drawn = False
            for side, style in (("above", BEYOND_ABOVE), ("below", BEYOND_BELOW)):
                found = above if side == "above" else below
                bt = np.concatenate([b[0] for b in found]) if found else np.zeros(0)
                if bt.size == 0:
                    continue
                bv = np.concatenate([b[1] for b in found])
                path = self.path(f"{name}-{panel}-beyond-{side}.dat")
                write_blocks(path, [np.arange(bt.size)], [bt, bv])
                items.append(f"{gp_string(path)} using 1:2 {style} notitle")
                beyond_drawn = True
            if beyond_drawn:
                self.legend.append((BEYOND_ABOVE, "beyond the range, on its edge"))
            if at_limit:
                path = self.path(f"{name}-{panel}-limit.dat")
                lt = np.concatenate([a[0] for a in at_limit])
                write_blocks(path, [np.arange(lt.size)], [lt, np.concatenate([a[1] for a in at_limit])])
                items.append(f"{gp_string(path)} using 1:2 {LIMIT_STYLE} notitle")
                text = f"beyond \u00b1{limit:.0e} {unit}, drawn on it"
                if (LIMIT_STYLE, text) not in self.legend:
                    self.legend.append((LIMIT_STYLE, text))
            note = None if main_drawn else empty_note or "nothing to draw"
            if yr is None:
                if lo > hi:
                    lo, hi = -1.0, 1.0
                    items.append("NaN notitle")
                pad = max((hi - lo) * 0.05, least)
                yr = (lo - pad, hi + pad)
            script.append("unset arrow\nunset label\nunset object\n" + "\n".join(arrows))
            script.append(f"set bmargin at screen {data_place[0]:.4f}\n"
                          f"set tmargin at screen {data_place[1]:.4f}")
            if note:
                script.append(f"set label 1 {gp_string(note)} at graph 0.5, graph 0.55 center "
                              f"front boxed font 'DejaVu Sans,12'")
            # With a strip of marks below, the time labels are the strip's.
            script.append("set format x ''" if strip_place else self.xformat)
            # Tics as far apart as their labels need on a chart of this size.
            width = (PLOT_RIGHT - PLOT_LEFT) * self.size[0]
            spacing = DATE_LABEL_PX if self.whole_days else TIME_LABEL_PX
            xstep = time_step((t1 - t0) / max(1, int(width // spacing)), self.whole_days)
            ystep = nice_step((yr[1] - yr[0]) /
                              max(2, int((data_place[1] - data_place[0]) * self.size[1] // VALUE_TIC_PX)))
            # At least two values on a low panel.
            while ystep and (yr[1] - yr[0]) / ystep < 2:
                ystep = smaller_step(ystep)
            script.append(f"set xtics {xstep!r}")
            script.append(f"set ytics {ystep!r}" if ystep else "set ytics")
            script.append(f"set xrange [{gp_time(t0)}:{gp_time(t1)}]")
            script.append(f"set yrange [{yr[0]!r}:{yr[1]!r}]")
            script.append(f"set ylabel {gp_string(ylabel)} noenhanced")
            script.append("unset key")
            if panel == "full":
                script.append(f"set title {gp_string(title)} noenhanced")
            else:
                script.append("set title 'last 80 % of the run, y range fitted to its settled part' "
                              "noenhanced")
            script.append("plot " + ", \\\n     ".join(items))
            if strip_place:
                # The strip of event marks: a plot of its own under the data,
                # on the same time axis.
                script.append("\n".join([
                    "unset label", "unset title", "unset ylabel", "unset ytics",
                    f"set bmargin at screen {strip_place[0]:.4f}",
                    f"set tmargin at screen {strip_place[1]:.4f}",
                    self.xformat,
                    "set yrange [0:1]",
                    "set object 1 rect from graph 0, graph 0 to graph 1, graph 1 behind "
                    "fc rgb '#f2f2f2' fs solid noborder",
                    "plot " + ", \\\n     ".join(shade + marks)]))
        # The legend has a panel of its own right of the others, as high as
        # the chart, so that 22 servers and the marks fit in one column.
        script.append("\n".join([
            "unset arrow", "unset label", "unset object", "unset title", "unset grid", "unset border",
            "unset tics",
            "unset xlabel", "unset ylabel", "set xdata", "set origin 0,0", "set size 1,1",
            f"set lmargin at screen {LEGEND_LEFT}", f"set rmargin at screen {LEGEND_RIGHT}",
            "set tmargin at screen 0.97", "set bmargin at screen 0.03",
            # Each line of the legend is a constant below the y range: it
            # draws nothing, but gnuplot has a point to draw.
            "set xrange [0:1]", "set yrange [1:2]", "set samples 2",
            "set key inside left top vertical Left reverse noenhanced samplen 2 spacing 1.1 font ',8'",
            "plot " + ", \\\n     ".join(
                f"-1 {re.sub(r'ps [0-9.]+', 'ps 1.2', style)} "
                f"title {gp_string(legend_text(title, legend_width(self.size[0])))}"
                for style, title in self.legend),
            "unset multiplot", "unset output", ""]))
        self.emit(name, "\n".join(script), out)

    def build(self):
        # One chart after the other, so that the full-length series of one
        # are gone before the next is made.
        self.build_ensemble()
        self.cache.clear()
        self.build_loop()
        self.cache.clear()
        if self.run.freq_learned:
            self.build_frequency()
            self.cache.clear()
        self.build_servers()

    def build_ensemble(self):
        np, run, r = self.np, self.run, self.run.r
        t = run.t
        # Ensemble offset: a point for each cycle with answers.
        ens_rows = run.timed & ~run.no_answer
        ens_gap = row_gaps(np, ens_rows, t, r["part"])
        ens = drawable(np, np.where(ens_rows, r["ensemble"], np.nan))
        self.panels("ensemble", "Ensemble offset per cycle (server \u2212 client) and the corrections applied",
                    "seconds",
                    [("offset", t, ens, ens_gap, (), "with linespoints pt 7 ps 0.4 lw 1 lc rgb '#1f4e9c'",
                      "ensemble offset"),
                     *self.correction_layers()],
                    (t[ens_rows], ens[ens_rows]),
                    "no ensemble offset to draw in the log")

    def correction_layers(self):
        """The corrections applied: arrows up from zero (the clock advanced)
        and down (set back), each direction a layer of its own colour."""
        np, run = self.np, self.run
        corr = drawable(np, np.where(run.applied, run.r["corr"], np.nan))
        # Every correction stands alone.
        gap = np.broadcast_to(np.ones(1, dtype=np.float32), corr.shape)
        layers = []
        for label, pick, colour, point, title in (
                ("corrections-up", corr > 0, CORRECTION_UP, 9, "correction forward"),
                ("corrections-down", corr < 0, CORRECTION_DOWN, 11, "correction back")):
            style = (f"using 1:(0):(0):2 with vectors head filled size screen 0.007,25 lw 2 "
                     f"lc rgb '{colour}'", f"with points pt {point} ps 1.0 lc rgb '{colour}'")
            layers.append((label, run.t, np.where(pick, corr, np.nan), gap, (), style, title))
        return layers

    def build_loop(self):
        np, run, r = self.np, self.run, self.run.r
        t = run.t
        timed = run.timed
        loop = drawable(np, np.where(timed, r["loop"], np.nan))
        loop_gap = row_gaps(np, timed, t, r["part"])
        self.panels("loop", "Loop-filter output and the corrections applied", "seconds",
                    [("output", t, loop, loop_gap, (), "with linespoints pt 7 ps 0.4 lc rgb '#1f4e9c'",
                      "loop-filter output"),
                     *self.correction_layers()],
                    (t[timed], loop[timed]))

    def build_frequency(self):
        np, run, r = self.np, self.run, self.run.r
        t = run.t
        learned = run.timed & (r["freq"] != 0.0)
        with np.errstate(over="ignore"):
            freq = drawable(np, np.where(learned, r["freq"] * 1e6, np.nan), PPM_LIMIT)
        self.panels("frequency", "Learned frequency offset of the local clock", "ppm",
                    [("ppm", t, freq, row_gaps(np, learned, t, r["part"]), (),
                      "with linespoints pt 7 ps 0.4 lc rgb '#8e44ad'", "frequency offset")],
                    (t[learned], freq[learned]), least=0.05, limit=PPM_LIMIT, unit="ppm")

    def build_servers(self):
        np, run = self.np, self.run
        servers = [(p, p.arrays()) for p in run.data.servers]
        for _, a in servers:
            for f in ("offset", "mean", "sigma"):
                a[f] = drawable(np, a[f].astype(np.float64))
        layers = []
        zt, zv = [], []
        for k, (p, a) in enumerate(servers):
            colour = SERVER_COLOURS[k % len(SERVER_COLOURS)]
            label = f"{p.number:2d} {p.name}" if p.name else f"{p.number:2d} (no name)"
            if a["t"].size == 0:
                label += " (no answer)"
            layers.append((f"s{k:02d}", a["t"], a["offset"], a["gap"], (),
                           f"with points pt 7 ps 0.45 lc rgb '{colour}'", label))
            zt.append(a["t"])
            zv.append(a["offset"])
        self.panels("servers", "Offset of every server (server \u2212 client), a point for each answer",
                    "seconds", layers,
                    (np.concatenate(zt) if zt else np.zeros(0),
                     np.concatenate(zv) if zv else np.zeros(0)),
                    "no server answered in the log", first_is_main=False)

        used = set()
        for k, (p, a) in enumerate(servers):
            base = f"server-{p.number:02d}"
            suffix = 1
            while base in used:             # the same number, another name in a later part
                suffix += 1
                base = f"server-{p.number:02d}-{suffix}"
            used.add(base)
            # A title has room for a name as long as the program keeps one.
            label = legend_text(p.name, 100) if p.name else "(no name)"
            off, mean, sig = a["offset"], a["mean"], a["sigma"]
            self.panels(base, f"Server {p.number} = {label}: offset of each answer, running mean "
                              f"and \u00b1\u03c3", "offset, server \u2212 client (s)",
                        [("band", a["t"], mean, a["gap"], (mean - sig, mean + sig),
                          "with filledcurves fillcolor rgb '#f3d9b1'", "mean \u00b1\u03c3"),
                         ("offset", a["t"], off, a["gap"], (),
                          "with linespoints pt 7 ps 0.5 lw 1 lc rgb '#1f4e9c'", "offset of an answer"),
                         ("mean", a["t"], mean, a["gap"], (), "with lines lw 2 lc rgb '#d35400'",
                          "running mean")],
                        (a["t"], off), "no answer from this server in the log")


def row_gaps(np, mask, t, part):
    """For the rows in mask: the silence before each (seconds since the row
    before in mask when rows outside it came between, infinite at a new
    part), as an array over all rows."""
    gap = np.zeros(mask.size, dtype=np.float32)
    idx = np.flatnonzero(mask)
    if idx.size > 1:
        skipped = np.diff(idx) > 1
        newpart = part[idx[1:]] != part[idx[:-1]]
        g = np.where(skipped, np.abs(np.diff(t[idx])), 0.0)
        g[newpart] = np.inf
        gap[idx[1:]] = g
    return gap

