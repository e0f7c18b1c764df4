// Threads: start and stack floor, the cooperative kill at each blocking
// point with no store after it, the must-complete section and the signal
// masks of started threads.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/ports.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

// Wait (real time, bounded) until the thread has ended.
bool ends_within(int id, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (thread_alive(id)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Spin until the flag is set (real time, bounded).
bool becomes_true(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 2000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The nanoseconds a thread of this process has run on a CPU, from /proc;
// -1 once it is gone (its state: thread_state).
long long thread_run_ns(int tid) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = -1;
    return schedstat >> ns ? ns : -1;
}

// Wait (real time, bounded) until the thread sits in a blocking call: asleep
// in the kernel. A thread that waits by spinning never sleeps there; it is
// taken as waiting once it has run 5 ms since the call (spinning).
bool becomes_blocked(int tid, bool spins, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    long long start = thread_run_ns(tid);
    while (spins ? thread_run_ns(tid) < start + 5000000 : thread_state(tid) != 'S' && thread_state(tid) != 'D') {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class threads : public ::testing::Test {
  protected:
    // Real sleeps, so that a kill can land during one.
    void SetUp() override { ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 0)); }
};

// ---- start, alive, stack ----------------------------------------------------

struct start_probe {
    std::atomic<bool> done{false};
    std::size_t stack = 0;
    bool int_blocked = false, term_blocked = false;
    char text[200] = "";
};

void probe_entry(void* arg) {
    auto* p = static_cast<start_probe*>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &p->stack);
        pthread_attr_destroy(&attr);
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    p->int_blocked = sigismember(&mask, SIGINT) == 1;
    p->term_blocked = sigismember(&mask, SIGTERM) == 1;
    // Formatted output of doubles needs more than the program's 32 KiB stacks.
    std::snprintf(p->text, sizeof p->text, "%.6f %e %g", 1.0 / 3, 6.02e23, -0.0);
    p->done = true;
}

TEST_F(threads, start_raises_stack_and_blocks_stop_signals) {
    start_probe p;
    int id = thread_start(probe_entry, 32768, &p);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(becomes_true(p.done));
    ASSERT_TRUE(ends_within(id, 2000ms));
    EXPECT_GE(p.stack, 256u * 1024u);
    EXPECT_TRUE(p.int_blocked);
    EXPECT_TRUE(p.term_blocked);
    EXPECT_STREQ("0.333333 6.020000e+23 -0", p.text);
}

TEST_F(threads, start_without_entry_fails) { EXPECT_EQ(-1, thread_start(nullptr, 32768, nullptr)); }

TEST_F(threads, ids_are_distinct_and_positive) {
    start_probe a, b;
    int ia = thread_start(probe_entry, 0, &a);
    int ib = thread_start(probe_entry, 0, &b);
    EXPECT_GT(ia, 0);
    EXPECT_GT(ib, 0);
    EXPECT_NE(ia, ib);
    EXPECT_TRUE(ends_within(ia, 2000ms));
    EXPECT_TRUE(ends_within(ib, 2000ms));
}

TEST_F(threads, kill_of_ended_or_unknown_thread_is_309) {
    start_probe p;
    int id = thread_start(probe_entry, 0, &p);
    ASSERT_TRUE(ends_within(id, 2000ms));
    EXPECT_FALSE(thread_alive(id));
    EXPECT_EQ(309, thread_kill(id));
    EXPECT_EQ(309, thread_kill(0));
    EXPECT_EQ(309, thread_kill(-1));
    EXPECT_EQ(309, thread_kill(1 << 30));
    EXPECT_FALSE(thread_alive(1 << 30));
}

// ---- kill at each blocking point: no store after it ------------------------------

enum blocking_point { AT_SLEEP, AT_EVENT_WAIT, AT_EVENT_WAIT_FOREVER, AT_MUTEX, AT_PORT_SPIN, AT_KEY_WAIT };

struct kill_probe {
    blocking_point where;
    std::atomic<int> tid{0};
    std::atomic<bool> reached{false};
    std::atomic<bool> stored_after{false};
    event_sem never_posted;
    mutex_sem held_elsewhere;
};

void kill_entry(void* arg) {
    auto* p = static_cast<kill_probe*>(arg);
    p->tid = static_cast<int>(syscall(SYS_gettid));
    p->reached = true;
    switch (p->where) {
    case AT_SLEEP: dos_sleep(5000); break;
    case AT_EVENT_WAIT: event_wait(&p->never_posted, 5000); break;
    case AT_EVENT_WAIT_FOREVER: event_wait(&p->never_posted, -1); break;
    case AT_MUTEX:
        if (mutex_request(&p->held_elsewhere) == 0) mutex_release(&p->held_elsewhere);
        break;
    case AT_PORT_SPIN:
        // The shift thread's first step with a rate select of 0: it reads
        // register A until the rate select is not 0, which never happens.
        do outp(0x70, 0x0A);
        while ((inp(0x71) & 0x0F) == 0);
        break;
    case AT_KEY_WAIT:
        // The key thread without a terminal: no key can ever come.
        key_next();
        break;
    }
    p->stored_after = true;
}

struct kill_case {
    const char* name;
    blocking_point where;
};
void PrintTo(const kill_case& c, std::ostream* os) { *os << c.name; }
const kill_case kill_cases[] = {
    {"sleep", AT_SLEEP},
    {"event_wait", AT_EVENT_WAIT},
    {"event_wait_forever", AT_EVENT_WAIT_FOREVER},
    {"mutex_request", AT_MUTEX},
    {"port_read_spin", AT_PORT_SPIN},
    {"key_wait", AT_KEY_WAIT},
};

class kill_points : public ::testing::TestWithParam<kill_case> {
  protected:
    void SetUp() override { ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 0)); }
    void TearDown() override { rtc_model_configure(RTC_CHIP_AT, 0x2B); }
};

