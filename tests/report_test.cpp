// The status report: the two status lines, the result table, the log row
// and the report thread's lock and kill behaviour.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "clock/correct.h"
#include "clock/state.h"
#include "console/fkey.h"
#include "console/report.h"
#include "console/state.h"
#include "ntp/server_table.h"
#include "platform/sync.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/test_support.h"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

class report_fixture : public ::testing::Test {
protected:
    temp_dir dir;
    std::string log_path;

    void SetUp() override {
        // The screen is kept in memory, so message_line_text can read back what the report shows.
        video_select(DISPLAY_MEMORY);
        // Output is captured around the set-up of the screen and thrown away, so it does not mix
        // with the test's own.
        testing::internal::CaptureStdout();
        screen_buffer = init_screen(&video_mode_record, function_key_labels());
        testing::internal::GetCapturedStdout();
        // Made anew for each test, so a wait that returns 0 means that this test's report has
        // posted it.
        event_create(&print_done_event, false);
        log_path = dir.file("row.log");
        // The three resets come before the values below, which would otherwise be lost again.
        ntp_reset();
        clock_reset();
        console_reset();
        server_count = 6;
        // Each server gets numbers that identify it: server i has offset 0.001 * (i + 1), mean
        // -0.002 * (i + 1) and sigma 0.01 * (i + 1). Server 2 thus shows +0.003, -0.006 and 0.030,
        // and a value in the wrong column stands out.
        for (int i = 0; i < 6; ++i) {
            server_record& s = server_table[i];
            std::snprintf(s.name, sizeof s.name, "server%d", i);
            s.offset = 0.001 * (i + 1);
            s.mean = -0.002 * (i + 1);
            s.variance = 0.0001 * (i + 1) * (i + 1);
            s.org_stamp = 3900000000.125 + i;
        }
        // Two of the six servers answered. The first in the list also supplies the time at the
        // start of the log row, here 3900000002.125.
        answered_list[0] = 2;
        answered_list[1] = 5;
        answered_count = 2;
        ensemble_offset = 0.0047;
        ensemble_variance = 0.0009;
        correction = 0.030;
        loop_tau = 64;
        drift_freq = 2.5e-6;
        // 0.046875 is 3/64 and exact in binary. It prints as +0.047.
        shift_block.shift_request = 0.046875;
        sleep_error = -7;
    }
    void TearDown() override {
        // The report normally closes the log itself. It is still open here when a test kept the
        // report from getting the log's lock.
        if (log_file != nullptr) std::fclose(log_file);
        console_reset();
        delete[] screen_buffer;
        screen_reset();
    }
    // Opens for appending, so a further row lands after the first. As the report closes the file
    // at its end, this has to be called again before each report that is to write a row.
    void open_log() {
        log_enabled = 1;
        log_file = std::fopen(log_path.c_str(), "a");
        ASSERT_NE(log_file, nullptr);
    }
    // Runs the thread's function directly on the caller's thread, so the report is finished when
    // this returns and no waiting is needed.
    void report(int code) {
        shift_result = code;
        print_thread(&shift_result);
    }
};

// ---- the status lines ---------------------------------------------------

struct ensemble_case {
    const char* what;
    double offset, variance;
    int count;
    const char* expected;
};

