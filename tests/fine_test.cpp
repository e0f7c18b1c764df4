// The fine discipline on the manual clock: the loop's frequency handed to
// the clock (nothing counted twice, the +-500 ppm clamp), the small-offset
// gate of the polling interval and the time constant, exact coarse sets,
// the slew-or-step choice; and the classic discipline left as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clock/correct.h"
#include "clock/fine.h"
#include "clock/loop_filter.h"
#include "clock/quick_start.h"
#include "clock/state.h"
#include "control/cycle.h"
#include "ntp/query.h"
#include "platform/clock.h"
#include "platform/kernel_time.h"
#include "platform/ports.h"
#include "screen/screen.h"
#include "tests/test_support.h"

namespace {

constexpr double START = 1767268800.0;   // 2026-01-01 12:00 UTC

class fine : public testing::Test {
protected:
    work_dir dir;   // the filter may write drift
    std::vector<uint16_t> cells;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        use_memory_screen(&cells);
        setenv("TZ", "UTC", 1);
        tzset();
        clock_select(CLOCK_MANUAL, START, 0);
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
        event_create(&shift_done_event, false);
        clock_reset();
        rtc_known = 1;
        discipline_mode = DISCIPLINE_FINE;
    }
    void TearDown() override {
        clock_reset();
        clock_select(CLOCK_MANUAL, START, 0);
        screen_reset();
    }
};

// What the clock takes of the loop's frequency, and what the correction
// carries over one interval: only the part beyond +-500 ppm.
TEST_F(fine, hand_over_gives_the_clock_the_frequency_and_the_correction_the_rest) {
    const struct {
        double frequency, interval;
        double clock, carried;
    } cases[] = {
        {20e-6, 256, 20e-6, 0.0},
        {-200e-6, 64, -200e-6, 0.0},
        {500e-6, 16, 500e-6, 0.0},
        {600e-6, 256, 500e-6, 100e-6 * 256},
        {-700e-6, 32, -500e-6, -200e-6 * 32},
        {0.0, 16, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        double carried = fine_hand_over(c.frequency, c.interval);
        EXPECT_NEAR(c.clock, clock_frequency(), 1e-11);
        EXPECT_NEAR(c.carried, carried, 1e-9);
        // The clock runs at what it took: an interval of the reference
        // moves it by the interval and the frequency's share of it.
        double before = clock_now();
        clock_manual_advance(c.interval);
        EXPECT_NEAR(c.interval * (1.0 + c.clock), clock_now() - before, 1e-6);
    }
}

// One filter step: the clock runs at the new loop_freq, and the correction
// grows by nothing of it (classic adds loop_freq times the interval).
TEST_F(fine, a_filter_step_counts_the_frequency_once) {
    const struct {
        discipline_kind mode;
        double offset;
    } cases[] = {{DISCIPLINE_FINE, 0.1}, {DISCIPLINE_CLASSIC, 0.1}, {DISCIPLINE_FINE, 0.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode == DISCIPLINE_FINE ? "fine" : "classic");
        clock_reset();
        clock_select(CLOCK_MANUAL, START, 0);
        discipline_mode = c.mode;
        double corr = 0.0;
        loop_filter(&corr, c.offset, 64);
        ASSERT_GT(loop_freq, 0.0);
        if (c.mode == DISCIPLINE_FINE) {
            double taken = std::fmin(loop_freq, KERNEL_FREQUENCY_LIMIT);
            EXPECT_NEAR(taken, clock_frequency(), 1e-11);
            EXPECT_NEAR((loop_freq - taken) * 64, corr, 1e-9);
        } else {
            EXPECT_EQ(0.0, clock_frequency());
            EXPECT_DOUBLE_EQ(loop_freq * 64, corr);
        }
    }
}

// The holdover with a learned drift: the clock runs at it, the correction
// carries nothing.
TEST_F(fine, holdover_runs_the_clock_at_the_learned_frequency) {
    drift_known = 1;
    drift_freq = 30e-6;
    drift_stamp = 0;
    double corr = 0.0;
    loop_filter(&corr, 12.0e-3, 16);   // sets drift_stamp
    corr = 0.0;
    clock_manual_advance(16);
    loop_filter(&corr, 0.0, 16);
    EXPECT_NEAR(30e-6, clock_frequency(), 1e-11);
    EXPECT_NEAR(0.0, corr, 1e-12);
}

// The poll interval: doubled only once the offset has stayed under half
// the small band for fine_quiet_cycles() cycles in a row, halved above
// twice the band (not below 16 s); classic keeps its 16 ms and 0.25 s and
// doubles at once.
TEST_F(fine, poll_interval_follows_the_small_offset) {
    const int quiet = fine_quiet_cycles();
    const struct {
        discipline_kind mode;
        int stamps;
        double offset;
        int32_t interval;
        int doubled_at;   // the cycle of the same offset that doubles it (1 the first); 0 never
        int32_t after;    // the interval after `quiet` cycles of it
    } cases[] = {
        {DISCIPLINE_FINE, STAMPS_FULL, 0.0002, 64, quiet, 128},
        {DISCIPLINE_FINE, STAMPS_FULL, -0.0002, 16, quiet, 32},
        {DISCIPLINE_FINE, STAMPS_FULL, -0.0002, 256, 0, 256},
        {DISCIPLINE_FINE, STAMPS_FULL, 0.0004, 64, 0, 64},     // small, not quiet
        {DISCIPLINE_FINE, STAMPS_FULL, 0.0006, 64, 0, 64},
        {DISCIPLINE_FINE, STAMPS_FULL, -0.0009, 64, 0, 64},
        {DISCIPLINE_FINE, STAMPS_FULL, 0.0011, 256, 1, 16},    // halves every cycle
        {DISCIPLINE_FINE, STAMPS_FULL, -0.0011, 16, 0, 16},
        {DISCIPLINE_FINE, STAMPS_FULL, NAN, 64, 0, 64},
        {DISCIPLINE_FINE, STAMPS_MILLISECONDS, 0.0009, 64, quiet, 128},
        {DISCIPLINE_FINE, STAMPS_MILLISECONDS, 0.0015, 64, 0, 64},
        {DISCIPLINE_FINE, STAMPS_MILLISECONDS, 0.003, 64, 0, 64},
        {DISCIPLINE_FINE, STAMPS_MILLISECONDS, 0.0041, 32, 1, 16},
        {DISCIPLINE_CLASSIC, STAMPS_FULL, 0.0011, 16, 1, 256},  // doubles every cycle
        {DISCIPLINE_CLASSIC, STAMPS_FULL, 0.1, 64, 0, 64},
        {DISCIPLINE_CLASSIC, STAMPS_FULL, 0.3, 64, 1, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.interval) +
                     (c.mode == DISCIPLINE_FINE ? " fine" : " classic"));
        fine_reset();
        discipline_mode = c.mode;
        fine_stamps = c.stamps;
        int32_t interval = c.interval;
        int8_t exponent = static_cast<int8_t>(std::log2(c.interval));
        int first_change = 0;
        for (int cycle = 1; cycle <= quiet; cycle++) {
            int32_t before = interval;
            adapt_poll_interval(c.offset, &interval, &exponent);
            if (interval != before && first_change == 0) first_change = cycle;
            EXPECT_EQ(1 << exponent, interval);
        }
        EXPECT_EQ(c.doubled_at, first_change);
        EXPECT_EQ(c.after, interval);
    }
}