TEST_P(kill_points, killed_thread_ends_there_without_storing) {
    kill_probe p;
    p.where = GetParam().where;
    event_create(&p.never_posted, false);
    ASSERT_EQ(0, mutex_request(&p.held_elsewhere));
    rtc_model_configure(RTC_CHIP_AT, 0x20);   // rate select 0
    int id = thread_start(kill_entry, 32768, &p);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(becomes_true(p.reached));
    ASSERT_TRUE(becomes_blocked(p.tid, p.where == AT_PORT_SPIN)) << "state " << thread_state(p.tid);
    EXPECT_TRUE(thread_alive(id));
    EXPECT_EQ(0, thread_kill(id));
    EXPECT_TRUE(ends_within(id, 1000ms)) << "a kill must end the thread promptly";
    mutex_release(&p.held_elsewhere);
    // Ended: its record goes only once the entry is left, so what it stored
    // is final.
    EXPECT_FALSE(p.stored_after.load());
    EXPECT_EQ(309, thread_kill(id));
    // The mutex it waited for is free.
    EXPECT_TRUE(p.held_elsewhere.m.try_lock());
    p.held_elsewhere.m.unlock();
}

INSTANTIATE_TEST_SUITE_P(blocking, kill_points, ::testing::ValuesIn(kill_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Context switches of one thread of this process so far, from /proc.
long switches_of(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    long total = 0, value = 0;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            if (status >> value) total += value;
        }
    }
    return total;
}

// A blocked thread costs nothing: a long sleep, a long event wait and the
// key wait without a terminal do not wake up to look in between (a wait in
// slices of 20 or 50 ms would switch dozens of times), and a kill still
// ends each of them at once.
class idle_waits : public ::testing::TestWithParam<kill_case> {
  protected:
    void SetUp() override { ASSERT_EQ(0, clock_select(CLOCK_VIRTUAL, 0, 0)); }
};

