// Running statistics per server, the suspect test and the ensemble.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "tests/test_support.h"

namespace {

// A clean table of three servers in a private working directory, so any
// suspects file lands there.
class stats : public ::testing::Test {
protected:
    work_dir dir;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        ntp_reset();
        for (int i = 0; i < 3; ++i) std::snprintf(server_table[i].name, SERVER_NAME_SIZE, "10.0.0.%d", i + 1);
        // The count is set before the reset because reset_server_stats only touches the first
        // server_count entries; with a count of 0 the three servers would not get their start
        // values.
        server_count = 3;
        reset_server_stats();
    }
    void TearDown() override { ntp_reset(); }
    bool suspects_written() const { return access(dir.file("suspects").c_str(), F_OK) == 0; }
};

TEST_F(stats, reset_gives_start_values_to_the_configured_servers_only) {
    // Entry 3 lies just past the three configured servers, so its 7.0 must survive the reset,
    // while the dirtied entry 0 must not keep its values.
    server_table[3].mean = 7.0;
    server_table[0].mean = 1.0;
    server_table[0].max_dev = 2.0;
    server_table[0].min_dev = -2.0;
    reset_server_stats();
    EXPECT_EQ(server_table[0].mean, 0.0);
    // With a mean of 0 the variance equals the mean square, so both start at the same 0.00025 s^2.
    EXPECT_EQ(server_table[0].mean_square, 0.00025);
    EXPECT_EQ(server_table[0].variance, 0.00025);
    EXPECT_EQ(server_table[0].max_dev, 0.0);
    EXPECT_EQ(server_table[0].min_dev, 0.0);
    EXPECT_EQ(server_table[3].mean, 7.0);   // not configured: left alone
}

// There is no mean square among the inputs: every case starts from the 0.00025 that SetUp's reset
// leaves.
struct update_case {
    const char* name;
    double mean, max_dev, min_dev;   // before
    double offset;
    double new_mean, new_mean_square, new_variance, new_max, new_min;
};

// Each update keeps 0.9 of the old average and adds 0.1 of the new sample. For first_reply_20ms
// the mean is 0.1 * 0.020 = 0.002, the mean square 0.9 * 0.00025 + 0.1 * 0.0004 = 0.000265, and
// the variance 0.000265 - 0.002^2 = 0.000261.
const update_case update_cases[] = {
    {"first_reply_20ms", 0.0, 0.0, 0.0, 0.020, 0.002, 0.000265, 0.000261, 0.020, 0.0},
    {"first_reply_minus_half", 0.0, 0.0, 0.0, -0.5, -0.05, 0.025225, 0.022725, 0.0, -0.5},
    {"equal_to_max_changes_nothing", 0.0, 0.1, -0.1, 0.1, 0.01, 0.001225, 0.001125, 0.1, -0.1},
    {"equal_to_min_changes_nothing", 0.0, 0.1, -0.1, -0.1, -0.01, 0.001225, 0.001125, 0.1, -0.1},
    {"new_minimum", 0.01, 0.05, -0.02, -0.02, 0.007, 0.000265, 0.000216, 0.05, -0.03},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const update_case& c, std::ostream* os) { *os << c.name; }

class update : public stats, public ::testing::WithParamInterface<update_case> {};

TEST_P(update, running_statistics) {
    const update_case& c = GetParam();
    server_record& r = server_table[1];
    r.mean = c.mean;
    r.max_dev = c.max_dev;
    r.min_dev = c.min_dev;
    r.offset = c.offset;
    update_server_stats(1);
    EXPECT_NEAR(r.mean, c.new_mean, 1e-12);
    EXPECT_NEAR(r.mean_square, c.new_mean_square, 1e-12);
    EXPECT_NEAR(r.variance, c.new_variance, 1e-12);
    EXPECT_DOUBLE_EQ(r.variance, r.mean_square - r.mean * r.mean);
    EXPECT_EQ(r.max_dev, c.new_max);
    // Deviations are taken from the mean before the update: in new_minimum -0.02 - 0.01 = -0.03,
    // where the new mean 0.007 would give -0.027.
    EXPECT_DOUBLE_EQ(r.min_dev, c.new_min);
    EXPECT_EQ(server_table[0].mean, 0.0);   // other servers untouched
    EXPECT_FALSE(suspects_written());       // debug mode off
}

