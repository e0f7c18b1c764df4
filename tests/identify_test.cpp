// RTC type identification: the check's window and the candidate sequence,
// the trial shift and its refusals, the bound on trials, the rtc_type file,
// whole identifications of both chip types on the manual clock and the RTC
// model, measured against an ideal reference clock, and the watch that takes
// a known type back when its shifts land off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clock/correct.h"
#include "clock/fine.h"
#include "clock/identify.h"
#include "clock/state.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/terminal.h"
#include "platform/sync.h"
#include "screen/file_notice.h"
#include "screen/screen.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// 2026-01-01 12:00:00 UTC.
constexpr double NOON = 1767268800.0;

class identify_test : public ::testing::Test {
protected:
    work_dir dir;
    std::vector<uint16_t> cells;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        setenv("TZ", "UTC", 1);
        tzset();
        clock_select(CLOCK_MANUAL, NOON + 0.1, 0);
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
        use_memory_screen(&cells);
        event_create(&shift_done_event, false);
        clock_reset();
    }
    void TearDown() override {
        screen_reset();
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
    }

    bool has(const char* name) const { return fs::exists(dir.file(name)); }
    // Is a temporary file left beside rtc_type?
    bool temporary_left() const {
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            std::string n = entry.path().filename().string();
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) return true;
        }
        return false;
    }
    // The temporary this process writes rtc_type through.
    std::string temporary() const { return dir.file("rtc_type." + std::to_string(getpid()) + ".tmp"); }
};

// ---- the check -------------------------------------------------------------------

struct check_case {
    const char* name;
    double before, now;   // offsets before the trial and in the check, s
    int type;
    bool accepted;
    int type_after;
};

const check_case check_cases[] = {
    {"moved_by_the_trial_at", 0.010, -0.255, 0, true, 0},
    {"moved_by_the_trial_late", 0.010, -0.255, 500, true, 500},
    {"just_inside_the_window", 0.0, -0.2999, 0, true, 0},
    {"exactly_0_3_is_refused", 0.3, 0.0, 0, false, 500},
    {"exactly_0_2_is_refused", 0.2, 0.0, 0, false, 500},
    {"moved_the_wrong_way", 0.0, 0.73, 0, false, 500},
    {"moved_too_far", 0.75, 0.0, 500, false, 0},
    {"wrong_belief_on_a_late_chip", 0.010, 0.245, 0, false, 500},
    {"other_value_is_followed_by_0", 0.010, 0.010, 7, false, 0},
    {"not_a_number", 0.010, NAN, 0, false, 500},
};

class check_table : public identify_test, public ::testing::WithParamInterface<check_case> {};

TEST_P(check_table, accepts_only_a_move_of_0_2_to_0_3) {
    const check_case& c = GetParam();
    write_file(dir.file("rtc_type"), "7");
    rtc_first_pass = 0;
    rtc_prev_offset = c.before;
    shift_block.rtc_type_value.store(static_cast<int16_t>(c.type));
    double start = clock_now();
    identify_rtc(c.now);
    EXPECT_EQ(shift_block.rtc_type_value.load(), c.type_after);
    EXPECT_EQ(rtc_known, c.accepted ? 1 : 0);
    EXPECT_EQ(rtc_first_pass, c.accepted ? 0 : 1);
    EXPECT_FALSE(temporary_left());
    if (c.accepted) {
        EXPECT_EQ(read_file(dir.file("rtc_type")), std::to_string(c.type));
        EXPECT_EQ(message_line_text(0), c.type == 0 ? "Real Time Clock Identified is IBM AT-Standard"
                                                : "Real Time Clock Identified is NOT IBM AT-Standard");
        EXPECT_NEAR(clock_now() - start, 2.0, 1.0 / 32);
    } else {
        EXPECT_EQ(read_file(dir.file("rtc_type")), "7");
        EXPECT_EQ(message_line_text(0), "");
        EXPECT_DOUBLE_EQ(clock_now(), start);   // refused at once
    }
}

