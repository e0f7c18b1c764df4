// The second-order loop filter that turns each cycle's ensemble offset into
// an increment of the pending correction, learns the local clock's
// frequency error and keeps it in the file "drift".
#include "clock/loop_filter.h"

#include <cmath>
#include <cstdint>

#include "clock/fine.h"
#include "clock/state.h"
#include "clock/state_files.h"
#include "ntp/ntp_time.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/sync.h"

namespace {

// The poll interval at which the time constant grows and the drift is
// learned, and the time-constant limit that locks the drift in.
constexpr int LOCK_POLL = 256;
// The shortest time constant, in polling intervals: where the loop starts
// and restarts, and the floor it is held at.
constexpr double TAU_POLLS = 24.0;
constexpr double LOCK_TAU = 16.0 * TAU_POLLS * LOCK_POLL;   // 98,304 s

double shortest_tau(double P) { return TAU_POLLS * P; }

// No quartz clock is off by more than 500 ppm, the drift file's own limit:
// a learned frequency beyond it is a server's doing, and a clock run at it
// would walk away without bound.
constexpr double FREQUENCY_LIMIT = 500e-6;

double bounded_frequency(double f) {
    return f > FREQUENCY_LIMIT ? FREQUENCY_LIMIT : (f < -FREQUENCY_LIMIT ? -FREQUENCY_LIMIT : f);
}

double applied_frequency = 0.0;   // s/s, of the last step (loop_frequency_applied)

// The loop starts afresh from this correction: no frequency learned, no
// offset before, the shortest time constant, and the drift stamp now.
void restart_loop(double* correction_out, double start, double P, uint32_t now) {
    *correction_out = start;
    loop_freq = 0.0;
    // The fine discipline's clock runs at the loop's frequency: it starts
    // again from the learned one, which the clock takes at once.
    if (discipline_fine() && drift_known) loop_freq = drift_freq;
    if (discipline_fine()) fine_hand_over(loop_freq, 0.0);
    loop_prev_offset = 0.0;
    loop_tau = shortest_tau(P);
    drift_stamp = now;
}

}  // namespace

void loop_filter(double* correction_out, double x, int poll) {
    ntp_time reading{};
    ntp_now(&reading);
    uint32_t now = reading.seconds;
    double P = static_cast<double>(poll);
    fine_note_interval(P);

    // The last coarse set could not be made: what the loop had built up is
    // what asked for it, and keeping it would ask for the same impossible
    // set every cycle. The pending correction is dropped and the loop
    // restarts from zero; unlike a quick sync it takes nothing of this
    // offset at once and keeps the statistics: the offset goes through the
    // filter below like any other.
    if (loop_restart_pending) {
        loop_restart_pending = false;
        restart_loop(correction_out, 0.0, P, now);
    }

    // An offset that is not finite carries no measurement; it is handled as
    // a cycle without answers so it can never reach loop_freq or the drift.
    if (x == 0.0 || !std::isfinite(x)) {
        if (!drift_known) {
            *correction_out = 0.0;
            applied_frequency = 0.0;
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
        // The fine discipline's clock runs at the learned frequency itself.
        *correction_out += discipline_fine() ? fine_hand_over(drift_freq, elapsed) : elapsed * drift_freq;
        applied_frequency = drift_freq;
        drift_stamp = now;
        write_drift();
        return;
    }

    // A quick sync, or a step the guard confirmed: the whole offset becomes
    // the correction, and the loop and the statistics start afresh.
    bool asked = quick_sync.load() != 0;
    if (asked || loop_step_pending) {
        loop_step_pending = false;
        restart_loop(correction_out, x, P, now);
        applied_frequency = loop_freq;
        if (mutex_request(&data_lock) == 0) {
            reset_server_stats();
            mutex_release(&data_lock);
        }
        if (drift_known) write_drift();
        if (asked) {
            quick_sync_notify(false);
            quick_sync.store(0);
        }
        return;
    }

    // Time constant: the first rule that matches applies.
    if (loop_tau < shortest_tau(P)) {
        loop_tau = shortest_tau(P);
    } else if (poll == LOCK_POLL && loop_tau < LOCK_TAU && (!discipline_fine() || fine_tau_may_grow(x))) {
        loop_tau *= 1.1;
    } else if (poll < LOCK_POLL && loop_tau > shortest_tau(P)) {
        loop_tau /= 1.1;
    }

    double g = 16.0 / loop_tau;
    double e = std::tan(P / (2.0 * loop_tau));
    loop_freq = loop_freq + g * (1.0 + e) * x + g * (e - 1.0) * loop_prev_offset;
    // loop_freq also carries the loop's answer to the offset (integrated
    // into the correction each interval; the fine discipline's clock takes
    // what it can of it, at most 500 ppm, and the correction the rest), so
    // it is left as the loop makes it: only what it locks into drift_freq,
    // the learned frequency, is bounded.
    // The fine discipline hands the frequency to the clock for the coming
    // interval; the correction carries only what the clock cannot take.
    *correction_out = *correction_out + (discipline_fine() ? fine_hand_over(loop_freq, P) : loop_freq * P);
    applied_frequency = loop_freq;
    loop_prev_offset = x;
    drift_stamp = now;

    if (poll == LOCK_POLL && loop_tau >= LOCK_TAU) {
        drift_freq = bounded_frequency(loop_freq);
        write_drift();
        drift_known = 1;
        return;
    }
    if (drift_known) write_drift();
}

double loop_frequency_applied() { return applied_frequency; }

void loop_filter_reset() { applied_frequency = 0.0; }
