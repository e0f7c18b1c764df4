"""The log reader: a chronark log file, checked line by line against the
formats the program writes, into compact numpy arrays.

A log holds one or more parts, each a header (the server list and the
column titles) followed by one row per polling cycle; two starts of logging
within one second append a second part to the same file, glued onto the
last row because rows end without a line feed.  Rows are checked field by
field; a bad row or header raises LogError naming its line.  A file cut
while a row or a header was being written (only its very last line
incomplete) is no error: the complete rows are kept and a warning names
the cut line.

What counts as an answer.  The log carries, for a server that did not
answer in a cycle, its last offset and mean with Sigma 0.000; a row of a
cycle in which no server answered carries the time stamp of the last
cycle with answers (and the Sigma of the first server of that cycle).  A
server's offset is therefore a point only where it answered: Sigma not
0.000, or its running mean moved; rows of cycles without any answer are
recognised (the same time stamp as the row before, or an ensemble offset
of 0 that no answering server explains) and are no point for anybody.

The log is read once, as a stream, into compact numeric arrays; a very
long log keeps, per server, the extreme offsets of groups of consecutive
cycles, so memory stays bounded whatever the length of the log.
"""

import bisect
import itertools
import re
import warnings

NTP_UNIX_OFFSET = 2208988800
MAX_SERVERS = 22

# Field formats of a row, as the program writes them.
STAMP = re.compile(r"\d+\.\d{3}")                          # "%.3f", T1 in NTP seconds
FIXED = re.compile(r"[+-]?(\d+\.\d{3}|nan|inf)", re.I)     # "%+8.3f" and "%8.3f"
EXPON = re.compile(r"[+-]?(\d\.\d{3}e[+-]\d{2,3}|nan|inf)", re.I)  # "%+.3e"
RESULT = re.compile(r"0|[+-]?(\d+\.\d{3}|nan|inf)", re.I)  # "%6d" of 0, or "%+8.3f"
# What a field cut short may look like (the last line of a file cut while
# the program was writing it).
PARTIAL = re.compile(r"[+-]?(\d*(\.\d*)?(e[+-]?\d*)?|n|na|i|in)", re.I)

# T1 is 32-bit NTP seconds and whole milliseconds.
STAMP_MAX = 2.0 ** 32

HEADER_START = "There are "
HEADER = re.compile(r"There are (\d+) peer NTP server hosts configured:")
ENSEMBLE_TITLES = "Ensemb.   Sigma    LoopFilt    FreqOffset     Corr."

# Rows are converted in batches of this many, or of this many bytes.
BATCH_ROWS = 4096
BATCH_BYTES = 4 << 20
# A batch this small is converted here, not sent to a worker: a log of
# thousands of parts of a few rows each would otherwise spend its time
# handing the workers one tiny batch after another.
POOL_MIN_ROWS = 256
# The longest line the program writes is a row of 22 servers whose every
# value is near the largest double (314 characters in "%+8.3f"): some
# 22,000 bytes.  A longer line is no line of a log; it is read no further
# than its length, so a hostile file cannot fill the memory.
MAX_LINE = 1 << 18
# A line or field quoted in a message is cut to this many characters.
QUOTE_MAX = 60
# A log this long is read with the help of worker processes.
POOL_BYTES = 4 << 20
# Points kept per server before consecutive cycles are folded into groups
# (each group keeps its smallest and largest offset): some 8 points per
# pixel column of a chart 2000 pixels wide, whatever the length of the log.
SERVER_POINT_CAP = 32768
# A quick sync resets every server's statistics: mean 0 and variance
# 0.00025, whose square root the row shows as 0.016.
RESET_SIGMA = 0.016
# A coarse set is a correction of more than half a second.
COARSE_LIMIT = 0.5

def quoted(text, limit=QUOTE_MAX):
    """text for a message: quoted with control characters escaped, cut to
    limit characters with its whole length said."""
    if len(text) <= limit:
        return repr(text)
    return f"{text[:limit]!r}... ({len(text)} characters)"


