// The discipline simulation's settling time: the time after which the
// offset stays inside the band to the end, not the first moment it touched
// the band.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bench/settling.h"

namespace {

struct settling_case {
    const char* name;
    std::vector<double> offsets;   // s, one sample a minute from t = 0
    double first_touch, settled;   // s, -1 for never
};

const double nan_offset = std::numeric_limits<double>::quiet_NaN();

const settling_case settling_cases[] = {
    {"inside_from_the_start", {0.001, -0.002, 0.003}, 0, 0},
    {"never_inside", {3.7, 0.5, 0.02, -0.016}, -1, -1},
    {"straight_in", {3.7, 0.3, 0.015, 0.004, -0.003}, 120, 120},
    // The overshoot: touches the band on the way through, swings out to
    // 0.2 s and comes back for good only later.
    {"overshoot_touches_then_leaves", {3.7, 0.01, -0.2, -0.05, 0.012, 0.002, -0.001}, 60, 240},
    {"leaves_at_the_very_end", {3.7, 0.001, 0.002, 0.017}, 60, -1},
    {"band_edge_is_outside", {0.016, -0.016, 0.0159}, 120, 120},
    {"nan_is_outside", {0.001, nan_offset, 0.002}, 0, 120},
};

void PrintTo(const settling_case& c, std::ostream* os) { *os << c.name; }

class settling : public ::testing::TestWithParam<settling_case> {};

TEST_P(settling, first_touch_and_settling_time) {
    const settling_case& c = GetParam();
    settling_tracker t;
    for (std::size_t i = 0; i < c.offsets.size(); i++) t.sample(60.0 * i, c.offsets[i]);
    EXPECT_EQ(t.first_touch, c.first_touch);
    EXPECT_EQ(t.settled, c.settled);
    if (t.settled >= 0) {
        EXPECT_GE(t.settled, t.first_touch);
    }
}

INSTANTIATE_TEST_SUITE_P(offsets, settling, ::testing::ValuesIn(settling_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
