// The second-order loop filter that turns each cycle's ensemble offset into
// an increment of the pending correction, learns the local clock's
// frequency error and keeps it in the file "drift".

#include "clock/loop_filter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "clock/state.h"
#include "ntp/ntp_time.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "screen/fatal.h"

namespace {

// The poll interval at which the time constant grows and the drift is
// learned, and the time-constant limit that locks the drift in.
constexpr int LOCK_POLL = 256;
constexpr double LOCK_TAU = 16.0 * 24.0 * LOCK_POLL;   // 98,304 s

}  // namespace

int replace_state_file(const char* name, const char* text) {
    int rc = file_replace(name, text);
    if (rc == -2) report_open_failure(name);
    return rc == 0 ? 0 : -1;
}

void write_drift() {
    // A frequency that is not a number or infinite would poison the next
    // start; the old file stays.
    double stored = -drift_freq;
    if (!std::isfinite(stored)) return;
    char line[64];
    std::snprintf(line, sizeof line, "%u,%lf\n", static_cast<unsigned>(drift_stamp), stored);
    // A failed write keeps the old file and is not fatal: the file is
    // rewritten at the next filter step anyway, and the clock keeps being
    // disciplined meanwhile.
    replace_state_file("drift", line);
}

void loop_filter(double* correction_out, double x, int poll) {
    ntp_time reading{};
    ntp_now(&reading);
    uint32_t now = reading.seconds;
    double P = static_cast<double>(poll);

    // The last coarse set could not be made: what the loop had built up is
    // what asked for it, and keeping it would ask for the same impossible
    // set every cycle. The pending correction is dropped and the loop starts
    // again as a quick sync starts it (the statistics stay), so this answer
    // starts afresh.
    if (loop_restart_pending) {
        loop_restart_pending = false;
        *correction_out = 0.0;
        loop_freq = 0.0;
        loop_prev_offset = 0.0;
        loop_tau = 24.0 * P;
        drift_stamp = now;
    }

    // An offset that is not finite carries no measurement; it is handled as
    // a cycle without answers so it can never reach loop_freq or the drift.
    if (x == 0.0 || !std::isfinite(x)) {
        if (!drift_known) {
            *correction_out = 0.0;
            return;
        }
        // Holdover. A clock set back past drift_stamp would make the
        // unsigned difference wrap to nearly 2^32 s; a difference that is
        // negative as a signed count is taken as no time at all, and the
        // stamp restarts from now.
        //
        // Between two cycles the stamp is at most about one polling interval
        // old. A stamp far older (a drift file left by a run days ago) says
        // nothing about how this clock ran meanwhile: multiplying it out
        // would step the clock by minutes with no server to confirm it. So
        // the holdover counts at most two polling intervals.
        uint32_t difference = now - drift_stamp;
        double elapsed = difference >= 0x80000000u ? 0.0 : static_cast<double>(difference);
        if (elapsed > 2.0 * P) elapsed = 2.0 * P;
        *correction_out += elapsed * drift_freq;
        drift_stamp = now;
        write_drift();
        return;
    }

    if (quick_sync.load()) {
        *correction_out = x;
        loop_freq = 0.0;
        loop_prev_offset = 0.0;
        loop_tau = 24.0 * P;
        if (mutex_request(&data_lock) == 0) {
            reset_server_stats();
            mutex_release(&data_lock);
        }
        drift_stamp = now;
        if (drift_known) write_drift();
        quick_sync_notify(false);
        quick_sync.store(0);
        return;
    }

    // Time constant: the first rule that matches applies.
    if (loop_tau < 24.0 * P) {
        loop_tau = 24.0 * P;
    } else if (poll == LOCK_POLL && loop_tau < LOCK_TAU) {
        loop_tau *= 1.1;
    } else if (poll < LOCK_POLL && loop_tau > 24.0 * P) {
        loop_tau /= 1.1;
    }

    double g = 16.0 / loop_tau;
    double e = std::tan(P / (2.0 * loop_tau));
    loop_freq = loop_freq + g * (1.0 + e) * x + g * (e - 1.0) * loop_prev_offset;
    *correction_out = *correction_out + loop_freq * P;
    loop_prev_offset = x;
    drift_stamp = now;

    if (poll == LOCK_POLL && loop_tau >= LOCK_TAU) {
        drift_freq = loop_freq;
        write_drift();
        drift_known = 1;
        return;
    }
    if (drift_known) write_drift();
}
