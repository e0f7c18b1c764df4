// The console in a real terminal: the program runs in a tmux pane of
// 80 x 25 against loopback peers; keys are sent and the screen is read back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

const std::string terminating = "**************CHRONARK Terminating***************";
const std::string about_start = "CHRONARK V1.2--Network Time Protocol Client, ";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A border row of the key bar: left end, joint at the divider columns, right end.
std::string bar_row(const std::string& left, const std::string& joint, const std::string& right) {
    std::string line = left;
    for (int x = 1; x <= 78; ++x) {
        bool divider = x == 13 || x == 26 || x == 39 || x == 40 || x == 53 || x == 66;
        line += divider ? joint : "═";
    }
    return line + right;
}

class console_run : public ::testing::Test {
protected:
    temp_dir dir;
    tmux_session tmux;
    server_process peers[2];

    void SetUp() override {
        // The clock type is known, so every cycle corrects and reports.
        write_file(dir.file("rtc_type"), "0\n");
    }
    std::string name() const {
        return std::string("chronark-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void start_peers(std::initializer_list<const char*> addresses) {
        int i = 0;
        for (const char* a : addresses) ASSERT_TRUE(start_responder(&peers[i++], a, {}, 90)) << a;
    }
    void start_program(const std::vector<std::string>& args, int width = 80, int height = 25) {
        std::vector<std::string> argv = {CHRONARK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(tmux_start(&tmux, name(), dir.path, {"CHRONARK_LOCK=" + dir.file("lock")}, argv,
                               width, height));
    }
    // The screen once the key bar is drawn and the About panel is up.
    void wait_for_screen() {
        ASSERT_TRUE(tmux_wait_for(&tmux, "Open LogFile", 10)) << tmux_capture(&tmux);
        ASSERT_TRUE(tmux_wait_for(&tmux, about_start, 10)) << tmux_capture(&tmux);
    }
    void key(const std::string& k) { ASSERT_TRUE(tmux_send_keys(&tmux, {k})); }
    // End the run from outside, as a service manager would.
    void terminate_and_check() {
        int pid = tmux_command_pid(&tmux);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);
        EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
    }
};

TEST_F(console_run, frame_and_labels_are_drawn_in_box_characters) {
    start_peers({"127.0.0.70"});
    start_program({"127.0.0.70", "1", "0"});
    wait_for_screen();
    std::vector<std::string> lines;
    std::string screen = tmux_capture(&tmux);
    for (size_t start = 0, end; (end = screen.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(screen.substr(start, end - start));
    ASSERT_GE(lines.size(), 25u) << screen;
    EXPECT_EQ(lines[0], "╔" + repeat("═", 78) + "╗");
    EXPECT_EQ(lines[14], "╠" + repeat("═", 78) + "╣");
    EXPECT_EQ(lines[18], bar_row("╠", "╦", "╣"));
    EXPECT_EQ(lines[19], "║     F1     ║     F2     ║     F3     ║║     F4     ║     F5     ║     F6     ║");
    EXPECT_EQ(lines[20], "║Show Nxt Pkt║Show Prv Pkt║    ----    ║║    ----    ║    ----    ║ Quick Sync ║");
    EXPECT_EQ(lines[21], bar_row("╠", "╬", "╣"));
    EXPECT_EQ(lines[22], "║     F7     ║     F8     ║     F9     ║║     F10    ║     F11    ║     F12    ║");
    EXPECT_EQ(lines[23], "║ Show Peers ║    ----    ║    ----    ║║Enable Debug║Open LogFile║    About   ║");
    EXPECT_EQ(lines[24], bar_row("╚", "╩", "╝"));
    for (int r = 1; r <= 13; ++r) {
        EXPECT_EQ(lines[r].substr(0, 3), "║") << "row " << r;
        EXPECT_EQ(lines[r].substr(lines[r].size() - 3), "║") << "row " << r;
    }
    EXPECT_EQ(tmux_format(&tmux, "#{cursor_flag}"), "0") << "the cursor is hidden";
    // The key names in light green on red (bright colours as 9x codes).
    std::string colours = tmux_capture(&tmux, true);
    EXPECT_NE(colours.find("\033[41m F1 "), std::string::npos) << colours;
    terminate_and_check();
}

TEST_F(console_run, a_small_window_gives_the_video_mode_message) {
    start_program({"127.0.0.71", "1", "0"}, 70, 20);
    ASSERT_TRUE(tmux_wait_for(&tmux, "Unable to Set the Requested Video Mode, press a key to exit", 10))
        << tmux_capture(&tmux);
    key("q");
    EXPECT_EQ(tmux_wait_exit(&tmux, 10), 1) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
}

TEST_F(console_run, function_keys_page_list_and_switch) {
    start_peers({"127.0.0.72", "127.0.0.73"});
    start_program({"127.0.0.72", "1", "0"});
    // Only one server on the command line: F7 lists it once it answered.
    wait_for_screen();
    ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 15)) << tmux_capture(&tmux);

    key("F7");
    ASSERT_TRUE(tmux_wait_for(&tmux, "***Current NTP Peers***", 5)) << tmux_capture(&tmux);
    // Server 0 stands on row 4 of the screen (capture line 3).
    EXPECT_EQ(tmux_capture_line(&tmux, 3), "║Peer  0: 127.0.0.72" + std::string(59, ' ') + "║");

    key("F1");
    ASSERT_TRUE(tmux_wait_for(&tmux, "***NTP Reply Packet from Server \"127.0.0.72\"***", 5))
        << tmux_capture(&tmux);
    key("F7");
    ASSERT_TRUE(tmux_wait_for(&tmux, "***Current NTP Peers***", 5));
    key("F2");
    ASSERT_TRUE(tmux_wait_for(&tmux, "***NTP Reply Packet from Server \"127.0.0.72\"***", 5));

    // Ordinary keys are read and dropped. Keys are read in the order they
    // were typed, so once the F10 sent behind them has shown, they were
    // read too; and they changed nothing.
    std::string report_before = tmux_capture_line(&tmux, 1);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"a", "Enter", "Escape", "x", "F10"}));
    ASSERT_TRUE(tmux_wait_for(&tmux, "DisableDebug", 5)) << "the keys were not read\n" << tmux_capture(&tmux);
    EXPECT_EQ(tmux_capture_line(&tmux, 1), report_before);
    EXPECT_NE(tmux_capture(&tmux, true).find("\033[47mDisableDebug"), std::string::npos)
        << "the label is highlighted";
    key("F10");
    ASSERT_TRUE(tmux_wait_for(&tmux, "Enable Debug", 5));

    key("F11");
    ASSERT_TRUE(tmux_wait_for(&tmux, "CloseLogFile", 5));
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().extension() == ".log") log = entry.path();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(read_file(log).rfind("There are 1 peer NTP server hosts configured:\n\n", 0), 0u);
    key("F11");
    ASSERT_TRUE(tmux_wait_for(&tmux, "Open LogFile", 5));

    key("F12");
    ASSERT_TRUE(tmux_wait_for(&tmux, about_start, 5)) << tmux_capture(&tmux);
    terminate_and_check();
}

