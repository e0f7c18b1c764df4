// The terminal never holds up the timekeeping: control keys are plain keys,
// a terminal that stops taking output stalls only the display, and the run
// ends in order on Ctrl-C. The program runs in a tmux pane against loopback
// responders of this file's own range, 127.13.0.0/16.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/addresses.h"
#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

using steady = std::chrono::steady_clock;

const std::string terminating = "**************CHRONARK Terminating***************";
const std::string about_start = "CHRONARK V1.2--Network Time Protocol Client, ";

// The peer address n of this file's range. The last byte tells the tests
// of one suite apart; the block above it comes from the process id, so a
// suite that another checkout runs at the same moment on this machine (a
// later responder on the same address would take the datagrams) seldom
// meets this one.
std::string peer_address(int n) {
    static const uint32_t block = 1 + static_cast<uint32_t>(getpid()) % 255;
    return test_address(range_terminal_tmux, block * 256 + static_cast<uint32_t>(n));
}

// The state letter of a process (R, S, T, Z ...) from /proc, or '?'.
char process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return '?';
    return text[close + 2];
}

// The log file the program started with F11 in dir, or "".
std::string log_file_in(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".log") return entry.path();
    return "";
}

// Is a thread of the process blocked writing to its standard output (the
// display writer on a terminal that takes nothing)? From the system call
// each thread is in: write (1) on descriptor 1.
bool blocked_writing_stdout(int pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string call = read_file(task.path().string() + "/syscall");
        if (call.rfind("1 0x1 ", 0) == 0) return true;
    }
    return false;
}

