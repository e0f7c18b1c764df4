// The fine discipline: the loop's frequency to the clock, the small-offset
// gate of the polling interval and the time constant, exact corrections.
#include "clock/fine.h"

#include <cmath>

#include "clock/correct.h"
#include "clock/state.h"
#include "ntp/query.h"
#include "platform/clock.h"
#include "platform/slew.h"

// Start values in fine_reset (through clock_reset).
discipline_kind discipline_mode;
int fine_stamps;

namespace {

constexpr double COARSE_LIMIT = 0.5;              // s: above this the clock is set
constexpr double BAND_FULL = 0.0005;              // s: the small offset, full-resolution stamps
constexpr double BAND_MILLISECONDS = 0.002;       // s: the same on millisecond stamps
// The stamps' resolution, below which a correction says nothing. Full
// resolution reads nanoseconds, but the wire's 2^-32 s and the exchange's
// own jitter make a microsecond the finest step worth making; left to us.
constexpr double RESOLUTION_FULL = 1e-6;          // s
constexpr double RESOLUTION_MILLISECONDS = 0.001; // s
constexpr double SLEW_SHARE = 0.25;               // of the polling interval a slew may take
// The loop's time constant is 24 intervals, so each doubling makes it twice
// as slow: a doubling as soon as one offset is small leaves the rest of the
// start (an error of x over a time constant is x / 24P of frequency) to a
// loop too slow to take it out, and the clock sits off by some tenths of a
// millisecond for hours. So the interval waits for 16 offsets in a row under
// half the band: at 16 s that is four minutes, and 256 s is reached after
// about an hour. Left to us; chosen on the simulation (every seed within
// 2 ms; over the VM bench's half hour a third of the RMS of a doubling at
// once; on millisecond stamps back within 2 ms after a frequency step) and
// in the VM beside chronyd.
constexpr int QUIET_CYCLES = 16;

int quiet_run = 0;              // cycles in a row under half the band

double cycle_interval = 16.0;   // s, of the last filter step

double handed_frequency = 0.0;  // s/s, what the clock took at the last hand-over

}  // namespace

bool discipline_fine() { return discipline_mode == DISCIPLINE_FINE; }

double fine_small_band() { return fine_stamps == STAMPS_FULL ? BAND_FULL : BAND_MILLISECONDS; }

double fine_threshold() {
    return fine_stamps == STAMPS_FULL ? RESOLUTION_FULL : RESOLUTION_MILLISECONDS;
}

double fine_hand_over(double frequency, double interval) {
    if (!std::isfinite(frequency)) return 0.0;
    double applied = 0.0;
    // A clock that refuses the frequency runs on at the one it had; the
    // correction carries the rest.
    if (clock_set_frequency(frequency, &applied) != 0) applied = clock_frequency();
    handed_frequency = applied;
    return (frequency - applied) * interval;
}

bool fine_interval_may_double(double offset) {
    if (std::fabs(offset) < 0.5 * fine_small_band()) {
        quiet_run++;
    } else {
        quiet_run = 0;   // a NaN too
    }
    if (quiet_run < QUIET_CYCLES) return false;
    quiet_run = 0;
    return true;
}

int fine_quiet_cycles() { return QUIET_CYCLES; }

double fine_frequency_handed() { return handed_frequency; }

bool fine_tau_may_grow(double offset) { return std::fabs(offset) < fine_small_band(); }

// The same arithmetic as the slew service's own check against the deadline
// fine_correct gives it.
bool fine_slew_fits(double amount, double interval, long nominal_tick) {
    double needed = slew_time_needed(amount, nominal_tick, nominal_tick);
    return needed >= 0 && needed <= SLEW_SHARE * interval;
}

void fine_note_interval(double interval) { cycle_interval = interval; }

int fine_correct(const double* correction_in) {
    double v = *correction_in;
    if (!std::isfinite(v)) return RESULT_NOTHING;
    if (std::fabs(v) > COARSE_LIMIT) {
        shift_block.shift_request.store(v);
        // Exactly the amount: held off from the other threads like the
        // classic set, so nobody reads a half-set time.
        crit_enter();
        int rc = clock_step(v);
        crit_exit();
        if (rc == 0) return RESULT_COARSE_DONE;
        loop_restart_pending = true;
        return RESULT_COARSE_FAILED;
    }
    if (std::fabs(v) <= fine_threshold()) return RESULT_NOTHING;
    // The virtual and manual clocks step, so every figure measured on them
    // holds; the system clock slews where the slew fits the interval
    // (fine_slew_fits says which), so once in step it does not go back.
    shift_block.shift_request.store(v);
    if (clock_current_backend() == CLOCK_SYSTEM) {
        // The slew service steps by itself where the slew would not end by
        // the deadline: a quarter of the interval, well within the cycle.
        int rc = clock_slew(v, clock_now() + SLEW_SHARE * cycle_interval);
        return rc == 0 || rc == 1 ? RESULT_SHIFT_DONE : RESULT_COARSE_FAILED;
    }
    if (clock_step(v) != 0) return RESULT_COARSE_FAILED;
    return RESULT_SHIFT_DONE;
}

void fine_start() {
    if (!discipline_fine() || !drift_known) return;
    loop_freq = drift_freq;
    fine_hand_over(loop_freq, 0.0);
}

void fine_reset() {
    discipline_mode = DISCIPLINE_CLASSIC;
    fine_stamps = STAMPS_FULL;
    quiet_run = 0;
    cycle_interval = 16.0;
    handed_frequency = 0.0;
}