INSTANTIATE_TEST_SUITE_P(identify, check_table, ::testing::ValuesIn(check_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the trial -------------------------------------------------------------------

TEST_F(identify_test, trial_shifts_a_quarter_second_and_waits_two_seconds) {
    auto real_start = std::chrono::steady_clock::now();
    identify_rtc(0.04);
    double real_spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    EXPECT_DOUBLE_EQ(rtc_prev_offset, 0.04);
    EXPECT_EQ(rtc_first_pass, 0);
    EXPECT_EQ(shift_block.shift_status.load(), SHIFT_DONE);
    EXPECT_DOUBLE_EQ(shift_block.shift_request.load(), 0.265625);
    EXPECT_EQ(rtc_known, 0);
    // Released at 218.75 ms, moved to 484.375 ms, then the pause of 2 s to
    // the next tick. The pause lasts 2 s of real time in all: what the wait
    // for the thread took in real time (next to nothing, unless the machine
    // is busy) does not move the manual clock, so the pause is that much
    // shorter on it.
    double end = clock_now() - NOON;
    EXPECT_LE(end, 2.5 + 1e-6);
    EXPECT_GE(end, 2.5 - real_spent - 1.0 / 32 - 1e-6);
    EXPECT_NEAR(end * 32, std::round(end * 32), 1e-6) << "the pause ends on a tick";
}

// On a running clock the trial lasts about 2 s in all, however long the
// thread's own wait was, and shifts the clock by the quantised amount.
TEST_F(identify_test, trial_on_a_running_clock_lasts_two_seconds) {
    clock_select(CLOCK_VIRTUAL, 0.0, 0.0);
    // A wake-up missed under heavy load refuses the trial and moves
    // nothing, and the next pass tries again; but a run of only misses
    // would show nothing of the trial, so it is made until one shifts, a
    // bounded number of times, and one must.
    constexpr int attempts = 5;
    int done = 0, missed = 0;
    for (int i = 0; i < attempts && done == 0; i++) {
        rtc_first_pass = 1;
        double offset_before = clock_lead();
        auto started = std::chrono::steady_clock::now();
        identify_rtc(0.0);
        double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double moved = clock_lead() - offset_before;
        EXPECT_GE(spent, 1.95);
        EXPECT_LT(spent, 2.5);
        if (shift_block.shift_status.load() == SHIFT_DONE) {
            done++;
            EXPECT_EQ(rtc_first_pass, 0);
            EXPECT_NEAR(moved, 0.265625 - sleep_error.load() / 1000.0, 0.003);
        } else {
            missed++;
            EXPECT_EQ(shift_block.shift_status.load(), SHIFT_MISSED);
            EXPECT_EQ(rtc_first_pass, 1);
            EXPECT_NEAR(moved, 0.0, 0.001);
        }
    }
    EXPECT_EQ(done, 1) << "no trial shift was made in " << attempts << " attempts (" << missed
                       << " missed wake-ups)";
}

struct refused_trial_case {
    const char* name;
    rtc_chip chip;
    int register_a;
    int type;
    double start;   // s after NOON
    uint8_t status;
};

const refused_trial_case refused_trial_cases[] = {
    {"update_in_progress", RTC_CHIP_AT, 0xAB, 0, 0.1, SHIFT_BUSY},
    {"seconds_at_59", RTC_CHIP_LATE, 0x2B, 500, 59.1, SHIFT_BUSY},
    {"no_periodic_rate", RTC_CHIP_AT, 0x20, 0, 0.1, SHIFT_BUSY},
    {"wait_missed", RTC_CHIP_AT, 0x2D, 0, 0.1, SHIFT_MISSED},
};

class refused_trial : public identify_test, public ::testing::WithParamInterface<refused_trial_case> {};

TEST_P(refused_trial, is_made_again_next_time) {
    const refused_trial_case& c = GetParam();
    clock_select(CLOCK_MANUAL, NOON + c.start, 0);
    rtc_model_configure(c.chip, c.register_a);
    shift_block.rtc_type_value.store(static_cast<int16_t>(c.type));
    identify_rtc(0.02);
    EXPECT_EQ(shift_block.shift_status.load(), c.status);
    EXPECT_EQ(rtc_first_pass, 1);
    EXPECT_DOUBLE_EQ(rtc_prev_offset, 0.02);
    EXPECT_EQ(shift_block.rtc_type_value.load(), c.type);
    EXPECT_FALSE(has("rtc_type"));

    identify_rtc(0.03);   // a new trial, not a check
    EXPECT_DOUBLE_EQ(rtc_prev_offset, 0.03);
}

INSTANTIATE_TEST_SUITE_P(identify, refused_trial, ::testing::ValuesIn(refused_trial_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A start without rtc_type tries 0, 500, 0 ...; a value read from the file
// that is neither is tried first and followed by 0.
TEST_F(identify_test, candidates_alternate_after_failed_checks) {
    struct sequence {
        int first;
        std::vector<int> expected;
    };
    const sequence sequences[] = {{0, {0, 500, 0, 500}}, {7, {7, 0, 500, 0}}, {500, {500, 0, 500}}};
    for (const sequence& s : sequences) {
        identify_reset();   // each sequence stands for a start of its own
        shift_block.rtc_type_value.store(static_cast<int16_t>(s.first));
        rtc_first_pass = 1;
        std::vector<int> tried;
        for (size_t i = 0; i < s.expected.size(); i++) {
            tried.push_back(shift_block.rtc_type_value.load());
            clock_select(CLOCK_MANUAL, NOON + 0.1, 0);
            identify_rtc(0.0);
            ASSERT_EQ(rtc_first_pass, 0) << "trial with " << tried.back();
            identify_rtc(0.0);   // did not move: refused
        }
        EXPECT_EQ(tried, s.expected);
        EXPECT_EQ(rtc_known, 0);
    }
    EXPECT_FALSE(has("rtc_type"));
}

// ---- the bound on trials --------------------------------------------------------

struct bound_case {
    const char* name;
    int register_a;   // 0x2D: every wake-up misses, so no trial is ever made
    bool refused;     // the trials are refused, not failed checks
};

const bound_case bound_cases[] = {
    {"checks_that_never_see_the_trial", 0x2B, false},
    {"trials_the_chip_never_takes", 0x2D, true},
};

class trial_bound : public identify_test, public ::testing::WithParamInterface<bound_case> {};

// An identification that finds nothing in six trials takes the AT standard,
// stores it and says so, instead of identifying for ever.
TEST_P(trial_bound, six_trials_end_as_at_standard) {
    const bound_case& c = GetParam();
    rtc_model_configure(RTC_CHIP_AT, c.register_a);
    shift_block.rtc_type_value.store(RTC_TYPE_LATE);
    // The offset never moves: a server that follows the client's clock, or
    // a chip that ignores the divider.
    int calls = 0;
    int trials = 0;
    while (!rtc_known && calls < 40) {
        if (rtc_first_pass) trials++;
        calls++;
        identify_rtc(0.0);
        if (!rtc_known) {
            EXPECT_EQ(message_line_text(0), "") << "call " << calls;
        }
        clock_manual_advance(2.0);
    }
    EXPECT_EQ(rtc_known, 1);
    EXPECT_EQ(trials, IDENTIFY_TRIALS);
    EXPECT_EQ(calls, c.refused ? IDENTIFY_TRIALS : 2 * IDENTIFY_TRIALS);
    EXPECT_EQ(shift_block.rtc_type_value.load(), RTC_TYPE_AT);
    EXPECT_EQ(read_file(dir.file("rtc_type")), "0");
    EXPECT_EQ(message_line_text(0), "Real Time Clock not identified after 6 trials, taken as IBM AT-Standard");
}

INSTANTIATE_TEST_SUITE_P(identify, trial_bound, ::testing::ValuesIn(bound_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Five failed trials and then a good one: the sixth still identifies.
TEST_F(identify_test, the_sixth_trial_still_identifies) {
    for (int i = 0; i < IDENTIFY_TRIALS - 1; i++) {
        identify_rtc(0.0);
        ASSERT_EQ(rtc_first_pass, 0);
        identify_rtc(0.0);   // not moved: refused
        clock_manual_advance(2.0);
    }
    ASSERT_EQ(rtc_known, 0);
    ASSERT_EQ(shift_block.rtc_type_value.load(), RTC_TYPE_LATE);
    identify_rtc(0.3);
    ASSERT_EQ(rtc_first_pass, 0);
    identify_rtc(0.3 - 0.265625);
    EXPECT_EQ(rtc_known, 1);
    EXPECT_EQ(shift_block.rtc_type_value.load(), RTC_TYPE_LATE);
    EXPECT_EQ(read_file(dir.file("rtc_type")), "500");
    EXPECT_EQ(message_line_text(0), "Real Time Clock Identified is NOT IBM AT-Standard");
}

// ---- the watch of a known type's shifts ------------------------------------------

// One cycle per letter: O an answered cycle whose shift lands off by the
// case's amount beyond its request, G one that lands where asked, N an
// answered cycle that shifts nothing, o a cycle without answers that shifts
// (the holdover), n one that does nothing, C and c a coarse set by -0.55 s
// with and without answers; w and v let 301 s and 250 s pass before the next cycle.
struct landing_case {
    const char* name;
    int type;            // the type believed
    double off;          // s: how far beyond its request an O lands
    const char* cycles;
    int taken_back_at;   // index of the cycle that makes the type unknown, -1: none
    bool fine = false;
};

const landing_case landing_cases[] = {
    {"three_off_landings_take_the_type_back", RTC_TYPE_AT, -0.5, "OOON", 3},
    {"two_off_landings_do_not", RTC_TYPE_AT, -0.5, "OON", -1},
    {"a_good_landing_between_resets_the_count", RTC_TYPE_AT, -0.5, "OOGOON", -1},
    {"three_after_a_good_one", RTC_TYPE_AT, -0.5, "OOGOOON", 6},
    {"late_type_on_an_at_chip", RTC_TYPE_LATE, 0.5, "OOON", 3},
    {"only_the_other_types_difference_counts", RTC_TYPE_LATE, -0.5, "OOOON", -1},
    {"at_type_moved_the_late_way_is_not_off", RTC_TYPE_AT, 0.5, "OOOON", -1},
    {"within_the_tolerance", RTC_TYPE_AT, -0.42, "OOON", 3},
    {"within_the_tolerance_beyond", RTC_TYPE_AT, -0.58, "OOON", 3},
    {"outside_the_tolerance", RTC_TYPE_AT, -0.35, "OOOON", -1},
    {"far_outside", RTC_TYPE_AT, -0.65, "OOOON", -1},
    {"an_answered_cycle_without_a_shift_keeps_the_run", RTC_TYPE_AT, -0.5, "OONON", 4},
    {"a_silent_cycle_without_a_move_keeps_the_watch", RTC_TYPE_AT, -0.5, "OOnON", 4},
    {"a_silent_shift_drops_the_watch", RTC_TYPE_AT, -0.5, "OOoON", -1},
    {"a_silent_coarse_set_drops_the_watch", RTC_TYPE_AT, -0.5, "OOcON", -1},
    // The set of -0.55 s after a good landing would look like an off one.
    {"a_silent_coarse_set_after_a_good_landing", RTC_TYPE_AT, -0.5, "OOGcN", -1},
    {"a_coarse_set_is_no_landing", RTC_TYPE_AT, -0.5, "OOCN", -1},
    {"a_measurement_too_late_is_not_compared", RTC_TYPE_AT, -0.5, "OOwON", -1},
    {"a_measurement_within_the_span_is", RTC_TYPE_AT, -0.5, "OOvON", 4},
    {"the_fine_discipline_never", RTC_TYPE_AT, -0.5, "OOOOON", -1, true},
};

class landing_table : public identify_test, public ::testing::WithParamInterface<landing_case> {
protected:
    // What the next answered cycle measures, s.
    double offset = 0.1;
};

TEST_P(landing_table, takes_the_type_back_after_three_off_landings) {
    const landing_case& c = GetParam();
    if (c.fine) discipline_mode = DISCIPLINE_FINE;
    rtc_known = 1;
    rtc_first_pass = 0;
    rtc_trials = 2;
    shift_block.rtc_type_value.store(static_cast<int16_t>(c.type));
    constexpr double request = 0.109375;   // a quantised request
    // The last cycle's correction, as the cycle hands it on.
    int last_result = RESULT_NOTHING;
    double last_request = 0.0;
    int taken_back_at = -1;
    for (int i = 0; c.cycles[i] != '\0' && taken_back_at < 0; i++) {
        char k = c.cycles[i];
        if (k == 'w' || k == 'v') {
            clock_manual_advance(k == 'w' ? 301.0 : 250.0);
            continue;
        }
        bool answered = k == 'O' || k == 'G' || k == 'N' || k == 'C';
        rtc_landing_check(answered, answered ? offset : 0.0, last_result, last_request);
        if (!rtc_known) {
            taken_back_at = i;   // this cycle identifies instead of correcting
            break;
        }
        bool shifts = k == 'O' || k == 'G' || k == 'o';
        bool sets = k == 'C' || k == 'c';
        last_result = shifts ? RESULT_SHIFT_DONE : sets ? RESULT_COARSE_DONE : RESULT_NOTHING;
        last_request = shifts ? request : 0.0;
        if (shifts) offset -= request + (k == 'G' ? 0.0 : c.off);
        if (sets) offset += 0.55;
        clock_manual_advance(16.0);
    }
    discipline_mode = DISCIPLINE_CLASSIC;
    EXPECT_EQ(taken_back_at, c.taken_back_at);
    if (c.taken_back_at >= 0) {
        // The identification runs again, from the type the landings point to.
        EXPECT_EQ(rtc_first_pass, 1);
        EXPECT_EQ(rtc_trials, 0);
        EXPECT_EQ(shift_block.rtc_type_value.load(), c.type == RTC_TYPE_AT ? RTC_TYPE_LATE : RTC_TYPE_AT);
        EXPECT_EQ(message_line_text(0), "Real Time Clock shifts land 0.5 s off, identifying its type again");
    } else {
        EXPECT_EQ(rtc_known, 1);
        EXPECT_EQ(shift_block.rtc_type_value.load(), c.type);
        EXPECT_EQ(message_line_text(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(identify, landing_table, ::testing::ValuesIn(landing_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the rtc_type file --------------------------------------------------------

TEST_F(identify_test, type_file_is_replaced_whole_without_newline) {
    write_file(temporary(), "stale");
    write_file(dir.file("rtc_type"), "0\n\n");
    rtc_first_pass = 0;
    rtc_prev_offset = 0.3;
    shift_block.rtc_type_value.store(500);
    identify_rtc(0.04);
    EXPECT_EQ(read_file(dir.file("rtc_type")), "500");
    EXPECT_FALSE(temporary_left());
}


TEST_F(identify_test, type_file_without_a_temporary_is_rewritten_in_place) {
    fs::create_directory(temporary());
    write_file(temporary() + "/inside", "x");
    write_file(dir.file("rtc_type"), "0\n\n");
    rtc_first_pass = 0;
    rtc_prev_offset = 0.3;
    shift_block.rtc_type_value.store(500);
    identify_rtc(0.04);
    EXPECT_EQ(read_file(dir.file("rtc_type")), "500");
}

// No temporary, and rtc_type a directory: nothing can be opened. The type
// is known for the run all the same (and learned again at the next start),
// the fault was told, and the identification's own message follows it.
TEST_F(identify_test, type_file_that_cannot_be_written_is_told_and_the_type_kept) {
    fs::create_directory(dir.file("rtc_type"));
    fs::create_directory(temporary());
    write_file(temporary() + "/inside", "x");
    rtc_first_pass = 0;
    rtc_prev_offset = 0.3;
    shift_block.rtc_type_value.store(0);
    identify_rtc(0.04);
    EXPECT_EQ(rtc_known, 1);
    EXPECT_EQ(message_line_text(0), "Real Time Clock Identified is IBM AT-Standard");
    EXPECT_EQ(file_fault_clear("rtc_type"), 1) << "the fault was not told";
    EXPECT_TRUE(fs::is_directory(dir.file("rtc_type")));
}

// ---- whole identifications against an ideal reference ------------------------

// Where the shift thread's timed wait wakes for a request started at local
// time `start` (the first 1/32 s tick at or after its due time, or at once
// near the target), and how far the chip then moves the clock.
struct attempt {
    bool done;
    double wake;
    double move;
};

attempt expect_attempt(double start, double request, int type, rtc_chip chip) {
    int n = request > 0 ? static_cast<int>(32 * request) + 1 : static_cast<int>(32 * request);
    int target = type + 500 - (125 * n) / 4;
    int m = static_cast<int>((start - std::floor(start)) * 1000);
    int sleep = 0;
    if (std::abs(m - target) >= 16) sleep = m < target ? target - m - 16 : target - m - 16 + 1000;
    double wake = sleep > 0 ? std::ceil((start + sleep / 1000.0) * 32 - 1e-6) / 32 : start;
    int error = static_cast<int>((wake - std::floor(wake)) * 1000) - target +
                (type != 0 && request < 0 ? 1000 : 0);
    double fraction = wake - std::floor(wake);
    bool advance = type != 0 && request > 0;
    if (std::abs(error) > 16 || fraction >= 0.998) return {false, wake, 0.0};
    double d = chip == RTC_CHIP_LATE ? 1.0 : 0.5;
    return {true, wake, (advance ? 1.0 : 0.0) + 1.0 - d - 1.0 / 64 - fraction};
}

struct learn_case {
    const char* name;
    rtc_chip chip;
    double true_offset;   // reference minus local clock at the start, s
    int type;             // learned
    int calls;            // identify_rtc calls until known
};

const learn_case learn_cases[] = {
    {"at_chip", RTC_CHIP_AT, 0.010, 0, 2},
    {"at_chip_clock_behind", RTC_CHIP_AT, -0.180, 0, 2},
    // The first trial believes AT and moves a late chip back by 0.234 s.
    {"late_chip", RTC_CHIP_LATE, 0.010, 500, 4},
    {"late_chip_clock_ahead", RTC_CHIP_LATE, 0.300, 500, 4},
};

class learn_table : public identify_test, public ::testing::WithParamInterface<learn_case> {};

TEST_P(learn_table, learns_the_chip_from_measured_offsets) {
    const learn_case& c = GetParam();
    rtc_model_configure(c.chip, 0x2B);
    // The reference clock runs with the local clock between corrections;
    // only the chip's moves change the offset between them.
    double offset = c.true_offset;
    int calls = 0;
    while (!rtc_known && calls < 10) {
        calls++;
        bool trial = rtc_first_pass != 0;
        int type = shift_block.rtc_type_value.load();
        double start = clock_now();
        auto real_start = std::chrono::steady_clock::now();
        identify_rtc(offset);
        double real_spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
        if (trial && rtc_first_pass == 0) {
            attempt a = expect_attempt(start, 0.25, type, c.chip);
            ASSERT_TRUE(a.done);
            // The pause of 2 s follows the move; the local clock agrees
            // with the reference's account of the attempt. The pause lasts
            // 2 s of real time in all, and the real time spent waiting for
            // the thread does not move the manual clock, so on a busy
            // machine the clock shows that much less.
            double after_pause = clock_now() - (a.wake + a.move);
            EXPECT_GT(after_pause, 1.99 - real_spent);
            EXPECT_LE(after_pause, 2.0 + 1.0 / 32);
            offset -= a.move;
        }
        clock_manual_advance(2.0);   // the cycle's pause while the type is unknown
    }
    EXPECT_EQ(rtc_known, 1);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(shift_block.rtc_type_value.load(), c.type);
    EXPECT_EQ(read_file(dir.file("rtc_type")), std::to_string(c.type));
}

INSTANTIATE_TEST_SUITE_P(identify, learn_table, ::testing::ValuesIn(learn_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The watch and the identification together on the manual clock and the
// RTC model: a run that believes the other type of an AT chip takes every
// shift half a second too far, gives the type back after three, identifies
// the AT standard and stores it.
TEST_F(identify_test, a_wrong_type_is_identified_again) {
    write_file(dir.file("rtc_type"), "500");
    rtc_known = 1;
    rtc_first_pass = 0;
    shift_block.rtc_type_value.store(RTC_TYPE_LATE);
    // The reference runs with the local clock; only the chip's moves
    // change the offset between cycles.
    double offset = 0.2;
    int shifts = 0;
    int taken_back_at = -1;
    int last_result = RESULT_NOTHING;
    // The cycle's order: measure, identify while the type is unknown, watch
    // the last shift's landing, correct once the type is known.
    for (int cycle = 0; cycle < 40 && !(taken_back_at >= 0 && rtc_known); cycle++) {
        int type = shift_block.rtc_type_value.load();
        double start = clock_now();
        if (!rtc_known) {
            bool trial = rtc_first_pass != 0;
            identify_rtc(offset);
            if (trial && rtc_first_pass == 0) offset -= expect_attempt(start, 0.25, type, RTC_CHIP_AT).move;
        }
        rtc_landing_check(true, offset, last_result, shift_block.shift_request.load());
        if (!rtc_known && taken_back_at < 0) taken_back_at = cycle;
        if (rtc_known) {
            // A request a little below the offset, as the loop asks.
            double request = std::fmax(-0.45, std::fmin(0.45, offset * 0.7));
            if (std::fabs(request) < 0.05) request = request < 0 ? -0.05 : 0.05;
            type = shift_block.rtc_type_value.load();
            start = clock_now();
            double pending = request;
            last_result = correct_clock(&pending);
            if (last_result == RESULT_SHIFT_DONE) {
                attempt a = expect_attempt(start, request, type, RTC_CHIP_AT);
                EXPECT_TRUE(a.done);
                offset -= a.move;
                if (taken_back_at < 0) shifts++;
            }
        }
        clock_manual_advance(2.0);
    }
    EXPECT_EQ(shifts, 3) << "given back when the fourth cycle has measured the third landing";
    EXPECT_EQ(taken_back_at, 3);
    EXPECT_EQ(rtc_known, 1);
    EXPECT_EQ(shift_block.rtc_type_value.load(), RTC_TYPE_AT);
    EXPECT_EQ(read_file(dir.file("rtc_type")), "0");
    EXPECT_EQ(message_line_text(0), "Real Time Clock Identified is IBM AT-Standard");
}

}  // namespace