// Has the child ended within limit_s? Its wait status to status.
bool child_ended(pid_t pid, double limit_s, int* status) {
    auto until = steady::now() + std::chrono::milliseconds(static_cast<long>(limit_s * 1000));
    while (steady::now() < until) {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// SIGTERM, then the child's end within 30 s: true, its wait status to
// status. One that hangs is killed (and reaped) so no test leaves it.
bool terminated_in_order(pid_t pid, int* status) {
    kill(pid, SIGTERM);
    bool done = child_ended(pid, 30, status);
    if (!done) kill(pid, SIGKILL), child_ended(pid, 10, status);
    return done;
}

// While a thread of pid stays blocked on its standard output, the cycles
// go on: this many more requests (a cycle every one to four seconds) come
// within a generous limit, and the writer is still blocked after them.
void expect_cycles_while_blocked(int pid, const std::string& request_log, size_t more) {
    size_t before = request_count(request_log);
    size_t seen = wait_for_requests(request_log, before + more, 10.0 * static_cast<double>(more));
    EXPECT_GE(seen, before + more) << "requests while nobody read: " << seen << " after " << before;
    EXPECT_TRUE(blocked_writing_stdout(pid)) << "the output was read after all";
}

class terminal_run : public ::testing::Test {
protected:
    temp_dir dir;
    tmux_session tmux;
    server_process peer;

    void SetUp() override { write_file(dir.file("rtc_type"), "0\n"); }
    // The tmux socket and its configuration file are named after the test
    // (a parameterised test's "/" becomes "-").
    std::string name() const {
        std::string n = std::string("chronark-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(n.begin(), n.end(), '/', '-');
        return n;
    }
    // A jittery server, so that the offsets seldom fall under 16 ms and the
    // polling interval stays near its 1 s start rather than double.
    void start_peer(const std::string& address, double lifetime = 120) {
        ASSERT_TRUE(start_responder(&peer, address,
                                    {"--request-log", dir.file("requests"), "--jitter", "0.9", "--seed", "5"},
                                    lifetime));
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
    start_peer(peer_address(1));
    start_program({peer_address(1), "1", "0"});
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
    // Keys are served in order: once F10 behind them has changed its label
    // (on the key bar, not in the report), every byte before it was read.
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F10"}));
    EXPECT_TRUE(tmux_wait_for(&tmux, "DisableDebug", 10)) << "the key behind the bytes was not served\n"
                                                          << tmux_capture(&tmux);
    EXPECT_NE(process_state(pid), 'T') << "stopped by a key";
    EXPECT_EQ(kill(pid, 0), 0) << "ended by a key";
    std::string report_after;
    for (int r = 1; r <= 13; ++r) report_after += tmux_capture_line(&tmux, r) + "\n";
    EXPECT_EQ(report_after, report_before);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F10"}));
    EXPECT_TRUE(tmux_wait_for(&tmux, "Enable Debug", 10)) << tmux_capture(&tmux);

    ASSERT_TRUE(tmux_send_keys(&tmux, {"F7"}));
    EXPECT_TRUE(tmux_wait_for(&tmux, "***Current NTP Peers***", 10)) << tmux_capture(&tmux);
    // Output still flows: the cycles go on drawing after the keys.
    size_t before = request_count(dir.file("requests"));
    EXPECT_GE(wait_for_requests(dir.file("requests"), before + 2, 10), before + 2);

    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-c"}));
    EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
}

// A terminal type that cannot place the cursor, one that is not known and
// no type at all: the program runs headless on the terminal, with one line
// that says why, and its message lines come as text lines; no frame is
// drawn. SIGINT ends it in order.
struct terminal_type_case {
    const char* name;
    int peer;                            // its own peer address
    std::vector<std::string> env_args;   // for env(1) before the program
    const char* why;
};
void PrintTo(const terminal_type_case& c, std::ostream* os) { *os << c.name; }

const terminal_type_case terminal_type_cases[] = {
    {"dumb", 5, {"TERM=dumb"}, "The terminal type \"dumb\" cannot place the cursor: running without the screen"},
    {"unknown", 9, {"TERM=nonesuch"}, "The terminal type \"nonesuch\" is not known here: running without the screen"},
    {"unset", 10, {"-u", "TERM"}, "TERM is not set: running without the screen"},
};

class terminal_types : public terminal_run, public ::testing::WithParamInterface<terminal_type_case> {};

TEST_P(terminal_types, run_headless_and_say_why) {
    const terminal_type_case& c = GetParam();
    start_peer(peer_address(c.peer));
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.env_args.begin(), c.env_args.end());
    argv.insert(argv.end(), {CHRONARK_BINARY, peer_address(c.peer), "1", "0"});
    std::vector<std::string> env = {"CHRONARK_LOCK=" + dir.file("lock")};
    ASSERT_TRUE(tmux_start(&tmux, name(), dir.path, env, argv));
    ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 15)) << tmux_capture(&tmux);
    std::string screen = tmux_capture_history(&tmux);
    EXPECT_NE(screen.find(c.why), std::string::npos) << screen;
    EXPECT_EQ(count_of(screen, ": running without the screen"), 1u) << screen;
    EXPECT_EQ(screen.find("╔"), std::string::npos) << "a frame was drawn: " << screen;
    EXPECT_EQ(screen.find("Open LogFile"), std::string::npos) << "a key bar was drawn: " << screen;
    // The lines are whole: each message line starts with its time stamp.
    EXPECT_NE(screen.find("Z (Server-Client) Ensemble"), std::string::npos) << screen;
    // The terminal is not raw here, so its Ctrl-C would reach the test's
    // wrapper shell as well; the program gets the same SIGINT directly.
    int pid = tmux_command_pid(&tmux);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(tmux_wait_exit(&tmux, 30), 0) << tmux_capture(&tmux);
    EXPECT_NE(tmux_capture_history(&tmux).find(terminating), std::string::npos) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
}

INSTANTIATE_TEST_SUITE_P(term, terminal_types, ::testing::ValuesIn(terminal_type_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A window smaller than 80 x 25 that does not grow when asked (tmux does
// not): a line naming the size needed and the size it has, one saying how
// to grow it, and the video mode message. 80 x 24 is where most terminal
// windows open.
TEST_F(terminal_run, a_small_window_names_both_sizes) {
    struct window {
        int width, height;
    };
    for (const window& w : {window{72, 21}, window{80, 24}}) {
        std::vector<std::string> argv = {CHRONARK_BINARY, peer_address(6), "1", "0"};
        // A server of its own for each size: the one just killed may still
        // be going away.
        ASSERT_TRUE(tmux_start(&tmux, name() + "-" + std::to_string(w.height), dir.path,
                               {"CHRONARK_LOCK=" + dir.file("lock")}, argv, w.width, w.height));
        ASSERT_TRUE(tmux_wait_for(&tmux, "Unable to Set the Requested Video Mode, press a key to exit", 10))
            << tmux_capture(&tmux);
        const std::string expected = "The screen needs a terminal of 80 x 25; this one has " +
                                     std::to_string(w.width) + " x " + std::to_string(w.height) +
                                     ".\nMake the window 80 x 25 or larger and start again;\n"
                                     "in tmux or screen, resize their window too.\n"
                                     "Unable to Set the Requested Video Mode";
        // As the window shows them (no joining of wrapped lines): each
        // line fits the window it refuses, so no word is broken.
        EXPECT_NE(tmux_capture(&tmux).find(expected), std::string::npos) << tmux_capture(&tmux);
        ASSERT_TRUE(tmux_send_keys(&tmux, {"q"}));
        EXPECT_EQ(tmux_wait_exit(&tmux, 10), 1) << tmux_capture(&tmux);
        EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
        tmux_kill(&tmux);
    }
}

// Ctrl-C and SIGTERM end an endless run as the last cycle of a counted run
// ends: the banner fills the screen row by row at its own pace (it stands
// on all 25 rows before the screen is cleared), then the terminal is
// restored and the status is 0.
struct ending_case {
    const char* name;
    int peer;     // its own peer address
    int signal;   // 0: Ctrl-C typed at the terminal
    const char* count;
};
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

const ending_case ending_cases[] = {
    {"ctrl_c", 7, 0, "0"},
    {"sigterm", 11, SIGTERM, "0"},
    {"sigint", 12, SIGINT, "0"},
    {"counted_run", 13, -1, "3"},
};

class run_endings : public terminal_run, public ::testing::WithParamInterface<ending_case> {};

TEST_P(run_endings, draw_the_whole_banner_and_restore) {
    const ending_case& c = GetParam();
    start_peer(peer_address(c.peer));
    start_program({peer_address(c.peer), "1", c.count});
    wait_for_cycles();
    if (c.signal == 0) {
        ASSERT_TRUE(tmux_send_keys(&tmux, {"C-c"}));
    } else if (c.signal > 0) {
        int pid = tmux_command_pid(&tmux);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, c.signal), 0);
    }
    // The banner on every row at once, at some moment before the end.
    bool full = false;
    auto until = steady::now() + std::chrono::seconds(30);
    while (!full && steady::now() < until && tmux_capture(&tmux).find("[exit ") == std::string::npos) {
        full = count_of(tmux_capture(&tmux), terminating) == 25;
        if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_TRUE(full) << "the banner never filled the screen: " << tmux_capture(&tmux);
    EXPECT_EQ(tmux_wait_exit(&tmux, 30), 0) << tmux_capture(&tmux);
    EXPECT_EQ(tmux_capture(&tmux).find(terminating), std::string::npos) << "the screen was not cleared";
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
}

INSTANTIATE_TEST_SUITE_P(end, run_endings, ::testing::ValuesIn(ending_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A terminal that stops taking output (its flow control on and Ctrl-S
// held, as a terminal further out or a stalled connection does) holds up
// the display alone: eight more requests go out at the polling rate, eight
// more log rows come and keys are still served; after Ctrl-Q the screen
// shows what happened meanwhile.
TEST_F(terminal_run, output_held_by_flow_control_stalls_only_the_display) {
    start_peer(peer_address(2), 170);
    start_program({peer_address(2), "1", "0"});
    wait_for_cycles();
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F11"}));
    ASSERT_TRUE(tmux_wait_for(&tmux, "CloseLogFile", 10)) << tmux_capture(&tmux);
    std::string log = log_file_in(dir.path);
    ASSERT_FALSE(log.empty());

    // The program keeps flow control off; the terminal's is turned on from
    // outside, so that Ctrl-S really stops the output this time.
    std::string tty = tmux_format(&tmux, "#{pane_tty}");
    int fd = open(tty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << tty;
    termios modes;
    ASSERT_EQ(tcgetattr(fd, &modes), 0);
    EXPECT_EQ(modes.c_iflag & IXON, 0u) << "the program runs without flow control";
    modes.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &modes), 0);
    close(fd);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-s"}));
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F7"}));
    // The writer waits on the terminal, and the page F7 asked for is not on
    // the screen.
    int pid = tmux_command_pid(&tmux);
    bool blocked = false;
    for (auto until = steady::now() + std::chrono::seconds(20); !blocked && steady::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        blocked = blocked_writing_stdout(pid);
    }
    EXPECT_TRUE(blocked) << "no thread waits on the terminal";
    ASSERT_EQ(tmux_capture(&tmux).find("***Current NTP Peers***"), std::string::npos)
        << "the output did not stop: " << tmux_capture(&tmux);

    size_t requests_before = request_count(dir.file("requests"));
    size_t rows_before = count_of(read_file(log), "\n");
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F10"}));   // served meanwhile, shown later
    // One request and one row per cycle, every one to four seconds; a
    // program held up by its terminal makes none.
    // Counts are compared, never subtracted: a log that lost lines must
    // not pass as one that grew.
    auto rows = [&] { return count_of(read_file(log), "\n"); };
    size_t requests = wait_for_requests(dir.file("requests"), requests_before + 8, 80);
    for (auto until = steady::now() + std::chrono::seconds(20); rows() < rows_before + 8 && steady::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(requests, requests_before + 8) << "requests during the stall";
    EXPECT_GE(rows(), rows_before + 8) << "log rows during the stall";
    EXPECT_TRUE(blocked_writing_stdout(pid)) << "the output was taken after all";
    EXPECT_EQ(tmux_capture(&tmux).find("DisableDebug"), std::string::npos) << "still held";

    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-q"}));
    EXPECT_TRUE(tmux_wait_for(&tmux, "***Current NTP Peers***", 10)) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_wait_for(&tmux, "DisableDebug", 10)) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 10)) << tmux_capture(&tmux);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-c"}));
    EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);
}

// A window made 20 x 5 and then 80 x 25 again, over and over while the
// clock is being shifted: no cycle is lost and the frame is whole again.
TEST_F(terminal_run, resizing_during_shifts_loses_no_cycle) {
    // A jittery server: the corrections keep the shift thread busy.
    start_peer(peer_address(4));
    start_program({peer_address(4), "1", "0"});
    wait_for_cycles();
    ASSERT_TRUE(tmux_wait_for(&tmux, "Local Clock Adjusted by", 20)) << tmux_capture(&tmux);
    std::string key_bar = tmux_capture_line(&tmux, 23);
    size_t before = request_count(dir.file("requests"));
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(tmux_resize(&tmux, 20, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 40 * (i % 4)));
        ASSERT_TRUE(tmux_resize(&tmux, 80, 25));
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 50 * (i % 3)));
    }
    wait_for_requests(dir.file("requests"), before + 4, 30);
    std::vector<double> times = request_times(dir.file("requests"));
    ASSERT_GT(times.size(), before + 3);
    double widest = 0;
    for (size_t i = before; i < times.size(); ++i) widest = std::max(widest, times[i] - times[i - 1]);
    // A cycle every one to four seconds, plus a shift of up to a second
    // and a busy machine.
    EXPECT_LT(widest, 9.5) << "a cycle was lost";
    bool whole = false;
    for (int i = 0; i < 50 && !whole; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        whole = tmux_capture_line(&tmux, 23) == key_bar && tmux_capture_line(&tmux, 0).find("╔══") == 0 &&
                tmux_capture_line(&tmux, 24).find("╚══") == 0 &&
                tmux_capture_line(&tmux, 14).find("╠══") == 0;
    }
    EXPECT_TRUE(whole) << tmux_capture(&tmux);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-c"}));
    EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
}

