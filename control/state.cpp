// The cycle's values and their start values.
#include "control/state.h"

#include "control/cycle_summary.h"
#include "control/metrics_file.h"
#include "control/publish_cycle.h"
#include "control/status_file.h"

// The start values are those of control_reset, which the program runs first.
int32_t poll_interval;
int8_t poll_exponent;
int32_t cycle_limit, cycle_step, cycle_index;
int print_thread_id;
bool print_thread_killed;

void control_reset() {
    poll_interval = 0;
    poll_exponent = 0;
    cycle_limit = 0;
    cycle_step = 0;
    cycle_index = 0;
    print_thread_id = 0;
    print_thread_killed = false;
    cycle_summary_reset();
    publish_cycle_reset();
    status_path.clear();
    metrics_path.clear();
}