def shown_name(name, limit=100):
    """A server name for the terminal: control characters escaped, a name
    longer than the program writes cut with its length said."""
    text = "".join(ch if ch.isprintable() else repr(ch)[1:-1] for ch in name[:limit])
    return text if len(name) <= limit else f"{text}... ({len(name)} characters)"


class LogError(Exception):
    """A log that cannot be read; line is 1-based (0 = the file as a whole)."""

    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


def column_names(n):
    """Names of the fields of a row of a part with n servers, for messages."""
    names = ["TimeStamp"]
    for i in range(n):
        names += [f"server {i} S-C", f"server {i} Mean", f"server {i} Sigma"]
    names += ["Ensemb.", "ensemble Sigma", "LoopFilt", "FreqOffset", "Corr."]
    return names


def row_kinds(n):
    return [STAMP] + [FIXED] * (3 * n) + [FIXED, FIXED, FIXED, EXPON, RESULT]


_row_patterns = {}


def row_pattern(n):
    """One expression for a whole row of a part with n servers; group 1 is
    the Corr. cell (None when the row has none)."""
    if n not in _row_patterns:
        sep = r"[ \t]+"
        fixed = r"[+-]?(?:\d+\.\d{3}|nan|inf)"
        expon = r"[+-]?(?:\d\.\d{3}e[+-]\d{2,3}|nan|inf)"
        _row_patterns[n] = re.compile(
            r"[ \t]*\d+\.\d{3}(?:" + sep + fixed + "){%d}" % (3 * n + 3) + sep + expon +
            "(?:" + sep + "(0|" + fixed + "))?[ \t]*", re.I)
    return _row_patterns[n]


def diagnose_row(text, n, lineno, last_line):
    """The fields of a row the fast check refused: a list of floats and the
    Corr. cell text (None if absent), or None for a row cut short at the end
    of the file.  Raises LogError for anything else."""
    fields = text.split()
    kinds = row_kinds(n)
    names = column_names(n)
    full = len(kinds) - 1          # the Corr. cell is optional
    if len(fields) > len(kinds):
        raise LogError(lineno, f"a row of {n} servers has at most {len(kinds)} fields, "
                               f"this one has {len(fields)}")
    for k, field in enumerate(fields):
        if kinds[k].fullmatch(field):
            continue
        # Only the very last field of the file can be cut short.
        if last_line and k == len(fields) - 1 and PARTIAL.fullmatch(field):
            return None
        raise LogError(lineno, f"field {k + 1} ({names[k]}) is {quoted(field)}, "
                               f"not a number in the log's format")
    if len(fields) < full:
        if last_line:
            return None
        raise LogError(lineno, f"a row of {n} servers has {full} or {full + 1} fields, "
                               f"this one has {len(fields)}")
    if float(fields[0]) > STAMP_MAX:
        raise LogError(lineno, f"field 1 (TimeStamp) is {quoted(fields[0])}, beyond any time stamp "
                               f"(NTP seconds are below 2^32)")
    cell = fields[-1] if len(fields) == len(kinds) else None
    return [float(f) for f in fields[:full]], cell


