// The polling cycle: the exchanges, the ensemble, the interval, the
// correction and the report; and the shutdown after the last cycle.
#pragma once
#include <cstdint>

// The polling cycles and the shutdown; returns the exit status.
int run_cycles();

// The report step of a cycle: wait up to 1000 ms for the last report, then
// start a fresh one, or kill the stuck one (a fresh report starts again in
// a later cycle once the killed one is gone). Returns 1 when a report was
// started, 0 when a stuck one was killed instead.
int start_cycle_report();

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

// The selection of a cycle once its answers are in (select_servers under
// data_lock): cycle_no_majority set, the falsetickers and a missing
// majority shown on message line 0. Returns the servers to use (see
// used_servers), their number in *used_count.
const int8_t* cycle_select(int* used_count);
// The discipline's part of a cycle once its answers are in and selected
// (used[0..used_count-1], see used_servers): the ensemble over them (none:
// a cycle without a measurement, offset 0, the interval kept), the step
// guard, the polling interval, and then the identification or the guarded
// correction step, whose result goes to shift_result. Returns whether a
// correction step ran. cycle_started: the local clock as the cycle began.
bool cycle_discipline(const int8_t* used, int used_count, double cycle_started);

// Pure pieces, for tests.
// Interval adaptation after form_ensemble while rtc_known.
void adapt_poll_interval(double offset, int32_t* interval, int8_t* exponent);
// Seconds to sleep at the end of a cycle.
int32_t cycle_sleep_seconds(int32_t interval, uint32_t start_seconds, uint32_t after_seconds);
// Format a per-server message into out (size bytes), cutting a long name so
// the text fits; returns out.
char* format_server_message(char* out, int size, const char* format, const char* name, int length);
