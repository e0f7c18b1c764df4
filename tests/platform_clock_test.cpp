// The process clock: tick rounding of dos_sleep, the virtual clock's offset,
// drift and step, the date-time record in plain and daylight-saving zones,
// the critical section and the system backend's capability check.
#include <gtest/gtest.h>

#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/test_support.h"

namespace {

void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// ---- dos_sleep on the manual clock ends on a 1/32 s tick -------------------------

struct tick_case {
    const char* name;
    double start;     // s since 1970
    int ms;
    double expected;  // clock after the sleep
};
void PrintTo(const tick_case& c, std::ostream* os) { *os << c.name; }

const tick_case tick_cases[] = {
    {"pause_200_rounds_up_to_tick", 1000.0, 200, 1000.21875},
    {"pause_625_is_a_whole_tick", 1000.0, 625, 1000.625},
    {"one_second_from_whole_second", 1000.0, 1000, 1001.0},
    {"one_second_from_off_tick_start", 1000.01, 1000, 1001.03125},
    {"one_ms_goes_to_next_tick", 1000.5, 1, 1000.53125},
    {"due_just_before_tick", 1000.0, 31, 1000.03125},
    {"due_just_after_tick", 1000.0, 32, 1000.0625},
    {"crosses_whole_second", 999.99, 5, 1000.0},
    {"aims_h_before_target_lands_on_it", 1000.0, 203, 1000.21875},
    {"zero_only_yields", 1000.3, 0, 1000.3},
    {"negative_only_yields", 1000.3, -40, 1000.3},
    {"two_seconds", 1234567890.25, 2000, 1234567892.25},
};

class tick_rounding : public ::testing::TestWithParam<tick_case> {};

TEST_P(tick_rounding, sleep_ends_on_first_tick_at_or_after_due) {
    const tick_case& c = GetParam();
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, c.start, 0));
    dos_sleep(c.ms);
    EXPECT_NEAR(c.expected, clock_now(), 1e-7);
    if (c.ms > 0) {
        double ticks = clock_now() * 32.0;
        EXPECT_NEAR(ticks, std::round(ticks), 1e-4) << "not on a 1/32 s tick";
    }
}

INSTANTIATE_TEST_SUITE_P(manual_clock, tick_rounding, ::testing::ValuesIn(tick_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(manual_clock, moves_only_when_moved) {
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 5000.5, 0));
    EXPECT_EQ(CLOCK_MANUAL, clock_current_backend());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_DOUBLE_EQ(5000.5, clock_now());
    clock_manual_advance(1.25);
    EXPECT_DOUBLE_EQ(5001.75, clock_now());
    EXPECT_EQ(0, clock_step(-0.5));
    EXPECT_DOUBLE_EQ(5001.25, clock_now());
    ftime_reading r;
    clock_ftime(&r);
    EXPECT_EQ(5001, r.seconds);
    EXPECT_EQ(250, r.milliseconds);
}

// The steady reading runs with time, never with a change of the clock: on
// the manual clock sleeps and advances move it, steps and sets (a coarse
// set, a shift) do not; on the virtual clock a step leaves it too.
TEST(steady_clock, runs_with_time_and_never_with_a_change_of_the_clock) {
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 1767268800.5, 0));   // 2026-01-01 12:00 UTC
    double t0 = clock_steady_now();
    clock_manual_advance(1.25);
    EXPECT_DOUBLE_EQ(clock_steady_now() - t0, 1.25);
    EXPECT_EQ(0, clock_step(1000.0));
    EXPECT_EQ(0, clock_step(-0.265625));
    EXPECT_DOUBLE_EQ(clock_steady_now() - t0, 1.25);
    date_time d{};
    ASSERT_EQ(0, datetime_get(&d));
    d.year -= 1;
    ASSERT_EQ(0, datetime_set(&d));
    EXPECT_NEAR(clock_steady_now() - t0, 1.25, 1e-6);
    dos_sleep(2000);   // to the tick at or after 2 s later
    EXPECT_GE(clock_steady_now() - t0, 3.25 - 1e-6);
    EXPECT_LT(clock_steady_now() - t0, 3.25 + 1.0 / 32 + 1e-6);
    // A frequency set on the clock: time passes at the clock's own rate.
    double before = clock_steady_now();
    ASSERT_EQ(0, clock_set_frequency(100e-6, nullptr));
    clock_manual_advance(10.0);
    EXPECT_NEAR(clock_steady_now() - before, 10.0 * (1.0 + 100e-6), 1e-6);

    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 0));
    double v0 = clock_steady_now();
    EXPECT_EQ(0, clock_step(3600.0));
    EXPECT_EQ(0, clock_step(-7200.0));
    double spent = clock_steady_now() - v0;
    EXPECT_GE(spent, 0.0);
    EXPECT_LT(spent, 5.0);
}