class Lines:
    """The lines of the log, read in large blocks (split at line feeds only,
    a trailing carriage return dropped), with a look ahead.  A line longer
    than MAX_LINE ends the lines there: the lines before it are read as
    usual, and check_overlong then names it (its line, its start and its
    length, counted without keeping it)."""

    BLOCK = 1 << 22

    def __init__(self, f):
        self.f = f
        self.ahead = []           # lines read; ahead[pos] is the current one
        self.pos = 0
        self.number = 1           # 1-based number of the current line
        self.rest = b""           # the start of a line not yet complete
        self.ended = False
        self.overlong = None      # (line number, start, length in bytes)

    def fill(self):
        block = self.f.read(self.BLOCK)
        if not block:
            if self.rest:
                self.add(self.rest)
                self.rest = b""
            self.ended = True
            return
        cut = block.rfind(b"\n")
        if cut < 0:
            self.rest += block
            if len(self.rest) > MAX_LINE:
                self.skip_overlong(self.rest)
            return
        data = self.rest + block[:cut]
        self.rest = block[cut + 1:]
        self.add(data)

    def skip_overlong(self, start):
        """The line beginning with start (no line feed in it yet) is too
        long: count the rest of it, and end the lines before it."""
        length = len(start)
        while True:
            block = self.f.read(self.BLOCK)
            end = block.find(b"\n")
            if end >= 0 or not block:
                length += end if end >= 0 else 0
                break
            length += len(block)
        number = self.number - self.pos + len(self.ahead)
        head = start[:QUOTE_MAX].decode("utf-8", errors="replace")
        self.overlong = (number, head, length)
        self.rest = b""
        self.ended = True

    def add(self, data):
        # Server names are the only free text; anything that is not UTF-8
        # is shown as a replacement character rather than refused.  A block
        # holds whole lines only, so no character is cut in two.
        text = data.decode("utf-8", errors="replace")
        new = text.split("\n")
        if "\r" in text:
            new = [line.rstrip("\r") for line in new]
        if max(map(len, new)) > MAX_LINE // 4:
            # Perhaps a line too long (a character is at most 4 bytes).
            raw = data.split(b"\n")
            for i, line in enumerate(raw):
                if len(line) > MAX_LINE:
                    number = self.number - self.pos + len(self.ahead) + i
                    self.overlong = (number, new[i][:QUOTE_MAX], len(line))
                    new = new[:i]
                    self.rest = b""
                    self.ended = True
                    break
        # The lines already taken are dropped, so that what is kept is
        # only what is read ahead.
        if self.pos:
            del self.ahead[:self.pos]
            self.pos = 0
        self.ahead.extend(new)

    def check_overlong(self):
        """Raises LogError for a line too long to be one of a log."""
        if self.overlong:
            number, head, length = self.overlong
            raise LogError(number, f"a line of {length} bytes, longer than any line of a log "
                                   f"(at most {MAX_LINE}); it begins {quoted(head)}")

    def peek(self, k=0):
        """Line k after the current one (0 = current), or None past the end."""
        while self.pos + k >= len(self.ahead) and not self.ended:
            self.fill()
        i = self.pos + k
        return self.ahead[i] if i < len(self.ahead) else None

    def advance(self, k=1):
        self.pos += k
        self.number += k

    def replace(self, text):
        self.ahead[self.pos] = text

    def rows_ahead(self, limit):
        """Up to limit lines (and BATCH_BYTES) from the current one on that
        hold no header and are not the last line of the file (the ones that
        need no care)."""
        chunk = []
        size = 0
        while len(chunk) < limit and size < BATCH_BYTES:
            start = self.pos + len(chunk)
            if start >= len(self.ahead):
                if self.ended:
                    break
                self.fill()           # may drop the lines taken: pos moves, chunk stays
                continue
            # The lines in hand, as one slice, up to a header or the bytes
            # a batch may hold.
            block = self.ahead[start:self.pos + limit]
            cut = next((i for i, line in enumerate(block) if HEADER_START in line), None)
            ends = list(itertools.accumulate(map(len, block[:cut])))
            full = bisect.bisect_left(ends, BATCH_BYTES - size) + 1
            if cut is not None or full <= len(ends):
                block = block[:min(full, len(ends))]
                limit = len(chunk) + len(block)
            chunk.extend(block)
            size += ends[len(block) - 1] if block else 0
        if chunk and self.peek(len(chunk)) is None:
            chunk.pop()
        return chunk


def expect(lines, k, wanted, what):
    """Line k ahead must read wanted (trailing blanks aside).  Raises
    EOFError when the file ends there, or is cut inside that line."""
    line = lines.peek(k)
    if line is None or (lines.peek(k + 1) is None and wanted.startswith(line)):
        raise EOFError(lines.number + k)
    if line.rstrip() != wanted.rstrip():
        raise LogError(lines.number + k, f"expected {what}, found {quoted(line)}")


