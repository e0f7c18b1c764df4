// The polling cycle: the exchanges, the ensemble, the interval, the
// correction and the report; and the shutdown after the last cycle.
#pragma once
#include <cstdint>

#include "clock/discipline_step.h"

// The polling cycles and the shutdown; returns the exit status.
int run_cycles();
// One polling cycle, its sleep included (what run_cycles repeats): for
// running the program's own cycle on simulated time.
void run_cycle();
// Give the last cycle's report up to a second to finish (before its state
// is started afresh).
void cycle_report_finish();

// The report step of a cycle: wait up to 1000 ms for the last report, then
// start a fresh one, or kill the stuck one (a fresh report starts again in
// a later cycle once the killed one is gone). Returns 1 when a report was
// started, 0 when a stuck one was killed instead.
int start_cycle_report();

// The selection of a cycle once its answers are in (select_servers under
// data_lock): cycle_no_majority set, the falsetickers and a missing
// majority shown on message line 0. Returns the servers to use (see
// used_servers), their number in *used_count.
const int8_t* cycle_select(int* used_count);
// Pure pieces, for tests.
// Seconds to sleep at the end of a cycle.
int32_t cycle_sleep_seconds(int32_t interval, uint32_t start_seconds, uint32_t after_seconds);
// Format a per-server message into out (size bytes), cutting a long name so
// the text fits; returns out.
char* format_server_message(char* out, int size, const char* format, const char* name, int length);
