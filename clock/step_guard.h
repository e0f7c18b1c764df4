// The guard against one server or one cycle stepping a clock that was in
// step: a step is believed only when several cycles in a row measure it
// alike.
#pragma once

// Once a cycle with answers has measured an ensemble offset under
// STEP_GUARD_IN_STEP, the clock was in step. From then on an offset over
// STEP_GUARD_LIMIT (one the correction would make a coarse set of) is
// corrected only when STEP_GUARD_CYCLES consecutive cycles with answers
// measure such an offset within STEP_GUARD_AGREE of one another; the cycles
// before correct nothing. The step so confirmed is one set by the agreed
// offset (the newest of them), the loop restarting from it, and the guard
// stays armed for the next. Before the clock was ever in step (a start far
// off: a dead CMOS battery, a new machine) nothing is held, and neither is
// a quick sync that was asked for (the quick start, F6).
constexpr double STEP_GUARD_IN_STEP = 0.5;   // s
constexpr double STEP_GUARD_LIMIT = 0.5;     // s
constexpr double STEP_GUARD_AGREE = 1.0;     // s
enum { STEP_GUARD_CYCLES = 3 };

// step_guard_check verdicts: free to correct as the loop would, held
// (correct nothing), and confirmed (set the clock by this offset and
// restart the loop from it).
enum { STEP_FREE = 0, STEP_HELD = 1, STEP_CONFIRMED = 2 };

// The guard's state (main thread; the report reads step_guard_count in
// order after the cycle, as it reads the ensemble).
extern bool step_guard_in_step;                        // the clock was in step in this run
extern double step_guard_offsets[STEP_GUARD_CYCLES];   // s: the agreeing large offsets, oldest first
extern int step_guard_count;                           // how many of them are held so far
// Back to "never in step, nothing held" (clock_reset calls it).
void step_guard_reset();

// The verdict on the ensemble offset of one cycle with answers. A cycle
// without answers (or without a majority) is not shown to the guard: it
// neither counts toward a run of agreeing cycles nor breaks one. An offset
// that is not finite is free (the loop filter takes it as no answer) and
// leaves the guard as it was. quick_sync_asked: a quick sync is pending,
// which sets the clock at once (free; a run being counted is dropped).
int step_guard_check(double offset, bool quick_sync_asked = false);
