// What the kernel is told about the clock: the error bounds of a cycle, and
// which cycles tell it at all. A fake kernel stands in for adjtimex, so the
// host's kernel is never told anything; the real call is tried in the VM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "clock/correct.h"
#include "clock/fine.h"
#include "clock/state.h"
#include "clock/kernel_bounds.h"
#include "clock/loop_filter.h"
#include "control/cycle_summary.h"
#include "control/publish_cycle.h"
#include "control/state.h"
#include "control/status_file.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/kernel_time.h"
#include "screen/screen.h"
#include "tests/test_support.h"

namespace {

// A server record whose reply carries root delay and dispersion (16.16, in
// host order as the exchange stores them) and whose round trip was delay.
void set_server(server_record* r, double root_delay, double root_dispersion, double delay) {
    uint32_t d = static_cast<uint32_t>(static_cast<int32_t>(root_delay * 65536.0));
    uint32_t e = static_cast<uint32_t>(root_dispersion * 65536.0);
    std::memcpy(r->reply + NTP_ROOT_DELAY, &d, 4);
    std::memcpy(r->reply + NTP_ROOT_DISPERSION, &e, 4);
    r->half_delay = delay / 2.0;
}

struct bounds_case {
    const char* name;
    std::vector<double> servers;   // root delay, root dispersion, round trip, per server
    double offset, sigma;
    int rc;
    long maxerror_us, esterror_us;
    bool fine = false;   // the fine discipline on full-resolution stamps: 1 us, not 1 ms
};

// maxerror = largest (root delay / 2 + root dispersion + round trip / 2)
//            + |offset| + 0.5 ms;  esterror = sigma + 0.5 ms, at most maxerror.
const bounds_case bounds_cases[] = {
    {"one_local_server", {0.0, 0.0, 0.0}, 0.0, 0.0, 0, 500, 500},
    // 1/64 s / 2 + 1/256 s + 2 ms / 2 + 0.5 ms = 13.21875 ms
    {"root_distance_of_a_stratum_2", {1.0 / 64, 1.0 / 256, 0.002}, 0.0, 0.001, 0, 13219, 1500},
    {"the_offset_counts_by_its_size", {1.0 / 64, 1.0 / 256, 0.002}, -0.120, 0.001, 0, 133219, 1500},
    // distances 4.8828125, 98.75 and 3.90625 ms
    {"the_largest_distance_of_three",
     {1.0 / 128, 1.0 / 1024, 0.0, 0.125, 1.0 / 32, 0.010, 1.0 / 128, 0.0, 0.0}, 0.003, 0.002, 0, 102250, 2500},
    {"esterror_never_above_maxerror", {0.0, 0.0, 0.0}, 0.0, 0.25, 0, 500, 500},
    {"a_negative_root_delay_counts_as_none", {-0.5, 1.0 / 1024, 0.0}, 0.0, 0.0, 0, 1477, 500},
    {"a_negative_sigma_counts_as_none", {0.0, 0.0, 0.0}, 0.0, -1.0, 0, 500, 500},
    {"rounded_up_to_whole_microseconds", {0.0, 0.0, 0.0}, 0.0000001, 0.0, 0, 501, 500},
    {"just_below_the_kernel_limit", {0.0, 0.0, 0.0}, 15.9994, 0.0, 0, 15999900, 500},
    {"at_the_kernel_limit_is_no_bound", {0.0, 0.0, 0.0}, 15.9995, 0.0, -1, 0, 0},
    {"an_offset_that_is_no_number", {0.0, 0.0, 0.0}, std::nan(""), 0.0, -1, 0, 0},
    {"no_server_no_bound", {}, 0.0, 0.0, -1, 0, 0},
    // Half a microsecond where the classic loop counts half a millisecond.
    {"fine_one_local_server", {0.0, 0.0, 0.0}, 0.0002, 0.0001, 0, 201, 101, true},
    {"fine_root_distance_of_a_stratum_2", {1.0 / 64, 1.0 / 256, 0.002}, 0.0, 0.001, 0, 12720, 1001, true},
};

class kernel_bounds_table : public ::testing::TestWithParam<bounds_case> {};

TEST_P(kernel_bounds_table, from_a_cycle_s_servers) {
    const bounds_case& c = GetParam();
    server_record table[MAX_SERVERS] = {};
    int8_t used[MAX_SERVERS] = {};
    int count = static_cast<int>(c.servers.size() / 3);
    for (int i = 0; i < count; ++i) {
        // Used in reverse order: the order of the answers must not matter.
        set_server(&table[i], c.servers[3 * i], c.servers[3 * i + 1], c.servers[3 * i + 2]);
        used[count - 1 - i] = static_cast<int8_t>(i);
    }
    clock_reset();   // the classic discipline; full-resolution stamps for the fine one
    if (c.fine) discipline_mode = DISCIPLINE_FINE;
    kernel_bounds b{0, 0};
    int rc = kernel_error_bounds(table, used, count, c.offset, c.sigma, &b);
    clock_reset();
    ASSERT_EQ(rc, c.rc);
    if (c.rc != 0) return;
    EXPECT_EQ(b.maxerror_us, c.maxerror_us);
    EXPECT_EQ(b.esterror_us, c.esterror_us);
}

INSTANTIATE_TEST_SUITE_P(cases, kernel_bounds_table, ::testing::ValuesIn(bounds_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- which cycles tell the kernel ----------------------------------------------

struct fake_call {
    bool synchronised;
    long maxerror_us, esterror_us;
};
std::vector<fake_call> calls;
int fake_rc = 0;
int fake_synchronised(long maxerror_us, long esterror_us) {
    calls.push_back({true, maxerror_us, esterror_us});
    return fake_rc;
}
int fake_unsynchronised() {
    calls.push_back({false, 0, 0});
    return 0;
}
const kernel_time_ops fake_kernel = {fake_synchronised, fake_unsynchronised};

class kernel_told : public ::testing::Test {
protected:
    std::vector<uint16_t> cells;
    void SetUp() override {
        clock_select(CLOCK_MANUAL, 1700000000.0, 0);
        use_memory_screen(&cells);
        ntp_reset();
        clock_reset();
        cycle_summary_reset();
        publish_cycle_reset();
        kernel_time_install(&fake_kernel);
        calls.clear();
        fake_rc = 0;
        tell_kernel = true;
        server_count = 2;
        set_server(&server_table[0], 1.0 / 64, 1.0 / 256, 0.002);
        set_server(&server_table[1], 0.0, 0.0, 0.0);
    }
    void TearDown() override {
        kernel_time_install(nullptr);
        publish_cycle_reset();
        cycle_summary_reset();
        ntp_reset();
        screen_reset();
    }
    void answered(std::initializer_list<int> list, double offset) {
        answered_count = 0;
        for (int k : list) answered_list[answered_count++] = static_cast<int8_t>(k);
        ensemble_offset = offset;
        ensemble_variance = 1e-6;   // sigma 1 ms
    }
};

TEST_F(kernel_told, a_corrected_cycle_with_answers_tells_it_the_bounds) {
    answered({0, 1}, -0.004);
    publish_cycle(true, RESULT_SHIFT_DONE);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].synchronised);
    EXPECT_EQ(calls[0].maxerror_us, 17219);   // 12.71875 ms distance + 4 ms offset + 0.5 ms
    EXPECT_EQ(calls[0].esterror_us, 1500);
    EXPECT_TRUE(kernel_time_told());
    // Every end of the run marks it unsynchronised again, once.
    kernel_time_release();
    kernel_time_release();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].synchronised);
    EXPECT_FALSE(kernel_time_told());
}

