// The loop filter: the filter's first steps, the time-constant rules and the
// lock-in, holdover, quick sync and the restart after a refused coarse set,
// with the drift file each of them leaves (its format: state_files_test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clock/loop_filter.h"
#include "clock/state.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// 2026-01-01 12:00:00 UTC, and its NTP seconds.
constexpr double NOON = 1767268800.0;
constexpr uint32_t NOON_NTP = static_cast<uint32_t>(1767268800u + 2208988800u);

class loop_test : public ::testing::Test {
protected:
    work_dir dir;
    std::vector<uint16_t> cells;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        clock_select(CLOCK_MANUAL, NOON, 0);
        use_memory_screen(&cells);
        clock_reset();
        ntp_reset();
        data_lock.fail_next.store(0);
    }
    void TearDown() override {
        screen_reset();
        ntp_reset();
    }

    bool has(const char* name) const { return fs::exists(dir.file(name)); }
    std::string drift_text() const { return read_file(dir.file("drift")); }
    // A loop well under way, with a server's statistics, for a restart to undo.
    void loop_under_way() {
        server_count = 1;
        server_table[0].mean = 0.5;
        correction = 0.3;
        loop_tau = 50000.0;
        loop_freq = 3e-5;
        loop_prev_offset = 0.01;
        drift_stamp = 17;
    }
};

// ---- the filter's first steps ---------------------------------------------------

TEST_F(loop_test, first_and_second_steps_from_zero_state) {
    loop_filter(&correction, 0.1, 64);
    EXPECT_DOUBLE_EQ(loop_tau, 1536.0);
    EXPECT_NEAR(loop_freq, 0.00106337, 5e-9);
    EXPECT_NEAR(correction, 0.0680558, 5e-7);
    EXPECT_DOUBLE_EQ(loop_prev_offset, 0.1);
    EXPECT_EQ(drift_stamp, NOON_NTP);

    double before = correction;
    loop_filter(&correction, 0.05, 64);
    EXPECT_DOUBLE_EQ(loop_tau, 1536.0);
    EXPECT_NEAR(loop_freq, 0.00057509, 5e-9);
    EXPECT_NEAR(correction - before, 0.0368061, 5e-7);
    // Nothing learned yet, so nothing is written.
    EXPECT_FALSE(has("drift"));
    EXPECT_EQ(drift_known, 0);
}

// ---- the time constant ------------------------------------------------------------

struct tau_case {
    const char* name;
    double tau_before;
    int poll;
    double tau_after;
};

const tau_case tau_cases[] = {
    {"raised_to_24_poll", 0.0, 64, 1536.0},
    {"raised_when_poll_grows", 1536.0, 128, 3072.0},
    {"held_at_24_poll", 1536.0, 64, 1536.0},
    {"grows_at_256", 6144.0, 256, 6758.4},
    {"stops_growing_at_the_limit", 98304.0, 256, 98304.0},
    {"shrinks_when_poll_falls", 6144.0, 128, 6144.0 / 1.1},
    // Slightly above 24 P: ends below it for one cycle.
    {"shrinks_below_24_poll_once", 1.05 * 1536.0, 64, 1.05 * 1536.0 / 1.1},
    {"poll_480_raised", 0.0, 480, 11520.0},
    {"poll_480_never_grows", 11520.0, 480, 11520.0},
    {"poll_480_never_shrinks", 20000.0, 480, 20000.0},
};

class tau_table : public loop_test, public ::testing::WithParamInterface<tau_case> {};

TEST_P(tau_table, applies_the_first_matching_rule) {
    const tau_case& c = GetParam();
    loop_tau = c.tau_before;
    loop_filter(&correction, 0.001, c.poll);
    EXPECT_DOUBLE_EQ(loop_tau, c.tau_after);
}

