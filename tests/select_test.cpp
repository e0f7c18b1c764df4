// Selection by agreement: the intersection algorithm over correctness
// intervals as a table of interval sets, and the cycle's selection over the
// server table with each server's root distance and σ.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ntp/packet.h"
#include "ntp/select.h"
#include "ntp/server_table.h"

namespace {

struct intersection_case {
    const char* name;
    std::vector<select_interval> intervals;
    std::vector<bool> chosen;   // empty: no majority
};

void PrintTo(const intersection_case& c, std::ostream* os) { *os << c.name; }

const double nan_value = std::numeric_limits<double>::quiet_NaN();

const intersection_case intersection_cases[] = {
    {"one_server_is_its_own_majority", {{0.003, 0.01}}, {true}},
    {"all_agreeing", {{0.001, 0.005}, {-0.002, 0.005}, {0.0005, 0.004}}, {true, true, true}},
    {"two_that_agree", {{0.0, 0.01}, {0.005, 0.01}}, {true, true}},
    {"two_that_disagree_have_no_majority", {{0.0, 0.01}, {1.0, 0.01}}, {}},
    {"three_honest_and_a_liar", {{0.001, 0.004}, {-0.002, 0.004}, {0.4, 0.004}, {0.0, 0.004}},
     {true, true, false, true}},
    {"a_liar_just_outside", {{0.0, 0.002}, {0.001, 0.002}, {0.0, 0.002}, {0.0301, 0.002}},
     {true, true, true, false}},
    {"a_majority_of_liars_that_agree_wins", {{0.0, 0.002}, {0.001, 0.002}, {30.0, 0.002}, {30.001, 0.002},
                                             {29.999, 0.002}},
     {false, false, true, true, true}},
    {"liars_that_disagree_with_each_other_leave_no_majority",
     {{0.0, 0.002}, {0.001, 0.002}, {30.0, 0.002}, {-30.0, 0.002}}, {}},
    {"none_agreeing", {{0.0, 0.001}, {1.0, 0.001}, {2.0, 0.001}}, {}},
    {"intervals_that_touch_share_that_point", {{0.0, 1.0}, {2.0, 1.0}}, {true, true}},
    {"a_tie_of_two_against_two_has_no_majority", {{0.0, 0.1}, {0.05, 0.1}, {5.0, 0.1}, {5.05, 0.1}}, {}},
    {"three_of_five_agreeing_outvote_two_far_apart",
     {{0.0, 0.01}, {0.002, 0.01}, {-0.003, 0.01}, {0.4, 0.01}, {-7.0, 0.01}}, {true, true, true, false, false}},
    {"a_distance_of_zero_is_a_point", {{0.0, 0.0}, {0.0, 0.0}, {0.1, 0.0}}, {true, true, false}},
    {"a_value_not_finite_gives_no_majority", {{0.0, 0.01}, {nan_value, 0.01}, {0.0, 0.01}}, {}},
    // A truechimer whose own offset lies outside where all meet.
    {"a_midpoint_outside_the_common_part_still_agrees", {{30.0, 0.002}, {30.0029, 0.001}, {29.9985, 0.002}},
     {true, true, true}},
};

class intersection : public ::testing::TestWithParam<intersection_case> {};

TEST_P(intersection, finds_the_truechimers) {
    const intersection_case& c = GetParam();
    bool chosen[MAX_SERVERS] = {};
    double low = 0.0, high = 0.0;
    int n = select_truechimers(c.intervals.data(), static_cast<int>(c.intervals.size()), chosen, &low, &high);
    if (c.chosen.empty()) {
        EXPECT_EQ(n, 0);
        for (size_t i = 0; i < c.intervals.size(); ++i) EXPECT_FALSE(chosen[i]) << i;
        return;
    }
    int expected = 0;
    for (size_t i = 0; i < c.chosen.size(); ++i) {
        EXPECT_EQ(chosen[i], c.chosen[i]) << "interval " << i;
        if (c.chosen[i]) expected++;
    }
    EXPECT_EQ(n, expected);
    EXPECT_GT(2 * n, static_cast<int>(c.intervals.size())) << "a majority";
    EXPECT_LE(low, high);
    // Every truechimer's interval meets the intersection.
    for (size_t i = 0; i < c.intervals.size(); ++i)
        if (chosen[i]) {
            EXPECT_LE(c.intervals[i].offset - c.intervals[i].distance, high) << i;
            EXPECT_GE(c.intervals[i].offset + c.intervals[i].distance, low) << i;
        }
}

INSTANTIATE_TEST_SUITE_P(select, intersection, ::testing::ValuesIn(intersection_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the cycle's selection over the table -----------------------------------

void put_word(uint8_t* reply, int at, uint32_t v) { std::memcpy(reply + at, &v, sizeof v); }

class table_selection : public ::testing::Test {
protected:
    void SetUp() override { ntp_reset(); }
    void TearDown() override { ntp_reset(); }
    // Server i answered with this offset, σ, half round trip and root
    // delay and dispersion (s).
    void answer(int i, double offset, double sigma, double half_delay = 0.0001, double root_delay = 0.0,
                double root_dispersion = 0.0) {
        server_record* r = &server_table[i];
        std::snprintf(r->name, SERVER_NAME_SIZE, "server-%d", i);
        r->status = STATUS_GOOD;
        r->offset = offset;
        r->variance = sigma * sigma;
        r->half_delay = half_delay;
        put_word(r->reply, NTP_ROOT_DELAY, static_cast<uint32_t>(root_delay * 65536.0));
        put_word(r->reply, NTP_ROOT_DISPERSION, static_cast<uint32_t>(root_dispersion * 65536.0));
        if (i >= server_count) server_count = static_cast<uint8_t>(i + 1);
        answered_list[answered_count++] = static_cast<int8_t>(i);
    }
    std::vector<int> used() const {
        int n = 0;
        const int8_t* list = used_servers(&n);
        return std::vector<int>(list, list + n);
    }
};

TEST_F(table_selection, all_uses_every_answer_whatever_it_says) {
    answer(0, 0.001, 0.001);
    answer(2, 0.4, 0.001);
    answer(1, -0.001, 0.001);
    EXPECT_EQ(select_servers(), 0);
    EXPECT_EQ(used(), (std::vector<int>{0, 2, 1}));
    EXPECT_TRUE(server_selected[2]);
}

TEST_F(table_selection, agree_leaves_out_the_liar_and_keeps_the_answered_order) {
    select_mode = SELECT_AGREE;
    answer(3, 0.030, 0.002);   // a steady liar at +30 ms
    answer(0, 0.001, 0.002);
    answer(1, -0.002, 0.0022);
    answer(2, 0.0005, 0.002);
    EXPECT_EQ(select_servers(), 0);
    EXPECT_EQ(used(), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(server_selected[3]);
    EXPECT_TRUE(server_selected[0]);
}

// The interval is the offset plus or minus the root distance and σ: a
// server 30 ms off whose own root dispersion is 40 ms is not contradicted.
TEST_F(table_selection, the_root_distance_widens_the_interval) {
    select_mode = SELECT_AGREE;
    answer(0, 0.001, 0.002);
    answer(1, -0.002, 0.002);
    answer(2, 0.030, 0.001, 0.0001, 0.0, 0.040);
    EXPECT_EQ(select_servers(), 0);
    EXPECT_EQ(used(), (std::vector<int>{0, 1, 2}));
    // Half the root delay counts as well.
    ntp_reset();
    select_mode = SELECT_AGREE;
    answer(0, 0.001, 0.002);
    answer(1, -0.002, 0.002);
    answer(2, 0.030, 0.001, 0.0001, 0.060, 0.0);
    EXPECT_EQ(used(), (std::vector<int>{}));   // nothing selected yet
    EXPECT_EQ(select_servers(), 0);
    EXPECT_EQ(used(), (std::vector<int>{0, 1, 2}));
}

// A server's own σ widens its interval: 16 ms off with the start σ of the
// running statistics is believed, with a σ of 2 ms it is a falseticker.
TEST_F(table_selection, the_sigma_widens_the_interval) {
    select_mode = SELECT_AGREE;
    answer(0, 0.001, 0.003);
    answer(1, -0.002, 0.003);
    answer(2, 0.016, 0.0158);
    EXPECT_EQ(select_servers(), 0);
    EXPECT_EQ(used().size(), 3u);
    server_table[2].variance = 0.002 * 0.002;
    EXPECT_EQ(select_servers(), 0);
    EXPECT_EQ(used(), (std::vector<int>{0, 1}));
}

TEST_F(table_selection, no_majority_uses_nothing) {
    select_mode = SELECT_AGREE;
    answer(0, 0.001, 0.001);
    answer(1, 0.400, 0.001);
    EXPECT_EQ(select_servers(), -1);
    EXPECT_EQ(used(), (std::vector<int>{}));
    EXPECT_FALSE(server_selected[0]);
    EXPECT_FALSE(server_selected[1]);
}

TEST(root_distance, half_the_root_delay_the_dispersion_and_half_the_round_trip) {
    server_record r{};
    put_word(r.reply, NTP_ROOT_DELAY, 0x00010000u);        // 1 s
    put_word(r.reply, NTP_ROOT_DISPERSION, 0x00008000u);   // 0.5 s
    r.half_delay = 0.25;
    EXPECT_DOUBLE_EQ(server_root_distance(&r), 1.25);
    put_word(r.reply, NTP_ROOT_DELAY, 0xFFFF0000u);        // -1 s: taken as none
    r.half_delay = -0.001;                                  // stamps' grain on loopback
    EXPECT_DOUBLE_EQ(server_root_distance(&r), 0.5);
}

}  // namespace
