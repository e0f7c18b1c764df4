// tools/demo.sh as a user meets it, in a real 80 x 25 terminal: it explains
// what to watch and that it runs until Ctrl-C, starts on Enter, shows the
// program correcting a clock 3.7 s off against chronyd, and on Ctrl-C ends
// with status 0, the terminal restored, its chronyd ended and its directory
// gone; Ctrl-C at its prompt ends it there.
// Loopback addresses of this file: 127.15.5.0/24.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

// Processes whose command line names path (the demo's chronyd names its
// configuration file in the demo's directory).
int processes_naming(const std::string& path) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(path) != std::string::npos) ++found;
    }
    return found;
}

// The demo in a tmux window of width x height, its temporary files in tmp,
// its chronyd on address; it runs from the source tree, as a user starts it.
bool start_demo(tmux_session* tmux, const std::string& name, const std::string& dir, const std::string& tmp,
                const std::string& address, int width, int height) {
    return tmux_start(tmux, name, dir,
                      {"TMPDIR=" + tmp, "CHRONARK_DEMO_ADDRESS=" + address,
                       std::string("CHRONARK_DEMO_BINARY=") + CHRONARK_BINARY},
                      {"/bin/sh", "-c", "cd \"$1\" && exec /bin/bash tools/demo.sh", "sh", CHRONARK_SOURCE_DIR},
                      width, height);
}

TEST(demo, explains_itself_runs_until_ctrl_c_and_cleans_up) {
    if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
    if (geteuid() != 0) GTEST_SKIP() << "chronyd serves port 123, which needs root";
    temp_dir dir;
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);
    tmux_session tmux;
    // The session's files stay in the test's directory.
    ASSERT_TRUE(start_demo(&tmux, "chronark-demo", dir.path, tmp, "127.15.5.1", 80, 25));
    // Before it starts: what to watch, and how to stop.
    ASSERT_TRUE(tmux_wait_for(&tmux, "Press Enter to start", 30)) << tmux_capture(&tmux);
    std::string intro = tmux_capture(&tmux);
    for (const char* part : {"3.7 s", "Identifying Real Time Clock type", "multiples of 1/64 s", "Settling",
                             "F6 quick sync", "CHRONARK_START=quick", "CHRONARK_DEMO_START=loop",
                             "It runs until you press Ctrl-C."})
        EXPECT_NE(intro.find(part), std::string::npos) << part << "\n" << intro;
    ASSERT_TRUE(tmux_send_keys(&tmux, {"Enter"}));
    // A new machine: the trial first, then the coarse set of the 3.7 s.
    ASSERT_TRUE(tmux_wait_for(&tmux, "Open LogFile", 20)) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_wait_for(&tmux, "Identifying Real Time Clock type", 30)) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_wait_for(&tmux, "Local Clock Adjusted by", 90)) << tmux_capture(&tmux);
    // It does not stop by itself: still there a few cycles later.
    EXPECT_EQ(tmux_wait_exit(&tmux, 10), -1) << tmux_capture(&tmux);

    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-c"}));
    EXPECT_EQ(tmux_wait_exit(&tmux, 30), 0) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
    // Its directory is gone, and with it nothing of its chronyd runs on.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_EQ(processes_naming(tmp + "/chronark-demo-"), 0);
}

// Ctrl-C at the prompt ends the demo there, before chronark has started:
// its chronyd ended and its directory gone. (The test's wrapper shell ends
// on the same Ctrl-C, so the demo's status is not seen here.)
TEST(demo, ctrl_c_at_the_prompt_ends_it_before_chronark_starts) {
    if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
    if (geteuid() != 0) GTEST_SKIP() << "chronyd serves port 123, which needs root";
    temp_dir dir;
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);
    tmux_session tmux;
    ASSERT_TRUE(start_demo(&tmux, "chronark-demo-interrupted", dir.path, tmp, "127.15.5.3", 80, 25));
    ASSERT_TRUE(tmux_wait_for(&tmux, "Press Enter to start", 30)) << tmux_capture(&tmux);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"C-c"}));
    // A demo that carried on would start chronark and keep its directory
    // for as long as it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = std::filesystem::is_empty(tmp) && processes_naming(tmp + "/chronark-demo-") == 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended) << tmux_capture(&tmux);
    EXPECT_EQ(tmux_capture(&tmux).find("Open LogFile"), std::string::npos) << tmux_capture(&tmux);
}

// A window smaller than the screen: most terminals open at 80 x 24. The
// demo asks it to grow (tmux does not grow for it) and then says in one
// line what to do, before it starts anything or waits for a key: no
// introduction, no chronyd, nothing left in its temporary directory.
TEST(demo, a_window_too_small_is_told_what_to_do_before_anything_starts) {
    struct window {
        int width, height;
    };
    for (const window& w : {window{80, 24}, window{120, 20}}) {
        temp_dir dir;
        const std::string tmp = dir.file("tmp");
        std::filesystem::create_directory(tmp);
        tmux_session tmux;
        ASSERT_TRUE(start_demo(&tmux, "chronark-demo-small", dir.path, tmp, "127.15.5.2", w.width, w.height));
        const std::string line = "Make the window 80 x 25 or larger (it is " + std::to_string(w.width) + " x " +
                                 std::to_string(w.height) + "; in tmux or screen, theirs too)";
        EXPECT_EQ(tmux_wait_exit(&tmux, 30), 1) << tmux_capture(&tmux);
        std::string screen = tmux_capture(&tmux);
        EXPECT_NE(screen.find(line), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Press Enter"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("chronyd serves NTP"), std::string::npos) << screen;
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

}  // namespace
