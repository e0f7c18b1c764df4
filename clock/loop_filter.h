// The loop filter that turns each cycle's offset into the pending
// correction and learns the clock's frequency error (kept in "drift",
// clock/state_files.h).
#pragma once

// One step of the loop filter with this cycle's offset (main thread).
void loop_filter(double* correction, double offset, int poll_interval);

// The frequency (s/s) the last filter step applied: what it integrated into
// the correction (the loop's frequency after a measured offset, the learned
// one in a holdover, none before the loop has a frequency). With the fine
// discipline the clock runs at it as far as it could take it
// (fine_frequency_handed).
double loop_frequency_applied();

// Back to no step made (clock_reset calls it).
void loop_filter_reset();
