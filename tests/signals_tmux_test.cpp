// Signals from outside and a file size limit, on a real terminal (tmux,
// 80 x 25): every signal whose default ends the process leaves the terminal
// as it was before the program started; SIGXFSZ is ignored, so a log under
// a file size limit simply stops growing, in whole rows, while the run goes
// on. Loopback 127.17.5.0/24.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

using steady = std::chrono::steady_clock;

size_t lines_in(const std::string& path) {
    std::string text = read_file(path);
    size_t n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
}

struct signal_case {
    const char* name;
    int sig;
    bool deadly;   // ends the run (else it is ignored and the run goes on)
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class outside_signal : public ::testing::TestWithParam<std::tuple<signal_case, int>> {};

TEST_P(outside_signal, leaves_the_terminal_restored) {
    const signal_case& c = std::get<0>(GetParam());
    const std::string address = test_address(range_signals_tmux, 1 + static_cast<uint32_t>(std::get<1>(GetParam())));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    server_process peer;
    ASSERT_TRUE(start_responder(&peer, address, {"--request-log", dir.file("requests")}, 60));
    tmux_session session;
    ASSERT_TRUE(tmux_start(&session, std::string("chronark-signal-") + c.name, dir.path,
                           {"CHRONARK_LOCK=" + dir.file("lock")},
                           // No core file from the signals that dump one.
                           {"/bin/sh", "-c", "ulimit -c 0; exec \"$@\"", "sh", CHRONARK_BINARY, address, "1", "0"}));
    ASSERT_TRUE(tmux_wait_for(&session, "using  1 servers", 20)) << tmux_capture(&session);
    int pid = tmux_command_pid(&session);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, c.sig), 0);
    if (c.deadly) {
        EXPECT_EQ(tmux_wait_exit(&session, 20), 128 + c.sig) << tmux_capture(&session);
    } else {
        // Still asking after the signal: two more requests, then an
        // ordered stop.
        size_t seen = request_count(dir.file("requests"));
        EXPECT_GE(wait_for_requests(dir.file("requests"), seen + 2, 30), seen + 2) << "the run stopped asking";
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(tmux_wait_exit(&session, 20), 0) << tmux_capture(&session);
    }
    EXPECT_TRUE(tmux_terminal_restored(&session)) << tmux_capture(&session);
}

const signal_case signal_cases[] = {
    {"sigill", SIGILL, true},       {"sigtrap", SIGTRAP, true},     {"sigsys", SIGSYS, true},
    {"sigxcpu", SIGXCPU, true},     {"sigalrm", SIGALRM, true},     {"sigusr1", SIGUSR1, true},
    {"sigusr2", SIGUSR2, true},     {"sigpwr", SIGPWR, true},       {"sigvtalrm", SIGVTALRM, true},
    {"sigprof", SIGPROF, true},     {"sigio", SIGIO, true},         {"sigstkflt", SIGSTKFLT, true},
    {"sigrtmin", SIGRTMIN, true},   {"sigrtmax", SIGRTMAX, true},   {"sigxfsz", SIGXFSZ, false},
};

std::vector<std::tuple<signal_case, int>> indexed_signal_cases() {
    std::vector<std::tuple<signal_case, int>> out;
    int i = 0;
    for (const auto& c : signal_cases) out.emplace_back(c, i++);
    return out;
}

INSTANTIATE_TEST_SUITE_P(tmux, outside_signal, ::testing::ValuesIn(indexed_signal_cases()),
                         [](const auto& param_info) { return std::string(std::get<0>(param_info.param).name); });

// A run logging under "ulimit -f 1" (1024 bytes): the log stops growing at
// the limit, every row in it whole, and the run goes on asking and ends in
// order. The responder's clock runs 3 % fast, so every one-second cycle
// corrects and writes a row.
TEST(file_size_limit, log_stops_in_whole_rows_and_the_run_goes_on) {
    const std::string address = test_address(range_signals_tmux, 100);
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    server_process peer;
    ASSERT_TRUE(start_responder(&peer, address, {"--request-log", dir.file("requests"), "--drift-ppm", "30000"}, 120));
    tmux_session session;
    ASSERT_TRUE(tmux_start(&session, "chronark-fsize", dir.path, {"CHRONARK_LOCK=" + dir.file("lock")},
                           {"/bin/bash", "-c", "ulimit -c 0; ulimit -f 1; exec \"$@\"", "bash", CHRONARK_BINARY,
                            address, "1", "0"}));
    ASSERT_TRUE(tmux_wait_for(&session, "Open LogFile", 20)) << tmux_capture(&session);
    ASSERT_TRUE(tmux_send_keys(&session, {"F11"}));
    ASSERT_TRUE(tmux_wait_for(&session, "CloseLogFile", 10)) << tmux_capture(&session);
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().extension() == ".log") log = entry.path().string();
    ASSERT_FALSE(log.empty());
    size_t asked_at_f11 = request_count(dir.file("requests"));

    // Until the requests since F11 outnumber the log's lines by three: rows
    // were refused by the limit, and the run kept going after that.
    auto until = steady::now() + std::chrono::seconds(90);
    bool past = false;
    while (!past && steady::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        past = request_count(dir.file("requests")) >= asked_at_f11 + lines_in(log) + 3;
    }
    EXPECT_TRUE(past) << "requests " << request_count(dir.file("requests")) - asked_at_f11 << ", log lines "
                      << lines_in(log) << "\n" << tmux_capture(&session);
    int pid = tmux_command_pid(&session);
    ASSERT_GT(pid, 0) << "the run ended\n" << tmux_capture(&session);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(tmux_wait_exit(&session, 20), 0) << tmux_capture(&session);
    EXPECT_TRUE(tmux_terminal_restored(&session)) << tmux_capture(&session);

    // Each row begins with its own line feed and has a fixed width: the rows
    // after the header's title line all have the first one's fields and
    // length, the last one too, and one more would not have fitted.
    std::string text = read_file(log);
    EXPECT_LE(text.size(), 1024u);
    size_t title = text.find("TimeStamp");
    ASSERT_NE(title, std::string::npos) << text;
    std::istringstream rows(text.substr(text.find('\n', title) + 1));
    std::string line;
    size_t fields = 0, width = 0, count = 0;
    while (std::getline(rows, line)) {
        if (line.empty()) continue;
        std::istringstream words(line);
        size_t n = 0;
        for (std::string w; words >> w;) n++;
        if (count == 0) {
            fields = n;
            width = line.size();
        }
        EXPECT_EQ(n, fields) << "row " << count << " cut: \"" << line << "\"\n" << text;
        EXPECT_EQ(line.size(), width) << "row " << count << " cut: \"" << line << "\"\n" << text;
        count++;
    }
    EXPECT_EQ(fields, 1u + 3 + 4 + 1) << text;
    EXPECT_GE(count, 2u) << text;
    EXPECT_GT(text.size() + 1 + width, 1024u) << "the limit was never reached\n" << text;
}

}  // namespace