def parse_header(lines):
    """The header at the current line: the server names; the lines are
    passed.  Raises EOFError (with the line number) when the file ends
    inside it."""
    first = lines.peek(0)
    m = HEADER.fullmatch(first.rstrip())
    if not m and lines.peek(1) is None:
        cut = re.fullmatch(r"There are \d+(.*)", first)
        if cut and " peer NTP server hosts configured:".startswith(cut.group(1)):
            raise EOFError(lines.number)
    if not m:
        raise LogError(lines.number, "expected \"There are N peer NTP server hosts configured:\"")
    n = int(m.group(1))
    if n > MAX_SERVERS:
        raise LogError(lines.number, f"{n} servers in the header; chronark uses at most {MAX_SERVERS}")
    expect(lines, 1, "", "an empty line after the server count")
    names = []
    for k in range(n):
        line = lines.peek(2 + k)
        if line is None:
            raise EOFError(lines.number + 2 + k)
        prefix = f"Server {k:2d} = "
        if not line.startswith(prefix):
            raise LogError(lines.number + 2 + k, f"expected the line \"{prefix}NAME\" of server {k}, "
                                                 f"found {quoted(line)}")
        if lines.peek(3 + k) is None:
            raise EOFError(lines.number + 2 + k)      # the name may be cut short
        names.append(line[len(prefix):])
    expect(lines, 2 + n, "", "an empty line after the server list")
    numbers = " " * 16 + "".join(f"          # {k:2d}              " for k in range(n))
    expect(lines, 3 + n, numbers, f"the column numbers of {n} servers")
    titles = "   TimeStamp    " + "  S-C     Mean     Sigma    " * n + ENSEMBLE_TITLES
    expect(lines, 4 + n, titles, f"the column titles of {n} servers")
    lines.advance(5 + n)
    return names


def ntp_to_unix(stamp, np):
    """NTP seconds (mod 2^32) -> Unix seconds.  NTP era 1 (from 2036) is
    taken for values with the top bit clear, as SNTP clients do."""
    return np.where(stamp < 2.0 ** 31, stamp + 2.0 ** 32, stamp) - NTP_UNIX_OFFSET


# Chunks of a field kept apart before they are joined: a log of many parts
# of a few rows each would otherwise keep an array, with its overhead, per
# part and field.
MERGE_CHUNKS = 512


def merge_chunks(np, chunks):
    """Joins the chunks of each field of chunks (a dict of lists of arrays)
    once they are MERGE_CHUNKS."""
    for field, c in chunks.items():
        if len(c) >= MERGE_CHUNKS:
            chunks[field] = [np.concatenate(c)]


class ServerPoints:
    """The answers of one server: time, offset, mean, sigma, row number and
    the silence before each (seconds since its previous answer when it
    missed a cycle in between, infinite at the start of a part, else 0)."""

    FIELDS = ("t", "offset", "mean", "sigma", "row", "gap")

    def __init__(self, np, name, number):
        self.np = np
        self.name = name
        self.number = number
        self.index = 0                # its place in LogData.servers
        self.chunks = {f: [] for f in self.FIELDS}
        self.count = 0
        self.group = 1                # consecutive rows folded into one group
        self.last_row = None
        self.last_t = None

    def add(self, rows, t, offset, mean, sigma, part_start):
        np = self.np
        if rows.size == 0:
            return
        prev_row = np.empty_like(rows)
        prev_row[1:] = rows[:-1]
        prev_t = np.empty_like(t)
        prev_t[1:] = t[:-1]
        if self.last_row is None:
            prev_row[0], prev_t[0] = rows[0] - 1, t[0]
        else:
            prev_row[0], prev_t[0] = self.last_row, self.last_t
        gap = np.where(rows - prev_row > 1, np.abs(t - prev_t), 0.0)
        gap[rows == part_start] = np.inf
        self.last_row, self.last_t = rows[-1], t[-1]
        for f, v in zip(self.FIELDS, (t, offset.astype(np.float32), mean.astype(np.float32),
                                      sigma.astype(np.float32), rows, gap.astype(np.float32))):
            self.chunks[f].append(v)
        self.count += rows.size
        if self.count > SERVER_POINT_CAP:
            self.fold()
        else:
            merge_chunks(np, self.chunks)

    def arrays(self):
        np = self.np
        out = {}
        for f in self.FIELDS:
            c = self.chunks[f]
            out[f] = c[0] if len(c) == 1 else np.concatenate(c) if c else np.zeros(0)
            self.chunks[f] = [out[f]] if c else []
        return out

    def fold(self):
        """Folds consecutive rows into groups, twice as long each time, until
        at most half the cap is left: each group keeps the answers with its
        smallest and largest offset, and the longest silence in it."""
        np = self.np
        a = self.arrays()
        rows_seen = int(a["row"][-1] - a["row"][0]) + 1
        while 2 * rows_seen / self.group > SERVER_POINT_CAP // 2:
            self.group *= 2
        gid = a["row"] // self.group
        keep, starts = column_extremes(np, gid, a["offset"])
        gap = np.maximum.reduceat(a["gap"], starts)
        gap_of = gap[np.searchsorted(starts, keep, side="right") - 1]
        for f in self.FIELDS:
            self.chunks[f] = [a[f][keep]]
        self.chunks["gap"] = [gap_of]
        self.count = keep.size


