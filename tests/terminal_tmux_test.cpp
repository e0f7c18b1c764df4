// The terminal never holds up the timekeeping: control keys are plain keys,
// a terminal that stops taking output stalls only the display, and the run
// ends in order on Ctrl-C. The program runs in a tmux pane against loopback
// responders of this file's own range, 127.13.0.0/16.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

using steady = std::chrono::steady_clock;

const std::string terminating = "**************CHRONARK Terminating***************";
const std::string about_start = "CHRONARK V1.2--Network Time Protocol Client, ";

// The state letter of a process (R, S, T, Z ...) from /proc, or '?'.
char process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return '?';
    return text[close + 2];
}

// Lines of a file (the responder's request log: one host time per request).
std::vector<double> request_times(const std::string& path) {
    std::vector<double> out;
    std::istringstream in(read_file(path));
    double t;
    while (in >> t) out.push_back(t);
    return out;
}

class terminal_run : public ::testing::Test {
protected:
    temp_dir dir;
    tmux_session tmux;
    server_process peer;

    void SetUp() override { write_file(dir.file("rtc_type"), "0\n"); }
    std::string name() const {
        return std::string("chronark-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void start_peer(const std::string& address, double lifetime = 120) {
        ASSERT_TRUE(start_responder(&peer, address, {"--request-log", dir.file("requests")}, lifetime));
    }
    void start_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {CHRONARK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> all_env = {"CHRONARK_LOCK=" + dir.file("lock")};
        all_env.insert(all_env.end(), env.begin(), env.end());
        ASSERT_TRUE(tmux_start(&tmux, name(), dir.path, all_env, argv));
    }
    void wait_for_cycles() {
        ASSERT_TRUE(tmux_wait_for(&tmux, about_start, 10)) << tmux_capture(&tmux);
        ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 15)) << tmux_capture(&tmux);
    }
    void hex_keys(const std::vector<std::string>& bytes) {
        std::vector<std::string> args = {"-H"};
        args.insert(args.end(), bytes.begin(), bytes.end());
        ASSERT_TRUE(tmux_send_keys(&tmux, args));
    }
};

// Every control byte but Ctrl-C (Ctrl-S, Ctrl-Q, Ctrl-\, Ctrl-Z among them)
// is read and dropped: the process neither stops nor dies, the screen does
// not change, and a function key sent behind them is served.
TEST_F(terminal_run, control_bytes_are_read_and_dropped) {
    start_peer("127.13.0.1");
    start_program({"127.13.0.1", "1", "0"});
    wait_for_cycles();
    int pid = tmux_command_pid(&tmux);
    ASSERT_GT(pid, 0);
    std::string report_before;
    for (int r = 1; r <= 13; ++r) report_before += tmux_capture_line(&tmux, r) + "\n";

    // One at a time, so that an escape byte cannot join the next into a
    // sequence, and the named keys once more as tmux sends them.
    for (int b = 0x00; b < 0x20; ++b) {
        if (b == 0x03) continue;
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        hex_keys({hex});
    }
    hex_keys({"7f"});
    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-s", "C-\\", "C-z", "C-q"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(process_state(pid), 'T') << "stopped by a key";
    EXPECT_EQ(kill(pid, 0), 0) << "ended by a key";
    std::string report_after;
    for (int r = 1; r <= 13; ++r) report_after += tmux_capture_line(&tmux, r) + "\n";
    EXPECT_EQ(report_after, report_before);

    ASSERT_TRUE(tmux_send_keys(&tmux, {"F7"}));
    EXPECT_TRUE(tmux_wait_for(&tmux, "***Current NTP Peers***", 10)) << tmux_capture(&tmux);
    // Output still flows: the cycles go on drawing after the keys.
    size_t before = request_times(dir.file("requests")).size();
    auto deadline = steady::now() + std::chrono::seconds(10);
    while (request_times(dir.file("requests")).size() < before + 2 && steady::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(request_times(dir.file("requests")).size(), before + 2);

    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-c"}));
    EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
}

}  // namespace
