// Headless lines on a standard output that takes nothing: the queue keeps
// the newest lines, the last one above all, says how many it dropped, and
// the end waits for it a bounded time. Each case runs in a child whose
// standard output is a pipe the test has filled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/terminal.h"
#include "platform/terminal_lines.h"

namespace {

using steady = std::chrono::steady_clock;

// A pipe whose write end is full: the smallest size the kernel gives, and
// as many junk bytes as it takes. Returns the number of junk bytes.
size_t fill_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    size_t junk = 0;
    char block[512];
    std::memset(block, '#', sizeof block);
    for (;;) {
        ssize_t n = write(fds[1], block, sizeof block);
        if (n > 0) {
            junk += static_cast<size_t>(n);
            continue;
        }
        // The last bytes that fit, one at a time.
        if (write(fds[1], block, 1) == 1) {
            ++junk;
            continue;
        }
        break;
    }
    fcntl(fds[1], F_SETFL, flags);
    return junk;
}

// What the child wrote after the junk, read until it has closed its end.
std::string read_after_junk(int fd, size_t junk, double limit_s) {
    std::string all;
    char buffer[4096];
    auto until = steady::now() + std::chrono::milliseconds(static_cast<long>(limit_s * 1000));
    while (steady::now() < until) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    return all.size() >= junk ? all.substr(junk) : std::string();
}

// Wait for the child's end, at most limit_s; its exit status or -1.
int child_status(pid_t pid, double limit_s) {
    auto until = steady::now() + std::chrono::milliseconds(static_cast<long>(limit_s * 1000));
    int status = 0;
    while (steady::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// In the child: 300 numbered lines and a last one, then the end's wait.
// It says on ready once every line is queued.
[[noreturn]] void put_lines_and_finish(int ready) {
    video_select(DISPLAY_HEADLESS);
    for (int i = 0; i < 300; ++i) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "line %d\n", i);
        line_put(line, n);
    }
    line_put("LAST\n", 5);
    char one = 1;
    if (write(ready, &one, 1) != 1) _exit(3);
    // As the program's end does: the bounded wait, then stdio flushed.
    lines_finish();
    std::fflush(nullptr);
    _exit(0);
}

// A child that puts its lines with out_fd as standard output; its pid once
// every line is queued, or -1 (the child then ended).
pid_t start_putting_lines(int out_fd) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(out_fd, 1);
        put_lines_and_finish(ready[1]);
    }
    close(ready[1]);
    char one = 0;
    bool queued = read(ready[0], &one, 1) == 1;
    close(ready[0]);
    if (queued) return pid;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(headless_lines, a_full_output_keeps_the_newest_and_the_last_line) {
    int out[2];
    size_t junk = fill_pipe(out);
    ASSERT_GT(junk, 0u);
    pid_t pid = start_putting_lines(out[1]);
    ASSERT_GT(pid, 0) << "the child queued nothing";
    close(out[1]);
    // Output moves again while the end waits: everything kept comes out.
    std::string text = read_after_junk(out[0], junk, 20);
    close(out[0]);
    EXPECT_EQ(child_status(pid, 20), 0);

    ASSERT_GE(text.size(), 5u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "LAST\n") << text;
    // Every line came out or was counted in a note (one, or more when the
    // writer got some out meanwhile), and those after the last note are
    // the newest, in order.
    const std::string note_text = " lines dropped: standard output was not taking them)\n";
    long dropped = 0;
    size_t note = std::string::npos;
    for (size_t at = text.find(note_text); at != std::string::npos; at = text.find(note_text, at + 1)) {
        size_t open = text.rfind('(', at);
        ASSERT_NE(open, std::string::npos);
        dropped += std::strtol(text.c_str() + open + 1, nullptr, 10);
        note = at;
    }
    ASSERT_NE(note, std::string::npos) << text;
    int shown = 0, last_number = -1;
    bool in_order = true;
    for (size_t at = text.find("line "); at != std::string::npos; at = text.find("line ", at + 1)) {
        int number = std::atoi(text.c_str() + at + 5);
        if (at > note) {
            if (last_number >= 0 && number != last_number + 1) in_order = false;
            last_number = number;
        }
        ++shown;
    }
    EXPECT_EQ(shown + dropped + 1, 301) << text;
    EXPECT_TRUE(in_order) << text;
    EXPECT_EQ(last_number, 299) << text;
}

TEST(headless_lines, the_end_does_not_wait_for_an_output_that_never_moves) {
    int out[2];
    size_t junk = fill_pipe(out);
    ASSERT_GT(junk, 0u);
    pid_t pid = start_putting_lines(out[1]);
    ASSERT_GT(pid, 0) << "the child queued nothing";
    // Nobody reads: the child ends all the same (its wait is bounded).
    EXPECT_EQ(child_status(pid, 30), 0) << "the end hung on the full pipe";
    close(out[0]);
    close(out[1]);
}

}  // namespace