INSTANTIATE_TEST_SUITE_P(loop, tau_table, ::testing::ValuesIn(tau_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(loop_test, shrunk_tau_is_raised_back_next_cycle) {
    loop_tau = 1.05 * 1536.0;
    loop_filter(&correction, 0.001, 64);
    EXPECT_LT(loop_tau, 1536.0);
    loop_filter(&correction, 0.001, 64);
    EXPECT_DOUBLE_EQ(loop_tau, 1536.0);
}

// 24 x 256 = 6144 s grows by 10 % a cycle past 98,304 s in 30 cycles.
TEST_F(loop_test, locks_the_drift_in_after_30_cycles_at_256) {
    loop_filter(&correction, 0.002, 256);
    ASSERT_DOUBLE_EQ(loop_tau, 6144.0);
    for (int i = 0; i < 29; i++) loop_filter(&correction, 0.002, 256);
    EXPECT_LT(loop_tau, 98304.0);
    EXPECT_EQ(drift_known, 0);
    EXPECT_FALSE(has("drift"));

    loop_filter(&correction, 0.002, 256);
    EXPECT_NEAR(loop_tau, 107209.0, 1.0);
    EXPECT_EQ(drift_known, 1);
    EXPECT_EQ(drift_freq, loop_freq);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%u,%lf\n", NOON_NTP, -loop_freq);
    EXPECT_EQ(drift_text(), expected);

    // From then on every step at 256 refreshes the learned drift.
    clock_manual_advance(256);
    loop_filter(&correction, -0.001, 256);
    EXPECT_EQ(drift_freq, loop_freq);
    std::snprintf(expected, sizeof expected, "%u,%lf\n", NOON_NTP + 256, -loop_freq);
    EXPECT_EQ(drift_text(), expected);
}

TEST_F(loop_test, poll_that_is_not_256_never_locks_in) {
    for (int i = 0; i < 60; i++) loop_filter(&correction, 0.002, 480);
    EXPECT_EQ(drift_known, 0);
    EXPECT_DOUBLE_EQ(loop_tau, 11520.0);
    EXPECT_FALSE(has("drift"));
}

TEST_F(loop_test, known_drift_is_rewritten_at_every_step_but_kept_below_256) {
    drift_known = 1;
    drift_freq = -0.000012;
    loop_filter(&correction, 0.003, 64);
    EXPECT_DOUBLE_EQ(drift_freq, -0.000012);
    EXPECT_EQ(drift_text(), std::to_string(NOON_NTP) + ",0.000012\n");
}

// ---- cycles without an answer -----------------------------------------------------

TEST_F(loop_test, no_answer_without_drift_drops_the_correction) {
    correction = 0.3;
    loop_tau = 1536.0;
    loop_freq = 0.0001;
    quick_sync.store(1);
    loop_filter(&correction, 0.0, 64);
    EXPECT_EQ(correction, 0.0);
    EXPECT_EQ(quick_sync.load(), 1);
    EXPECT_DOUBLE_EQ(loop_freq, 0.0001);
    EXPECT_DOUBLE_EQ(loop_tau, 1536.0);
    EXPECT_FALSE(has("drift"));
}

struct holdover_case {
    const char* name;
    int64_t stamp_behind;   // now - drift_stamp, s
    double added;
};

const holdover_case holdover_cases[] = {
    {"corrects_from_the_drift", 100, 100 * 2e-5},
    {"same_second", 0, 0.0},
    {"one_poll_of_256", 256, 256 * 2e-5},
    // The clock was set back past the stamp: the unsigned difference would
    // be nearly 2^32 s.
    {"clock_went_back", -50, 0.0},
    {"clock_went_far_back", -86400, 0.0},
    // A stamp left by a run long ago counts at most two polling intervals.
    {"stale_stamp_of_three_years", 3 * 365 * 86400, 256 * 2e-5},
    {"just_over_two_polls", 257, 256 * 2e-5},
};

class holdover_table : public loop_test, public ::testing::WithParamInterface<holdover_case> {};

TEST_P(holdover_table, adds_elapsed_times_drift_and_restamps) {
    const holdover_case& c = GetParam();
    drift_known = 1;
    drift_freq = 2e-5;
    drift_stamp = static_cast<uint32_t>(NOON_NTP - c.stamp_behind);
    correction = 0.01;
    loop_tau = 3072.0;
    loop_freq = 1e-5;
    loop_prev_offset = 0.004;
    quick_sync.store(1);
    loop_filter(&correction, 0.0, 128);
    EXPECT_NEAR(correction, 0.01 + c.added, 1e-12);
    EXPECT_EQ(drift_stamp, NOON_NTP);
    EXPECT_EQ(drift_text(), std::to_string(NOON_NTP) + ",-0.000020\n");
    EXPECT_DOUBLE_EQ(loop_tau, 3072.0);
    EXPECT_DOUBLE_EQ(loop_freq, 1e-5);
    EXPECT_DOUBLE_EQ(loop_prev_offset, 0.004);
    EXPECT_EQ(quick_sync.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(loop, holdover_table, ::testing::ValuesIn(holdover_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An offset that is not finite never reaches the loop state or the file.
TEST_F(loop_test, offset_that_is_not_finite_counts_as_no_answer) {
    const double bad[] = {NAN, INFINITY, -INFINITY};
    for (double x : bad) {
        loop_tau = 1536.0;
        loop_freq = 1e-5;
        correction = 0.2;
        drift_known = 0;
        loop_filter(&correction, x, 64);
        EXPECT_EQ(correction, 0.0);
        EXPECT_DOUBLE_EQ(loop_freq, 1e-5);

        drift_known = 1;
        drift_freq = 1e-6;
        drift_stamp = NOON_NTP - 10;
        correction = 0.2;
        loop_filter(&correction, x, 64);
        EXPECT_NEAR(correction, 0.2 + 1e-5, 1e-12);
        EXPECT_DOUBLE_EQ(loop_freq, 1e-5);
        EXPECT_EQ(drift_text(), std::to_string(NOON_NTP) + ",-0.000001\n");
    }
}

// ---- quick sync --------------------------------------------------------------------

class quick_sync_test : public loop_test {
protected:
    void SetUp() override {
        loop_test::SetUp();
        loop_under_way();
        // F6 pressed: the request is pending. What the loop filter tells
        // the console about it is recorded.
        quick_sync.store(1);
        told.clear();
        quick_sync_set_listener(record);
    }
    void TearDown() override {
        quick_sync_set_listener(nullptr);
        loop_test::TearDown();
    }
    // What the console was told, in order (true: pending, false: used).
    static inline std::vector<bool> told;
    static void record(bool pending) { told.push_back(pending); }
};

TEST_F(quick_sync_test, restarts_the_loop_with_the_whole_offset) {
    loop_filter(&correction, -0.7, 64);
    EXPECT_EQ(correction, -0.7);
    EXPECT_DOUBLE_EQ(loop_tau, 1536.0);
    EXPECT_EQ(loop_freq, 0.0);
    EXPECT_EQ(loop_prev_offset, 0.0);
    EXPECT_EQ(quick_sync.load(), 0);
    EXPECT_EQ(server_table[0].mean, 0.0);
    EXPECT_EQ(drift_stamp, NOON_NTP);
    EXPECT_FALSE(has("drift"));
    // The console is told once that the request was used (it shows F6
    // plain); the filter itself draws nothing.
    EXPECT_EQ(told, std::vector<bool>({false}));
    EXPECT_EQ(screen_row_text(20), "");

    // The next call is an ordinary first step from zero state, and says
    // nothing of a quick sync.
    loop_filter(&correction, 0.1, 64);
    EXPECT_NEAR(loop_freq, 0.00106337, 5e-9);
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(quick_sync_test, writes_a_known_drift_with_the_new_stamp) {
    drift_known = 1;
    drift_freq = 4e-6;
    loop_filter(&correction, 0.2, 32);
    EXPECT_EQ(drift_text(), std::to_string(NOON_NTP) + ",-0.000004\n");
    EXPECT_DOUBLE_EQ(drift_freq, 4e-6);
}

TEST_F(quick_sync_test, failed_lock_skips_only_the_statistics_reset) {
    data_lock.fail_next.store(1);
    loop_filter(&correction, 0.2, 32);
    EXPECT_EQ(server_table[0].mean, 0.5);
    EXPECT_EQ(correction, 0.2);
    EXPECT_EQ(quick_sync.load(), 0);
    EXPECT_EQ(told, std::vector<bool>({false}));
}

// After a coarse set that could not be made: the loop restarts from zero
// with nothing pending, the statistics stay, and this cycle's offset is
// filtered as a first step (where a quick sync would take it whole).
TEST_F(loop_test, refused_coarse_set_restarts_the_loop_with_nothing_pending) {
    loop_under_way();
    loop_restart_pending = true;
    loop_filter(&correction, 0.1, 64);
    EXPECT_FALSE(loop_restart_pending);
    EXPECT_DOUBLE_EQ(loop_tau, 1536.0);
    EXPECT_NEAR(loop_freq, 0.00106337, 5e-9);
    EXPECT_NEAR(correction, 0.0680558, 5e-7);
    EXPECT_DOUBLE_EQ(loop_prev_offset, 0.1);
    EXPECT_EQ(drift_stamp, NOON_NTP);
    EXPECT_EQ(server_table[0].mean, 0.5);
    EXPECT_EQ(quick_sync.load(), 0);
}

}  // namespace