TEST_F(console_run, quick_sync_highlight_is_cleared_by_the_next_cycle) {
    start_peers({"127.0.0.74"});
    start_program({"127.0.0.74", "1", "0"});
    wait_for_screen();
    ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 15)) << tmux_capture(&tmux);
    key("F6");
    auto highlighted = [&] { return tmux_capture(&tmux, true).find("\033[47mQuick Sync") != std::string::npos; };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool seen = highlighted();
    while (!seen && std::chrono::steady_clock::now() < deadline) seen = highlighted();
    // The report just came: the next cycle is a polling interval away.
    EXPECT_TRUE(seen) << tmux_capture(&tmux, true);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (highlighted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(highlighted()) << tmux_capture(&tmux, true);
    EXPECT_NE(tmux_capture(&tmux).find(" Quick Sync "), std::string::npos);
    terminate_and_check();
}

TEST_F(console_run, a_burst_of_keys_is_served_in_order) {
    start_peers({"127.0.0.76"});
    start_program({"127.0.0.76", "1", "0"});
    wait_for_screen();
    ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 15)) << tmux_capture(&tmux);
    std::vector<std::string> burst;
    for (int i = 0; i < 50; ++i) burst.push_back(i % 2 ? "F2" : "F1");
    burst.push_back("F7");   // the last key: seen only if none before it was lost
    ASSERT_TRUE(tmux_send_keys(&tmux, burst));
    ASSERT_TRUE(tmux_wait_for(&tmux, "***Current NTP Peers***", 30)) << tmux_capture(&tmux);
    terminate_and_check();
}

TEST_F(console_run, a_counted_run_ends_with_the_banner) {
    start_peers({"127.0.0.75"});
    start_program({"127.0.0.75", "1", "2"});
    wait_for_screen();
    ASSERT_TRUE(tmux_wait_for(&tmux, terminating, 30)) << tmux_capture(&tmux);
    EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
}

