// The kernel, the status file and the metrics file after each cycle.
#include "control/publish_cycle.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock/kernel_bounds.h"
#include "control/cycle_summary.h"
#include "control/metrics_file.h"
#include "control/state.h"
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

// The local clock at the end of the last cycle with answers, and the
// polling interval it set; has_answered is false until there was one.
bool has_answered = false;
double answered_at = 0.0;
int answered_interval = 0;

// Without answers the kernel is told unsynchronised once two polling
// intervals have passed since the last cycle with answers (its own growth
// of maxerror would take 16 s and more). Both ends are taken when a cycle
// ends; a cycle starts up to a second before its interval is up (its sleep
// counts whole seconds), which the second less allows for.
constexpr double QUIET_SLACK_S = 1.0;

void release_kernel_when_quiet() {
    if (!has_answered || !kernel_time_told()) return;
    double quiet = clock_now() - answered_at;
    // A clock set back since counts as two intervals gone.
    if (quiet < 0.0 || quiet >= 2.0 * answered_interval - QUIET_SLACK_S) kernel_time_release();
}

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
    has_answered = false;
    answered_at = 0.0;
    answered_interval = 0;
    publish_end_prepare("", "", 0, "");
}

void publish_cycle(bool corrected, int result) {
    kernel_bounds bounds{0, 0};
    bool told = false;
    // Answers without a majority that agrees are no answers; the servers
    // used are, with selection by agreement, the majority alone.
    int used_count = 0;
    const int8_t* used = used_servers(&used_count);
    bool answers = used_count > 0 && !cycle_no_majority;
    if (answers) {
        has_answered = true;
        answered_at = clock_now();
        answered_interval = poll_interval;
    }
    if (tell_kernel && corrected && answers) {
        double sigma = ensemble_variance > 0.0 ? std::sqrt(ensemble_variance) : 0.0;
        if (kernel_error_bounds(server_table, used, used_count, ensemble_offset, sigma, &bounds) == 0)
            told = kernel_time_synchronised(bounds.maxerror_us, bounds.esterror_us) == 0;
        else
            kernel_time_release();   // the answers put the clock beyond any bound the kernel takes
    } else if (tell_kernel && !answers) {
        release_kernel_when_quiet();
    }
    cycle_summary_take(corrected, result, told, bounds.maxerror_us, bounds.esterror_us);
    note_write(write_status_file(), status_path, &status_failed);
    note_write(write_metrics_file(), metrics_path, &metrics_failed);
    // What every end of the run leaves, made now so that a crash's signal
    // handler only has to write it: the metrics saying unsynchronised, and
    // no status file.
    std::string ended;
    if (!metrics_path.empty()) {
        cycle_summary end = last_cycle;
        end.synchronised = false;
        ended = format_metrics(end);
    }
    publish_end_prepare(metrics_path, ended, METRICS_MODE, status_path);
}