// One offset above half the band starts the count again; so does the
// doubling itself.
TEST_F(fine, the_quiet_count_starts_again) {
    discipline_mode = DISCIPLINE_FINE;
    fine_stamps = STAMPS_FULL;
    const int quiet = fine_quiet_cycles();
    int32_t interval = 16;
    int8_t exponent = 4;
    for (int i = 0; i < quiet - 1; i++) adapt_poll_interval(0.0001, &interval, &exponent);
    adapt_poll_interval(0.0003, &interval, &exponent);   // small, not quiet
    for (int i = 0; i < quiet - 1; i++) adapt_poll_interval(-0.0001, &interval, &exponent);
    EXPECT_EQ(16, interval);
    adapt_poll_interval(-0.0001, &interval, &exponent);
    EXPECT_EQ(32, interval);
    for (int i = 0; i < quiet - 1; i++) adapt_poll_interval(0.0, &interval, &exponent);
    EXPECT_EQ(32, interval);
    adapt_poll_interval(0.0, &interval, &exponent);
    EXPECT_EQ(64, interval);
}

// The time constant grows at 256 s only while the offset is small.
TEST_F(fine, tau_grows_only_while_the_offset_is_small) {
    const struct {
        discipline_kind mode;
        double offset;
        bool grows;
    } cases[] = {
        {DISCIPLINE_FINE, 0.0003, true},
        {DISCIPLINE_FINE, -0.0003, true},
        {DISCIPLINE_FINE, 0.0007, false},
        {DISCIPLINE_CLASSIC, 0.0007, true},
        {DISCIPLINE_CLASSIC, 0.01, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + (c.mode == DISCIPLINE_FINE ? " fine" : " classic"));
        discipline_mode = c.mode;
        fine_stamps = STAMPS_FULL;
        loop_tau = 24.0 * 256 * 2;
        double corr = 0.0;
        loop_filter(&corr, c.offset, 256);
        EXPECT_DOUBLE_EQ(c.grows ? 24.0 * 256 * 2 * 1.1 : 24.0 * 256 * 2, loop_tau);
    }
}

