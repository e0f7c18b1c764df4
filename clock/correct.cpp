// Correction dispatch: a coarse set of the date and time for more than half
// a second, nothing below the RTC type's threshold, otherwise a sub-second
// shift by the RTC shift thread, waited for with a time-out.

#include "clock/correct.h"

#include <cmath>
#include <cstdint>

#include "clock/fine.h"
#include "clock/shift_thread.h"
#include "clock/state.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

constexpr double COARSE_LIMIT = 0.5;          // s: above this the date and time are set
constexpr double AT_THRESHOLD = 0.008;        // s: nothing to do at or below (AT standard)
constexpr double LATE_THRESHOLD = 0.024;      // s: the same for the other RTC type
constexpr double SMALL_LIMIT = 0.032;         // s: below this the smallest shift is asked
constexpr double AT_SMALLEST = 0.015625;      // 1/64 s
constexpr double LATE_SMALLEST = 0.046875;    // 3/64 s
constexpr int SHIFT_WAIT_MS = 2000;
constexpr int FAILURE_PAUSE_MS = 3000;

// Whole seconds since 1970 that a double can stand for without losing the
// second, and far beyond any date localtime can express usefully.
constexpr double LARGEST_SECONDS = 9.0e15;

}  // namespace

int correct_clock(double* correction_in) {
    double v = *correction_in;
    // A correction that is not a number cannot be applied.
    if (std::isnan(v)) return RESULT_NOTHING;
    if (discipline_fine()) return fine_correct(correction_in);

    if (std::fabs(v) > COARSE_LIMIT) {
        shift_block.shift_request.store(v);
        if (ShiftTime(v) == 0) return RESULT_COARSE_DONE;
        loop_restart_pending = true;
        return RESULT_COARSE_FAILED;
    }

    int16_t type = shift_block.rtc_type_value.load();
    double threshold = type == RTC_TYPE_AT ? AT_THRESHOLD : LATE_THRESHOLD;
    if (std::fabs(v) <= threshold) return RESULT_NOTHING;

    double request = v;
    if (std::fabs(v) < SMALL_LIMIT) {
        double smallest = type == RTC_TYPE_AT ? AT_SMALLEST : LATE_SMALLEST;
        request = v > 0 ? smallest : -smallest;
    }

    if (run_shift_attempt(request, SHIFT_WAIT_MS, nullptr) != 0) return RESULT_THREAD_TIMEOUT;
    uint8_t status = shift_block.shift_status.load();
    if (status == SHIFT_DONE) return RESULT_SHIFT_DONE;
    if (status == SHIFT_MISSED) return RESULT_WAIT_MISSED;
    return RESULT_RTC_BUSY;
}

void account_correction(int result, double request) {
    if (result == RESULT_COARSE_DONE) correction = 0.0;
    else if (result == RESULT_SHIFT_DONE) correction = correction - request;
}

int ShiftTime(double amount) {
    crit_enter();
    ftime_reading now{};
    clock_ftime(&now);
    double t = now.milliseconds / 1000.0 + static_cast<double>(now.seconds) + amount;

    // Nearest whole second, halves upward. A time that is not finite or
    // beyond any calendar cannot be converted, like a failed localtime.
    date_time local{};
    bool converted = false;
    if (std::isfinite(t) && std::fabs(t) < LARGEST_SECONDS)
        converted = calendar_local(static_cast<int64_t>(std::floor(t + 0.5)), &local);
    if (!converted) {
        crit_exit();
        show_message("ShiftTime failed in call to localtime()!!!", screen_buffer, 2, ALIGN_CENTRE);
        dos_sleep(FAILURE_PAUSE_MS);
        return -1;
    }

    date_time record{};
    datetime_get(&record);
    // The new second with its own UTC offset, so the record names exactly
    // one instant even in the repeated hour at the end of daylight saving.
    record = local;
    int rc = datetime_set(&record);
    crit_exit();

    if (rc != 0) {
        show_message("ShiftTime failed in call to DosSetDateTime()!!!", screen_buffer, 2, ALIGN_CENTRE);
        dos_sleep(FAILURE_PAUSE_MS);
    }
    return rc;
}