struct silent_case {
    const char* name;
    bool tell;         // the system clock is disciplined
    bool corrected;    // a correction step ran (the RTC type known)
    bool answers;
};
const silent_case silent_cases[] = {
    {"a_cycle_without_answers_leaves_it_alone", true, true, false},
    {"a_cycle_that_identifies_the_rtc_leaves_it_alone", true, false, true},
    {"the_virtual_clock_tells_no_kernel", false, true, true},
};

class kernel_left_alone : public kernel_told, public ::testing::WithParamInterface<silent_case> {};

TEST_P(kernel_left_alone, by) {
    const silent_case& c = GetParam();
    tell_kernel = c.tell;
    if (c.answers) answered({1}, 0.001);
    else answered({}, 0.0);
    publish_cycle(c.corrected, RESULT_NOTHING);
    EXPECT_TRUE(calls.empty());
    kernel_time_release();   // nothing was said, so nothing is taken back
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(last_cycle.cycles, 1);
}

INSTANTIATE_TEST_SUITE_P(cases, kernel_left_alone, ::testing::ValuesIn(silent_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(kernel_told, answers_beyond_any_bound_take_back_what_was_said) {
    answered({1}, 0.002);
    publish_cycle(true, RESULT_NOTHING);
    answered({1}, 40.0);   // the servers now say the clock is 40 s off
    publish_cycle(true, RESULT_COARSE_DONE);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].synchronised);
    EXPECT_FALSE(calls[1].synchronised);
    EXPECT_FALSE(kernel_time_told());
}

