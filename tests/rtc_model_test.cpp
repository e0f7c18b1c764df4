// The MC146818 model behind ports 0x70/0x71, on the manual clock: register
// A and its update window, the BCD seconds register, and the step of the
// local clock when the divider chain is released.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <time.h>

#include "platform/clock.h"
#include "platform/ports.h"

namespace {

// 2026-01-01 00:00:10 UTC: a whole minute plus 10 s.
constexpr double MINUTE_PLUS_10 = 1767225610.0;

// Register access takes two port steps: the number goes to index port 0x70 first, then data port
// 0x71 reaches the register selected. Reversed, the read would come from whichever register was
// chosen before.
int read_reg(int reg) {
    outp(0x70, reg);
    return inp(0x71);
}
// The same index-then-data order as read_reg. A write can move the manual clock itself: a new
// seconds value through register 0x00, or a release of the divider through register 0x0A. Tests
// therefore take their start time before the call and compare clock_now() after it.
void write_reg(int reg, int value) {
    outp(0x70, reg);
    outp(0x71, value);
}

// UTC makes the model's local seconds and minutes agree with MINUTE_PLUS_10. The configuration
// outlives a test, so TearDown puts back the AT chip with 0x2B for whatever runs next in the
// process.
class rtc_model : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
        ASSERT_EQ(0, clock_select(CLOCK_MANUAL, MINUTE_PLUS_10, 0));
    }
    void TearDown() override { rtc_model_configure(RTC_CHIP_AT, 0x2B); }
};

// ---- register A ---------------------------------------------------------------

TEST_F(rtc_model, register_a_reads_configured_value) {
    EXPECT_EQ(0x2B, read_reg(0x0A));
    rtc_model_configure(RTC_CHIP_AT, 0x26);
    EXPECT_EQ(0x26, read_reg(0x0A));
    rtc_model_configure(RTC_CHIP_LATE, 0x20);
    EXPECT_EQ(0x20, read_reg(0x0A)) << "rate select 0";
    // The NMI bit of the index port is not part of the register number.
    outp(0x70, 0x8A);
    EXPECT_EQ(0x20, inp(0x71));
}

struct uip_case {
    const char* name;
    // The rows sit on both sides of the edge at 0.998: 0.9975 is 2.5 ms before the whole second
    // and reads clear, 0.9985 is 1.5 ms before it and reads set. The edge itself is left out,
    // since a double near it could fall either way.
    double fraction;   // of the local second
    bool uip;
};
void PrintTo(const uip_case& c, std::ostream* os) { *os << c.name; }
const uip_case uip_cases[] = {
    {"start_of_second", 0.0, false},     {"middle", 0.5, false},
    {"3_ms_before", 0.997, false},       {"2.5_ms_before", 0.9975, false},
    {"1.5_ms_before", 0.9985, true},     {"1_ms_before", 0.999, true},
    {"just_before_whole", 0.99995, true}, {"just_after_whole", 0.0005, false},
};

// No zone is set here: an offset of whole seconds leaves the fraction of the second, on which the
// flag depends, unchanged.
class uip_window : public ::testing::TestWithParam<uip_case> {
  protected:
    void SetUp() override { rtc_model_configure(RTC_CHIP_AT, 0x2B); }
};

TEST_P(uip_window, set_only_in_last_2_ms_of_the_second) {
    const uip_case& c = GetParam();
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, MINUTE_PLUS_10 + c.fraction, 0));
    int a = read_reg(0x0A);
    EXPECT_EQ(c.uip, (a & 0x80) != 0);
    EXPECT_EQ(0x2B, a & 0x7F);
}