TEST_F(console_run, a_log_that_cannot_be_created_is_told_and_the_run_goes_on) {
    // Directories of every log name of the next minutes make the open fail,
    // whoever runs the test.
    uint32_t now = static_cast<uint32_t>(::time(nullptr)) + 2208988800u;
    for (uint32_t s = now - 5; s < now + 120; ++s) {
        char name[32];
        std::snprintf(name, sizeof name, "%x.log", s);
        mkdir(dir.file(name).c_str(), 0700);
    }
    start_peers({"127.0.0.77"});
    start_program({"127.0.0.77", "1", "0"});
    wait_for_screen();
    key("F11");
    ASSERT_TRUE(tmux_wait_for(&tmux, ".log: Is a directory", 10)) << tmux_capture(&tmux);
    EXPECT_NE(tmux_capture(&tmux).find("Unable to open log file "), std::string::npos) << tmux_capture(&tmux);
    // Logging stays off and a key is no answer to a stop: the run goes on,
    // and F11 may be pressed again.
    key("q");
    ASSERT_TRUE(tmux_wait_gone(&tmux, ".log: Is a directory", 60)) << "no report after F11\n" << tmux_capture(&tmux);
    key("F11");
    ASSERT_TRUE(tmux_wait_for(&tmux, ".log: Is a directory", 10)) << tmux_capture(&tmux);
    EXPECT_NE(tmux_capture(&tmux).find("Open LogFile"), std::string::npos) << tmux_capture(&tmux);
    terminate_and_check();
}

TEST_F(console_run, chronyd_answers_and_its_packet_is_shown) {
    if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
    ASSERT_TRUE(start_chronyd(&peers[0], "127.0.0.78"));
    start_program({"127.0.0.78", "1", "0"});
    wait_for_screen();
    ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 20)) << tmux_capture(&tmux);
    key("F1");
    ASSERT_TRUE(tmux_wait_for(&tmux, "***NTP Reply Packet from Server \"127.0.0.78\"***", 5))
        << tmux_capture(&tmux);
    EXPECT_NE(tmux_capture(&tmux).find("Stratum = 8"), std::string::npos) << tmux_capture(&tmux);
    terminate_and_check();
}

// Two servers from cfg_data, one of them jittery, with debug mode and the
// log on: the log's rows parse back against its header, and the jittery
// server's far-off replies land in suspects. (The steady server may be a
// suspect too, once the jittery one has pulled the clock about.)
TEST_F(console_run, log_rows_parse_back_and_debug_writes_suspects) {
    ASSERT_TRUE(start_responder(&peers[0], "127.0.0.79", {}, 90));
    ASSERT_TRUE(start_responder(&peers[1], "127.0.0.80", {"--jitter", "0.9", "--seed", "7"}, 90));
    write_file(dir.file("cfg_data"), "cfg_data\npoll interval = 1\n127.0.0.79\n127.0.0.80\n");
    start_program({});
    wait_for_screen();
    key("F10");
    ASSERT_TRUE(tmux_wait_for(&tmux, "DisableDebug", 5)) << tmux_capture(&tmux);
    key("F11");
    ASSERT_TRUE(tmux_wait_for(&tmux, "CloseLogFile", 5)) << tmux_capture(&tmux);
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().extension() == ".log") log = entry.path();
    ASSERT_FALSE(log.empty());
    // The rows logged so far: each comes after a line feed, below the
    // titles (whose last line ends in "Corr.").
    auto rows_in = [](const std::string& text) {
        size_t titles = text.find("Corr.\n");
        return titles == std::string::npos ? size_t{0} : count_of(text, "\n", titles + 6);
    };
    // Three cycles logged (their rows are some seconds apart), then end
    // logging (the file is closed).
    const size_t wanted = 3;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    size_t rows_seen = rows_in(read_file(log));
    while (rows_seen < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rows_seen = rows_in(read_file(log));
    }
    ASSERT_GE(rows_seen, wanted) << read_file(log);
    key("F11");
    ASSERT_TRUE(tmux_wait_for(&tmux, "Open LogFile", 5)) << tmux_capture(&tmux);
    terminate_and_check();

    // The header: 2 servers, their lines, the two title lines; then rows.
    std::string text = read_file(log);
    const std::string header_start =
        "There are 2 peer NTP server hosts configured:\n\nServer  0 = 127.0.0.79\nServer  1 = 127.0.0.80\n";
    ASSERT_EQ(text.rfind(header_start, 0), 0u) << text;
    size_t titles_end = text.find("Corr.\n");
    ASSERT_NE(titles_end, std::string::npos) << text;
    std::string rows = text.substr(titles_end + 6);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], '\n') << "one empty line between the header and the rows";
    EXPECT_NE(rows.back(), '\n') << "the file ends without a line feed";
    int parsed = 0;
    size_t at = 1;
    while (at <= rows.size()) {
        size_t end = rows.find('\n', at);
        std::string row = rows.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Time stamp, 3 columns per server, 4 ensemble columns, the result cell.
        std::vector<double> fields;
        const char* p = row.c_str();
        char* next = nullptr;
        for (double v = std::strtod(p, &next); next != p; v = std::strtod(p, &next)) {
            fields.push_back(v);
            p = next;
        }
        EXPECT_EQ(*p, '\0') << "row " << parsed << ": " << row;
        EXPECT_EQ(fields.size(), 1u + 3 * 2 + 4 + 1) << "row " << parsed << ": " << row;
        if (!fields.empty()) {
            EXPECT_GT(fields[0], 2208988800.0) << row;
        }
        parsed++;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Every row there parsed: those seen before the close, and at most the
    // one of a cycle that ended while F11 was on its way.
    EXPECT_EQ(static_cast<size_t>(parsed), rows_in(text)) << text;
    EXPECT_GE(static_cast<size_t>(parsed), rows_seen) << text;
    EXPECT_LE(static_cast<size_t>(parsed), rows_seen + 1) << text;

    std::string suspects = read_file(dir.file("suspects"));
    EXPECT_NE(suspects.find("***NTP Reply Packet from Server \"127.0.0.80\"***\n\n"), std::string::npos)
        << suspects;
}

}  // namespace

