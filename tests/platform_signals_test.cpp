// Signals, each in a child process of its own: the stop signals only set the
// flag and wake the main thread's sleep, SIGPIPE and SIGXFSZ are ignored,
// and a crash or any other deadly signal still dies of its signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "platform/clock.h"
#include "platform/terminal.h"
#include "platform/signals.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

// Run body in a child (stdout and stderr to /dev/null); its exit status, or
// 128 + the signal that ended it. Bounded: a child that hangs is killed.
int in_child(const std::function<int()>& body, int timeout_s = 10) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(timeout_s));
        FILE* null_out = std::freopen("/dev/null", "w", stdout);
        (void)null_out;
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return exit_code_of(status);
}

class signals : public ::testing::Test {
  protected:
    void SetUp() override { video_select(DISPLAY_MEMORY); }
};

TEST_F(signals, stop_signals_set_the_flag_and_the_process_goes_on) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        int rc = in_child([sig] {
            signals_install();
            if (stop_requested()) return 3;
            raise(sig);
            return stop_requested() ? 0 : 4;
        });
        EXPECT_EQ(0, rc) << "signal " << sig;
    }
}

TEST_F(signals, request_stop_sets_the_flag) {
    int rc = in_child([] {
        if (stop_requested()) return 3;
        request_stop();
        return stop_requested() ? 0 : 4;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(signals, sigint_wakes_the_main_thread_sleep) {
    int rc = in_child([] {
        signals_install();
        clock_select(CLOCK_VIRTUAL, 0, 0);
        std::thread sender([] {
            std::this_thread::sleep_for(100ms);
            kill(getpid(), SIGINT);   // delivered to the main thread: others block it
        });
        auto t0 = std::chrono::steady_clock::now();
        dos_sleep(20000);
        auto spent = std::chrono::steady_clock::now() - t0;
        sender.join();
        if (!stop_requested()) return 3;
        return spent < 5s ? 0 : 4;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(signals, stop_does_not_shorten_other_threads_sleeps) {
    int rc = in_child([] {
        clock_select(CLOCK_MANUAL, 1000.0, 0);
        request_stop();
        double slept = -1;
        std::thread other([&] {
            double t0 = clock_now();
            dos_sleep(2000);
            slept = clock_now() - t0;
        });
        other.join();
        return slept >= 2.0 ? 0 : 3;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(signals, sigpipe_is_ignored) {
    int rc = in_child([] {
        signals_install();
        int p[2];
        if (pipe(p) != 0) return 3;
        close(p[0]);
        char byte = 1;
        ssize_t n = write(p[1], &byte, 1);
        return n == -1 && errno == EPIPE ? 0 : 4;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(signals, crash_still_dies_of_its_signal) {
    // The crashes, and every other signal whose default ends the process:
    // each is caught (the terminal is put back) and then still ends it.
    std::vector<int> deadly = {SIGSEGV, SIGABRT, SIGFPE,    SIGBUS,  SIGQUIT, SIGILL,  SIGTRAP,  SIGSYS,
                               SIGXCPU, SIGALRM, SIGUSR1,   SIGUSR2, SIGPWR,  SIGPROF, SIGVTALRM, SIGIO,
                               SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
    for (int sig : deadly) {
        int rc = in_child([sig] {
            signals_install();
            struct sigaction now;
            sigaction(sig, nullptr, &now);
            if (now.sa_handler == SIG_DFL) return 3;   // not caught: the terminal would stay raw
            raise(sig);
            return 0;
        });
        EXPECT_EQ(128 + sig, rc) << "signal " << sig << " (" << strsignal(sig) << ")";
    }
}

// A deadly signal that is ignored when the program starts (as "nohup" or a
// parent leaves it) stays ignored.
TEST_F(signals, a_signal_ignored_from_the_start_stays_ignored) {
    for (int sig : {SIGUSR1, SIGALRM, SIGRTMIN}) {
        int rc = in_child([sig] {
            signal(sig, SIG_IGN);
            signals_install();
            raise(sig);
            return 0;
        });
        EXPECT_EQ(0, rc) << "signal " << sig << " (" << strsignal(sig) << ")";
    }
}

// A file size limit is a failed write, not the end of the run.
TEST_F(signals, file_size_limit_is_a_write_error) {
    temp_dir dir;
    std::string path = dir.file("limited");
    int rc = in_child([&path] {
        signals_install();
        struct rlimit limit {100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) return 4;
        char block[150] = {};
        if (write(fd, block, sizeof block) != 100) return 5;   // up to the limit
        errno = 0;
        if (write(fd, block, 1) != -1 || errno != EFBIG) return 6;
        kill(getpid(), SIGXFSZ);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