INSTANTIATE_TEST_SUITE_P(rtc, uip_window, ::testing::ValuesIn(uip_cases),
                         [](const auto& param_info) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name, so "2.5_ms_before" has to become "2_5_ms_before".
                             std::string n = param_info.param.name;
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

TEST_F(rtc_model, configured_bit_7_is_an_update_that_never_ends) {
    rtc_model_configure(RTC_CHIP_AT, 0xA6);
    int a = read_reg(0x0A);
    EXPECT_EQ(0xA6, a);
    // From a whole second this moves to a fraction of 0.3, far outside the 2 ms window, so bit 7
    // can come from the configured value alone.
    clock_manual_advance(0.3);
    EXPECT_EQ(0xA6, read_reg(0x0A));
}

// ---- the seconds register -----------------------------------------------------------

TEST_F(rtc_model, seconds_read_as_bcd) {
    const int seconds[] = {0, 9, 10, 37, 45, 59};
    for (int s : seconds) {
        // MINUTE_PLUS_10 - 10 is the whole minute, so s is the local second itself. The extra 0.4
        // s keeps the reading away from a second boundary. For s = 37 the register holds 3 * 16 +
        // 7 = 0x37.
        ASSERT_EQ(0, clock_select(CLOCK_MANUAL, MINUTE_PLUS_10 - 10 + s + 0.4, 0));
        EXPECT_EQ((s / 10) * 16 + s % 10, read_reg(0x00)) << s;
    }
}

struct seconds_write_case {
    const char* name;
    int current;       // local seconds before the write
    int written;       // register value
    // The move stays within the current minute: writing 0x00 at second 59 goes back 59 s instead
    // of on by one. Values that are not two decimal digits up to 59 leave the clock alone: 0x1A
    // has a low digit of 10, and 0x60 is valid BCD but too large.
    double moved;      // expected move of the clock, s
};
void PrintTo(const seconds_write_case& c, std::ostream* os) { *os << c.name; }
const seconds_write_case seconds_write_cases[] = {
    {"advance_one", 10, 0x11, 1.0},
    {"carry_digit_39_to_40", 39, 0x40, 1.0},
    {"advance_45_to_46", 45, 0x46, 1.0},
    {"back_to_zero", 59, 0x00, -59.0},
    {"same_value", 30, 0x30, 0.0},
    {"not_bcd_ignored", 10, 0x1A, 0.0},
    {"beyond_59_ignored", 10, 0x60, 0.0},
    {"ff_ignored", 10, 0xFF, 0.0},
};

class seconds_write : public ::testing::TestWithParam<seconds_write_case> {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
    }
};

