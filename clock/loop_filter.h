// The loop filter that turns each cycle's offset into the pending
// correction, and the drift file it keeps.
#pragma once

// One step of the loop filter with this cycle's offset (main thread).
void loop_filter(double* correction, double offset, int poll_interval);
// Rewrite drift atomically; a value that is not finite is never written.
void write_drift();

// The largest frequency error a drift file is believed for, in seconds per
// second (500 ppm, the kernel's own limit). No quartz clock is off by more
// than a few hundred ppm; a file beyond this is damaged or planted, and
// believing it would move the clock by that share of every interval.
constexpr double DRIFT_FREQ_LIMIT = 500e-6;

// Replace the state file name with text (see file_replace): through a
// temporary file, flushed and renamed, or rewritten in place where no
// temporary can be made. A file that cannot be opened at all ends the
// program through report_open_failure(name). Returns 0, or -1 when the
// write, flush or rename failed (the old file stays).
int replace_state_file(const char* name, const char* text);