class LogData:
    """Everything read from the log: per row and per server, compact arrays."""

    # Per row, as compact as the charts allow: seconds as float32 where
    # a millisecond below 1000 s is all that is drawn.
    ROW_FIELDS = ("stamp", "line", "part", "no_answer", "quick", "ensemble",
                  "loop", "freq", "corr", "corr_kind")

    def __init__(self, np):
        self.np = np
        self.rows = 0
        self.parts = []               # (line of the header, server count)
        self.header_counts = []       # the server count of every header, a cut one too
        self.chunks = {f: [] for f in self.ROW_FIELDS}
        self.servers = []             # ServerPoints in order of first appearance
        self.server_of = {}           # (number, name) -> ServerPoints
        self.answers = []             # per ServerPoints: rows it answered in
        self.part_servers = []        # per part: its ServerPoints by number
        self.prev_stamp = None        # of the last row of the current part
        self.prev_means = None
        self.part_start = 0           # row number of the current part's first row

    def start_part(self, line, names):
        self.parts.append((line, len(names)))
        series = []
        for k, name in enumerate(names):
            key = (k, name)
            if key not in self.server_of:
                self.server_of[key] = ServerPoints(self.np, name, k)
                self.server_of[key].index = len(self.servers)
                self.servers.append(self.server_of[key])
                self.answers.append(0)
            series.append(self.server_of[key])
        self.part_servers.append(series)
        self.prev_stamp = None
        self.prev_means = None
        self.part_start = self.rows

    def add_rows(self, n, values, cells, lines):
        """A batch of rows of the current part: values is rows x (3n + 5)."""
        np = self.np
        count = values.shape[0]
        stamp = values[:, 0]
        offset = values[:, 1:1 + 3 * n:3]
        mean = values[:, 2:2 + 3 * n:3]
        sigma = values[:, 3:3 + 3 * n:3]
        base = 1 + 3 * n
        ensemble, loop, freq = values[:, base], values[:, base + 2], values[:, base + 3]
        corr = np.array([0.0 if c is None or c == "0" else float(c) for c in cells])
        corr_kind = np.array([2 if c is None else 0 if c == "0" else 1 for c in cells], dtype=np.int8)

        # The row before each row of this part (none for the first).
        prev_stamp = np.empty(count)
        prev_stamp[1:] = stamp[:-1]
        prev_stamp[0] = np.nan if self.prev_stamp is None else self.prev_stamp
        prev_mean = np.empty_like(mean)
        prev_mean[1:] = mean[:-1]
        prev_mean[0] = np.nan if self.prev_means is None else self.prev_means
        has_prev = ~np.isnan(prev_stamp)
        mean_moved = (mean != prev_mean) & has_prev[:, None]
        sigma_set = (sigma != 0.0) & ~np.isnan(sigma)
        sigma_count = sigma_set.sum(axis=1)

        # A cycle without any answer: the report takes the time stamp and
        # one Sigma from the server that answered first in the last cycle
        # with answers, and writes an ensemble offset of 0.  So its stamp
        # repeats the row before; or its offset is 0 although at most one
        # server shows a Sigma, that server's own offset is not 0 (a lone
        # answer gives the ensemble its offset) and no mean moved.  A stamp
        # of 0 means no server has answered since the program started.
        carried = np.where(sigma_count == 1, np.where(sigma_set, offset, 0.0).sum(axis=1), 0.0)
        unexplained = (ensemble == 0.0) & (sigma_count <= 1) & \
                      ((sigma_count == 0) | (np.abs(carried) >= 0.002)) & ~mean_moved.any(axis=1)
        no_answer = (stamp == 0.0) | (stamp == prev_stamp) | unexplained

        # A quick sync: the loop hands the whole offset over (the loop
        # filter's output equals the ensemble offset) and every server's
        # statistics are reset (mean 0.000, Sigma 0.016 where it answered).
        means_zero = (np.abs(mean) < 0.0005).all(axis=1)
        reset_sigma = (~sigma_set | (np.abs(sigma - RESET_SIGMA) < 1e-9)).all(axis=1)
        quick = ~no_answer & (sigma_count > 0) & (ensemble == loop) & means_zero & reset_sigma

        answered = ~no_answer[:, None] & (sigma_set | (mean_moved & ~quick[:, None])) & \
            ~np.isnan(offset)

        rows = np.arange(self.rows, self.rows + count, dtype=np.int64)
        t = ntp_to_unix(stamp, np)
        for k, points in enumerate(self.part_servers[-1]):
            pick = answered[:, k]
            if pick.any():
                self.answers[points.index] += int(pick.sum())
                points.add(rows[pick], t[pick], offset[pick, k], mean[pick, k], sigma[pick, k],
                           self.part_start)
        c = self.chunks
        c["stamp"].append(stamp.copy())
        c["line"].append(np.asarray(lines, dtype=np.uint32))
        c["part"].append(np.full(count, len(self.parts) - 1, dtype=np.int32))
        c["no_answer"].append(no_answer)
        c["quick"].append(quick)
        c["ensemble"].append(ensemble.astype(np.float32))
        c["loop"].append(loop.astype(np.float32))
        c["freq"].append(freq.copy())
        c["corr"].append(corr.astype(np.float32))
        c["corr_kind"].append(corr_kind)
        self.prev_stamp = stamp[-1]
        self.prev_means = mean[-1].copy()
        self.rows += count
        merge_chunks(np, c)

    def arrays(self):
        np = self.np
        out = {}
        for f in self.ROW_FIELDS:
            c = self.chunks[f]
            out[f] = np.concatenate(c) if c else np.zeros(0)
            self.chunks[f] = []
        return out