TEST_P(idle_waits, do_not_wake_until_their_end) {
    kill_probe p;
    p.where = GetParam().where;
    event_create(&p.never_posted, false);
    int id = thread_start(kill_entry, 32768, &p);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(becomes_true(p.reached));
    ASSERT_TRUE(becomes_blocked(p.tid, false)) << "state " << thread_state(p.tid);
    long before = switches_of(p.tid);
    std::this_thread::sleep_for(1500ms);
    long after = switches_of(p.tid);
    EXPECT_LE(after - before, 2) << "the waiting thread woke " << after - before << " times";
    EXPECT_EQ(0, thread_kill(id));
    EXPECT_TRUE(ends_within(id, 1000ms));
    EXPECT_FALSE(p.stored_after.load());
}

const kill_case idle_cases[] = {
    {"sleep", AT_SLEEP},
    {"event_wait", AT_EVENT_WAIT},
    {"event_wait_forever", AT_EVENT_WAIT_FOREVER},
    {"key_wait", AT_KEY_WAIT},
};
INSTANTIATE_TEST_SUITE_P(blocking, idle_waits, ::testing::ValuesIn(idle_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A thread killed before it ever ran never runs its entry.
void count_entry(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(threads, kill_before_first_blocking_point_has_effect_at_it) {
    kill_probe p;
    p.where = AT_SLEEP;
    int id = thread_start(kill_entry, 0, &p);
    ASSERT_GT(id, 0);
    thread_kill(id);   // may land before the entry runs, or during its sleep
    EXPECT_TRUE(ends_within(id, 1000ms));
    EXPECT_FALSE(p.stored_after.load());
}

// A destructor that runs while a killed thread unwinds may reach kill points
// again: it neither ends the process nor has a visible effect.
struct unwind_probe {
    std::atomic<bool> reached{false};
    std::atomic<bool> destructor_ran{false};
    event_sem posted_on_the_way_out;
};

struct posts_when_destroyed {
    unwind_probe* p;
    ~posts_when_destroyed() {
        dos_sleep(1);
        event_post(&p->posted_on_the_way_out);
        p->destructor_ran = true;
    }
};

void unwind_entry(void* arg) {
    auto* p = static_cast<unwind_probe*>(arg);
    posts_when_destroyed guard{p};
    p->reached = true;
    dos_sleep(5000);
}

TEST_F(threads, kill_points_inside_unwinding_destructors_are_harmless) {
    unwind_probe p;
    event_create(&p.posted_on_the_way_out, false);
    int id = thread_start(unwind_entry, 0, &p);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(becomes_true(p.reached));
    EXPECT_EQ(0, thread_kill(id));
    EXPECT_TRUE(ends_within(id, 1000ms));
    EXPECT_TRUE(becomes_true(p.destructor_ran));
    EXPECT_EQ(ERROR_TIMEOUT, event_wait(&p.posted_on_the_way_out, 0));
}

// ---- the must-complete section ----------------------------------------------------

struct must_complete_probe {
    std::atomic<bool> inside{false};
    std::atomic<bool> killed{false};
    std::atomic<bool> finished_section{false};
    std::atomic<bool> after_section{false};
    std::atomic<bool> nested_ok{false};
};

void must_complete_entry(void* arg) {
    auto* p = static_cast<must_complete_probe*>(arg);
    must_complete_enter();
    must_complete_enter();   // nested
    p->inside = true;
    while (!p->killed.load()) std::this_thread::sleep_for(1ms);
    dos_sleep(50);            // a kill point, but not inside the section
    event_sem e;
    event_create(&e, false);
    event_wait(&e, 20);
    must_complete_exit();     // still inside (nested)
    dos_sleep(10);
    p->nested_ok = true;
    p->finished_section = true;
    must_complete_exit();     // the kill takes effect here
    p->after_section = true;
}

TEST_F(threads, must_complete_section_delays_the_kill_to_its_end) {
    must_complete_probe p;
    int id = thread_start(must_complete_entry, 0, &p);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(becomes_true(p.inside));
    EXPECT_EQ(0, thread_kill(id));
    p.killed = true;
    EXPECT_TRUE(ends_within(id, 2000ms));
    EXPECT_TRUE(p.nested_ok.load());
    EXPECT_TRUE(p.finished_section.load()) << "the section ran to its end";
    EXPECT_FALSE(p.after_section.load()) << "nothing after the section";
}

TEST_F(threads, must_complete_blocks_stop_signals_in_the_main_thread) {
    auto blocked = [](int sig) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, sig) == 1;
    };
    ASSERT_FALSE(blocked(SIGINT));
    must_complete_enter();
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGTERM));
    must_complete_enter();
    must_complete_exit();
    EXPECT_TRUE(blocked(SIGINT)) << "still inside the outer section";
    must_complete_exit();
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
    must_complete_exit();   // unbalanced exit is harmless
    EXPECT_FALSE(blocked(SIGINT));
}

