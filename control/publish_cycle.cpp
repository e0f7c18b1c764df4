// The kernel, the status file and the metrics file after each cycle.
#include "control/publish_cycle.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock/kernel_bounds.h"
#include "control/cycle_summary.h"
#include "control/metrics_file.h"
#include "control/status_file.h"
#include "ntp/select.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/instance.h"
#include "platform/kernel_time.h"
#include "platform/publish.h"
#include "screen/screen.h"
#include "screen/text.h"

bool tell_kernel;   // start value in publish_cycle_reset

namespace {

bool status_failed = false;
bool metrics_failed = false;

void note_write(int rc, const std::string& path, bool* failed) {
    if (rc == 0) {
        *failed = false;
        return;
    }
    if (*failed) return;
    *failed = true;
    char line[81];
    std::snprintf(line, sizeof line, "Unable to write %s: %s", path.c_str(), std::strerror(rc));
    show_message(line, screen_buffer, 0, ALIGN_LEFT);
}

}  // namespace

void publish_cycle_setup(const std::string& metrics) {
    bool system_clock = clock_current_backend() == CLOCK_SYSTEM;
    status_path = status_path_for_lock(instance_lock_path_of_environment(system_clock), system_clock);
    // With the lock held, a status file there is one a run that ended left:
    // until this run's first cycle, chronark --status would show it as this
    // run's, fresh if that run ended moments ago (a restart).
    if (!status_path.empty()) file_withdraw(status_path);
    metrics_path = metrics;
    tell_kernel = system_clock;
}

void publish_cycle_reset() {
    tell_kernel = false;
    status_failed = false;
    metrics_failed = false;
}

void publish_cycle(bool corrected, int result) {
    kernel_bounds bounds{0, 0};
    // The servers used: with selection by agreement, the majority alone.
    int used_count = 0;
    const int8_t* used = used_servers(&used_count);
    if (tell_kernel && corrected && used_count > 0) {
        double sigma = ensemble_variance > 0.0 ? std::sqrt(ensemble_variance) : 0.0;
        if (kernel_error_bounds(server_table, used, used_count, ensemble_offset, sigma, &bounds) == 0)
            kernel_time_synchronised(bounds.maxerror_us, bounds.esterror_us);
        else
            kernel_time_release();   // the answers put the clock beyond any bound the kernel takes
    }
    cycle_summary_take(corrected, result, bounds.maxerror_us, bounds.esterror_us);
    note_write(write_status_file(), status_path, &status_failed);
    note_write(write_metrics_file(), metrics_path, &metrics_failed);
}
