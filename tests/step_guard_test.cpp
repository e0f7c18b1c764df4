// The guard of steps: once the clock was in step, one cycle's offset of
// more than 0.5 s corrects nothing; three cycles in a row that agree within
// 1 s make the step, and the guard stays armed; a start far off and an
// asked-for quick sync are set at once. On the manual clock, with the real
// loop filter, correction and coarse set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "clock/correct.h"
#include "clock/state.h"
#include "clock/step_guard.h"
#include "console/report.h"
#include "console/state.h"
#include "control/cycle.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/sync.h"
#include "platform/terminal.h"
#include "screen/screen.h"
#include "tests/manual_discipline.h"
#include "tests/test_support.h"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr int F = STEP_FREE;
constexpr int H = STEP_HELD;
constexpr int C = STEP_CONFIRMED;

// ---- the verdicts on a run of cycles -----------------------------------------

struct verdict_case {
    const char* name;
    std::vector<double> offsets;   // one per cycle with answers
    std::vector<int> verdicts;
};

const verdict_case verdict_cases[] = {
    {"never_in_step_nothing_is_held", {1.5e8, 6e7, 2e7, 3.7}, {F, F, F, F}},
    {"off_by_seconds_is_not_in_step", {3.7, 1.2, 2e8}, {F, F, F}},
    {"half_a_second_itself_is_not_in_step", {0.5, 3.7}, {F, F}},
    {"one_liar_after_the_clock_was_in_step", {0.01, 0.002, 195865468.0, 0.003}, {F, F, H, F}},
    {"a_liar_of_under_a_second_is_held_too", {0.01, 0.7, 0.003}, {F, H, F}},
    {"three_agreeing_cycles_make_the_step", {0.01, 2e8, 2e8 + 0.6, 2e8 + 0.2}, {F, H, H, C}},
    {"backwards_as_well", {-0.2, -3.15e7, -3.15e7, -3.15e7}, {F, H, H, C}},
    {"a_step_of_seconds_as_well", {0.01, 999.0, 999.0, 999.0}, {F, H, H, C}},
    {"the_limit_itself_is_free", {0.01, 0.5, -0.5, 0.501}, {F, F, F, H}},
    // Offsets further apart than 1 s start a new run of their own.
    {"disagreeing_liars_never_agree", {0.01, 2e8, 2e8 + 2, 2e8 + 4, 2e8 + 6}, {F, H, H, H, H}},
    {"a_new_run_counts_from_its_first", {0.01, 2e8, 2e8 + 2, 2e8 + 2.5, 2e8 + 2.9}, {F, H, H, H, C}},
    // All three must lie within 1 s of one another, not only of the newest.
    {"a_run_that_spreads_is_cut", {0.01, 2e8, 2e8 + 0.9, 2e8 + 1.8, 2e8 + 2.0, 2e8 + 2.3}, {F, H, H, H, H, C}},
    // A cycle that measures the clock in step breaks the run.
    {"an_honest_cycle_between_breaks_the_run", {0.01, 2e8, 0.3, 2e8, 2e8, 2e8}, {F, H, F, H, H, C}},
    {"not_a_number_neither_counts_nor_breaks", {0.01, 2e8, nan_value, 2e8, 2e8}, {F, H, F, H, C}},
    // After the step the guard stays armed: the next step needs its own
    // agreeing cycles.
    {"the_guard_stays_armed_after_a_step",
     {0.01, 2e8, 2e8, 2e8, 0.3, 30.0, 30.0, 30.0, 0.002}, {F, H, H, C, F, H, H, C, F}},
    {"armed_even_when_the_step_left_more_than_half_a_second", {0.01, 2e8, 2e8, 2e8, 0.7, 0.7, 0.7}, {F, H, H, C, H, H, C}},
};

void PrintTo(const verdict_case& c, std::ostream* os) { *os << c.name; }

class step_guard_verdicts : public ::testing::TestWithParam<verdict_case> {
protected:
    void SetUp() override { clock_reset(); }
};

TEST_P(step_guard_verdicts, per_cycle) {
    const verdict_case& c = GetParam();
    ASSERT_EQ(c.offsets.size(), c.verdicts.size());
    for (size_t i = 0; i < c.offsets.size(); ++i)
        EXPECT_EQ(step_guard_check(c.offsets[i]), c.verdicts[i]) << "cycle " << i + 1 << ": " << c.offsets[i];
}