// Outside the threads thread_start made (the main thread, a thread some
// library started) a kill point never ends the thread and gives back
// nothing the thread holds.
TEST_F(threads, check_kill_outside_started_threads_does_nothing) {
    mutex_sem m;
    std::atomic<bool> went_on{false}, release{false}, pending{true};
    std::thread plain([&] {
        if (mutex_request(&m) != 0) return;
        thread_check_kill();
        pending = thread_kill_pending();
        went_on = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
        mutex_release(&m);
    });
    bool passed = becomes_true(went_on);
    bool taken = passed && m.m.try_lock();
    if (taken) m.m.unlock();
    release = true;
    plain.join();
    EXPECT_TRUE(passed) << "the plain thread ended at the kill point";
    EXPECT_FALSE(pending.load());
    EXPECT_FALSE(taken) << "the plain thread's lock was given back at the kill point";

    // The main thread, in a child: there an ended main thread would end the
    // process with status 0, so only 7 says it went on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            mutex_sem held;
            if (mutex_request(&held) != 0) std::_Exit(3);
            thread_check_kill();
            if (thread_kill_pending()) std::_Exit(4);
            bool other_took = false;
            std::thread other([&] {
                other_took = held.m.try_lock();
                if (other_took) held.m.unlock();
            });
            other.join();
            std::_Exit(other_took ? 5 : 7);
        },
        ::testing::ExitedWithCode(7), "");
}

// ---- priorities are best effort --------------------------------------------------

void priority_entry(void* arg) {
    set_priority(PRTYS_THREAD, PRTYC_FOREGROUNDSERVER, 2);
    set_priority(PRTYS_THREAD, PRTYC_REGULAR, 8);
    set_priority(PRTYS_THREAD, PRTYC_NOCHANGE, 31);
    static_cast<std::atomic<bool>*>(arg)->store(true);
}

TEST_F(threads, priority_changes_never_fail_or_block) {
    std::atomic<bool> done{false};
    int id = thread_start(priority_entry, 0, &done);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(becomes_true(done));
    set_priority(PRTYS_PROCESS, PRTYC_TIMECRITICAL, 1);
    set_priority(PRTYS_PROCESS, PRTYC_REGULAR, 31);
    set_priority(PRTYS_PROCESS, 99, -5);   // unknown class and delta: ignored
    set_priority(PRTYS_PROCESS, PRTYC_REGULAR, 0);
    EXPECT_TRUE(ends_within(id, 2000ms));
}

TEST_F(threads, many_short_threads_leave_nothing_behind) {
    std::atomic<int> count{0};
    int last = 0;
    for (int i = 0; i < 200; i++) {
        last = thread_start(count_entry, 32768, &count);
        ASSERT_GT(last, 0);
    }
    EXPECT_TRUE(ends_within(last, 5000ms));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (count.load() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(200, count.load());
}

}  // namespace