TEST(manual_clock, ftime_milliseconds_never_reach_1000) {
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 7.9999999, 0));
    ftime_reading r;
    clock_ftime(&r);
    EXPECT_EQ(7, r.seconds);
    EXPECT_EQ(999, r.milliseconds);
    // Before 1970 the whole second is the one below (floor, not truncation).
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, -1.25, 0));
    clock_ftime(&r);
    EXPECT_EQ(-2, r.seconds);
    EXPECT_EQ(750, r.milliseconds);
}

// The fine reading is the backend's clock to the nanosecond: the manual
// clock's value as set (negative dates too), the virtual clock's offset on
// the host's time, with nanoseconds that are no whole milliseconds.
TEST(fine_reading, is_the_clock_to_the_nanosecond) {
    struct case_t {
        double set;
        int64_t seconds;
        int32_t nanoseconds;
    };
    const case_t cases[] = {{5000.123456789, 5000, 123456789}, {7.9999999995, 8, 0}, {-1.25, -2, 750000000}};
    for (const case_t& c : cases) {
        ASSERT_EQ(0, clock_select(CLOCK_MANUAL, c.set, 0));
        fine_reading r;
        clock_now_fine(&r);
        EXPECT_EQ(c.seconds, r.seconds) << c.set;
        EXPECT_NEAR(c.nanoseconds, r.nanoseconds, 1) << c.set;
    }
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, -3.7, 0));
    bool below_millisecond = false;
    for (int i = 0; i < 20 && !below_millisecond; ++i) {
        fine_reading r;
        clock_now_fine(&r);
        double fine = static_cast<double>(r.seconds) + r.nanoseconds * 1e-9;
        EXPECT_NEAR(-3.7, fine - host_now(), 0.001);
        EXPECT_NEAR(clock_now(), fine, 0.001);
        below_millisecond = r.nanoseconds % 1000000 != 0;
    }
    EXPECT_TRUE(below_millisecond);
}

TEST(manual_clock, concurrent_sleepers_never_move_time_backwards) {
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 100.0, 0));
    std::atomic<bool> went_back{false};
    auto sleeper = [&](int ms) {
        for (int i = 0; i < 200; i++) {
            double before = clock_now();
            dos_sleep(ms);
            if (clock_now() < before) went_back = true;
        }
    };
    std::thread a(sleeper, 200), b(sleeper, 31);
    a.join();
    b.join();
    EXPECT_FALSE(went_back.load());
    EXPECT_GE(clock_now(), 100.0 + 200 * 0.2 - 1e-9);
}

// ---- the virtual clock ------------------------------------------------------------

TEST(virtual_clock, offset_is_added_to_host_time) {
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, -3.7, 0));
    EXPECT_EQ(CLOCK_VIRTUAL, clock_current_backend());
    EXPECT_NEAR(-3.7, clock_lead(), 0.001);
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 12.25, 0));
    EXPECT_NEAR(12.25, clock_lead(), 0.001);
}

TEST(virtual_clock, step_moves_only_the_process_clock) {
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 0));
    double host_before = host_now();
    EXPECT_EQ(0, clock_step(0.265625));
    EXPECT_EQ(0, clock_step(-1.0));
    EXPECT_NEAR(0.265625 - 1.0, clock_lead(), 0.001);
    // The host clock went on as before (no step of a second on it).
    EXPECT_NEAR(0.0, host_now() - host_before, 0.5);
    EXPECT_NE(0, clock_step(NAN));
    EXPECT_NEAR(-0.734375, clock_lead(), 0.001);
}