const ensemble_case ensemble_cases[] = {
    {"fixed", 0.0123, 0.0004, 3,
     "(Server-Client) Ensemble \xE6 =   +0.012, \xE5 =    0.020 seconds using  3 servers"},
    {"negative", -1.5, 4.0, 12,
     "(Server-Client) Ensemble \xE6 =   -1.500, \xE5 =    2.000 seconds using 12 servers"},
    {"offset_at_limit_stays_fixed", 999.999, 0.0, 1,
     "(Server-Client) Ensemble \xE6 = +999.999, \xE5 =    0.000 seconds using  1 servers"},
    {"offset_past_limit", 999.9991, 0.0, 1,
     "(Server-Client) Ensemble \xE6 = +1.0e+03, \xE5 =  0.0e+00 seconds using  1 servers"},
    {"negative_past_limit", -2000.0, 1.0, 2,
     "(Server-Client) Ensemble \xE6 = -2.0e+03, \xE5 =  1.0e+00 seconds using  2 servers"},
    {"sigma_past_limit", 0.001, 1001000.0, 4,
     "(Server-Client) Ensemble \xE6 = +1.0e-03, \xE5 =  1.0e+03 seconds using  4 servers"},
    {"nan_is_not_greater", nan_value, 0.0, 0,
     "(Server-Client) Ensemble \xE6 =     +nan, \xE5 =    0.000 seconds using  0 servers"},
    {"negative_variance_shows_zero", 0.0, -1e-12, 1,
     "(Server-Client) Ensemble \xE6 =   +0.000, \xE5 =    0.000 seconds using  1 servers"},
};

class ensemble_line_test : public ::testing::TestWithParam<ensemble_case> {};

TEST_P(ensemble_line_test, formats_exact_bytes) {
    const ensemble_case& c = GetParam();
    ensemble_offset = c.offset;
    ensemble_variance = c.variance;
    answered_count = static_cast<int8_t>(c.count);
    char line[81];
    // Filling the line with 'Z' makes a missing terminator show up as extra letters in the
    // comparison.
    std::memset(line, 'Z', sizeof line);
    format_ensemble_line(line);
    EXPECT_EQ(std::string(line), c.expected);
}

