// The discipline's part of the polling cycle over hundreds of cycles on the
// manual clock: servers that lie, flip and go silent, with the real
// selection, ensemble, step guard, loop filter, correction and RTC model.
// The true offset is read from the manual clock itself: its steady reading
// runs with time alone, its reading also with every correction made.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "clock/correct.h"
#include "clock/fine.h"
#include "clock/quick_start.h"
#include "clock/state.h"
#include "console/report.h"
#include "console/state.h"
#include "control/cycle.h"
#include "control/state.h"
#include "ntp/select.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/net_sim.h"
#include "platform/ports.h"
#include "platform/sync.h"
#include "screen/screen.h"
#include "tests/manual_discipline.h"
#include "tests/test_support.h"

namespace {

// 2026-12-25 06:00:00 UTC.
constexpr double START = 1798178400.0;
constexpr double LOST = NAN;   // a server's answer that never came

class disciplined_run : public ::testing::Test {
protected:
    work_dir dir;
    std::vector<uint16_t> cells;
    double origin = 0.0;   // steady minus local clock at the start
    std::mt19937 random{20260104};

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        start_manual_discipline(&cells, START);
        control_reset();
        poll_interval = 16;
        poll_exponent = 4;
        origin = clock_steady_now() - clock_now();
    }
    void TearDown() override {
        screen_reset();
        clock_select(CLOCK_VIRTUAL, 0, 0);
    }
    // How far the local clock is from where it began (local minus
    // reference): 0 while no correction moved it.
    double moved() const { return origin - (clock_steady_now() - clock_now()); }

    void servers(int n) {
        server_count = static_cast<uint8_t>(n);
        for (int i = 0; i < n; ++i) std::snprintf(server_table[i].name, SERVER_NAME_SIZE, "10.1.0.%d", i + 1);
        reset_server_stats();
    }
    // One cycle in which server i answers with offsets[i] (s, what it
    // measures of the clock as it is; NaN: lost), each with a round trip
    // of 0.2 ms. Returns the correction result (-1: none ran).
    int cycle(const std::vector<double>& offsets) {
        double started = clock_now();
        answered_count = 0;
        for (int i = 0; i < static_cast<int>(offsets.size()); ++i) {
            if (std::isnan(offsets[i])) continue;
            server_table[i].status = STATUS_GOOD;
            server_table[i].offset = offsets[i];
            server_table[i].half_delay = 0.0001;
            answered_list[answered_count++] = static_cast<int8_t>(i);
            update_server_stats(i);
        }
        int used_count = 0;
        const int8_t* used = cycle_select(&used_count);
        int result = -1;
        if (discipline_step(used, used_count, started, &poll_interval, &poll_exponent, nullptr, nullptr)) {
            result = shift_result;
            print_thread(&shift_result);   // the report takes what was made off the correction
        }
        clock_manual_advance(poll_interval);
        return result;
    }
    // What an honest server measures: the true offset (reference minus
    // local clock) with up to jitter of noise.
    double honest(double jitter) {
        std::uniform_real_distribution<double> noise(-jitter, jitter);
        return -moved() + noise(random);
    }
};

// A lone server whose answers flip +-0.1 s about the truth, with every 4th
// request lost: before, a lost cycle doubled the interval and the next
// measured one integrated the loop's frequency over it (a measured -6 ms
// made a +0.297 s correction), and the clock walked 0.4 s away.
TEST_F(disciplined_run, a_flipping_server_with_lost_replies_never_walks_the_clock) {
    servers(1);
    poll_interval = 1;   // as the attack ran: the interval stays, the offset always above 16 ms
    poll_exponent = 0;
    double worst = 0.0;
    for (int k = 0; k < 400; ++k) {
        double answer = (k % 2 == 0 ? 0.1 : -0.1) - moved();
        cycle({k % 4 == 3 ? LOST : answer});
        worst = std::fmax(worst, std::fabs(moved()));
        ASSERT_LT(worst, 0.25) << "cycle " << k;
    }
}

TEST_F(disciplined_run, a_cycle_without_answers_keeps_the_interval) {
    servers(1);
    for (int k = 0; k < 3; ++k) cycle({honest(0.0005)});
    int32_t before = poll_interval;
    double where = moved();
    for (int k = 0; k < 5; ++k) EXPECT_EQ(cycle({LOST}), RESULT_NOTHING) << k;
    EXPECT_EQ(poll_interval, before);
    EXPECT_EQ(moved(), where) << "no drift learned: no holdover to make";
}