TEST(virtual_clock, drift_grows_the_error_with_elapsed_time) {
    // 10 % fast, so 100 ms of host time give 10 ms of error: far above the
    // jitter of reading two clocks, whatever the load.
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 1.0, 100000.0));
    clock_pair p0 = read_clock_pair();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock_pair p1 = read_clock_pair();
    double elapsed = p1.host - p0.host;
    EXPECT_NEAR(1.1 * elapsed, p1.clock - p0.clock, 0.001);
    EXPECT_GT(p1.clock - p1.host, 1.0);
}

TEST(virtual_clock, sleep_never_ends_before_its_tick) {
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0.37, 0));
    for (int ms : {1, 200, 31}) {
        double start = clock_now();
        dos_sleep(ms);
        double end = clock_now();
        double tick = std::ceil((start + ms / 1000.0) * 32.0 - 1e-6) / 32.0;
        EXPECT_GE(end, tick) << ms << " ms";
        EXPECT_LT(end, tick + 0.5) << ms << " ms";
    }
}

TEST(virtual_clock, a_step_during_a_sleep_does_not_change_its_length) {
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 0));
    // Another thread moves the clock 10 s ahead while we sleep 300 ms: the
    // sleep still lasts its 300 ms (a sleep counts timer ticks).
    std::thread stepper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock_step(10.0);
    });
    auto t0 = std::chrono::steady_clock::now();
    dos_sleep(300);
    auto spent = std::chrono::steady_clock::now() - t0;
    stepper.join();
    EXPECT_GE(spent, std::chrono::milliseconds(299));
    EXPECT_LT(spent, std::chrono::seconds(5));
}

TEST(virtual_clock, drifting_clock_sleeps_in_local_time) {
    // 10 % fast: 1000 ms of the local clock pass in about 909 ms of host time.
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 100000.0));
    double start = clock_now();
    dos_sleep(1000);
    double end = clock_now();
    double tick = std::ceil((start + 1.0) * 32.0 - 1e-6) / 32.0;
    EXPECT_GE(end, tick - 1e-6);
    EXPECT_LT(end, tick + 0.5);
}

// ---- the date-time record ------------------------------------------------------------

TEST(datetime, get_in_utc) {
    use_zone("UTC");
    // 2026-03-04 05:06:07.875 UTC, a Wednesday.
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 1772600767.875, 0));
    date_time dt;
    ASSERT_EQ(0, datetime_get(&dt));
    EXPECT_EQ(2026, dt.year);
    EXPECT_EQ(3, dt.month);
    EXPECT_EQ(4, dt.day);
    EXPECT_EQ(5, dt.hours);
    EXPECT_EQ(6, dt.minutes);
    EXPECT_EQ(7, dt.seconds);
    EXPECT_EQ(87, dt.hundredths);
    EXPECT_EQ(0, dt.tz_offset);
    EXPECT_EQ(3, dt.weekday);
}

struct zone_case {
    const char* name;
    const char* zone;
    double moment;       // s since 1970 UTC, on a whole hundredth
    long tz_offset;      // expected UTC offset at that moment
    int hours, minutes;  // expected local time
};
void PrintTo(const zone_case& c, std::ostream* os) { *os << c.name; }

// 2025-10-26 is the end of summer time in Berlin: 02:30 local happens twice,
// at 00:30 UTC (+2 h) and at 01:30 UTC (+1 h).
const zone_case zone_cases[] = {
    {"utc", "UTC", 1761438600.25, 0, 0, 30},
    {"berlin_summer_first_0230", "Europe/Berlin", 1761438600.25, 7200, 2, 30},
    {"berlin_winter_second_0230", "Europe/Berlin", 1761442200.5, 3600, 2, 30},
    {"berlin_before_overlap", "Europe/Berlin", 1761433200.0, 7200, 1, 0},
    {"berlin_after_overlap", "Europe/Berlin", 1761447600.75, 3600, 4, 0},
    {"new_york_winter", "America/New_York", 1767225600.0, -18000, 19, 0},
    {"kolkata_half_hour", "Asia/Kolkata", 1767225600.0, 19800, 5, 30},
};

