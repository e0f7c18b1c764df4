// How a run starts: with the loop alone (the default), or with the quick
// sync armed by the program itself, as a service must start without anyone
// to press F6.
#pragma once

enum start_mode { START_LOOP = 0, START_QUICK = 1 };

// Set by start-up from CHRONARK_START (and by the simulation); the loop by
// default. Nothing else of the discipline depends on it.
extern start_mode discipline_start;

// With START_QUICK the quick sync is armed before the first cycle that
// corrects (the identification, where one runs, comes first), and armed
// again when the cycle that used it made a coarse set: the set lands on a
// whole second, and the next quick sync hands what it left to one shift.
// The three calls bracket the correction step of every correcting cycle;
// with START_LOOP they do nothing.
void quick_start_before_filter();
void quick_start_after_filter();
void quick_start_after_correction(int result);

// Whether the quick start will arm its quick sync in the coming correction
// step (the first correcting cycle of a quick start), so that cycle's
// offset is one the quick sync sets at once.
bool quick_start_pending();

// Back to the loop start and "no correcting cycle yet" (clock_reset calls it).
void quick_start_reset();