namespace {

// A run ended by a signal from outside puts the terminal back whichever way
// it ends: a hang-up ends it in order, a quit or a crash dies of the signal.
TEST_F(console_run, signals_from_outside_leave_the_terminal_restored) {
    struct signal_case {
        const char* label;
        int sig;
        int status;
    };
    const signal_case cases[] = {
        {"hup", SIGHUP, 0},
        {"quit", SIGQUIT, 128 + SIGQUIT},
        {"segv", SIGSEGV, 128 + SIGSEGV},
    };
    start_peers({"127.0.7.1"});
    for (const auto& c : cases) {
        temp_dir run_dir;
        write_file(run_dir.file("rtc_type"), "0\n");
        tmux_session session;
        ASSERT_TRUE(tmux_start(&session, name() + "-" + c.label, run_dir.path,
                               {"CHRONARK_LOCK=" + run_dir.file("lock")},
                               // No core file from the deadly signals.
                               {"/bin/sh", "-c", "ulimit -c 0; exec \"$@\"", "sh", CHRONARK_BINARY,
                                "127.0.7.1", "1", "0"},
                               80, 25))
            << c.label;
        ASSERT_TRUE(tmux_wait_for(&session, "using  1 servers", 20)) << c.label << tmux_capture(&session);
        int pid = tmux_command_pid(&session);
        ASSERT_GT(pid, 0) << c.label;
        ASSERT_EQ(kill(pid, c.sig), 0) << c.label;
        EXPECT_EQ(tmux_wait_exit(&session, 20), c.status) << c.label << tmux_capture(&session);
        EXPECT_TRUE(tmux_terminal_restored(&session)) << c.label << tmux_capture(&session);
    }
}

}  // namespace

namespace {

// A window made smaller and then 80 x 25 again shows the whole screen at
// once, frame and key bar included, without a key to repaint it.
TEST_F(console_run, a_window_resized_and_back_is_drawn_whole) {
    start_peers({"127.0.7.4"});
    start_program({"127.0.7.4", "1", "0"});
    wait_for_screen();
    ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 15)) << tmux_capture(&tmux);
    std::string key_bar = tmux_capture_line(&tmux, 23);
    ASSERT_TRUE(tmux_resize(&tmux, 40, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(tmux_resize(&tmux, 80, 25));
    // The key thread looks for input four times a second.
    bool whole = false;
    for (int i = 0; i < 40 && !whole; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        whole = tmux_capture_line(&tmux, 23) == key_bar &&
                tmux_capture_line(&tmux, 0).find("╔══") == 0 &&
                tmux_capture_line(&tmux, 24).find("╚══") == 0 &&
                tmux_capture(&tmux).find(about_start) != std::string::npos;
    }
    EXPECT_TRUE(whole) << tmux_capture(&tmux);
    terminate_and_check();
}

}  // namespace
