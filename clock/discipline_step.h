// The discipline's part of a polling cycle once its answers are in and
// selected: the ensemble, the step guard, the polling interval, and the
// identification of the RTC type or the correction step. The cycle and the
// discipline simulation both run it, so what the simulation measures is
// what the cycle does.
#pragma once
#include <cstdint>

// Whether the discipline corrects: the RTC type is known, or the fine
// discipline (which never uses the RTC model) runs.
bool discipline_known();

// The correction step of a cycle once the RTC type is known: the loop filter
// with the cycle's offset, then correct_clock, tried again up to
// CORRECTION_RETRIES times CORRECTION_RETRY_MS apart while the result is one
// worth retrying (RTC busy, wait missed, thread timed out) and no stop was
// asked. observer, when given, hears each attempt's result and the clock
// reading taken just before it (the discipline simulation accounts each
// one). Returns the last result.
enum { CORRECTION_RETRIES = 5, CORRECTION_RETRY_MS = 200 };
typedef void (*attempt_observer)(int result, double started, void* context);
int correction_step(double offset, int32_t interval, attempt_observer observer, void* context);
// The same after the step guard's verdict on the offset (clock/step_guard.h):
// a held offset corrects nothing, not even the loop filter sees it
// (RESULT_STEP_HELD); a confirmed step restarts the loop from the offset,
// so the clock is set by it; a free one is the correction step as it is.
int guarded_correction_step(int verdict, double offset, int32_t interval, attempt_observer observer,
                            void* context);

// Interval adaptation after the ensemble while the discipline corrects.
void adapt_poll_interval(double offset, int32_t* interval, int8_t* exponent);

// The discipline's part of a cycle once its answers are in and selected
// (used[0..used_count-1], see used_servers): the ensemble over them (none:
// a cycle without a measurement, offset 0, the interval kept), the step
// guard, the polling interval (*interval, *exponent), the watch of the last
// shift's landing, and then the identification or the guarded correction
// step (observer as for correction_step), whose result goes to
// shift_result. Returns whether a correction step ran. cycle_started: the
// local clock as the cycle began.
bool discipline_step(const int8_t* used, int used_count, double cycle_started, int32_t* interval, int8_t* exponent,
                     attempt_observer observer, void* context);