// Three honest servers and one steady liar, over hundreds of cycles with
// selection by agreement: the liar is outvoted once its σ has come down
// and the clock stays with the honest ones; with every answer weighted it
// is pulled its way.
struct liar_case {
    const char* name;
    select_kind select;
    double lie;          // s
    double held_within;  // s: the honest servers' mean, from cycle 20 on
};

void PrintTo(const liar_case& c, std::ostream* os) { *os << c.name; }

class steady_liar : public disciplined_run, public ::testing::WithParamInterface<liar_case> {};

TEST_P(steady_liar, among_three_honest_servers) {
    const liar_case& c = GetParam();
    select_mode = c.select;
    servers(4);
    double worst = 0.0;
    int selected_late = 0;
    for (int k = 0; k < 300; ++k) {
        std::vector<double> offsets = {honest(0.002), honest(0.002), honest(0.002), -moved() + c.lie};
        cycle(offsets);
        double mean = -moved();   // the honest servers' mean measures the truth
        if (k >= 20) {
            worst = std::fmax(worst, std::fabs(mean));
            if (server_selected[3]) selected_late++;
        }
    }
    EXPECT_LT(worst, c.held_within) << "largest honest mean after 20 cycles";
    if (c.select == SELECT_AGREE) {
        EXPECT_EQ(selected_late, 0) << "the liar was selected";
    }
}

const liar_case liar_cases[] = {
    {"agree_30_ms", SELECT_AGREE, 0.030, 0.024},
    {"agree_400_ms", SELECT_AGREE, 0.4, 0.024},
    {"agree_1000_s", SELECT_AGREE, 1000.0, 0.024},
};

INSTANTIATE_TEST_SUITE_P(select, steady_liar, ::testing::ValuesIn(liar_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Two servers that disagree have no majority: the cycle is one without a
// measurement, and the clock is not moved by either.
TEST_F(disciplined_run, two_servers_that_disagree_hold_the_clock) {
    select_mode = SELECT_AGREE;
    servers(2);
    for (int k = 0; k < 3; ++k) cycle({honest(0.0005), honest(0.0005)});
    double before = moved();
    int32_t interval = poll_interval;
    for (int k = 0; k < 50; ++k) {
        cycle({honest(0.0005), -moved() + 0.4});
        EXPECT_TRUE(cycle_no_majority);
    }
    EXPECT_NEAR(moved(), before, 0.016);
    EXPECT_EQ(poll_interval, interval);
}

// The program's own cycle, exchanges and all, on simulated time: three
// honest servers and one steadily +0.4 s off, on paths of a few ms with
// jitter, the clock 3.7 s behind them, with the service's settings. An
// hour of cycles takes a moment; the clock ends with the honest servers
// and the liar is never used once its answers are in.
TEST_F(disciplined_run, the_whole_cycle_on_a_simulated_network) {
    net_sim_reset(20270105);
    const double behind = 3.7;   // the servers' time is the truth + 3.7 s
    const char* addresses[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    for (int i = 0; i < 4; ++i) {
        net_sim_server s = net_sim_server_at(addresses[i], addresses[i]);
        s.path.delay_out = 0.003 + 0.001 * i;
        s.path.delay_back = s.path.delay_out;
        s.path.jitter = 0.0002;
        s.offset = behind + (i == 3 ? 0.4 : 0.0);
        ASSERT_EQ(net_sim_add(s), i);
        std::snprintf(server_table[i].name, SERVER_NAME_SIZE, "%s", addresses[i]);
    }
    ASSERT_EQ(net_sim_install(), 0);
    server_count = 4;
    reset_server_stats();
    discipline_start = START_QUICK;
    discipline_mode = DISCIPLINE_FINE;
    select_mode = SELECT_AGREE;
    const double until = clock_steady_now() + 3600.0;
    int cycles = 0, liar_used = 0;
    while (clock_steady_now() < until && cycles < 1000) {
        run_cycle();
        cycles++;
        if (cycles > 3 && server_selected[3]) liar_used++;
    }
    // The last cycle's report ends before the fixture takes the screen away.
    cycle_report_finish();
    net_install(nullptr);
    double error = net_sim_true_time() + behind - clock_now();
    EXPECT_GT(cycles, 10);
    EXPECT_LT(std::fabs(error), 0.002) << "after " << cycles << " cycles";
    EXPECT_EQ(liar_used, 0);
    EXPECT_EQ(net_sim_open_sockets(), 0);
}

}  // namespace
