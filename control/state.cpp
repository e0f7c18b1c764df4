// The cycle's values and their start values.
#include "control/state.h"

int32_t poll_interval = 0;
int8_t poll_exponent = 0;
int32_t cycle_limit = 0, cycle_step = 0, cycle_index = 0;
int print_thread_id = 0;
bool print_thread_killed = false;

void control_reset() {
    poll_interval = 0;
    poll_exponent = 0;
    cycle_limit = 0;
    cycle_step = 0;
    cycle_index = 0;
    print_thread_id = 0;
    print_thread_killed = false;
}
