// The fine discipline: the same loop filter, with its frequency handed to
// the clock's frequency control, the polling interval and the time constant
// growing only while the offset is small, and corrections made exactly.
// The classic discipline (the default) is the loop as it always was.
#pragma once
#include <cstdint>

enum discipline_kind { DISCIPLINE_CLASSIC = 0, DISCIPLINE_FINE = 1 };

// Set by start-up from CHRONARK_DISCIPLINE (and by the simulation and tests).
extern discipline_kind discipline_mode;
// The resolution of the local stamps the fine discipline's bands are set
// for: the program always stamps at full resolution in the fine mode; the
// simulation also runs it on millisecond stamps. One of ntp/query.h's
// stamp_resolution values.
extern int fine_stamps;

bool discipline_fine();

// The band of the small offset: the polling interval doubles, and the time
// constant grows at 256 s, only while |offset| is below it; the interval
// halves above twice it. 0.5 ms on full-resolution stamps, 2 ms on
// millisecond ones.
double fine_small_band();
// Corrections at or below the stamps' resolution are left alone.
double fine_threshold();

// The hand-over of the loop's frequency: the clock takes frequency (s/s)
// for the coming interval, as far as its +-500 ppm go; returns what it
// could not take, integrated over interval seconds, for the correction to
// carry. Nothing is counted twice: what the clock runs at is not also
// added to the correction.
double fine_hand_over(double frequency, double interval);
// The frequency (s/s) the clock took at the last hand-over: what it runs
// at now, as far as its +-500 ppm went (0 before the first).
double fine_frequency_handed();

// Whether the polling interval may double in this cycle: once the offset
// has stayed under half the small band for fine_quiet_cycles() cycles in a
// row (this one the last of them); the count starts again after each
// doubling. Called once a cycle, with the ensemble offset.
bool fine_interval_may_double(double offset);
int fine_quiet_cycles();

// Whether the time constant may grow in this filter step.
bool fine_tau_may_grow(double offset);

// Whether a sub-second shift of amount (s) is slewed on the system clock:
// where the slew service (at most 10 % off the clock's rate) ends it within
// a quarter of the polling interval; anything longer is stepped exactly.
// nominal_tick: the kernel's tick at its own rate (microseconds).
bool fine_slew_fits(double amount, double interval, long nominal_tick);

// The fine correction: returns a clock/correct.h result. More than 0.5 s is
// a coarse set by exactly the amount; at or below the threshold nothing;
// otherwise a shift of exactly the amount (never through the RTC model): a
// slew on the system clock where it fits, else a step. shift_request
// receives the amount made. The interval is the one of the last filter
// step (fine_note_interval).
int fine_correct(const double* correction);
void fine_note_interval(double interval);

// At start-up, after the drift file was read: a learned frequency is where
// the loop starts, and the clock takes it at once.
void fine_start();
// Back to the classic discipline (clock_reset calls it).
void fine_reset();