def read_log(f, np, pool=None):
    """Reads the log from the binary file f: (LogData, warnings).  Raises
    LogError."""
    data = LogData(np)
    warnings_out = []
    lines = Lines(f)
    first = lines.peek(0)
    if first is None or (first == "" and lines.peek(1) is None):
        lines.check_overlong()
        raise LogError(0, "the file is empty")
    # Values beyond the float32 of the compact arrays become infinite
    # there (which the charts draw on their limit), and infinite ones may
    # meet: no warnings for either.
    with np.errstate(over="ignore", invalid="ignore"):
        read_parts(lines, data, warnings_out, np, pool)
    # A line too long ended the lines early: an error in the lines before
    # it has been reported first; else it is.
    lines.check_overlong()
    return data, warnings_out


def read_parts(lines, data, warnings_out, np, pool):
    """The parts of the log, one after the other, into data."""
    while lines.peek(0) is not None:
        header_line = lines.number
        m = HEADER.fullmatch(lines.peek(0).rstrip())
        if m:
            data.header_counts.append(int(m.group(1)))
        try:
            names = parse_header(lines)
        except EOFError as cut:
            warnings_out.append(f"line {cut.args[0]}: the file ends inside a header "
                                f"(cut while it was written?); it is left out")
            break
        data.start_part(header_line, names)
        n = len(names)
        # The first row starts with a line feed: one empty line after the
        # titles.  A header right after the titles (logging started twice
        # within one second, no cycle between) has no such line.
        line = lines.peek(0)
        if line == "":
            lines.advance()
            if lines.peek(0) is None:
                break
        elif line is not None and not line.startswith(HEADER_START):
            raise LogError(lines.number, "expected an empty line before the first row")
        read_rows(lines, n, data, warnings_out, np, pool)