TEST_P(seconds_write, moves_the_clock_by_the_difference) {
    const seconds_write_case& c = GetParam();
    // The quarter second must survive the write, since the expected time is start plus whole
    // seconds.
    double start = MINUTE_PLUS_10 - 10 + c.current + 0.25;
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, start, 0));
    write_reg(0x00, c.written);
    EXPECT_NEAR(start + c.moved, clock_now(), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(rtc, seconds_write, ::testing::ValuesIn(seconds_write_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the divider release ----------------------------------------------------------------

struct release_case {
    const char* name;
    rtc_chip chip;
    int register_a;
    double fraction;   // frac(L) at the release
    // In the rows d is 0.5 for RTC_CHIP_AT and 1.0 for RTC_CHIP_LATE. At 32 Hz, released at 0.219,
    // the AT chip steps by 1 - 0.5 - 0.015625 - 0.219 = +0.265375 s; released at 0.781 it steps
    // back by 0.296625 s. With rate select 0 the half-period term drops out.
    double delta;      // expected step, 1 - d - 1/(2 rate) - frac(L)
};
void PrintTo(const release_case& c, std::ostream* os) { *os << c.name; }
const release_case release_cases[] = {
    {"at_32hz_219ms", RTC_CHIP_AT, 0x2B, 0.219, 1 - 0.5 - 1.0 / 64 - 0.219},
    {"at_32hz_500ms", RTC_CHIP_AT, 0x2B, 0.500, 1 - 0.5 - 1.0 / 64 - 0.500},
    {"at_32hz_781ms", RTC_CHIP_AT, 0x2B, 0.781, 1 - 0.5 - 1.0 / 64 - 0.781},
    {"at_32hz_0ms", RTC_CHIP_AT, 0x2B, 0.0, 1 - 0.5 - 1.0 / 64},
    {"late_32hz_719ms", RTC_CHIP_LATE, 0x2B, 0.719, 1 - 1.0 - 1.0 / 64 - 0.719},
    {"late_32hz_31ms", RTC_CHIP_LATE, 0x2B, 0.031, 1 - 1.0 - 1.0 / 64 - 0.031},
    {"at_1024hz_500ms", RTC_CHIP_AT, 0x26, 0.500, 1 - 0.5 - 1.0 / 2048 - 0.500},
    {"at_2hz_100ms", RTC_CHIP_AT, 0x2F, 0.100, 1 - 0.5 - 0.25 - 0.100},
    {"at_no_rate_400ms", RTC_CHIP_AT, 0x20, 0.400, 1 - 0.5 - 0.400},
};

class divider_release : public ::testing::TestWithParam<release_case> {
  protected:
    void TearDown() override { rtc_model_configure(RTC_CHIP_AT, 0x2B); }
};

TEST_P(divider_release, steps_the_clock_by_delta) {
    const release_case& c = GetParam();
    rtc_model_configure(c.chip, c.register_a);
    double start = MINUTE_PLUS_10 + c.fraction;
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, start, 0));
    // Bit 7 is the update flag, not a setting, so it is masked off before the value is written
    // back.
    int run = read_reg(0x0A) & 0x7F;
    write_reg(0x0A, run | 0x60);   // hold
    EXPECT_NEAR(start, clock_now(), 1e-6) << "holding alone does not move the clock";
    EXPECT_EQ(0x60, read_reg(0x0A) & 0x70) << "divider bits read back as held";
    write_reg(0x0A, run);          // release
    EXPECT_NEAR(start + c.delta, clock_now(), 1e-6);
    EXPECT_EQ(run, read_reg(0x0A) & 0x7F);
}

INSTANTIATE_TEST_SUITE_P(rtc, divider_release, ::testing::ValuesIn(release_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The step belongs to the change from held to running. Writing the running value to a chain that
// already runs must leave the time exactly as it was.
TEST_F(rtc_model, run_write_without_hold_moves_nothing) {
    double start = clock_now();
    write_reg(0x0A, 0x2B);
    write_reg(0x0A, 0x2B);
    EXPECT_DOUBLE_EQ(start, clock_now());
}

TEST_F(rtc_model, written_rate_select_is_ignored) {
    // The program writes the value it read; the model's rate stays as
    // configured even if another rate select is written.
    clock_manual_advance(0.5);
    double start = clock_now();
    write_reg(0x0A, 0x60);   // hold, rate select 0
    write_reg(0x0A, 0x20);   // release, rate select 0
    // Released at a fraction of 0.5, the configured 32 Hz gives a step of -0.015625 s. Had the
    // written rate select 0 taken effect, the step would be 0 and miss the 1e-6 tolerance.
    EXPECT_NEAR(start + (1 - 0.5 - 1.0 / 64 - 0.5), clock_now(), 1e-6);
    EXPECT_EQ(0x2B, read_reg(0x0A));
}

TEST_F(rtc_model, both_hold_values_hold) {
    // 0x2B | 0x60 gives 0x6B and 0x2B | 0x70 gives 0x7B; both must lead to the same step of
    // +0.234375 s on release.
    for (int hold : {0x60, 0x70}) {
        ASSERT_EQ(0, clock_select(CLOCK_MANUAL, MINUTE_PLUS_10 + 0.25, 0));
        write_reg(0x0A, 0x2B | hold);
        write_reg(0x0A, 0x2B);
        EXPECT_NEAR(MINUTE_PLUS_10 + 0.25 + (1 - 0.5 - 1.0 / 64 - 0.25), clock_now(), 1e-6) << hold;
    }
}

// ---- the worked check: both chips, both beliefs ------------------------------------------

struct belief_case {
    const char* name;
    rtc_chip chip;         // the modelled chip
    bool believes_late;    // the program's rtc_type_value is 500
    double release_at;     // frac(L): T of a +0.25 s request (n = 9)
    // A late belief first adds a whole second through the seconds register, then the release adds
    // its own step. On the AT chip at 0.719 that is 1 + (1 - 0.5 - 0.015625 - 0.719) = 0.765375;
    // on the late chip the release gives -0.734625, so the sum is 0.265375.
    double moved;          // expected move of the local clock, s
};
void PrintTo(const belief_case& c, std::ostream* os) { *os << c.name; }
// (9 - 1/2)/32 = 0.265625 s is what the shift thread reports.
const belief_case belief_cases[] = {
    {"at_chip_at_belief", RTC_CHIP_AT, false, 0.219, 0.265375},
    {"at_chip_late_belief", RTC_CHIP_AT, true, 0.719, 0.765375},
    {"late_chip_at_belief", RTC_CHIP_LATE, false, 0.219, -0.234625},
    {"late_chip_late_belief", RTC_CHIP_LATE, true, 0.719, 0.265375},
};

class worked_check : public ::testing::TestWithParam<belief_case> {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { rtc_model_configure(RTC_CHIP_AT, 0x2B); }
};

TEST_P(worked_check, trial_shift_moves_the_clock_as_designed) {
    const belief_case& c = GetParam();
    rtc_model_configure(c.chip, 0x2B);
    double start = MINUTE_PLUS_10 + c.release_at;
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, start, 0));
    // The shift thread's register steps, as it performs them.
    int a = read_reg(0x0A);
    ASSERT_EQ(0, a & 0x80);
    int run = a & 0x7F, reset = run | 0x60;
    if (c.believes_late) {
        int s = read_reg(0x00);
        // At 0x59 the increment below would give 0x60, which the model ignores, so the added
        // second would be lost.
        ASSERT_NE(0x59, s);
        // Adds one in BCD: 0x10 becomes 0x11, while a low digit of 9 carries into the tens, as
        // 0x39 + 0x10 = 0x49, masked to 0x40.
        s = (s & 0x0F) == 9 ? (s + 0x10) & 0xF0 : s + 1;
        write_reg(0x00, s);
    }
    write_reg(0x0A, reset);
    write_reg(0x0A, run);
    double moved = clock_now() - start;
    EXPECT_NEAR(c.moved, moved, 1e-6);
    // Identification accepts 0.2 .. 0.3 s: only a right belief lands there.
    bool accepted = moved >= 0.2 && moved <= 0.3;
    EXPECT_EQ(c.believes_late == (c.chip == RTC_CHIP_LATE), accepted);
    if (accepted) {
        // The reported 0.265625 s and the actual 0.265375 s differ by 0.00025 s because release_at
        // is rounded to a millisecond: 0.219 for 0.21875.
        EXPECT_NEAR((9 - 0.5) / 32, moved, 0.001);
    }
}

INSTANTIATE_TEST_SUITE_P(rtc, worked_check, ::testing::ValuesIn(belief_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(rtc_model, other_ports_and_registers_are_harmless) {
    EXPECT_EQ(0xFF, inp(0x70));
    EXPECT_EQ(0xFF, inp(0x80));
    outp(0x80, 0x12);   // ignored
    EXPECT_EQ(0x02, read_reg(0x0B));   // 24-hour BCD
    EXPECT_EQ(0x80, read_reg(0x0D));   // valid time
    EXPECT_EQ(0x00, read_reg(0x02));   // minutes of 00:00:10
    double before = clock_now();
    // Both writes come before the clock is compared, so neither a minutes value nor a mode value
    // may shift the time, and register 0x0B must still read 0x02.
    write_reg(0x02, 0x30);             // not writable in the model
    write_reg(0x0B, 0x00);
    EXPECT_DOUBLE_EQ(before, clock_now());
    EXPECT_EQ(0x02, read_reg(0x0B));
}

}  // namespace
