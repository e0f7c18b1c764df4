// Program control: start-up, configuration, the polling cycle and shutdown.
#pragma once
#include <cstdint>

#include "ntp/server_table.h"

// The cycle's own values; the other parts get the interval and the exponent
// as arguments (loop_filter, request_template), never from here.
extern int32_t poll_interval;                // s
extern int8_t poll_exponent;                 // request_template byte 2
extern int32_t cycle_limit, cycle_step, cycle_index;
extern int print_thread_id;                  // 0 = none started yet
extern bool print_thread_killed;             // that report was killed after its wait ran out
// Back to the start values.
void control_reset();

// Start-up steps 1..16; returns 0 to go on with the cycles. On any refusal
// it does not return.
int start_up(int argc, char** argv);
// The polling cycles and the shutdown; returns the exit status.
int run_cycles();

// The report step of a cycle: wait up to 1000 ms for the last report, then
// start a fresh one, or kill the stuck one (a fresh report starts again in
// a later cycle once the killed one is gone). Returns 1 when a report was
// started, 0 when a stuck one was killed instead.
int start_cycle_report();

// chronark --query HOST...: one exchange with each of the count hosts, a
// line per host on standard output; 0 when every host answered well, else 1.
int run_query_command(int count, char* const* hosts);
// The line of one host: record after query_host, socket_result what
// query_host returned. 1 when the host answered well, else 0.
int format_query_line(const server_record* record, int socket_result, char* out, int size);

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

// Pure pieces, for tests.
int compute_poll_exponent(int32_t interval);
// Interval adaptation after form_ensemble while rtc_known.
void adapt_poll_interval(double offset, int32_t* interval, int8_t* exponent);
// Seconds to sleep at the end of a cycle.
int32_t cycle_sleep_seconds(int32_t interval, uint32_t start_seconds, uint32_t after_seconds);
// Format a per-server message into out (size bytes), cutting a long name so
// the text fits; returns out.
char* format_server_message(char* out, int size, const char* format, const char* name, int length);
// Read the state files (start-up steps 7 and 8).
void read_rtc_type_file();
void read_drift_file();
// Read cfg_data: 0, or the line number that is bad (1 or 2), or -1 when it
// cannot be opened. Fills the server names, server_count and the interval.
// more_than_22 is set when lines were left over.
int read_cfg_data(const char* path, int32_t* interval, bool* more_than_22);
