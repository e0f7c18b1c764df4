// The sub-second shift thread: its arithmetic (half period, quantisation,
// target millisecond, the sleep of the timed wait, the BCD advance) and whole
// runs on the manual clock against the RTC model, for both chip types.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "clock/shift_thread.h"
#include "clock/state.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// 2026-01-01 12:00:00 UTC, a whole minute.
constexpr double START = 1767268800.0;

// ---- the rate table ---------------------------------------------------------

TEST(half_period, follows_the_rate_table) {
    const int expected[16] = {-1, 2, 4, 0, 0, 0, 0, 1, 2, 4, 8, 16, 31, 63, 125, 250};
    for (int rs = 0; rs < 16; rs++) EXPECT_EQ(half_period_ms(rs), expected[rs]) << "rate select " << rs;
    EXPECT_EQ(half_period_ms(16), -1);
    EXPECT_EQ(half_period_ms(-1), -1);
}

// ---- quantisation and target --------------------------------------------------

struct quantize_case {
    const char* name;
    double request;
    int type;
    int n;
    double quantized;
    int target;
};

const quantize_case quantize_cases[] = {
    {"smallest_positive_at", 0.015625, 0, 1, 0.015625, 469},
    {"smallest_negative_at", -0.015625, 0, 0, -0.015625, 500},
    {"just_over_a_tick_at", 0.032, 0, 2, 0.046875, 438},
    {"positive_at", 0.2, 0, 7, 0.203125, 282},
    {"negative_at", -0.3, 0, -9, -0.296875, 781},
    {"trial_shift_at", 0.25, 0, 9, 0.265625, 219},
    {"trial_shift_late", 0.25, 500, 9, 0.265625, 719},
    {"smallest_positive_late", 0.046875, 500, 2, 0.046875, 938},
    {"smallest_negative_late", -0.046875, 500, -1, -0.046875, 1031},
    {"zero_is_a_negative_half_tick", 0.0, 0, 0, -0.015625, 500},
    {"half_second_at", 0.5, 0, 17, 0.515625, -31},
};

class quantize_table : public ::testing::TestWithParam<quantize_case> {};

TEST_P(quantize_table, gives_tick_count_request_and_target) {
    const quantize_case& c = GetParam();
    double quantized = 99.0;
    int n = quantize_shift(c.request, &quantized);
    EXPECT_EQ(n, c.n);
    EXPECT_DOUBLE_EQ(quantized, c.quantized);
    EXPECT_DOUBLE_EQ(quantized, (n - 0.5) / 32.0);
    EXPECT_EQ(quantized > 0, c.request > 0);
    EXPECT_EQ(target_millisecond(c.type, 16, n), c.target);
}