// Corrections are made by exactly their amount: a coarse set to the
// microsecond (classic lands on a whole second), a sub-second one as a step
// of exactly the amount on the manual clock, nothing at the resolution.
TEST_F(fine, corrections_are_exact) {
    const struct {
        discipline_kind mode;
        double start_fraction, amount;
        int result;
        double moved;
    } cases[] = {
        {DISCIPLINE_FINE, 0.400, 0.7, RESULT_COARSE_DONE, 0.7},
        {DISCIPLINE_FINE, 0.250, -3.217, RESULT_COARSE_DONE, -3.217},
        {DISCIPLINE_FINE, 0.700, 0.0123, RESULT_SHIFT_DONE, 0.0123},
        {DISCIPLINE_FINE, 0.700, -0.000042, RESULT_SHIFT_DONE, -0.000042},
        {DISCIPLINE_FINE, 0.700, 0.0000005, RESULT_NOTHING, 0.0},
        {DISCIPLINE_CLASSIC, 0.400, 0.7, RESULT_COARSE_DONE, 0.6},   // to 12:00:01.00
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + (c.mode == DISCIPLINE_FINE ? " fine" : " classic"));
        discipline_mode = c.mode;
        fine_stamps = STAMPS_FULL;
        clock_select(CLOCK_MANUAL, START + c.start_fraction, 0);
        correction = c.amount;
        double before = clock_now();
        int result = correct_clock(&correction);
        EXPECT_EQ(c.result, result);
        EXPECT_NEAR(c.moved, clock_now() - before, 1e-7);
        if (c.mode == DISCIPLINE_FINE && result != RESULT_NOTHING) {
            // What the report takes off the correction is what was made.
            account_correction(result, shift_block.shift_request.load());
            EXPECT_NEAR(0.0, correction, 1e-12);
        }
    }
}

// A sub-second correction is a slew only where the slew service (10 % off
// the clock's rate) ends it within a quarter of the interval; the rest is
// stepped exactly.
TEST_F(fine, slew_or_step) {
    const struct {
        double amount, interval;
        bool slew;
    } cases[] = {
        {0.001, 16, true},
        {-0.0002, 16, true},
        {0.2, 16, true},       // 2 s of 4
        {-0.2, 16, true},
        {0.45, 16, false},     // 4.5 s: stepped
        {-0.45, 16, false},
        {0.45, 64, true},
        {0.49, 256, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " in " + std::to_string(c.interval));
        EXPECT_EQ(c.slew, fine_slew_fits(c.amount, c.interval, 10000));
    }
}

// The kernel's unit: ppm in 16.16 fixed point, clamped at +-500 ppm.
TEST_F(fine, kernel_frequency_unit_and_clamp) {
    EXPECT_EQ(500L * 65536, kernel_frequency_scaled(500e-6));
    EXPECT_EQ(500L * 65536, kernel_frequency_scaled(0.01));
    EXPECT_EQ(-500L * 65536, kernel_frequency_scaled(-600e-6));
    EXPECT_EQ(-65536L, kernel_frequency_scaled(-1e-6));
    EXPECT_EQ(0L, kernel_frequency_scaled(NAN));
}

// A learned frequency from the drift file is where the fine loop starts,
// at the start and at every restart; classic leaves the clock alone.
TEST_F(fine, a_learned_frequency_is_taken_at_the_start_and_restart) {
    drift_known = 1;
    drift_freq = -120e-6;
    fine_start();
    EXPECT_DOUBLE_EQ(-120e-6, loop_freq);
    EXPECT_NEAR(-120e-6, clock_frequency(), 1e-11);
    quick_sync.store(1);
    double corr = 0.0;
    loop_filter(&corr, 0.05, 16);
    EXPECT_DOUBLE_EQ(0.05, corr);
    EXPECT_DOUBLE_EQ(-120e-6, loop_freq);

    clock_reset();
    clock_select(CLOCK_MANUAL, START, 0);
    drift_known = 1;
    drift_freq = -120e-6;
    fine_start();   // classic: nothing
    EXPECT_EQ(0.0, loop_freq);
    EXPECT_EQ(0.0, clock_frequency());
}

// A run of cycles with the quick start against a clock 60 s behind and
// 200 ppm slow: the fine loop sets it once, learns the frequency into the
// clock, and holds it within 2 ms; nothing of the identification runs.
TEST_F(fine, a_run_holds_the_clock_within_two_milliseconds) {
    clock_select(CLOCK_MANUAL, START - 60.0, 0);
    rtc_known = 0;
    fine_stamps = STAMPS_FULL;
    discipline_start = START_QUICK;
    double truth = START;   // the reference's time
    const double natural = -200e-6;   // the clock's own frequency error
    int32_t interval = 16;
    int8_t exponent = 4;
    double worst_late = 0;
    for (int cycle = 0; cycle < 200; cycle++) {
        double offset = truth - clock_now();
        if (cycle >= 150) worst_late = std::fmax(worst_late, std::fabs(offset));
        adapt_poll_interval(offset, &interval, &exponent);
        int result = correction_step(offset, interval, nullptr, nullptr);
        account_correction(result, shift_block.shift_request.load());
        // The interval passes: the clock runs at its own error plus what it
        // was given.
        double local_before = clock_now();
        clock_manual_advance(interval);
        clock_step((clock_now() - local_before) / (1.0 + clock_frequency()) * natural);
        truth += interval;
    }
    EXPECT_EQ(0, rtc_known);
    EXPECT_LT(worst_late, 0.002);
    EXPECT_NEAR(-natural, loop_freq, 5e-6);
}

}  // namespace
