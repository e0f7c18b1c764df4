// The polling cycle's values and their start values.
#pragma once
#include <cstdint>

// The cycle's own values; the other parts get the interval and the exponent
// as arguments (loop_filter, request_template), never from here.
extern int32_t poll_interval;                // s
extern int8_t poll_exponent;                 // request_template byte 2
extern int32_t cycle_limit, cycle_step, cycle_index;
extern int print_thread_id;                  // 0 = none started yet
extern bool print_thread_killed;             // that report was killed after its wait ran out
// Back to the start values.
void control_reset();