INSTANTIATE_TEST_SUITE_P(shift, quantize_table, ::testing::ValuesIn(quantize_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(quantize, extreme_requests_stay_in_range) {
    double q = 0;
    EXPECT_EQ(quantize_shift(1e300, &q), 33);
    EXPECT_EQ(quantize_shift(-1e300, &q), -32);
    EXPECT_EQ(quantize_shift(NAN, &q), 0);
}

// ---- the sleep of the timed wait ------------------------------------------------

struct sleep_case {
    const char* name;
    int m, target, h;
    int sleep;   // 0: no sleep
};

const sleep_case sleep_cases[] = {
    {"target_passed_sleeps_into_next_second", 500, 469, 16, 953},
    {"close_to_target_does_not_sleep", 460, 469, 16, 0},
    {"close_after_target_does_not_sleep", 480, 469, 16, 0},
    {"exactly_16_before_sleeps_zero", 453, 469, 16, 0},
    {"well_before_target", 100, 219, 16, 103},
    {"target_in_next_second", 100, 1031, 16, 915},
    {"negative_target_late_in_second_is_not_slept", 970, -31, 16, -1},
    {"negative_target_early_in_second", 100, -31, 16, 853},
    {"long_half_period_negative_is_not_slept", 480, 500, 31, -1},
    {"rate_select_15", 0, 250, 250, -1},
};

class sleep_table : public ::testing::TestWithParam<sleep_case> {};

TEST_P(sleep_table, decides_the_sleep) {
    const sleep_case& c = GetParam();
    // -1 in the table marks a negative length that must not be slept.
    int expected = c.sleep < 0 ? 0 : c.sleep;
    EXPECT_EQ(timed_wait_sleep(c.m, c.target, c.h), expected);
}

INSTANTIATE_TEST_SUITE_P(shift, sleep_table, ::testing::ValuesIn(sleep_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(bcd_advance, increments_within_the_minute) {
    const int cases[][2] = {{0x00, 0x01}, {0x09, 0x10}, {0x39, 0x40}, {0x45, 0x46},
                            {0x49, 0x50}, {0x58, 0x59}, {0x59, -1}};
    for (const auto& c : cases) EXPECT_EQ(bcd_advance(c[0]), c[1]) << std::hex << c[0];
}

// ---- whole runs on the manual clock and the RTC model ------------------------------

class shift_run : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        event_create(&shift_done_event, false);
        sleep_error.store(INT_MIN);
    }
    void TearDown() override { rtc_model_configure(RTC_CHIP_AT, 0x2B); }

    // One attempt as correct_clock makes it: status 1, a thread, a wait.
    void run(rtc_chip chip, int register_a, int type, double request, double start) {
        clock_select(CLOCK_MANUAL, start, 0);
        rtc_model_configure(chip, register_a);
        shift_block.rtc_type_value.store(static_cast<int16_t>(type));
        shift_block.shift_request.store(request);
        shift_block.shift_status.store(SHIFT_PENDING);
        event_reset(&shift_done_event);
        int id = thread_start(ShiftTime_subseconds_thread, THREAD_STACK, &shift_block);
        ASSERT_GT(id, 0);
        ASSERT_EQ(event_wait(&shift_done_event, 10000), 0);
    }
};

struct run_case {
    const char* name;
    rtc_chip chip;
    int register_a;
    int type;
    double request;
    double start;        // s after START
    uint8_t status;
    double request_after;
    double end;          // clock after the run, s after START
    int sleep_error;     // INT_MIN: not reached
};

const run_case run_cases[] = {
    // Release on the tick at 218.75 ms: 1 - 0.5 - 1/64 - 0.21875 = +0.265625.
    {"at_trial_shift", RTC_CHIP_AT, 0x2B, 0, 0.25, 0.100, SHIFT_DONE, 0.265625, 0.484375, -1},
    {"at_negative", RTC_CHIP_AT, 0x2B, 0, -0.3, 0.100, SHIFT_DONE, -0.296875, 0.484375, 0},
    // Seconds advanced to :01, then released at 718.75 ms: net +0.265625.
    {"late_trial_shift", RTC_CHIP_LATE, 0x2B, 500, 0.25, 0.100, SHIFT_DONE, 0.265625, 0.984375, -1},
    // Target 1031 lies in the next second; 1000 is added to the miss.
    {"late_negative", RTC_CHIP_LATE, 0x2B, 500, -0.046875, 0.100, SHIFT_DONE, -0.046875, 0.984375, 0},
    // Started 9 ms before the target: no sleep, accepted, released at 460 ms.
    {"at_start_near_target", RTC_CHIP_AT, 0x2B, 0, 0.015625, 0.460, SHIFT_DONE, 0.015625, 0.484375, -9},
    {"at_target_passed", RTC_CHIP_AT, 0x2B, 0, 0.015625, 0.500, SHIFT_DONE, 0.015625, 1.484375, -1},
    // A negative sleep is not slept and the wake-up check refuses.
    {"at_half_second_refused", RTC_CHIP_AT, 0x2B, 0, 0.5, 0.970, SHIFT_MISSED, 0.515625, 0.970, 1001},
    {"late_seconds_at_59", RTC_CHIP_LATE, 0x2B, 500, 0.25, 59.100, SHIFT_BUSY, 0.265625, 59.71875, -1},
    {"update_in_progress", RTC_CHIP_AT, 0xAB, 0, 0.25, 0.100, SHIFT_BUSY, 0.265625, 0.21875, -1},
    // 16 Hz: the tick carries the wake-up 17 ms early, beyond the 1 ms allowed.
    {"rate_select_12_misses", RTC_CHIP_AT, 0x2C, 0, 0.25, 0.100, SHIFT_MISSED, 0.265625, 0.1875, -17},
    {"rate_select_13_always_misses", RTC_CHIP_AT, 0x2D, 0, 0.25, 0.100, SHIFT_MISSED, 0.265625, 0.125, -47},
};

class shift_run_table : public shift_run, public ::testing::WithParamInterface<run_case> {};

TEST_P(shift_run_table, ends_with_status_request_and_clock) {
    const run_case& c = GetParam();
    run(c.chip, c.register_a, c.type, c.request, START + c.start);
    EXPECT_EQ(shift_block.shift_status.load(), c.status);
    EXPECT_DOUBLE_EQ(shift_block.shift_request.load(), c.request_after);
    EXPECT_NEAR(clock_now() - START, c.end, 1e-6);
    EXPECT_EQ(sleep_error.load(), c.sleep_error);
}

INSTANTIATE_TEST_SUITE_P(shift, shift_run_table, ::testing::ValuesIn(run_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(shift_run, no_periodic_rate_gives_up_after_about_a_second) {
    run(RTC_CHIP_AT, 0x20, 0, 0.25, START + 0.1);
    EXPECT_EQ(shift_block.shift_status.load(), SHIFT_BUSY);
    // Stopped before the request is quantised and before any timed wait.
    EXPECT_DOUBLE_EQ(shift_block.shift_request.load(), 0.25);
    EXPECT_EQ(sleep_error.load(), INT_MIN);
    double waited = clock_now() - (START + 0.1);
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 1.1);
}

TEST_F(shift_run, request_that_is_not_a_number_is_refused_untouched) {
    run(RTC_CHIP_AT, 0x2B, 0, NAN, START + 0.1);
    EXPECT_EQ(shift_block.shift_status.load(), SHIFT_MISSED);
    EXPECT_DOUBLE_EQ(clock_now(), START + 0.1);
}

// An independent account of one attempt from the thread's timing rules: where
// the timed wait wakes (the first 1/32 s tick at or after the due time),
// whether the attempt is accepted, and how far the model then moves the
// clock. Used as the reference the real thread is held against.
struct expected_attempt {
    bool done;
    double end;    // clock after the attempt
    double move;   // the step the chip made (0 when refused)
    bool slept;
};

expected_attempt expect_attempt(double start, double request, int type, rtc_chip chip) {
    int n = request > 0 ? static_cast<int>(32 * request) + 1 : static_cast<int>(32 * request);
    double q = (n - 0.5) / 32;
    int target = type + 500 - (125 * n) / 4;
    int m = static_cast<int>((start - std::floor(start)) * 1000);
    int sleep = 0;
    if (std::abs(m - target) >= 16) sleep = m < target ? target - m - 16 : target - m - 16 + 1000;
    double wake = start;
    if (sleep > 0) wake = std::ceil((start + sleep / 1000.0) * 32 - 1e-6) / 32;
    int mw = static_cast<int>((wake - std::floor(wake)) * 1000);
    int error = mw - target + (type != 0 && q < 0 ? 1000 : 0);
    expected_attempt e{false, wake, 0.0, sleep > 0};
    double fraction = wake - std::floor(wake);
    bool advance = type != 0 && q > 0;
    int second = static_cast<int>(std::fmod(std::floor(wake), 60.0));
    if (std::abs(error) > 16 || fraction >= 0.998 || (advance && second == 59)) return e;
    double d = chip == RTC_CHIP_LATE ? 1.0 : 0.5;
    e.done = true;
    e.move = (advance ? 1.0 : 0.0) + 1.0 - d - 1.0 / 64 - fraction;
    e.end = wake + e.move;
    return e;
}

struct sweep_case {
    const char* name;
    rtc_chip chip;
    int type;
};

const sweep_case sweep_cases[] = {
    {"at_chip", RTC_CHIP_AT, 0},
    {"late_chip", RTC_CHIP_LATE, 500},
};

class shift_sweep : public shift_run, public ::testing::WithParamInterface<sweep_case> {};

// Over many start moments and requests, the thread's clock agrees with the
// reference, and every attempt that slept moves the clock by the
// (n - 1/2)/32 s it reports, within a millisecond.
TEST_P(shift_sweep, moves_the_clock_by_the_reported_amount) {
    const sweep_case& c = GetParam();
    const double requests[] = {0.015625, -0.015625, 0.032, -0.04, 0.046875, -0.046875,
                               0.1, -0.2, 0.25, 0.3, -0.45, 0.45};
    int attempts = 0, exact = 0;
    for (double request : requests) {
        for (int k = 0; k < 40; k++) {
            double start = START + 10 + k * 0.0247;   // 40 moments spread over a second
            expected_attempt e = expect_attempt(start, request, c.type, c.chip);
            run(c.chip, 0x2B, c.type, request, start);
            double q = shift_block.shift_request.load();
            SCOPED_TRACE(testing::Message() << "request " << request << " start +" << start - START);
            ASSERT_EQ(shift_block.shift_status.load() == SHIFT_DONE, e.done);
            ASSERT_NEAR(clock_now(), e.end, 1e-6);
            if (e.done && e.slept) {
                EXPECT_NEAR(e.move, q, 0.001);
            }
            attempts++;
            if (e.done && std::fabs(e.move - q) <= 0.001) exact++;
        }
    }
    // Only the attempts that start within 16 ms of their target miss.
    EXPECT_GE(exact, attempts * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(shift, shift_sweep, ::testing::ValuesIn(sweep_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A program that believes the wrong type moves the clock by the amounts the
// identification tells apart.
TEST_F(shift_run, wrong_belief_moves_outside_the_identification_window) {
    run(RTC_CHIP_AT, 0x2B, 500, 0.25, START + 0.1);
    ASSERT_EQ(shift_block.shift_status.load(), SHIFT_DONE);
    // Released at 718.75 ms after the seconds were advanced: +1 - 0.234375.
    EXPECT_NEAR(clock_now() - (START + 0.71875), 0.765625, 1e-6);

    run(RTC_CHIP_LATE, 0x2B, 0, 0.25, START + 0.1);
    ASSERT_EQ(shift_block.shift_status.load(), SHIFT_DONE);
    EXPECT_NEAR(clock_now() - (START + 0.21875), -0.234375, 1e-6);
}

}  // namespace