TEST_F(kernel_told, a_refused_call_is_not_taken_for_told) {
    fake_rc = 1;   // EPERM: no CAP_SYS_TIME after all
    answered({1}, 0.002);
    publish_cycle(true, RESULT_NOTHING);
    EXPECT_FALSE(kernel_time_told());
    kernel_time_release();
    EXPECT_EQ(calls.size(), 1u) << "nothing to take back";
}

// ---- the kernel told unsynchronised after two intervals without answers ----------

enum { NONE = 0, SOME = 1, NO_MAJORITY = 2 };
struct quiet_step {
    double at;     // s after the first cycle, on the manual clock
    int answers;   // NONE, SOME or NO_MAJORITY
};
struct quiet_case {
    const char* name;
    int interval;                     // s, the polling interval throughout
    std::vector<quiet_step> cycles;
    std::vector<bool> calls;          // what the kernel was told, in order (true: synchronised)
    bool told_at_end;
};
const quiet_case quiet_cases[] = {
    {"one_interval_without_answers_keeps_it", 16, {{0, SOME}, {16, NONE}}, {true}, true},
    {"two_intervals_without_answers_release_it", 16, {{0, SOME}, {16, NONE}, {32, NONE}}, {true, false}, false},
    // Once released, nothing more is said until answers come back.
    {"released_once", 16, {{0, SOME}, {16, NONE}, {32, NONE}, {48, NONE}}, {true, false}, false},
    {"answers_back_tell_it_again", 16, {{0, SOME}, {16, NONE}, {32, NONE}, {48, SOME}}, {true, false, true}, true},
    // The count starts again at each cycle with answers.
    {"answers_in_between_start_the_count_again", 16, {{0, SOME}, {16, NONE}, {32, SOME}, {48, NONE}},
     {true, true}, true},
    // A cycle starts up to a second early (its sleep counts whole seconds).
    {"a_second_early_still_counts", 16, {{0, SOME}, {15.4, NONE}, {31.0, NONE}}, {true, false}, false},
    {"more_than_a_second_early_does_not", 16, {{0, SOME}, {15.4, NONE}, {30.9, NONE}}, {true}, true},
    // Answers without a majority that agrees tell nothing and count as none.
    {"no_majority_counts_as_no_answer", 16, {{0, SOME}, {16, NO_MAJORITY}, {32, NO_MAJORITY}}, {true, false}, false},
    {"no_majority_never_tells_it_synchronised", 16, {{0, NO_MAJORITY}, {16, NO_MAJORITY}, {32, NO_MAJORITY}}, {},
     false},
    {"at_a_long_interval_two_of_them", 256, {{0, SOME}, {256, NONE}, {400, NONE}, {512, NONE}}, {true, false},
     false},
};

class kernel_quiet : public kernel_told, public ::testing::WithParamInterface<quiet_case> {};