INSTANTIATE_TEST_SUITE_P(stats, update, ::testing::ValuesIn(update_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(stats, debug_mode_writes_a_suspect_only_beyond_a_quarter_second) {
    debug_enabled = 1;
    // The reset in the loop puts the mean back to 0, so each offset is its own deviation. The
    // limit is strict: 0.25 itself is no suspect.
    struct {
        double offset;
        bool written;
    } const cases[] = {{0.25, false}, {-0.25, false}, {0.2501, true}, {-0.5, true}, {0.1, false}};
    for (const auto& c : cases) {
        // A file left by the case before would make a case that writes nothing look like a
        // suspect.
        unlink(dir.file("suspects").c_str());
        reset_server_stats();
        server_table[0].offset = c.offset;
        update_server_stats(0);
        EXPECT_EQ(suspects_written(), c.written) << c.offset;
    }
}

TEST_F(stats, a_suspect_shows_the_spread_from_before_the_reply) {
    debug_enabled = 1;
    server_table[0].offset = -0.5;
    update_server_stats(0);
    std::string text = read_file(dir.file("suspects"));
    // 0.016 is the square root of the start variance 0.00025. Figures taken after the update would
    // show 0.151 and a Min of -0.500.
    EXPECT_NE(text.find("(Server - Client) =   -0.500, \xE5 =    0.016, Max =   +0.000, Min =   +0.000\n"),
              std::string::npos) << text;
    EXPECT_EQ(server_table[0].min_dev, -0.5);
    EXPECT_EQ(server_table[0].max_dev, 0.0);
}

TEST_F(stats, debug_off_writes_nothing_whatever_the_deviation) {
    server_table[0].offset = 1000.0;
    update_server_stats(0);
    EXPECT_FALSE(suspects_written());
}

TEST_F(stats, out_of_range_index_is_ignored) {
    server_record before[MAX_SERVERS];
    std::memcpy(before, server_table, sizeof before);
    update_server_stats(-1);
    // MAX_SERVERS is the first index past the end of the table.
    update_server_stats(MAX_SERVERS);
    EXPECT_EQ(std::memcmp(before, server_table, sizeof before), 0);
}

// ---- ensemble -------------------------------------------------------------------

struct ensemble_case {
    const char* name;
    int count;
    int8_t list[3];
    double offsets[3], variances[3];
    double offset, variance;
};

// Weights are 1 / variance. In two_servers they are 1000 and 250, so the offset is (10 + 5) / 1250
// = 0.012 and the variance 1 / 1250 = 0.0008.
const ensemble_case ensemble_cases[] = {
    {"two_servers", 2, {0, 1}, {0.010, 0.020}, {0.001, 0.004}, 0.012, 0.0008},
    {"single_server", 1, {0}, {0.0371}, {0.0003}, 0.0371, 0.0003},
    {"only_the_answered", 2, {0, 2}, {0.010, 9.0, 0.020}, {0.001, 0.001, 0.004}, 0.012, 0.0008},
    {"equal_weights", 3, {0, 1, 2}, {0.1, 0.2, 0.3}, {0.002, 0.002, 0.002}, 0.2, 0.002 / 3},
    // A variance worn to zero (or below) by rounding weighs as 1e-10 s^2.
    {"zero_variance_clamped", 2, {0, 1}, {0.010, 0.020}, {0.0, 0.001}, 0.010 + 1e-9, 1e-10},
    {"negative_variance_clamped", 1, {0}, {0.005}, {-1e-18}, 0.005, 1e-10},
};

void PrintTo(const ensemble_case& c, std::ostream* os) { *os << c.name; }

class ensemble : public stats, public ::testing::WithParamInterface<ensemble_case> {};

TEST_P(ensemble, weighted_by_inverse_variance) {
    const ensemble_case& c = GetParam();
    // All three servers are filled whatever the count, so a server outside the list, such as the
    // one at 9.0 s, would show if it were weighed in.
    for (int i = 0; i < 3; ++i) {
        server_table[i].offset = c.offsets[i];
        server_table[i].variance = c.variances[i];
    }
    for (int i = 0; i < c.count; ++i) answered_list[i] = c.list[i];
    // Values no case expects, so a call that leaves its outputs alone fails.
    double offset = -99, variance = -99;
    form_ensemble(static_cast<int8_t>(c.count), &offset, &variance);
    EXPECT_TRUE(std::isfinite(offset));
    EXPECT_NEAR(offset, c.offset, 1e-9);
    // The tolerance is relative because the clamped variances, 1e-10, are smaller than the
    // absolute 1e-9 used for the offset.
    EXPECT_NEAR(variance, c.variance, c.variance * 1e-6);
}

INSTANTIATE_TEST_SUITE_P(stats, ensemble, ::testing::ValuesIn(ensemble_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(stats, a_steady_server_never_drives_the_ensemble_to_nan) {
    // Many equal offsets wear the running variance down to rounding noise.
    server_table[0].offset = 0.001;
    for (int i = 0; i < 5000; ++i) update_server_stats(0);
    // The sign of the remaining noise is not fixed, hence fabs. Weighing by the inverse of an
    // exact zero would divide infinity by infinity, which the 1e-10 floor prevents.
    EXPECT_LT(std::fabs(server_table[0].variance), 1e-12);
    answered_list[0] = 0;
    double offset = 0, variance = 0;
    form_ensemble(1, &offset, &variance);
    EXPECT_NEAR(offset, 0.001, 1e-12);
    EXPECT_GT(variance, 0.0);
    EXPECT_TRUE(std::isfinite(variance));
}

TEST_F(stats, no_valid_answer_leaves_the_ensemble_as_it_was) {
    double offset = 0.5, variance = 0.25;
    form_ensemble(0, &offset, &variance);
    EXPECT_EQ(offset, 0.5);
    EXPECT_EQ(variance, 0.25);
    // The count says one answer, but the index is unusable, so the outputs must stay as they do
    // for a count of 0.
    answered_list[0] = -3;   // not an index of the table
    form_ensemble(1, &offset, &variance);
    EXPECT_EQ(offset, 0.5);
    EXPECT_EQ(variance, 0.25);
}

}  // namespace
