// The discipline's part of a polling cycle once its answers are in: the
// ensemble, the step guard, the polling interval, the identification of the
// RTC type or the correction step. The cycle and the discipline simulation
// both run it.
#include "clock/discipline_step.h"

#include <cmath>

#include "clock/correct.h"
#include "clock/fine.h"
#include "clock/identify.h"
#include "clock/loop_filter.h"
#include "clock/quick_start.h"
#include "clock/state.h"
#include "clock/step_guard.h"
#include "ntp/select.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "platform/slew.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

// The polling interval runs from 16 s to 256 s: doubled while the offset is
// small, halved while it is large.
constexpr int32_t POLL_SHORTEST = 16;
constexpr int32_t POLL_LONGEST = 256;
constexpr double OFFSET_SMALL = 0.016;   // s: below it the interval doubles
constexpr double OFFSET_LARGE = 0.25;    // s: above it the interval halves
// How long a trial shift has to end: the next exchange comes after the
// identification's own 2 s and the cycle's pause of 2 s.
constexpr double IDENTIFY_SHIFT_WINDOW_S = 4.0;

}  // namespace

// The fine discipline never moves the clock through the RTC model, so it
// has no use for the RTC type and makes no trial shift: the trial would
// throw a quarter of a second into a clock that may already be in step
// (a service started on a machine whose kernel kept its frequency).
bool discipline_known() { return rtc_known || discipline_fine(); }

int correction_step(double offset, int32_t interval, attempt_observer observer, void* context) {
    quick_start_before_filter();
    loop_filter(&correction, offset, interval);
    quick_start_after_filter();
    auto attempt = [&] {
        double started = observer != nullptr ? clock_now() : 0.0;
        int result = correct_clock(&correction);
        if (observer != nullptr) observer(result, started, context);
        return result;
    };
    int result = attempt();
    for (int retries = 0; (result & retryable_results) != 0 && retries < CORRECTION_RETRIES; retries++) {
        if (stop_requested()) break;
        dos_sleep(CORRECTION_RETRY_MS);
        result = attempt();
    }
    quick_start_after_correction(result);
    return result;
}

int guarded_correction_step(int verdict, double offset, int32_t interval, attempt_observer observer,
                            void* context) {
    if (verdict == STEP_HELD) return RESULT_STEP_HELD;
    if (verdict == STEP_CONFIRMED) loop_step_pending = true;
    return correction_step(offset, interval, observer, context);
}

void adapt_poll_interval(double offset, int32_t* interval, int8_t* exponent) {
    // Both comparisons are strict; a NaN offset changes nothing. The fine
    // discipline lengthens the interval only once the offset has stayed
    // small (fine_interval_may_double) and shortens it above twice the
    // small band, so the loop follows a change of the clock's frequency
    // again.
    const bool fine = discipline_fine();
    double small = fine ? fine_small_band() : OFFSET_SMALL;
    double large = fine ? 2.0 * fine_small_band() : OFFSET_LARGE;
    bool quiet = !fine || fine_interval_may_double(offset);
    if (std::fabs(offset) < small && *interval < POLL_LONGEST && quiet) {
        *interval *= 2;
        (*exponent)++;
    } else if (std::fabs(offset) > large && *interval > POLL_SHORTEST) {
        *interval /= 2;
        (*exponent)--;
    }
}

bool discipline_step(const int8_t* used, int used_count, double cycle_started, int32_t* interval, int8_t* exponent,
                     attempt_observer observer, void* context) {
    int guard = STEP_FREE;
    if (used_count < 1) {
        // A cycle without a measurement is no small offset: the interval
        // stays, and the correction step below is the holdover alone.
        ensemble_offset = 0.0;
    } else {
        if (select_mode == SELECT_AGREE)
            form_ensemble_of(used, used_count, &ensemble_offset, &ensemble_variance);
        else
            form_ensemble(answered_count, &ensemble_offset, &ensemble_variance);
        guard = step_guard_check(ensemble_offset, quick_sync.load() != 0 || quick_start_pending());
        if (discipline_known()) {
            adapt_poll_interval(ensemble_offset, interval, exponent);
        } else {
            show_message("Identifying Real Time Clock type", screen_buffer, 0, ALIGN_CENTRE);
            // The trial shift is seen two pauses of 2 s later.
            clock_shift_deadline(clock_now() + IDENTIFY_SHIFT_WINDOW_S);
            identify_rtc(ensemble_offset);
        }
    }
    // Where the last shift landed, before this cycle corrects by the type.
    rtc_landing_check(used_count > 0, ensemble_offset, shift_result, shift_block.shift_request.load());
    if (!discipline_known()) return false;
    // The next cycle may start up to a second before one interval from this
    // one's start (its sleep counts whole seconds).
    clock_shift_deadline(cycle_started + *interval - 1.0);
    shift_result = guarded_correction_step(guard, ensemble_offset, *interval, observer, context);
    return true;
}
