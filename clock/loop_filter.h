// The loop filter that turns each cycle's offset into the pending
// correction and learns the clock's frequency error (kept in "drift",
// clock/state_files.h).
#pragma once

// One step of the loop filter with this cycle's offset (main thread).
void loop_filter(double* correction, double offset, int poll_interval);