def parse_batch(n, texts):
    """Checks and converts rows of a part with n servers (in a worker
    process, or in this one): (values, rows x (3n + 5), and the Corr.
    cells), or None when a row is not in the log's format; the caller then
    takes that batch row by row, for the message."""
    import numpy as np      # already loaded: workers are forked from the reader
    pattern = row_pattern(n)
    width = 3 * n + 5
    stripped, cells = [], []
    for text in texts:
        m = pattern.fullmatch(text)
        if m is None:
            return None
        cell = m.group(1)
        stripped.append(text if cell is None else text[:m.start(1)])
        cells.append(cell)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            values = np.fromstring(" ".join(stripped), sep=" ")
    except (ValueError, TypeError):
        values = np.zeros(0)      # a numpy without text parsing: the slow way below
    if values.size != len(texts) * width:
        values = np.array([float(x) for text in stripped for x in text.split()])
    values = values.reshape(len(texts), width)
    if (values[:, 0] > STAMP_MAX).any():
        return None               # the caller names the row
    return values, cells


def read_rows(lines, n, data, warnings_out, np, pool):
    """The rows of one part, up to the next header or the end of the file.
    Batches of rows are checked and converted by the worker processes of
    pool (if any), and taken into data in the order of the file."""
    pending = []              # (async result or None, texts, line numbers, last line of the file?)
    batch, numbers = [], []

    def take(entry):
        result, texts, nums, last = entry
        out = result.get() if result is not None else parse_batch(n, texts)
        if out is not None:
            data.add_rows(n, out[0], out[1], nums)
            return
        # Row by row, for the message that names the bad line.
        good, cells, good_numbers = [], [], []
        for k, (text, number) in enumerate(zip(texts, nums)):
            if text.strip() == "":
                raise LogError(number, "empty line among the rows")
            one = parse_batch(n, [text])
            if one is not None:
                good.append(one[0])
                cells += one[1]
                good_numbers.append(number)
                continue
            fields = diagnose_row(text, n, number, last and k == len(texts) - 1)
            if fields is None:
                warnings_out.append(f"line {number}: the last row is incomplete (the file was "
                                    f"cut while it was written); it is left out")
            else:
                good.append(np.array([fields[0]]))
                cells.append(fields[1])
                good_numbers.append(number)
        if good:
            data.add_rows(n, np.vstack(good), cells, good_numbers)

    def submit(last=False):
        if not batch:
            return
        texts, nums = list(batch), list(numbers)
        batch.clear()
        numbers.clear()
        to_pool = pool is not None and not last and len(texts) >= POOL_MIN_ROWS
        result = pool.apply_async(parse_batch, (n, texts)) if to_pool else None
        pending.append((result, texts, nums, last))
        # A few batches ahead of the workers at most.
        while len(pending) > (4 if pool is not None else 0):
            take(pending.pop(0))

    while True:
        line = lines.peek(0)
        if line is None:
            break
        at = line.find(HEADER_START)
        if at == 0:
            break                              # a new header on a line of its own
        if at < 0 and lines.peek(1) is not None:
            # The common case: rows with more rows after them.
            rows = lines.rows_ahead(BATCH_ROWS - len(batch))
            batch.extend(rows)
            numbers.extend(range(lines.number, lines.number + len(rows)))
            lines.advance(len(rows))
            if len(batch) >= BATCH_ROWS:
                submit()
            continue
        row_text = line if at < 0 else line[:at]
        last = at < 0
        if last:
            # A header cut within its first words, glued to the last row.
            for k in range(len(HEADER_START) - 1, 0, -1):
                if row_text.endswith(HEADER_START[:k]):
                    row_text = row_text[:-k]
                    warnings_out.append(f"line {lines.number}: the file ends inside a header "
                                        f"(cut while it was written?); it is left out")
                    break
        submit()
        batch.append(row_text)
        numbers.append(lines.number)
        submit(last=last)
        if at > 0:
            # The next header was appended to this row: go on with it as if
            # it started its own line.
            lines.replace(line[at:])
            break
        lines.advance()
    submit()
    while pending:
        take(pending.pop(0))