INSTANTIATE_TEST_SUITE_P(step_guard, step_guard_verdicts, ::testing::ValuesIn(verdict_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- whole cycles on the manual clock ---------------------------------------

// 2026-12-25 06:00:00 UTC.
constexpr double START = 1798178400.0;

// The cycles of a run as the polling cycle makes them once the RTC type is
// known: the guard sees the ensemble offset first, a held cycle corrects
// nothing, any other runs the loop filter and the correction. The reference
// (the servers' true time) moves with the clock's own time and not with its
// steps, so the offset the honest servers measure next is the true one.
class guarded_run : public ::testing::Test {
protected:
    work_dir dir;
    std::vector<uint16_t> cells;
    double true_offset = 0.0;     // s, reference minus local clock
    double largest_move = 0.0;    // s, the largest step of one cycle
    std::vector<std::string> held_messages;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        start_manual_discipline(&cells, START);
    }
    void TearDown() override {
        screen_reset();
        clock_select(CLOCK_VIRTUAL, 0, 0);
    }

    static void account(int result, double started, void* context) {
        guarded_run* run = static_cast<guarded_run*>(context);
        // Time passes only in sleeps (a shift's timed wait), and a coarse
        // set takes none: what a coarse set moved is a step.
        if (result == RESULT_COARSE_DONE) {
            double moved = clock_now() - started;
            run->true_offset -= moved;
            run->largest_move = std::fmax(run->largest_move, std::fabs(moved));
        }
    }

    // One cycle whose answers measure offset; returns its result.
    int cycle(double offset) {
        ensemble_offset = offset;
        answered_count = 1;
        int verdict = step_guard_check(offset, quick_sync.load() != 0);
        int result = guarded_correction_step(verdict, offset, 16, account, this);
        shift_result = result;
        print_thread(&shift_result);   // what the cycle's report shows
        if (result == RESULT_STEP_HELD) held_messages.push_back(message_line_text(2));
        clock_manual_advance(16.0);    // the cycle's sleep
        return result;
    }
    // A cycle in which the honest servers answer.
    int honest() { return cycle(true_offset); }
};

TEST_F(guarded_run, a_start_years_off_is_set_at_once) {
    true_offset = 150067895.0;   // a dead CMOS battery: 4.75 years behind
    EXPECT_EQ(honest(), RESULT_COARSE_DONE);
    EXPECT_GT(largest_move, 1e8) << "the first cycle sets the clock";
    // The loop rings its way in from years off (some hundreds of cycles);
    // the guard holds none of them: the clock was never in step.
    for (int i = 0; i < 1000 && std::fabs(true_offset) >= 0.5; ++i) honest();
    EXPECT_LT(std::fabs(true_offset), 0.5) << "the loop brings it in step";
    EXPECT_TRUE(held_messages.empty());
}

TEST_F(guarded_run, one_cycle_in_which_only_a_liar_answers_moves_nothing) {
    true_offset = 0.003;
    for (int i = 0; i < 3; ++i) honest();
    double before = clock_now();
    double correction_before = correction;
    EXPECT_EQ(cycle(195865468.0), RESULT_STEP_HELD);
    EXPECT_EQ(clock_now() - before, 16.0) << "only the cycle's sleep passed";
    EXPECT_EQ(correction, correction_before) << "the loop filter never saw it";
    for (int i = 0; i < 5; ++i) EXPECT_NE(honest(), RESULT_STEP_HELD);
    EXPECT_LT(largest_move, 1000.0);
    EXPECT_LT(std::fabs(true_offset), 0.1);
    ASSERT_EQ(held_messages.size(), 1u);
    EXPECT_EQ(held_messages[0], "Local Clock Not Stepped by +195865468.000 seconds: 1 of 3 Cycles agree");
}

TEST_F(guarded_run, a_liar_every_other_cycle_never_moves_the_clock) {
    true_offset = 0.003;
    honest();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(cycle(195865468.0 + i * 0.1), RESULT_STEP_HELD);
        honest();
    }
    EXPECT_LT(largest_move, 1000.0);
    EXPECT_EQ(held_messages.size(), 10u);
}

TEST_F(guarded_run, a_true_step_of_a_year_is_made_on_the_third_agreeing_cycle) {
    true_offset = 0.003;
    for (int i = 0; i < 3; ++i) honest();
    // The machine's clock is set a year back behind the program's back:
    // every server now measures it, alike from cycle to cycle.
    true_offset += 31536000.0;
    EXPECT_EQ(honest(), RESULT_STEP_HELD);
    EXPECT_EQ(honest(), RESULT_STEP_HELD);
    EXPECT_LT(largest_move, 1.0) << "nothing moved in the two held cycles";
    EXPECT_EQ(honest(), RESULT_COARSE_DONE);
    EXPECT_GT(largest_move, 1.5e7);
    // The one set lands within half a second (a whole second of the
    // calendar): in step at once.
    EXPECT_LT(std::fabs(true_offset), 0.5);
    ASSERT_EQ(held_messages.size(), 2u);
    EXPECT_EQ(held_messages[0], "Local Clock Not Stepped by +31536000.003 seconds: 1 of 3 Cycles agree");
    EXPECT_EQ(held_messages[1], "Local Clock Not Stepped by +31536000.003 seconds: 2 of 3 Cycles agree");
}

// A lone server that jumps 999 s after the clock was in step: two cycles
// held, one set, and the sets add up to the jump within a second; the
// guard, still armed, holds the next jump too.
TEST_F(guarded_run, a_jump_of_999_s_is_two_held_cycles_and_one_set) {
    true_offset = 0.003;
    for (int i = 0; i < 5; ++i) honest();
    true_offset += 999.0;
    double start = clock_now();
    double sets = 0.0;
    std::vector<int> results;
    for (int i = 0; i < 3; ++i) results.push_back(honest());
    EXPECT_EQ(results, (std::vector<int>{RESULT_STEP_HELD, RESULT_STEP_HELD, RESULT_COARSE_DONE}));
    sets = clock_now() - start - 3 * 16.0;
    EXPECT_NEAR(sets, 999.0, 1.0);
    EXPECT_LT(std::fabs(true_offset), 0.5) << "in step after the one set";
    true_offset -= 5.0;
    EXPECT_EQ(honest(), RESULT_STEP_HELD) << "the guard stays armed";
}

// A quick sync that was asked for (F6, the quick start) is made at once,
// even after the clock was in step.
TEST_F(guarded_run, an_asked_quick_sync_is_not_held) {
    true_offset = 0.003;
    for (int i = 0; i < 3; ++i) honest();
    true_offset += 7.0;
    quick_sync.store(1);
    EXPECT_EQ(honest(), RESULT_COARSE_DONE);
    EXPECT_TRUE(held_messages.empty());
}

}  // namespace