class datetime_zones : public ::testing::TestWithParam<zone_case> {
  protected:
    void TearDown() override { use_zone("UTC"); }
};

TEST_P(datetime_zones, get_then_set_is_exact) {
    const zone_case& c = GetParam();
    use_zone(c.zone);
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, c.moment, 0));
    date_time dt;
    ASSERT_EQ(0, datetime_get(&dt));
    EXPECT_EQ(c.tz_offset, dt.tz_offset);
    EXPECT_EQ(c.hours, dt.hours);
    EXPECT_EQ(c.minutes, dt.minutes);
    // Move the clock away and set it back from the record.
    clock_manual_advance(5000.0);
    ASSERT_EQ(0, datetime_set(&dt));
    EXPECT_NEAR(c.moment, clock_now(), 0.001);
}

INSTANTIATE_TEST_SUITE_P(zones, datetime_zones, ::testing::ValuesIn(zone_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(datetime, overlap_hour_is_set_by_its_offset_not_guessed) {
    use_zone("Europe/Berlin");
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 0.0, 0));
    date_time dt{};
    dt.year = 2025;
    dt.month = 10;
    dt.day = 26;
    dt.hours = 2;
    dt.minutes = 30;
    dt.tz_offset = 7200;   // the first 02:30 (summer time)
    ASSERT_EQ(0, datetime_set(&dt));
    EXPECT_DOUBLE_EQ(1761438600.0, clock_now());
    dt.tz_offset = 3600;   // the second 02:30 (winter time)
    ASSERT_EQ(0, datetime_set(&dt));
    EXPECT_DOUBLE_EQ(1761442200.0, clock_now());
    use_zone("UTC");
}

struct bad_field_case {
    const char* name;
    date_time dt;
};
void PrintTo(const bad_field_case& c, std::ostream* os) { *os << c.name; }

// A valid base: 2026-02-28 12:00:00.00 UTC; each case breaks one field.
constexpr date_time base_dt{12, 0, 0, 0, 28, 2, 2026, 0, 6};
constexpr date_time with(date_time d, int date_time::*field, int v) {
    d.*field = v;
    return d;
}

const bad_field_case bad_field_cases[] = {
    {"month_13", with(base_dt, &date_time::month, 13)},
    {"month_0", with(base_dt, &date_time::month, 0)},
    {"february_29_in_common_year", with(base_dt, &date_time::day, 29)},
    {"day_0", with(base_dt, &date_time::day, 0)},
    {"hour_24", with(base_dt, &date_time::hours, 24)},
    {"minute_60", with(base_dt, &date_time::minutes, 60)},
    {"second_60", with(base_dt, &date_time::seconds, 60)},
    {"negative_second", with(base_dt, &date_time::seconds, -1)},
    {"hundredths_100", with(base_dt, &date_time::hundredths, 100)},
    {"year_before_1970", with(base_dt, &date_time::year, 1969)},
    // A year divisible by 100 but not by 400 has no leap day.
    {"february_29_in_2100", with(with(base_dt, &date_time::year, 2100), &date_time::day, 29)},
};

class datetime_bad_fields : public ::testing::TestWithParam<bad_field_case> {};

TEST_P(datetime_bad_fields, are_refused_and_leave_the_clock) {
    use_zone("UTC");
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 1000.0, 0));
    date_time good = base_dt;
    ASSERT_EQ(0, datetime_set(&good)) << "the base case must be valid";
    double before = clock_now();
    EXPECT_NE(0, datetime_set(&GetParam().dt));
    EXPECT_DOUBLE_EQ(before, clock_now());
}