class Run:
    """The log, ready to chart: row times (estimated for cycles without an
    answer), events, and the answers of each server."""

    def __init__(self, data, np):
        self.np = np
        self.data = data
        r = data.arrays()
        self.r = r
        self.rows = data.rows
        stamp = r.pop("stamp")
        self.untimed = stamp == 0.0
        no_answer = r["no_answer"]
        self.no_answer = no_answer
        knots = np.flatnonzero(~no_answer)
        t = ntp_to_unix(stamp, np)
        del stamp
        # A cycle without an answer has no time of its own: it is placed
        # between the cycles with answers around it, evenly by cycle; before
        # the first and after the last answer, at the typical spacing of
        # the cycles next to it.
        silent_rows = np.flatnonzero(no_answer)
        if knots.size and silent_rows.size:
            kt = t[knots]
            est = np.interp(silent_rows, knots, kt)
            head = np.diff(kt[:17])
            tail = np.diff(kt[-17:])
            before = float(np.median(head[head > 0])) if (head > 0).any() else 16.0
            after = float(np.median(tail[tail > 0])) if (tail > 0).any() else 16.0
            lead = silent_rows < knots[0]
            est[lead] = kt[0] - (knots[0] - silent_rows[lead]) * before
            trail = silent_rows > knots[-1]
            est[trail] = kt[-1] + (silent_rows[trail] - knots[-1]) * after
            t[silent_rows] = est
            del est, kt
        del silent_rows
        self.timed = ~self.untimed & (knots.size > 0)
        self.t = t
        tt = t[self.timed]
        self.t_min = float(tt.min()) if tt.size else None
        self.t_max = float(tt.max()) if tt.size else None
        kind, corr = r["corr_kind"], r["corr"]
        timed = self.timed
        self.applied = timed & (kind == 1) & (corr != 0.0)
        self.events = {
            "coarse": timed & (kind == 1) & (np.abs(corr) > COARSE_LIMIT),
            "failed": timed & (kind == 1) & (corr == 0.0),
            "quick": timed & r["quick"],
            "back": np.zeros(self.rows, dtype=bool),
        }
        if knots.size > 1:
            back = knots[1:][np.diff(t[knots]) < 0]
            self.events["back"][back] = True
        del knots
        # Runs of cycles without an answer: from the answer before to the
        # answer after (or the run's own estimated times at either end).
        spans = []
        silent = no_answer & timed
        if silent.any():
            edges = np.flatnonzero(np.diff(np.r_[0, silent.astype(np.int8), 0]))
            for a, b in zip(edges[::2], edges[1::2]):
                start = t[a - 1] if a > 0 and not no_answer[a - 1] else t[a]
                end = t[b] if b < self.rows and not no_answer[b] else t[b - 1]
                spans.append((min(start, end), max(start, end)))
        self.spans = spans
        self.freq_learned = bool((r["freq"][timed] != 0.0).any())


def column_extremes(np, group, values):
    """For a nondecreasing group number: the indices (ascending) of each
    group's first smallest and first largest value, and where each group
    starts."""
    starts = np.flatnonzero(np.r_[True, group[1:] != group[:-1]])
    counts = np.diff(np.r_[starts, group.size])
    picks = []
    for reduce in (np.minimum, np.maximum):
        extreme = np.repeat(reduce.reduceat(values, starts), counts)
        hits = np.flatnonzero(values == extreme)
        first = np.r_[True, group[hits][1:] != group[hits][:-1]]
        picks.append(hits[first])
    return np.union1d(picks[0], picks[1]), starts


