// The polling cycle: interval adaptation, the end-of-cycle sleep, per-server
// messages, and whole runs of the program against loopback peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "clock/correct.h"
#include "clock/state.h"
#include "console/report.h"
#include "console/state.h"
#include "control/cycle.h"
#include "control/state.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

TEST(adapt_poll_interval, table) {
    struct adapt_case {
        double offset;
        int32_t interval;
        int32_t interval_after;
        int exponent_change;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const adapt_case cases[] = {
        {0.001, 16, 32, +1}, {-0.0159, 128, 256, +1}, {0.001, 256, 256, 0},
        {0.016, 16, 16, 0},      // exactly 0.016 does not double
        {0.25, 64, 64, 0},       // exactly 0.25 does not halve
        {0.3, 17, 8, -1},        // integer halving, may end below 16
        {0.3, 16, 16, 0},        {-0.3, 300, 150, -1}, {0.001, 300, 300, 0},
        {0.1, 64, 64, 0},        {nan, 64, 64, 0},
    };
    for (const auto& c : cases) {
        int32_t interval = c.interval;
        int8_t exponent = 5;
        adapt_poll_interval(c.offset, &interval, &exponent);
        EXPECT_EQ(interval, c.interval_after) << c.offset << " " << c.interval;
        EXPECT_EQ(exponent, 5 + c.exponent_change) << c.offset << " " << c.interval;
    }
}

TEST(adapt_poll_interval, doubles_from_16_up_to_256_and_stops) {
    int32_t interval = 16;
    int8_t exponent = 4;
    const int32_t expected[] = {32, 64, 128, 256, 256, 256};
    for (int32_t e : expected) {
        adapt_poll_interval(0.005, &interval, &exponent);
        EXPECT_EQ(interval, e);
    }
    EXPECT_EQ(exponent, 8);
}

TEST(cycle_sleep_seconds, table) {
    const uint32_t start = 3900000000u;
    struct sleep_case {
        int32_t interval;
        int64_t elapsed;   // after - start, may be negative
        int32_t sleep;
    };
    const sleep_case cases[] = {
        {16, 5, 11}, {16, 16, 0}, {16, 0, 16}, {256, 255, 1}, {1, 0, 1},
        // A cycle that overran its interval starts the next one at once.
        {16, 17, 0}, {16, 20, 0}, {1, 14, 0}, {16, 100000, 0}, {65536, 70000, 0},
        // A reading that went back sleeps one interval, never longer.
        {16, -10, 16}, {16, -1, 16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cycle_sleep_seconds(c.interval, start, static_cast<uint32_t>(start + c.elapsed)), c.sleep)
            << c.interval << " " << c.elapsed;
    // Across the wrap of the NTP era the whole-second difference still holds.
    EXPECT_EQ(cycle_sleep_seconds(16, 0xFFFFFFFEu, 3u), 11);
}

TEST(format_server_message, long_names_are_cut_to_fit) {
    struct message_case {
        const char* format;
        std::string name;
        int length;
        const char* expected;   // nullptr: only check the bound and the ending
    };
    const message_case cases[] = {
        {"***Timed Out Waiting on Reply from Server %s***", "127.0.0.135", 0,
         "***Timed Out Waiting on Reply from Server 127.0.0.135***"},
        {"***Bad Packet, Length = %d Received from Server %s***", "h", 47,
         "***Bad Packet, Length = 47 Received from Server h***"},
        {"***Timed Out Waiting on Reply from Server %s***", std::string(83, 'n'), 0, nullptr},
        {"***LI Bits in Alarm State from Server %s***", std::string(83, 'n'), 0, nullptr},
        {"***Bad Packet, Length = %d Received from Server %s***", std::string(83, 'n'), 200, nullptr},
    };
    for (const auto& c : cases) {
        char out[81];
        std::memset(out, 'Z', sizeof out);
        format_server_message(out, sizeof out, c.format, c.name.c_str(), c.length);
        std::string text = out;
        EXPECT_LE(text.size(), 78u) << text;
        if (c.expected) EXPECT_EQ(text, c.expected);
        else {
            EXPECT_EQ(text.substr(text.size() - 5), "..***") << text;
            EXPECT_EQ(text.size(), 78u) << text;
        }
    }
}

TEST(program_run, silent_server_times_out_each_cycle_and_the_run_ends) {
    temp_dir dir;
    // Nobody listens on this address: every request times out.
    run_result r = run_program({CHRONARK_BINARY, "127.0.0.135", "16", "2"}, dir.path, run_env(dir), 40);
    EXPECT_EQ(r.status, 0) << r.output;
    size_t first = r.output.find("***Timed Out Waiting on Reply from Server 127.0.0.135***");
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("***Timed Out Waiting on Reply from Server 127.0.0.135***", first + 1),
              std::string::npos);
    EXPECT_NE(r.output.find("**************CHRONARK Terminating***************"), std::string::npos);
}

TEST(program_run, unresolvable_name_is_reported_and_the_run_goes_on) {
    temp_dir dir;
    run_result r = run_program({CHRONARK_BINARY, "no-such-host.invalid", "16", "1"}, dir.path, run_env(dir), 40);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("can't resolve \"no-such-host.invalid\" host entry"), std::string::npos) << r.output;
}