// The program on a pty of its own that nobody reads: once the pty is
// full only the display writer waits; twelve more cycles go on, and a
// SIGTERM still ends the run (exit 0) while nobody reads.
TEST(terminal_pty, a_pty_nobody_reads_holds_up_only_the_display) {
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    server_process responder;
    const std::string peer = peer_address(3);
    ASSERT_TRUE(start_responder(&responder, peer,
                                {"--request-log", dir.file("requests"), "--jitter", "0.9", "--seed", "6"}, 170));
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);   // the controlling terminal
        if (fd < 0) _exit(126);
        ioctl(fd, TIOCSWINSZ, &size);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        setenv("TERM", "xterm-256color", 1);
        setenv("CHRONARK_LOCK", dir.file("lock").c_str(), 1);
        execl(CHRONARK_BINARY, CHRONARK_BINARY, peer.c_str(), "1", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Pages of the report area, F7 and F12 by turns, fill the pty soon.
    bool blocked = false;
    for (int i = 0; i < 600 && !blocked; ++i) {
        const char* key = i % 2 ? "\033[24~" : "\033[18~";
        ssize_t ignored = write(master, key, std::strlen(key));
        (void)ignored;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i % 25 == 24) blocked = blocked_writing_stdout(pid);
    }
    int status = 0;
    if (!blocked) {
        kill(pid, SIGKILL);
        child_ended(pid, 10, &status);
        close(master);
        FAIL() << "the pty never filled up";
    }
    expect_cycles_while_blocked(pid, dir.file("requests"), 12);
    bool done = terminated_in_order(pid, &status);
    EXPECT_TRUE(done) << "the end hung on the full pty";
    EXPECT_EQ(exit_code_of(status), 0);
    close(master);
}

