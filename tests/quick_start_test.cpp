// The quick start on the manual clock: the discipline's own quick sync armed
// before the first correcting cycle and once more after a coarse set it
// made, with the real identification, loop filter, dispatch and RTC model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clock/correct.h"
#include "clock/identify.h"
#include "clock/quick_start.h"
#include "clock/state.h"
#include "control/cycle.h"
#include "control/state.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "screen/screen.h"
#include "tests/test_support.h"

namespace {

constexpr int POLL = 16;

// One cycle's input and what it must show.
struct cycle_step {
    double offset;     // the cycle's ensemble offset (0.0: nobody answered)
    bool f6_before;    // F6 pressed before the cycle
    bool used;         // the cycle's filter handed the whole offset over (a quick sync)
    int result;        // correct_clock's result; -1: an identification cycle
    bool armed_after;  // a quick sync is pending after the cycle
};

struct quick_case {
    const char* name;
    start_mode mode;
    bool type_known;   // rtc_type was read at start-up
    std::vector<cycle_step> cycles;
};

const quick_case cases[] = {
    {"armed_before_the_first_cycle_and_again_after_its_coarse_set", START_QUICK, true,
     {{3.7, false, true, RESULT_COARSE_DONE, true},
      {0.2, false, true, RESULT_SHIFT_DONE, false},
      {0.1, false, false, RESULT_SHIFT_DONE, false}}},
    {"loop_alone_never_quick_syncs", START_LOOP, true,
     {{3.7, false, false, RESULT_COARSE_DONE, false}, {3.7, false, false, RESULT_COARSE_DONE, false}}},
    {"a_first_shift_is_not_followed_by_another_quick_sync", START_QUICK, true,
     {{0.2, false, true, RESULT_SHIFT_DONE, false}, {0.1, false, false, RESULT_SHIFT_DONE, false}}},
    {"the_chain_after_coarse_sets_is_bounded", START_QUICK, true,
     {{3.7, false, true, RESULT_COARSE_DONE, true},
      {0.7, false, true, RESULT_COARSE_DONE, true},
      {0.7, false, true, RESULT_COARSE_DONE, true},
      {0.7, false, true, RESULT_COARSE_DONE, false},
      {0.7, false, false, RESULT_SHIFT_DONE, false}}},
    {"armed_only_after_the_identification", START_QUICK, false,
     {{0.01, false, false, -1, false},
      {-0.255, false, true, RESULT_SHIFT_DONE, false},
      {0.1, false, false, RESULT_SHIFT_DONE, false}}},
    {"f6_pressed_during_the_identification_is_one_quick_sync", START_QUICK, false,
     {{0.01, true, false, -1, true},
      {-0.255, false, true, RESULT_SHIFT_DONE, false},
      {0.1, false, false, RESULT_SHIFT_DONE, false}}},
    {"f6_after_the_start_is_a_plain_quick_sync", START_QUICK, true,
     {{0.2, false, true, RESULT_SHIFT_DONE, false},
      {3.7, true, true, RESULT_COARSE_DONE, false},
      {0.1, false, false, RESULT_SHIFT_DONE, false}}},
    {"a_refused_coarse_set_is_not_asked_again", START_QUICK, true,
     {{-7.9e10, false, true, RESULT_COARSE_FAILED, false},
      {0.0006, false, false, RESULT_NOTHING, false}}},
    {"no_answers_in_the_first_cycle_keep_it_pending", START_QUICK, true,
     {{0.0, false, false, RESULT_NOTHING, true},
      {0.0, false, false, RESULT_NOTHING, true},
      {3.7, false, true, RESULT_COARSE_DONE, true},
      {-0.3, false, true, RESULT_SHIFT_DONE, false}}},
};

class quick_start : public testing::TestWithParam<quick_case> {
protected:
    work_dir dir;   // the identification writes rtc_type, the filter may write drift
    std::vector<uint16_t> cells;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        use_memory_screen(&cells);
        setenv("TZ", "UTC", 1);
        tzset();
        clock_select(CLOCK_MANUAL, 1767268800.0, 0);   // 2026-01-01 12:00 UTC
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
        event_create(&shift_done_event, false);
        clock_reset();
        shift_block.rtc_type_value.store(RTC_TYPE_AT);
    }
    void TearDown() override {
        discipline_start = START_LOOP;
        screen_reset();
    }

    // One polling cycle of the discipline as the main thread runs it, with
    // the report's accounting of the result.
    int cycle(double offset) {
        if (!rtc_known) {
            identify_rtc(offset);
            if (!rtc_known) {
                clock_manual_advance(2);
                return -1;
            }
        }
        int result = correction_step(offset, POLL, nullptr, nullptr);
        account_correction(result, shift_block.shift_request.load());
        clock_manual_advance(POLL);
        return result;
    }
};

TEST_P(quick_start, cycles) {
    const quick_case& c = GetParam();
    discipline_start = c.mode;
    rtc_known = c.type_known ? 1 : 0;
    int index = 0;
    for (const cycle_step& step : c.cycles) {
        SCOPED_TRACE("cycle " + std::to_string(index++));
        if (step.f6_before) quick_sync.store(1);   // as the F6 command sets it
        double before = correction;
        int result = cycle(step.offset);
        EXPECT_EQ(result, step.result);
        // A quick sync replaces the correction by the offset and restarts
        // the loop with no frequency; a filter step on an answer learns one.
        if (step.result >= 0 && step.offset != 0.0) {
            EXPECT_EQ(loop_freq == 0.0, step.used) << "correction " << before << " -> " << correction;
        }
        EXPECT_EQ(quick_sync.load() != 0, step.armed_after);
    }
}

INSTANTIATE_TEST_SUITE_P(table, quick_start, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<quick_case>& param_info) { return std::string(param_info.param.name); });

}  // namespace