TEST_P(kernel_quiet, told_unsynchronised_after_two_intervals_without_answers) {
    const quiet_case& c = GetParam();
    poll_interval = c.interval;
    double start = clock_now();
    for (const quiet_step& step : c.cycles) {
        clock_manual_advance(start + step.at - clock_now());
        if (step.answers == NONE) answered({}, 0.0);
        else answered({0, 1}, 0.002);
        cycle_no_majority = step.answers == NO_MAJORITY;
        publish_cycle(true, RESULT_NOTHING);
        // Whatever the kernel still holds, a cycle without answers is no
        // synchronised one for those who read the status and the metrics.
        EXPECT_EQ(last_cycle.synchronised, step.answers == SOME) << step.at;
        EXPECT_EQ(last_cycle.had_answers, step.answers == SOME) << step.at;
        EXPECT_EQ(last_cycle.no_majority, step.answers == NO_MAJORITY) << step.at;
    }
    std::vector<bool> told;
    for (const fake_call& call : calls) told.push_back(call.synchronised);
    EXPECT_EQ(told, c.calls);
    EXPECT_EQ(kernel_time_told(), c.told_at_end);
    EXPECT_EQ(last_cycle.kernel_told, c.told_at_end);
    if (!c.told_at_end) {
        EXPECT_EQ(last_cycle.maxerror_us, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, kernel_quiet, ::testing::ValuesIn(quiet_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A cycle without answers keeps the bounds the kernel was last told in the
// status, not the nothing of a cycle that told it nothing.
TEST_F(kernel_told, the_bounds_last_told_stay_shown_while_they_hold) {
    poll_interval = 16;
    answered({0, 1}, -0.004);
    publish_cycle(true, RESULT_SHIFT_DONE);
    clock_manual_advance(16.0);
    answered({}, 0.0);
    publish_cycle(true, RESULT_NOTHING);
    EXPECT_TRUE(last_cycle.kernel_told);
    EXPECT_EQ(last_cycle.maxerror_us, 17219);
    EXPECT_EQ(last_cycle.esterror_us, 1500);
}

// ---- the frequency shown is the one the clock runs at -----------------------------

struct frequency_case {
    const char* name;
    bool fine;
    double offset;        // s, of the filter step (0: a holdover)
    double learned;       // s/s, drift_freq (known when not 0)
};
const frequency_case frequency_cases[] = {
    {"fine_a_small_offset", true, 0.002, 0.0},
    // The loop asks for far more than the clock's 500 ppm: what the clock
    // runs at is shown, not what was asked.
    {"fine_beyond_what_the_clock_takes", true, 0.4, 0.0},
    {"fine_beyond_on_the_other_side", true, -0.4, 0.0},
    {"fine_a_holdover_at_the_learned_frequency", true, 0.0, 35e-6},
    {"classic_a_measured_offset", false, 0.030, 0.0},
    {"classic_a_holdover_at_the_learned_frequency", false, 0.0, -42e-6},
};

class frequency_shown : public kernel_told, public ::testing::WithParamInterface<frequency_case> {};

TEST_P(frequency_shown, is_the_one_the_clock_runs_at) {
    const frequency_case& c = GetParam();
    work_dir here;   // the filter writes "drift" once the frequency is known
    ASSERT_TRUE(here.entered);
    tell_kernel = false;
    poll_interval = 16;
    if (c.fine) discipline_mode = DISCIPLINE_FINE;
    if (c.learned != 0.0) {
        drift_freq = c.learned;
        drift_known = 1;
    }
    loop_filter(&correction, c.offset, poll_interval);
    answered({0}, c.offset);
    publish_cycle(true, RESULT_SHIFT_DONE);
    // The fine discipline's clock runs at what it took; the classic loop at
    // what its step integrated into the correction.
    double running = c.fine ? clock_frequency() : (c.offset == 0.0 ? c.learned : loop_freq);
    EXPECT_NE(running, 0.0);
    EXPECT_NEAR(last_cycle.frequency_ppm, -running * 1e6, 1e-9);
    if (c.fine) {
        EXPECT_LE(std::fabs(running), KERNEL_FREQUENCY_LIMIT + 1e-12);
    }
    char said[64];
    std::snprintf(said, sizeof said, "corrected by %+.3f ppm", running * 1e6);
    EXPECT_NE(format_status_file(last_cycle, 1.0, 1).find(said), std::string::npos) << said;
    clock_select(CLOCK_MANUAL, 1700000000.0, 0);   // the frequency back to none
}

INSTANTIATE_TEST_SUITE_P(cases, frequency_shown, ::testing::ValuesIn(frequency_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The tellings that step the clock a nanosecond to wake the watchers of
// clock sets: the first after the kernel was unsynchronised and the two
// after it; an unsynchronised kernel (a step in between) starts it again.
TEST(kernel_wake_step, the_first_three_tellings_after_an_unsynchronised_kernel) {
    const struct {
        const char* name;
        std::vector<bool> unsynchronised;   // what each telling finds
        std::vector<bool> steps;
    } cases[] = {
        {"a start", {true, false, false, false, false}, {true, true, true, false, false}},
        {"unsynchronised again in between", {true, false, true, false, false, false},
         {true, true, true, true, true, false}},
        {"a kernel found synchronised", {false, false}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_time_install(nullptr);   // starts the count again
        std::vector<bool> steps;
        for (bool u : c.unsynchronised) steps.push_back(kernel_time_wake_step(u));
        EXPECT_EQ(c.steps, steps);
    }
}

}  // namespace