// A terminal that has stopped taking output, its pty full: SIGTERM ends the
// run, and the restore goes ahead of the drawing still waiting for the
// terminal, so once it moves again the first thing it does is leave the
// full screen and show the cursor. Here the test fills the pty itself, so
// the display writer blocks at its next drawing.
TEST(terminal_pty, the_restore_goes_first_on_a_stopped_terminal) {
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    server_process responder;
    const std::string peer = peer_address(10);
    ASSERT_TRUE(start_responder(&responder, peer, {"--request-log", dir.file("requests")}, 120));
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Not a session of its own: the end of the run must not hang up
        // the terminal (which would throw away what it has not taken), as
        // the end of a program started from a shell does not.
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) _exit(126);
        ioctl(fd, TIOCSWINSZ, &size);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        setenv("TERM", "xterm-256color", 1);
        setenv("CHRONARK_LOCK", dir.file("lock").c_str(), 1);
        execl(CHRONARK_BINARY, CHRONARK_BINARY, peer.c_str(), "1", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The screen is up once the first request went out; the master is
    // read up to then, and never again.
    std::string seen;
    char buffer[4096];
    fcntl(master, F_SETFL, O_NONBLOCK);
    auto until = steady::now() + std::chrono::seconds(30);
    while (request_times(dir.file("requests")).empty() && steady::now() < until) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(request_times(dir.file("requests")).empty()) << "no request";
    // Fill the pty through a descriptor of the test's own.
    int filler = open(slave.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(filler, 0);
    char junk[1024];
    std::memset(junk, '#', sizeof junk);
    // Kept full (whatever room the terminal side makes is taken again)
    // while F7 and F12 by turns make the display draw whole pages, until
    // the writer is blocked in a drawing.
    size_t filled = 0;
    bool blocked = false;
    for (int i = 0; i < 1500 && !blocked; ++i) {
        for (ssize_t n; (n = write(filler, junk, sizeof junk)) > 0;) filled += static_cast<size_t>(n);
        if (i % 5 == 0) {
            const char* key = i % 10 ? "\033[24~" : "\033[18~";
            ssize_t ignored = write(master, key, std::strlen(key));
            (void)ignored;
        }
        blocked = blocked_writing_stdout(pid);
        if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    if (!blocked) {
        kill(pid, SIGKILL);
        child_ended(pid, 10, &status);
        close(filler);
        close(master);
        FAIL() << "the display writer never blocked on the full pty (" << filled << " bytes filled it)";
    }
    bool done = terminated_in_order(pid, &status);
    EXPECT_TRUE(done) << "the end hung on the stopped terminal";
    EXPECT_EQ(exit_code_of(status), 0);
    // The terminal moves again: what it takes ends with the restore. It is
    // read until nothing more comes for half a second.
    std::string after;
    for (;;) {
        pollfd in{master, POLLIN, 0};
        if (poll(&in, 1, 500) <= 0) break;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        after.append(buffer, static_cast<size_t>(n));
    }
    close(filler);
    close(master);
    const std::string normal_screen = "\033[?1049l";   // xterm's rmcup
    const std::string cursor_shown = "\033[?25h";      // the end of its cnorm
    size_t leave = after.rfind(normal_screen);
    ASSERT_NE(leave, std::string::npos) << "never left the alternate screen; the end of what came:\n"
                                        << after.substr(after.size() > 300 ? after.size() - 300 : 0);
    EXPECT_LT(after.size() - leave, 40u) << "drawing came after the restore";
    size_t cursor = after.rfind(cursor_shown);
    ASSERT_NE(cursor, std::string::npos);
    EXPECT_LT(leave - cursor, 40u) << "the cursor is not shown with the restore";
}

// An endless run against peer with its standard output a pipe that is full
// before it starts: the pipe's read end in *out, the junk bytes that fill it
// in *junk. The child's process id, or -1.
pid_t start_on_full_pipe(const temp_dir& dir, const std::string& peer, int* out, size_t* junk) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    *junk = 0;
    while (write(fds[1], "#", 1) == 1) ++*junk;
    fcntl(fds[1], F_SETFL, 0);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(null, 2);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        setenv("CHRONARK_LOCK", dir.file("lock").c_str(), 1);
        execl(CHRONARK_BINARY, CHRONARK_BINARY, peer.c_str(), "1", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

// A pipe that is full before the program has printed anything: every line,
// the first included, waits in the queue, so the run makes its requests
// all the same; SIGTERM ends it at once, and once the pipe is read again its
// last line is the terminating banner.
TEST(terminal_pipe, a_pipe_full_from_the_start_holds_up_nothing) {
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    server_process responder;
    const std::string peer = peer_address(11);
    ASSERT_TRUE(start_responder(&responder, peer, {"--request-log", dir.file("requests")}, 120));
    size_t junk = 0;
    int out = -1;
    pid_t pid = start_on_full_pipe(dir, peer, &out, &junk);
    ASSERT_GT(pid, 0);
    // Two requests with nothing of the output taken.
    EXPECT_GE(wait_for_requests(dir.file("requests"), 2, 30), 2u) << "the run made no request";
    int status = 0;
    bool done = terminated_in_order(pid, &status);
    ASSERT_TRUE(done) << "the end hung on the full pipe";
    EXPECT_EQ(exit_code_of(status), 0);
    close(out);
}

// The same pipe, read again once the stop is under way: the last line
// that comes is the terminating banner.
TEST(terminal_pipe, a_full_pipe_read_again_at_the_end_gets_the_last_line) {
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    server_process responder;
    const std::string peer = peer_address(12);
    ASSERT_TRUE(start_responder(&responder, peer, {"--request-log", dir.file("requests")}, 120));
    size_t junk = 0;
    int out = -1;
    pid_t pid = start_on_full_pipe(dir, peer, &out, &junk);
    ASSERT_GT(pid, 0);
    ASSERT_GE(wait_for_requests(dir.file("requests"), 2, 30), 2u) << "the run made no request";
    kill(pid, SIGTERM);
    // Read at once, until the program has closed its end.
    std::string text;
    char buffer[4096];
    auto read_until = steady::now() + std::chrono::seconds(30);
    while (steady::now() < read_until) {
        pollfd in{out, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        ssize_t n = read(out, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out);
    int status = 0;
    bool done = child_ended(pid, 30, &status);
    if (!done) kill(pid, SIGKILL), child_ended(pid, 10, &status);
    ASSERT_TRUE(done) << "the end hung";
    EXPECT_EQ(exit_code_of(status), 0);
    ASSERT_GT(text.size(), junk);
    std::string lines = text.substr(junk);
    // The first line the program printed is there, and the banner is last.
    EXPECT_EQ(lines.rfind("Virtual clock: ", 0), 0u) << lines;
    size_t last_start = lines.rfind('\n', lines.size() - 2);
    std::string last = lines.substr(last_start == std::string::npos ? 0 : last_start + 1);
    EXPECT_NE(last.find(terminating), std::string::npos) << lines;
}

// Headless output into a pipe nobody reads (a stalled journal): once the
// pipe is full the cycles go on all the same, their lines wait in the
// program's queue, and once the pipe is read again every one of them comes,
// in order; SIGTERM ends the run with its banner and status 0 meanwhile.
TEST(terminal_pipe, a_pipe_nobody_reads_holds_up_only_the_output) {
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    server_process responder;
    const std::string peer = peer_address(8);
    ASSERT_TRUE(start_responder(&responder, peer,
                                {"--request-log", dir.file("requests"), "--jitter", "0.9", "--seed", "7"}, 150));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The smallest pipe the kernel gives (one page), so it fills within
    // seconds.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        setenv("CHRONARK_LOCK", dir.file("lock").c_str(), 1);
        execl(CHRONARK_BINARY, CHRONARK_BINARY, peer.c_str(), "1", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    bool blocked = false;
    for (int i = 0; i < 600 && !blocked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        blocked = blocked_writing_stdout(pid);
    }
    int status = 0;
    if (!blocked) {
        kill(pid, SIGKILL);
        child_ended(pid, 10, &status);
        close(out[0]);
        FAIL() << "the pipe never filled up";
    }
    expect_cycles_while_blocked(pid, dir.file("requests"), 6);
    kill(pid, SIGTERM);
    // Read everything until the program has ended and closed its end.
    std::string text;
    char buffer[4096];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto until = steady::now() + std::chrono::seconds(30);
    bool done = false;
    while (steady::now() < until) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, n);
            continue;
        }
        if (n == 0) break;
        if (!done) done = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(out[0]);
    if (!done) done = child_ended(pid, 10, &status);
    if (!done) kill(pid, SIGKILL), child_ended(pid, 10, &status);
    EXPECT_TRUE(done) << "the end hung on the full pipe";
    EXPECT_EQ(exit_code_of(status), 0);
    // The lines of the cycles made while nobody read wait for the reader
    // (the queue holds more than this test makes): one ensemble line per
    // request but perhaps the last, whose cycle the stop cut short.
    size_t requests = request_times(dir.file("requests")).size();
    EXPECT_GE(count_of(text, "using  1 servers") + 1, requests) << text;
    EXPECT_EQ(text.find("lines dropped"), std::string::npos) << text;
    size_t banner = text.find(terminating);
    ASSERT_NE(banner, std::string::npos) << text;
    EXPECT_EQ(text.find("using  1 servers", banner), std::string::npos) << "a line came after the banner";
}

}  // namespace

// A test killed before its session's destructor runs (as a CTest timeout
// kills it) leaves no tmux server behind, with the program still in it.
TEST(tmux_driver, a_killed_test_leaves_no_server) {
    temp_dir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        auto* session = new tmux_session;   // never destroyed: the process is killed
        char ok = tmux_start(session, "orphan", dir.path, {}, {"sleep", "600"}) ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char ok = 0;
    bool told = poll(&p, 1, 30000) == 1 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    std::string socket = "orphan-" + std::to_string(child);
    auto tmux = [&](const char* command) {
        return run_program({"/bin/sh", "-c", std::string("exec tmux -L \"$0\" ") + command, socket}, dir.path, {}, 10);
    };
    auto alive = [&] { return tmux("has-session").status == 0; };
    bool was_alive = told && ok == '1' && alive();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto deadline = steady::now() + std::chrono::seconds(20);
    bool gone = false;
    while (was_alive && !gone && steady::now() < deadline) {
        gone = !alive();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) tmux("kill-server");
    ASSERT_TRUE(was_alive) << "the session did not start: " << (told ? ok : '-') << " " << tmux("has-session").output;
    EXPECT_TRUE(gone) << "the server of a killed test is still there";
}