INSTANTIATE_TEST_SUITE_P(fields, datetime_bad_fields, ::testing::ValuesIn(bad_field_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(datetime, leap_day_is_valid) {
    use_zone("UTC");
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 0.0, 0));
    date_time dt = with(with(base_dt, &date_time::year, 2028), &date_time::day, 29);
    ASSERT_EQ(0, datetime_set(&dt));
    EXPECT_DOUBLE_EQ(1835438400.0, clock_now());
}

// Dates past 2038 (beyond a 32-bit time_t), the leap days of 2400 and of
// 2000, and 2100-03-01, which follows February 28 directly.
TEST(datetime, far_dates_set_and_read_back) {
    struct {
        int year, month, day;
        double expected;   // 12:00:00 UTC of that day, s since 1970
        int weekday;
    } const cases[] = {
        {2038, 1, 19, 2147515200.0, 2},
        {2036, 2, 7, 2085998400.0, 4},
        {2100, 2, 28, 4107499200.0, 0},
        {2100, 3, 1, 4107585600.0, 1},
        {2400, 2, 29, 13574606400.0, 2},
        {2000, 2, 29, 951825600.0, 2},
    };
    use_zone("UTC");
    for (const auto& c : cases) {
        ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 0.0, 0));
        date_time dt = base_dt;
        dt.year = c.year;
        dt.month = c.month;
        dt.day = c.day;
        ASSERT_EQ(0, datetime_set(&dt)) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_DOUBLE_EQ(c.expected, clock_now()) << c.year;
        date_time back{};
        ASSERT_EQ(0, datetime_get(&back));
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day, c.day);
        EXPECT_EQ(back.weekday, c.weekday) << c.year;
    }
}

TEST(datetime, set_on_the_virtual_clock_changes_only_the_offset) {
    use_zone("UTC");
    ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 0));
    date_time dt;
    ASSERT_EQ(0, datetime_get(&dt));
    dt.hours = (dt.hours + 1) % 24;   // an hour ahead (or 23 h back near midnight)
    ASSERT_EQ(0, datetime_set(&dt));
    double off = clock_now() - host_now();
    EXPECT_TRUE(std::fabs(off - 3600) < 2 || std::fabs(off + 23 * 3600) < 2) << off;
}

// ---- the critical section --------------------------------------------------------------


// Wait (real time, bounded) until the thread is asleep in the kernel or the
// flag is set, whichever comes first.
void wait_blocked_or_set(const std::atomic<int>& tid, const std::atomic<bool>& flag) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load() && std::chrono::steady_clock::now() < until) {
        if (tid.load() != 0 && thread_state(tid.load()) == 'S') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(critical_section, holds_off_other_threads_clock_reads) {
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 10.0, 0));
    std::atomic<bool> read_done{false};
    std::atomic<int> reader_tid{0};
    crit_enter();
    crit_enter();        // nesting in the holder
    (void)clock_now();   // the holder itself may read the clock
    crit_shared_enter();
    crit_shared_leave();
    std::thread reader([&] {
        reader_tid = static_cast<int>(syscall(SYS_gettid));
        (void)clock_now();
        read_done = true;
    });
    // The reader ends up waiting for the section (or, wrongly, reads).
    wait_blocked_or_set(reader_tid, read_done);
    EXPECT_FALSE(read_done.load());
    crit_exit();
    // A release would have made it runnable before crit_exit returned: it
    // is asleep only if it still waits.
    wait_blocked_or_set(reader_tid, read_done);
    EXPECT_FALSE(read_done.load()) << "released after the first of two exits";
    crit_exit();
    reader.join();
    EXPECT_TRUE(read_done.load());
}

TEST(critical_section, shared_holder_may_enter_exclusively) {
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 10.0, 0));
    crit_shared_enter();
    crit_enter();
    clock_step(1.0);
    crit_exit();
    (void)clock_now();
    crit_shared_leave();
    // Nothing is left held: another thread can take it exclusively.
    std::thread other([] {
        crit_enter();
        crit_exit();
    });
    other.join();
    EXPECT_DOUBLE_EQ(11.0, clock_now());
}

// The system backend's refusal without CAP_SYS_TIME is tried in the VM
// check (tests/vm), never here: no test selects the host's clock.

}  // namespace