INSTANTIATE_TEST_SUITE_P(values, ensemble_line_test, ::testing::ValuesIn(ensemble_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

struct loop_case {
    const char* what;
    double correction, tau, drift;
    const char* expected;
};

// The loop value shown is tau / 8 with the fraction dropped: 63.9 / 8 = 7.99 gives 7, and -70 / 8
// = -8.75 gives -8. A NaN or a value too large for an integer shows 0. The frequency is shown in
// parts per million with its sign turned round, so -1.5e-6 becomes +1.5.
const loop_case loop_cases[] = {
    {"fixed", 0.0126, 64, -1.5e-6,
     "Loop Filter Output =   +0.013, Loop \xE7 =     8, Local Clock \xEB" "f/f = +1.5e+00 PPM"},
    {"tau_truncates", -0.5, 63.9, 2e-5,
     "Loop Filter Output =   -0.500, Loop \xE7 =     7, Local Clock \xEB" "f/f = -2.0e+01 PPM"},
    {"negative_tau_truncates_toward_zero", 0.0, -70, 0.0,
     "Loop Filter Output =   +0.000, Loop \xE7 =    -8, Local Clock \xEB" "f/f = +0.0e+00 PPM"},
    {"correction_at_limit", -999.999, 1024, 0.0,
     "Loop Filter Output = -999.999, Loop \xE7 =   128, Local Clock \xEB" "f/f = +0.0e+00 PPM"},
    {"correction_past_limit", 999.9991, 8, 1e-6,
     "Loop Filter Output = +1.0e+03, Loop \xE7 =     1, Local Clock \xEB" "f/f = -1.0e+00 PPM"},
    {"nan_correction_and_tau", nan_value, nan_value, 0.0,
     "Loop Filter Output =     +nan, Loop \xE7 =     0, Local Clock \xEB" "f/f = +0.0e+00 PPM"},
    // A learned frequency of exactly zero from either side is no negative number.
    {"negative_zero_drift_shows_plus", 0.0, 64, -0.0,
     "Loop Filter Output =   +0.000, Loop \xE7 =     8, Local Clock \xEB" "f/f = +0.0e+00 PPM"},
    {"tiny_drift_keeps_its_sign", 0.0, 64, 1e-30,
     "Loop Filter Output =   +0.000, Loop \xE7 =     8, Local Clock \xEB" "f/f = -1.0e-24 PPM"},
    {"huge_tau_does_not_overflow", 0.0, 1e300, 0.0,
     "Loop Filter Output =   +0.000, Loop \xE7 =     0, Local Clock \xEB" "f/f = +0.0e+00 PPM"},
};

class loop_line_test : public ::testing::TestWithParam<loop_case> {};

TEST_P(loop_line_test, formats_exact_bytes) {
    const loop_case& c = GetParam();
    correction = c.correction;
    loop_tau = c.tau;
    drift_freq = c.drift;
    char line[81];
    format_loop_line(line);
    EXPECT_EQ(std::string(line), c.expected);
    // 78 characters are the most the line may take, and the cases at the limits must keep to that
    // too.
    EXPECT_LE(std::strlen(line), 78u);
}

INSTANTIATE_TEST_SUITE_P(values, loop_line_test, ::testing::ValuesIn(loop_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// ---- the result of the correction ----------------------------------------

struct result_case {
    const char* what;
    int code;
    const char* message;      // nullptr: line 2 stays as it was
    double correction_after;
    const char* cell;         // the result cell of the log row
};

// Only two codes change the correction. A coarse step sets it to zero, while a shift takes off
// just the amount requested: 0.030 - 0.046875 = -0.016875. The failures log +0.000, nothing to do
// logs a bare 0, and an unknown code leaves the cell empty.
const result_case result_cases[] = {
    {"nothing_to_do", RESULT_NOTHING, "No Local Clock Correction Necessary", 0.030, "       0"},
    {"rtc_busy", RESULT_RTC_BUSY, "Unable to perform Clock Adjustment now, RTC busy", 0.030,
     "    +0.000"},
    {"wait_missed", RESULT_WAIT_MISSED,
     "Unable to perform Clock Adjustment now, interrupted--Sleep Error = -7", 0.030, "    +0.000"},
    {"thread_timed_out", RESULT_THREAD_TIMEOUT,
     "Unable to perform Clock Adjustment now, Thread Timed Out", 0.030, "    +0.000"},
    {"coarse_failed", RESULT_COARSE_FAILED, "Unable to Coarse Adjust Local Clock by   +0.047 seconds",
     0.030, "    +0.000"},
    {"coarse_done", RESULT_COARSE_DONE, "Local Clock Adjusted by   +0.047 seconds", 0.0, "    +0.047"},
    {"shift_done", RESULT_SHIFT_DONE, "Local Clock Adjusted by   +0.047 seconds", 0.030 - 0.046875,
     "    +0.047"},
    // The guard of big steps held the cycle's offset: nothing was corrected.
    {"step_held", RESULT_STEP_HELD, "Local Clock Not Stepped by +0.005 seconds: 0 of 3 Cycles agree", 0.030,
     "    +0.000"},
    {"unknown_code", 3, nullptr, 0.030, ""},
};

class result_test : public report_fixture, public ::testing::WithParamInterface<result_case> {};

TEST_P(result_test, message_correction_and_result_cell) {
    const result_case& c = GetParam();
    show_message("previous result", screen_buffer, 2, ALIGN_CENTRE);
    open_log();
    report(c.code);
    EXPECT_EQ(message_line_text(2), c.message ? c.message : "previous result");
    EXPECT_DOUBLE_EQ(correction, c.correction_after);
    EXPECT_EQ(log_file, nullptr) << "the report closes the log file";
    std::string row = read_file(log_path);
    // The row ends with the ensemble group, then the result cell.
    const std::string ensemble = "    +0.005    0.030     +0.030   -2.500e-06";
    size_t at = row.find(ensemble);
    ASSERT_NE(at, std::string::npos) << row;
    // Comparing all the rest of the file also shows that nothing follows the cell, not even a line
    // feed.
    EXPECT_EQ(row.substr(at + ensemble.size()), c.cell);
    // A timeout of 0 does not wait: the event must have been posted by the time print_thread
    // returned.
    EXPECT_EQ(event_wait(&print_done_event, 0), 0) << "the report posts its end";
}

INSTANTIATE_TEST_SUITE_P(codes, result_test, ::testing::ValuesIn(result_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(report_fixture, status_lines_go_to_message_lines_0_and_1) {
    report(RESULT_NOTHING);
    EXPECT_EQ(message_line_text(0),
              "(Server-Client) Ensemble \xE6 =   +0.005, \xE5 =    0.030 seconds using  2 servers");
    EXPECT_EQ(message_line_text(1),
              "Loop Filter Output =   +0.030, Loop \xE7 =     8, Local Clock \xEB" "f/f = -2.5e+00 PPM");
}

// All six servers have a group in the row, but only those in the answered list show their sigma.
// Servers 0, 1, 3 and 4 show 0.000 there although their variance is set, and their offset and mean
// appear as they stand.
TEST_F(report_fixture, row_layout_with_servers_2_and_5_of_6) {
    open_log();
    report(RESULT_SHIFT_DONE);
    EXPECT_EQ(read_file(log_path),
              "\n3900000002.125"
              "    +0.001   -0.002    0.000"
              "    +0.002   -0.004    0.000"
              "    +0.003   -0.006    0.030"
              "    +0.004   -0.008    0.000"
              "    +0.005   -0.010    0.000"
              "    +0.006   -0.012    0.060"
              "    +0.005    0.030     +0.030   -2.500e-06"
              "    +0.047");
}

// A frequency of zero is logged as +0.000e+00 like on the screen; the
// log's readers (chronark-plot) take either sign.
TEST_F(report_fixture, a_zero_frequency_is_logged_without_a_minus) {
    // The sign of the frequency is turned round for output, and turning round plain zero gives
    // -0.0, which would print with a minus.
    drift_freq = 0.0;
    open_log();
    report(RESULT_NOTHING);
    std::string row = read_file(log_path);
    EXPECT_NE(row.find("     +0.030   +0.000e+00       0"), std::string::npos) << row;
    EXPECT_EQ(row.find("-0.000e+00"), std::string::npos) << row;
}

// A value near the largest double takes some 310 characters: each field of
// the row is still written whole, as its format makes it.
TEST_F(report_fixture, a_row_with_values_near_the_largest_double_is_written_whole) {
    server_table[0].offset = 1e308;
    server_table[3].mean = -1.5e308;
    ensemble_offset = -1e308;
    correction = 1e308;
    open_log();
    report(RESULT_NOTHING);
    std::string row = read_file(log_path);
    // The largest field here is a sign, 309 digits, a point and three decimals, so 1024 bytes hold
    // it with room to spare.
    char want[1024];
    for (double v : {1e308, -1.5e308, -1e308}) {
        std::snprintf(want, sizeof want, " %+8.3f ", v);
        EXPECT_NE(row.find(want), std::string::npos) << v;
    }
    std::snprintf(want, sizeof want, "   %+8.3f   -2.500e-06       0", 1e308);
    EXPECT_NE(row.find(want), std::string::npos) << row;
}

TEST_F(report_fixture, rows_follow_each_other_without_a_final_line_feed) {
    open_log();
    report(RESULT_NOTHING);
    // The first report closed the file, so it is opened again. RESULT_NOTHING leaves the
    // correction as it was, and so both rows must come out identical.
    open_log();
    report(RESULT_NOTHING);
    std::string text = read_file(log_path);
    // Two equal rows make an even length, so the text can be split in the middle and the halves
    // compared. Each row begins with the line feed that separates it from the one before.
    ASSERT_EQ(text.size() % 2, 0u);
    std::string first = text.substr(0, text.size() / 2);
    EXPECT_EQ(text, first + first);
    EXPECT_EQ(first.front(), '\n');
    EXPECT_NE(text.back(), '\n');
}

TEST_F(report_fixture, a_cycle_without_answers_uses_the_list_left_by_the_last) {
    answered_count = 0;
    // Server 3 takes the place of server 2 at the head of the list. The row then starts with the
    // stamp of server 3 and shows its sigma of 0.040, while server 2 falls back to 0.000, even
    // though the count is 0.
    answered_list[0] = 3;
    open_log();
    report(RESULT_NOTHING);
    std::string row = read_file(log_path);
    EXPECT_EQ(row.substr(0, 15), "\n3900000003.125");
    EXPECT_NE(row.find("    +0.004   -0.008    0.040"), std::string::npos) << row;
    EXPECT_NE(row.find("    +0.003   -0.006    0.000"), std::string::npos) << row;
    EXPECT_EQ(message_line_text(0),
              "(Server-Client) Ensemble \xE6 =   +0.005, \xE5 =    0.030 seconds using  0 servers");
}

TEST_F(report_fixture, logging_off_writes_nothing_but_still_reports) {
    // The file is open although logging is off. The report must write no row but still close it.
    log_file = std::fopen(log_path.c_str(), "a");
    log_enabled = 0;
    report(RESULT_SHIFT_DONE);
    EXPECT_EQ(read_file(log_path), "");
    EXPECT_EQ(log_file, nullptr);
    EXPECT_DOUBLE_EQ(correction, 0.030 - 0.046875);
    EXPECT_EQ(message_line_text(2), "Local Clock Adjusted by   +0.047 seconds");
}

TEST_F(report_fixture, logging_on_without_an_open_file_writes_nothing) {
    log_enabled = 1;
    report(RESULT_COARSE_DONE);
    EXPECT_EQ(read_file(log_path), "");
    // Compared exactly, since a coarse step assigns zero and does not subtract its way there.
    EXPECT_EQ(correction, 0.0);
}

TEST_F(report_fixture, a_failed_log_lock_skips_the_row_and_leaves_the_file) {
    open_log();
    // Makes the report's request for the lock fail, which stands for a lock that could not be had.
    // Everything outside the log must go on as usual: the message, the correction and the event.
    log_lock.fail_next = 1;
    report(RESULT_SHIFT_DONE);
    EXPECT_EQ(read_file(log_path), "");
    EXPECT_NE(log_file, nullptr) << "without the lock the file is not touched";
    EXPECT_DOUBLE_EQ(correction, 0.030 - 0.046875);
    EXPECT_EQ(message_line_text(2), "Local Clock Adjusted by   +0.047 seconds");
    EXPECT_EQ(event_wait(&print_done_event, 0), 0);
    // The lock itself is free again.
    ASSERT_EQ(mutex_request(&log_lock), 0);
    mutex_release(&log_lock);
}

TEST_F(report_fixture, a_report_killed_while_it_waits_for_the_log_ends_without_posting) {
    open_log();
    // The test itself holds the lock, so the report started below has to stop at the log.
    ASSERT_EQ(mutex_request(&log_lock), 0);   // an F11 holds the log
    shift_result = RESULT_SHIFT_DONE;
    int id = thread_start(print_thread, THREAD_STACK, &shift_result);
    ASSERT_GT(id, 0);
    // Both waiting loops share this limit of five seconds, so a report that hangs fails the test
    // and does not block it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (message_line_text(1).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(message_line_text(1).empty()) << "the status lines come before the log";
    // The kill comes before the release. The other way round, the report could get the lock first,
    // write its row and post its end.
    thread_kill(id);
    mutex_release(&log_lock);
    while (thread_alive(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(thread_alive(id));
    EXPECT_NE(event_wait(&print_done_event, 0), 0) << "a killed report posts nothing";
    EXPECT_DOUBLE_EQ(correction, 0.030) << "nor does it take the shift off the correction";
    EXPECT_EQ(read_file(log_path), "");
    // The killed report never owned the log, so it must not close it either. TearDown does that.
    EXPECT_NE(log_file, nullptr);
}

}  // namespace
