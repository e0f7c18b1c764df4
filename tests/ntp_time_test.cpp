// The NTP time conventions: clock readings, time stamp words, calendar text.
#include <gtest/gtest.h>

#include <vector>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "platform/clock.h"

namespace {

// 2026-01-01 12:00:00 UTC; the end of NTP era 0, 2036-02-07 06:28:16 UTC.
constexpr double NOON_2026 = 1767268800.0;
// This is 2^32 - 2208988800, the Unix second at which the 32-bit count of seconds since 1900
// returns to 0.
constexpr int64_t ROLLOVER = 2085978496;

// The calendar text takes the era nearest the local clock: the clock is the
// manual one, at a time each case names.
class calendar : public ::testing::Test {
protected:
    // The expected texts are in UTC, so the zone is pinned rather than taken from the machine;
    // tzset makes the C library read the changed TZ.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        clock_select(CLOCK_MANUAL, NOON_2026, 0);
    }
    // Clock and zone belong to the whole process. gtest runs this even after a failed ASSERT ends
    // a test early, so a zone or clock set by one case does not reach the next test. The zone is
    // left at UTC, not at the value it had before.
    void TearDown() override {
        clock_select(CLOCK_VIRTUAL, 0, 0);
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The fraction counts units of 2^-32 s, so half a second is 2147483648.
struct fraction_case {
    unsigned milliseconds;
    uint32_t fraction;
};

// The result is milliseconds * 2^32 / 1000 rounded down: 1 ms is 4294967.296 and gives 4294967,
// 999 ms is 4290672328.704 and gives 4290672328. Unclamped, 1000 ms would be 2^32, which does not
// fit the 32-bit word.
TEST(ntp_time, milliseconds_to_fraction_truncates) {
    const fraction_case cases[] = {
        {0, 0u},           {1, 4294967u},          {250, 1073741824u},
        {500, 2147483648u}, {999, 4290672328u},
        {1000, 4290672328u},   // never more than 999 ms in a reading: held there
    };
    for (const auto& c : cases)
        EXPECT_EQ(milliseconds_to_fraction(c.milliseconds), c.fraction) << c.milliseconds << " ms";
}

// Going to NTP adds the 2208988800 s between 1900 and 1970 and keeps the low 32 bits: 2085978495 +
// 2208988800 = 4294967295, and one second more gives 0.
TEST(ntp_time, unix_and_ntp_seconds_wrap_in_32_bits) {
    struct {
        int64_t unix_seconds;
        uint32_t ntp_seconds;
    } const cases[] = {
        {0, 2208988800u},
        {-2208988800ll, 0u},                 // 1900-01-01
        {-1, 2208988799u},                   // last second of 1969
        {2085978495ll, 4294967295u},         // 2036-02-07 06:28:15
        {2085978496ll, 0u},                  // the first wrap
        {2085978497ll, 1u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unix_to_ntp_seconds(c.unix_seconds), c.ntp_seconds) << c.unix_seconds;
    }
    // The way back loses the era, so it undoes the first conversion only for Unix seconds from 0
    // to 2^32 - 1: -1 becomes 2208988799 above, which returns as 4294967295.
    EXPECT_EQ(ntp_to_unix_seconds(2208988800u), 0);
    EXPECT_EQ(ntp_to_unix_seconds(0u), 2085978496ll);        // mod 2^32, never negative
    EXPECT_EQ(ntp_to_unix_seconds(2208988799u), 4294967295ll);
}

TEST(ntp_time, stamp_words_to_seconds) {
    EXPECT_DOUBLE_EQ(ntp_stamp_to_seconds(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(ntp_stamp_to_seconds(1000, 0x80000000u), 1000.5);
    EXPECT_DOUBLE_EQ(ntp_stamp_to_seconds(0xFFFFFFFFu, 0), 4294967295.0);   // unsigned
    // A double near 3.9e9 has steps of about 4.8e-7 s, far coarser than the 2^-32 s missing from
    // the full second, hence a tolerance instead of an exact match.
    EXPECT_NEAR(ntp_stamp_to_seconds(3900000000u, 0xFFFFFFFFu), 3900000001.0, 1e-6);
    // The second member of a reading is in thousandths of a second, not a binary fraction like the
    // stamp's second word.
    ntp_time reading{3900000000u, 999};
    EXPECT_DOUBLE_EQ(reading_to_seconds(&reading), 3900000000.999);
}

TEST(ntp_time, stamp_to_ntp_seconds_truncates_and_wraps) {
    EXPECT_EQ(stamp_to_ntp_seconds(3900000000.999), 3900000000u);
    EXPECT_EQ(stamp_to_ntp_seconds(4294967296.5), 0u);
    EXPECT_EQ(stamp_to_ntp_seconds(-0.5), 0u);            // toward zero
    EXPECT_EQ(stamp_to_ntp_seconds(-1.5), 4294967295u);   // then mod 2^32
    // C++ leaves the conversion of NaN or infinity to an integer undefined, so these inputs need a
    // fixed result of their own, 0.
    EXPECT_EQ(stamp_to_ntp_seconds(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(stamp_to_ntp_seconds(std::numeric_limits<double>::infinity()), 0u);
}

TEST(ntp_time, big_endian_words) {
    uint8_t bytes[4];
    put_be32(bytes, 0x01020304u);
    // Single bytes are checked because a write and read in the same wrong order would still give
    // the word back.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
    EXPECT_EQ(get_be32(bytes), 0x01020304u);
    const uint8_t high[4] = {0xFF, 0xFF, 0x00, 0x00};
    EXPECT_EQ(get_be32(high), 0xFFFF0000u);
}

TEST_F(calendar, calendar_text) {
    struct {
        double clock;   // the local clock, s since 1970
        uint32_t ntp_seconds;
        bool has_date;
        const char* text;
    } const cases[] = {
        {NOON_2026, 2208988800u, true, "Thu Jan  1 00:00:00 1970\n"},
        {NOON_2026, 2208988799u, false, ""},                 // 1969: no date
        {NOON_2026, 3976214400u, true, "Thu Jan  1 00:00:00 2026\n"},
        {NOON_2026, 4294967295u, true, "Thu Feb  7 06:28:15 2036\n"},
        // Seconds 0 are the first second of era 1, ten years on, not 1900.
        {NOON_2026, 0u, true, "Thu Feb  7 06:28:16 2036\n"},
        // Around the wrap, both sides of it.
        {ROLLOVER + 1.0, 4294967295u, true, "Thu Feb  7 06:28:15 2036\n"},
        {ROLLOVER + 1.0, 1u, true, "Thu Feb  7 06:28:17 2036\n"},
        {ROLLOVER - 1.0, 1u, true, "Thu Feb  7 06:28:17 2036\n"},
        // 2040-01-01, and the second before 2100-03-01 (no February 29).
        {2208988800.0, 123010304u, true, "Sun Jan  1 00:00:00 2040\n"},
        {4107542400.0, 2021563903u, true, "Sun Feb 28 23:59:59 2100\n"},
        {4107542400.0, 2021563904u, true, "Mon Mar  1 00:00:00 2100\n"},
        // In 2100 NTP seconds 2208988800 are 2106, era 1, not 1970.
        {4107542400.0, 2208988800u, true, "Sun Feb  7 06:28:16 2106\n"},
    };
    for (const auto& c : cases) {
        // Replaces the fixture's noon of 2026, since the same NTP seconds name different dates
        // under different clocks: 2208988800 is 1970 seen from 2026 but 2106 seen from 2100.
        clock_select(CLOCK_MANUAL, c.clock, 0);
        char out[32];
        // With the buffer full of x, the empty text expected for 1969 can only come from a
        // terminator written by the call.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(ntp_calendar_text(c.ntp_seconds, out, sizeof out), c.has_date)
            << c.ntp_seconds << " at " << c.clock;
        EXPECT_STREQ(out, c.text) << c.ntp_seconds << " at " << c.clock;
    }
}

// A zone that changes at the wrap (summer time from 2036-02-07 06:28:16
// UTC): the seconds on each side of it.
TEST_F(calendar, calendar_text_through_a_zone_change_at_the_wrap) {
    // A POSIX zone rule: standard time equals UTC, and summer time, one hour ahead by default,
    // starts on day 38 (31 + 7, February 7) at 06:28:16. The two seconds tested are adjacent, yet
    // their texts lie an hour and a second apart.
    setenv("TZ", "STD0DST,J38/6:28:16,J300", 1);
    tzset();
    clock_select(CLOCK_MANUAL, ROLLOVER, 0);
    char out[32];
    ASSERT_TRUE(ntp_calendar_text(4294967295u, out, sizeof out));
    EXPECT_STREQ(out, "Thu Feb  7 06:28:15 2036\n");
    ASSERT_TRUE(ntp_calendar_text(0u, out, sizeof out));
    EXPECT_STREQ(out, "Thu Feb  7 07:28:16 2036\n");
}

TEST(ntp_time, era_nearest_a_reference) {
    // The operand is widened before the shift, as 1 << 32 does not fit a 32-bit int.
    const int64_t ERA = int64_t{1} << 32;
    struct {
        uint32_t ntp_seconds;
        int64_t near_unix;
        int64_t unix_seconds;
    } const cases[] = {
        {2208988800u, 1767268800, 0},
        {0u, 1767268800, ROLLOVER},
        {4294967295u, ROLLOVER + 5, ROLLOVER - 1},
        {1u, ROLLOVER - 5, ROLLOVER + 1},
        {123010304u, 2208988800, 2208988800},               // 2040
        {2208988800u, 4107542400, ERA},                     // 2106
        {0u, -2208988800, -2208988800},                     // 1900 itself
        // The window runs from just over 2^31 s before the reference to
        // 2^31 s after it.
        {2208988800u, ERA / 2, ERA},
        {2208988800u, ERA / 2 - 1, 0},
        {2208988800u, -ERA / 2, 0},
        {2208988800u, -ERA / 2 - 1, -ERA},
    };
    // Of the times that share the same 32-bit seconds, the one nearest the reference wins, and a
    // tie goes to the later. For 2208988800 the candidates include 0 and 2^32: from 2^31 both are
    // 2^31 s away, so 2^32 is taken; from 2^31 - 1 the nearer is 0.
    for (const auto& c : cases)
        EXPECT_EQ(ntp_to_unix_near(c.ntp_seconds, c.near_unix), c.unix_seconds)
            << c.ntp_seconds << " near " << c.near_unix;
}

TEST(ntp_time, fixed_point_stamps_and_their_differences) {
    EXPECT_EQ(ntp_fixed(1000, 0x80000000u), (uint64_t{1000} << 32) | 0x80000000u);
    // Negative stamps round down here, so that the fraction stays positive: -1.5 is -2 + 0.5,
    // giving seconds 4294967294 and fraction 0x80000000. stamp_to_ntp_seconds cuts toward zero
    // instead and gives 4294967295 for the same stamp.
    struct {
        double stamp;
        uint32_t seconds, fraction;
    } const conversions[] = {
        {1000.5, 1000u, 0x80000000u},
        {4294967295.25, 4294967295u, 0x40000000u},
        {4294967296.25, 0u, 0x40000000u},             // seconds mod 2^32
        {-1.5, 4294967294u, 0x80000000u},
        {7.0, 7u, 0u},
        {std::numeric_limits<double>::quiet_NaN(), 0u, 0u},
        {std::numeric_limits<double>::infinity(), 0u, 0u},
    };
    for (const auto& c : conversions)
        EXPECT_EQ(seconds_to_ntp_fixed(c.stamp), ntp_fixed(c.seconds, c.fraction)) << c.stamp;

    // The expected values are those of a 64-bit subtraction read as signed, so the shorter way
    // round the era counts: 0.5 - 4294967295 comes out as 1.5. At exactly half an era, 2^31 s, the
    // sign is negative.
    struct {
        uint32_t a_seconds, a_fraction, b_seconds, b_fraction;
        double difference;   // a - b
    } const differences[] = {
        {1000u, 0x80000000u, 1000u, 0u, 0.5},
        {1000u, 0u, 1000u, 0x80000000u, -0.5},
        {0u, 0x80000000u, 4294967295u, 0u, 1.5},         // across the wrap
        {4294967295u, 0u, 0u, 0x80000000u, -1.5},
        {4u, 0u, 4294967294u, 0u, 6.0},
        {0x7FFFFFFFu, 0u, 0u, 0u, 2147483647.0},         // the widest forward
        {0x80000000u, 0u, 0u, 0u, -2147483648.0},        // taken as behind
        {0u, 1u, 0u, 0u, 1.0 / 4294967296.0},            // one unit of the fraction
    };
    for (const auto& d : differences)
        EXPECT_DOUBLE_EQ(ntp_fixed_difference(ntp_fixed(d.a_seconds, d.a_fraction),
                                              ntp_fixed(d.b_seconds, d.b_fraction)),
                         d.difference)
            << d.a_seconds << " - " << d.b_seconds;
}

TEST_F(calendar, calendar_text_follows_the_time_zone) {
    // In a POSIX zone string a minus sign means east of Greenwich, so this zone is one hour ahead
    // of UTC.
    setenv("TZ", "CET-1", 1);
    tzset();
    char out[32];
    ASSERT_TRUE(ntp_calendar_text(2208988800u, out, sizeof out));
    EXPECT_STREQ(out, "Thu Jan  1 01:00:00 1970\n");
}

TEST_F(calendar, calendar_text_never_overflows_a_small_buffer) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // A size of 6 leaves room for five characters and the terminator. Cut text still returns true,
    // because the result tells whether there is a date, not whether it fitted.
    EXPECT_TRUE(ntp_calendar_text(2208988800u, out, 6));
    EXPECT_STREQ(out, "Thu J");
    // The array is larger than the size passed, so a write just past the limit would show here.
    EXPECT_EQ(out[6], 'x');
}

// The local clock read as NTP time, on the manual clock.
TEST(ntp_time, ntp_now_reads_the_process_clock) {
    // Milliseconds are cut, not rounded: .9995 s stays at 999 in the same second, where rounding
    // would give 1000 and need a carry into the seconds.
    struct {
        double unix_time;
        uint32_t seconds;
        uint16_t milliseconds;
    } const cases[] = {
        {0.0, 2208988800u, 0},
        {1700000000.25, 3908988800u, 250},
        {1700000000.9995, 3908988800u, 999},
        {2085978496.5, 0u, 500},   // after the 2036 wrap
    };
    for (const auto& c : cases) {
        ASSERT_EQ(clock_select(CLOCK_MANUAL, c.unix_time, 0), 0);
        ntp_time reading{};
        // The call returns the pointer it was given, so it can be used inside an expression.
        EXPECT_EQ(ntp_now(&reading), &reading);
        EXPECT_EQ(reading.seconds, c.seconds) << c.unix_time;
        EXPECT_EQ(reading.milliseconds, c.milliseconds) << c.unix_time;
    }
    // This test runs without the calendar fixture, so it has to put the process clock back itself.
    clock_select(CLOCK_VIRTUAL, 0, 0);
}

}  // namespace