TEST(program_run, second_instance_is_refused_while_the_first_runs) {
    temp_dir dir;
    temp_dir other;
    pid_t first = fork();
    if (first == 0) {
        chdir(dir.path.c_str());
        setenv("CHRONARK_LOCK", dir.file("lock").c_str(), 1);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(CHRONARK_BINARY, CHRONARK_BINARY, "127.0.0.136", "16", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(first, 0);
    // The second starts once the first holds the lock, however slow the
    // machine.
    bool held = wait_until_lock_held(first, dir.file("lock"), 20);
    if (!held) kill(first, SIGKILL), waitpid(first, nullptr, 0);
    ASSERT_TRUE(held) << "the first instance never took its lock";
    run_result r = run_program({CHRONARK_BINARY, "127.0.0.136", "16", "1"}, other.path, run_env(dir), 20);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("CHRONARK is already running on this system!!!\nPress a Key to Exit\n"), std::string::npos)
        << r.output;
    // SIGTERM ends the first run in order, with status 0.
    kill(first, SIGTERM);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Once it has ended, the next instance starts normally (a negative count
    // runs no cycle and shuts down at once).
    run_result again = run_program({CHRONARK_BINARY, "127.0.0.136", "16", "-1"}, other.path, run_env(dir), 20);
    EXPECT_EQ(again.status, 0) << again.output;
}

TEST(program_run, killed_instance_leaves_no_stale_lock) {
    temp_dir dir;
    run_result first = run_program({CHRONARK_BINARY, "127.0.0.137", "16", "0"}, dir.path, run_env(dir), 1.5);
    EXPECT_EQ(first.status, 128 + SIGKILL);
    run_result again = run_program({CHRONARK_BINARY, "127.0.0.137", "16", "-1"}, dir.path, run_env(dir), 20);
    EXPECT_EQ(again.status, 0) << again.output;
}

}  // namespace

namespace {

// A report that overruns its 1000 ms is killed without posting; once it is
// gone, a later cycle starts a fresh one instead of staying silent.
TEST(report_step, a_stuck_report_is_killed_and_a_later_cycle_starts_afresh) {
    std::vector<uint16_t> cells;
    use_memory_screen(&cells);
    event_create(&print_done_event, true);
    console_reset();
    control_reset();
    clock_reset();
    shift_result = RESULT_NOTHING;

    ASSERT_EQ(start_cycle_report(), 1);
    ASSERT_EQ(event_wait(&print_done_event, 5000), 0);

    // The next report blocks on the log lock the test holds.
    ASSERT_EQ(mutex_request(&log_lock), 0);
    ASSERT_EQ(start_cycle_report(), 1);
    int stuck = print_thread_id;
    EXPECT_EQ(start_cycle_report(), 0) << "1000 ms passed without the report";
    for (int i = 0; i < 500 && thread_alive(stuck); i++) dos_sleep(10);
    EXPECT_FALSE(thread_alive(stuck));
    EXPECT_NE(event_wait(&print_done_event, 0), 0) << "a killed report posts nothing";
    mutex_release(&log_lock);

    // The stuck report is gone: the next cycle starts a fresh one.
    EXPECT_EQ(start_cycle_report(), 1);
    EXPECT_NE(print_thread_id, stuck);
    EXPECT_EQ(event_wait(&print_done_event, 5000), 0);
    screen_reset();
}

}  // namespace
