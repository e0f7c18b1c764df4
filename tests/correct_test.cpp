// Correction dispatch and the coarse set: the thresholds and requests by RTC
// type, the result codes of the shift thread's outcomes, the 2000 ms wait
// and kill, and ShiftTime's rounding, calendar fields and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock/correct.h"
#include "clock/state.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/terminal.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "tests/test_support.h"

namespace {

// 2026-01-01 12:00:00 UTC.
constexpr double NOON = 1767268800.0;

void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

class correction_test : public ::testing::Test {
protected:
    std::vector<uint16_t> cells;

    void SetUp() override {
        use_zone("UTC");
        use_memory_screen(&cells);
        event_create(&shift_done_event, false);
        clock_select(CLOCK_MANUAL, NOON + 0.1, 0);
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
        clock_reset();
    }
    void TearDown() override {
        screen_reset();
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
        use_zone("UTC");
    }

};

// ---- thresholds and requests ---------------------------------------------------

struct dispatch_case {
    const char* name;
    int type;
    double v;
    int result;       // with a chip that refuses at once (no periodic rate)
    double request;   // shift_request afterwards (unused for 8)
};

const dispatch_case dispatch_cases[] = {
    {"at_threshold_is_nothing", 0, 0.008, RESULT_NOTHING, 0},
    {"at_negative_threshold_is_nothing", 0, -0.008, RESULT_NOTHING, 0},
    {"at_zero_is_nothing", 0, 0.0, RESULT_NOTHING, 0},
    {"at_just_over_threshold_asks_smallest", 0, 0.009, RESULT_RTC_BUSY, 0.015625},
    {"at_small_negative_asks_smallest", 0, -0.031, RESULT_RTC_BUSY, -0.015625},
    {"at_small_limit_asks_itself", 0, 0.032, RESULT_RTC_BUSY, 0.032},
    {"at_half_second_is_a_shift", 0, 0.5, RESULT_RTC_BUSY, 0.5},
    {"at_negative_half_second_is_a_shift", 0, -0.5, RESULT_RTC_BUSY, -0.5},
    {"late_below_threshold_is_nothing", 500, 0.02, RESULT_NOTHING, 0},
    {"late_threshold_is_nothing", 500, -0.024, RESULT_NOTHING, 0},
    {"late_small_positive_asks_three_halves", 500, 0.025, RESULT_RTC_BUSY, 0.046875},
    {"late_small_negative_asks_three_halves", 500, -0.03, RESULT_RTC_BUSY, -0.046875},
    {"late_larger_asks_itself", 500, 0.2, RESULT_RTC_BUSY, 0.2},
    {"other_type_counts_as_late", 7, 0.02, RESULT_NOTHING, 0},
    {"not_a_number_is_nothing", 0, NAN, RESULT_NOTHING, 0},
};

class dispatch_table : public correction_test, public ::testing::WithParamInterface<dispatch_case> {};

TEST_P(dispatch_table, chooses_result_and_request) {
    const dispatch_case& c = GetParam();
    // Without a periodic rate the thread gives up before it quantises, so
    // the request correct_clock chose is still there to be seen.
    rtc_model_configure(RTC_CHIP_AT, 0x20);
    shift_block.rtc_type_value.store(static_cast<int16_t>(c.type));
    shift_block.shift_request.store(12.5);
    double v = c.v;
    int result = correct_clock(&v);
    EXPECT_EQ(result, c.result);
    if (c.result == RESULT_NOTHING) {
        EXPECT_DOUBLE_EQ(shift_block.shift_request.load(), 12.5);   // no attempt made
        EXPECT_EQ(shift_block.shift_status.load(), SHIFT_DONE);
    } else {
        EXPECT_DOUBLE_EQ(shift_block.shift_request.load(), c.request);
    }
    // The correction itself is only read.
    if (!std::isnan(c.v)) {
        EXPECT_EQ(v, c.v);
    }
}

INSTANTIATE_TEST_SUITE_P(correct, dispatch_table, ::testing::ValuesIn(dispatch_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- result codes of whole attempts ----------------------------------------------

struct outcome_case {
    const char* name;
    rtc_chip chip;
    int register_a;
    int type;
    double v;
    int result;
    double moved;   // clock after minus clock before
};

const outcome_case outcome_cases[] = {
    // Started at .100: released on the 218.75 ms tick, +0.265625 applied.
    {"shift_done", RTC_CHIP_AT, 0x2B, 0, 0.25, RESULT_SHIFT_DONE, 0.384375},
    {"late_shift_done", RTC_CHIP_LATE, 0x2B, 500, 0.25, RESULT_SHIFT_DONE, 0.884375},
    {"update_in_progress_is_busy", RTC_CHIP_AT, 0xAB, 0, 0.25, RESULT_RTC_BUSY, 0.11875},
    {"missed_wait", RTC_CHIP_AT, 0x2D, 0, 0.25, RESULT_WAIT_MISSED, 0.025},
    {"coarse_forward", RTC_CHIP_AT, 0x2B, 0, 0.6, RESULT_COARSE_DONE, 0.9},
    {"coarse_back", RTC_CHIP_AT, 0x2B, 0, -0.55, RESULT_COARSE_DONE, -0.1},
};

class outcome_table : public correction_test, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(outcome_table, maps_the_outcome_to_a_result) {
    const outcome_case& c = GetParam();
    rtc_model_configure(c.chip, c.register_a);
    shift_block.rtc_type_value.store(static_cast<int16_t>(c.type));
    double v = c.v;
    double before = clock_now();
    EXPECT_EQ(correct_clock(&v), c.result);
    EXPECT_NEAR(clock_now() - before, c.moved, 1e-6);
    EXPECT_EQ(v, c.v);
}

INSTANTIATE_TEST_SUITE_P(correct, outcome_table, ::testing::ValuesIn(outcome_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(correction_test, coarse_set_hands_the_whole_correction_over) {
    double v = 0.75;
    EXPECT_EQ(correct_clock(&v), RESULT_COARSE_DONE);
    EXPECT_DOUBLE_EQ(shift_block.shift_request.load(), 0.75);
}

// On a running clock the timer tick carries the wake-up onto the target, so
// the clock moves by what the thread reports.
TEST_F(correction_test, shift_on_a_running_clock_moves_by_the_reported_amount) {
    clock_select(CLOCK_VIRTUAL, 0.0, 0.0);
    const double requests[] = {0.1, -0.2};
    // A wake-up missed under heavy load is refused before the RTC is
    // touched and moves nothing; but a run of only misses would show
    // nothing of the shift, so each request is tried until one is made,
    // a bounded number of times, and one must be made.
    constexpr int attempts = 10;
    for (double request : requests) {
        int done = 0, missed = 0;
        for (int i = 0; i < attempts && done == 0; i++) {
            double v = request;
            double offset_before = clock_lead();
            int result = correct_clock(&v);
            double moved = clock_lead() - offset_before;
            if (result == RESULT_SHIFT_DONE) {
                done++;
                // A start within 16 ms of the target is not slept and is
                // released that far off; the measured miss says by how much.
                EXPECT_NEAR(moved, shift_block.shift_request.load() - sleep_error.load() / 1000.0, 0.003)
                    << request;
            } else {
                missed++;
                EXPECT_EQ(result, RESULT_WAIT_MISSED) << request;
                EXPECT_NEAR(moved, 0.0, 0.001) << request;
            }
        }
        EXPECT_EQ(done, 1) << "no shift by " << request << " was made in " << attempts << " attempts ("
                           << missed << " missed wake-ups)";
    }
}

// A thread that cannot finish within 2000 ms is killed and leaves no trace.
TEST_F(correction_test, stuck_thread_is_killed_after_the_wait) {
    double v = 0.25;
    double before = clock_now();
    // Holding the coarse set's critical section stops the thread at its
    // first clock reading; it is released only after the time-out.
    crit_enter();
    int result = correct_clock(&v);
    crit_exit();
    EXPECT_EQ(result, RESULT_THREAD_TIMEOUT);
    for (int i = 0; i < 20 && shift_block.shift_status.load() == SHIFT_PENDING; i++) {
        event_wait(&shift_done_event, 10);
    }
    EXPECT_EQ(shift_block.shift_status.load(), SHIFT_PENDING);
    EXPECT_DOUBLE_EQ(shift_block.shift_request.load(), 0.25);
    EXPECT_EQ(event_wait(&shift_done_event, 50), ERROR_TIMEOUT);
    EXPECT_DOUBLE_EQ(clock_now(), before);
}

// ---- ShiftTime ------------------------------------------------------------------

struct coarse_case {
    const char* name;
    const char* zone;
    double start;      // s since 1970
    double amount;
    double expected;   // s since 1970 after the set
    int year, month, day, hours, minutes, seconds, weekday;   // local fields after
};

const coarse_case coarse_cases[] = {
    // Back 0.8 s from 12:00:00.400 lands on 12:00:00: only 0.4 s applied.
    {"rounds_back_to_the_second", "UTC", NOON + 0.4, -0.8, NOON, 2026, 1, 1, 12, 0, 0, 4},
    {"rounds_forward_two_seconds", "UTC", NOON + 0.7, 1.2, NOON + 2, 2026, 1, 1, 12, 0, 2, 4},
    {"half_rounds_up", "UTC", NOON + 0.25, 0.25, NOON + 1, 2026, 1, 1, 12, 0, 1, 4},
    // 2025-12-31 23:59:59.600 UTC + 0.6 s: 2026-01-01 00:00:00, a Thursday.
    {"year_end_utc", "UTC", 1767225599.6, 0.6, 1767225600.0, 2026, 1, 1, 0, 0, 0, 4},
    // The same local moment one hour east: 2025-12-31 22:59:59.600 UTC.
    {"year_end_central_europe", "CET-1CEST,M3.5.0,M10.5.0/3", 1767221999.6, 0.6, 1767222000.0,
     2026, 1, 1, 0, 0, 0, 4},
    // Midnight between 2024-02-28 and the leap day, backwards, in New York.
    {"midnight_back_over_leap_day", "EST5EDT,M3.2.0,M11.1.0", 1709269200.3, -0.9, 1709269199.0,
     2024, 2, 29, 23, 59, 59, 4},
    // 2025-10-26 02:30 CEST (00:30 UTC): the first of the two 02:30s. The
    // new second must stay in summer time.
    {"first_pass_of_repeated_hour", "CET-1CEST,M3.5.0,M10.5.0/3", 1761438600.2, 0.6, 1761438601.0,
     2025, 10, 26, 2, 30, 1, 0},
    // One hour later: the second 02:30, in winter time.
    {"second_pass_of_repeated_hour", "CET-1CEST,M3.5.0,M10.5.0/3", 1761442200.2, 0.6, 1761442201.0,
     2025, 10, 26, 2, 30, 1, 0},
    // 2025-03-30 01:59:59.6 CET + 0.6: 03:00:00 CEST (01:00 UTC).
    {"into_summer_time", "CET-1CEST,M3.5.0,M10.5.0/3", 1743296399.6, 0.6, 1743296400.0,
     2025, 3, 30, 3, 0, 0, 0},
    // Across the end of NTP era 0, 2036-02-07 06:28:16 UTC, forward and back.
    {"forward_across_the_ntp_rollover", "UTC", 2085978495.0, 1.5, 2085978497.0,
     2036, 2, 7, 6, 28, 17, 4},
    {"back_across_the_ntp_rollover", "UTC", 2085978496.3, -1.5, 2085978495.0,
     2036, 2, 7, 6, 28, 15, 4},
    // A zone that goes to summer time at the rollover itself.
    {"rollover_with_a_zone_change", "STD0DST,J38/6:28:16,J300", 2085978495.0, 1.5, 2085978497.0,
     2036, 2, 7, 7, 28, 17, 4},
    {"back_before_a_zone_change_at_the_rollover", "STD0DST,J38/6:28:16,J300", 2085978496.3, -1.5,
     2085978495.0, 2036, 2, 7, 6, 28, 15, 4},
    // Past the last second of a 32-bit time_t, 2038-01-19 03:14:07 UTC.
    {"past_2038", "UTC", 2147483647.6, 0.6, 2147483648.0, 2038, 1, 19, 3, 14, 8, 2},
    // 2100 is no leap year: February 28 is followed by March 1.
    {"into_march_2100", "UTC", 4107542399.6, 0.6, 4107542400.0, 2100, 3, 1, 0, 0, 0, 1},
};

class coarse_table : public correction_test, public ::testing::WithParamInterface<coarse_case> {};

TEST_P(coarse_table, sets_the_rounded_second_exactly) {
    const coarse_case& c = GetParam();
    use_zone(c.zone);
    clock_select(CLOCK_MANUAL, c.start, 0);
    ASSERT_EQ(ShiftTime(c.amount), 0);
    EXPECT_DOUBLE_EQ(clock_now(), c.expected);
    date_time now{};
    ASSERT_EQ(datetime_get(&now), 0);
    EXPECT_EQ(now.year, c.year);
    EXPECT_EQ(now.month, c.month);
    EXPECT_EQ(now.day, c.day);
    EXPECT_EQ(now.hours, c.hours);
    EXPECT_EQ(now.minutes, c.minutes);
    EXPECT_EQ(now.seconds, c.seconds);
    EXPECT_EQ(now.hundredths, 0);
    EXPECT_EQ(now.weekday, c.weekday);
    EXPECT_EQ(message_line_text(2), "");
}

INSTANTIATE_TEST_SUITE_P(correct, coarse_table, ::testing::ValuesIn(coarse_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct failure_case {
    const char* name;
    double start;
    double v;
    const char* message;
};

const failure_case failure_cases[] = {
    {"beyond_any_calendar", NOON, 1e300, "ShiftTime failed in call to localtime()!!!"},
    {"infinite", NOON, INFINITY, "ShiftTime failed in call to localtime()!!!"},
    // 1970-01-01 00:00:00.300 back 1 s: a second of 1969, which the clock
    // refuses.
    {"before_the_clock_epoch", 0.3, -1.0, "ShiftTime failed in call to DosSetDateTime()!!!"},
};

class coarse_failure : public correction_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(coarse_failure, reports_on_line_two_pauses_and_gives_16) {
    const failure_case& c = GetParam();
    clock_select(CLOCK_MANUAL, c.start, 0);
    double v = c.v;
    EXPECT_EQ(correct_clock(&v), RESULT_COARSE_FAILED);
    EXPECT_EQ(message_line_text(2), c.message);
    // The 3000 ms pause, and no set.
    EXPECT_NEAR(clock_now() - c.start, 3.0, 1.0 / 32);
}

INSTANTIATE_TEST_SUITE_P(correct, coarse_failure, ::testing::ValuesIn(failure_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(correction_test, shift_time_returns_minus_one_when_local_time_fails) {
    EXPECT_EQ(ShiftTime(-1e300), -1);
}

}  // namespace
