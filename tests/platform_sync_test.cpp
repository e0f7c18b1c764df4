// Mutex and event semaphores: manual-reset events with real-time time-outs,
// the mutex's failure path, and posts from killed threads.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Is the thread tid of this process (once it has told its id) in one of
// these system calls, asleep, within limit? What the kernel says of it, so
// a waiter is known to be blocked, not just late.
bool thread_blocked_in(const std::atomic<pid_t>& tid, std::initializer_list<long> calls,
                       std::chrono::seconds limit) {
    auto until = steady::now() + limit;
    while (steady::now() < until) {
        if (tid.load() != 0) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            long call = -1;
            if (in >> call)
                for (long c : calls)
                    if (c == call) return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class sync_test : public ::testing::Test {
  protected:
    // The manual clock: event time-outs must run in real time regardless.
    void SetUp() override { ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 1000.0, 0)); }
};

// ---- events ---------------------------------------------------------------------

TEST_F(sync_test, created_posted_event_returns_at_once_and_stays_posted) {
    event_sem e;
    event_create(&e, true);
    EXPECT_EQ(0, event_wait(&e, 1000));
    EXPECT_EQ(0, event_wait(&e, 0)) << "the wait does not reset the event";
    EXPECT_EQ(0, event_wait(&e, 1000));
}

TEST_F(sync_test, reset_event_times_out_in_real_time_on_manual_clock) {
    event_sem e;
    event_create(&e, false);
    auto t0 = steady::now();
    EXPECT_EQ(ERROR_TIMEOUT, event_wait(&e, 60));
    auto spent = steady::now() - t0;
    EXPECT_GE(spent, 60ms);
    EXPECT_LT(spent, 2000ms);
    EXPECT_DOUBLE_EQ(1000.0, clock_now()) << "a wait does not move the manual clock";
    EXPECT_EQ(ERROR_TIMEOUT, event_wait(&e, 0));
}

TEST_F(sync_test, post_from_another_thread_ends_the_wait) {
    event_sem e;
    event_create(&e, false);
    std::thread poster([&] {
        std::this_thread::sleep_for(30ms);
        event_post(&e);
    });
    auto t0 = steady::now();
    EXPECT_EQ(0, event_wait(&e, 5000));
    EXPECT_LT(steady::now() - t0, 4000ms);
    poster.join();
    EXPECT_EQ(0, event_wait(&e, 0)) << "still posted after the wait";
    event_reset(&e);
    EXPECT_EQ(ERROR_TIMEOUT, event_wait(&e, 10));
    event_post(&e);
    event_post(&e);   // posting twice is the same as once
    EXPECT_EQ(0, event_wait(&e, 0));
    event_reset(&e);
    EXPECT_EQ(ERROR_TIMEOUT, event_wait(&e, 0));
}

// Both waiters are blocked in their wait (the kernel has them asleep on
// the event) before the post, and both are woken by it, long before their
// time-out: a wait that ends only at its time-out also returns 0 here,
// the event being posted by then.
TEST_F(sync_test, post_wakes_every_waiter) {
    event_sem e;
    event_create(&e, false);
    std::atomic<int> woke{0};
    std::atomic<pid_t> tid[2] = {{0}, {0}};
    auto waiter = [&](int n) {
        tid[n] = gettid();
        auto t0 = steady::now();
        bool posted = event_wait(&e, 60000) == 0;
        woke += posted && steady::now() - t0 < 30s;
    };
    std::thread a(waiter, 0);
    std::thread b(waiter, 1);
    bool blocked = true;
    for (auto& t : tid) blocked = blocked && thread_blocked_in(t, {SYS_futex}, 20s);
    EXPECT_TRUE(blocked) << "a waiter never blocked on the event";
    EXPECT_EQ(0, woke.load()) << "woken before the post";
    event_post(&e);
    a.join();
    b.join();
    EXPECT_EQ(2, woke.load());
}

TEST_F(sync_test, indefinite_wait_ends_on_post) {
    event_sem e;
    event_create(&e, false);
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        event_post(&e);
    });
    EXPECT_EQ(0, event_wait(&e, -1));
    poster.join();
}

// A killed thread posts nothing.
struct post_probe {
    event_sem e;
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
};

void poster_entry(void* arg) {
    auto* p = static_cast<post_probe*>(arg);
    p->started = true;
    while (!p->go.load()) std::this_thread::sleep_for(1ms);   // not a kill point
    event_post(&p->e);
}

TEST_F(sync_test, killed_thread_posts_nothing) {
    post_probe p;
    event_create(&p.e, false);
    int id = thread_start(poster_entry, 32768, &p);
    ASSERT_GT(id, 0);
    while (!p.started.load()) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(0, thread_kill(id));
    p.go = true;
    auto until = steady::now() + 2s;
    while (thread_alive(id) && steady::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(thread_alive(id));
    EXPECT_EQ(ERROR_TIMEOUT, event_wait(&p.e, 50));
}

TEST_F(sync_test, live_thread_posts) {
    post_probe p;
    event_create(&p.e, false);
    p.go = true;
    int id = thread_start(poster_entry, 32768, &p);
    ASSERT_GT(id, 0);
    EXPECT_EQ(0, event_wait(&p.e, 5000));
    auto until = steady::now() + 2s;
    while (thread_alive(id) && steady::now() < until) std::this_thread::sleep_for(1ms);
}

// ---- mutexes ----------------------------------------------------------------------

// Each failing request skips the guarded work and leaves the lock free.
struct fail_case {
    const char* name;
    int fail_next;
    int requests;
    int expected_work;
};
void PrintTo(const fail_case& c, std::ostream* os) { *os << c.name; }
const fail_case fail_cases[] = {
    {"no_failures", 0, 3, 3},
    {"first_fails", 1, 3, 2},
    {"two_fail", 2, 3, 1},
    {"all_fail", 5, 3, 0},
};

class mutex_failures : public ::testing::TestWithParam<fail_case> {};

TEST_P(mutex_failures, failed_request_skips_work_and_holds_nothing) {
    const fail_case& c = GetParam();
    mutex_sem m;
    m.fail_next = c.fail_next;
    int work = 0;
    for (int i = 0; i < c.requests; i++) {
        int rc = mutex_request(&m);
        if (rc != 0) {
            EXPECT_EQ(ERROR_INTERRUPT, rc);
            // Not held: another thread can take it at once.
            bool free_now = false;
            std::thread other([&] {
                free_now = m.m.try_lock();
                if (free_now) m.m.unlock();
            });
            other.join();
            EXPECT_TRUE(free_now);
            continue;
        }
        work++;
        mutex_release(&m);
    }
    EXPECT_EQ(c.expected_work, work);
    EXPECT_EQ(std::max(0, c.fail_next - c.requests), m.fail_next.load());
}

INSTANTIATE_TEST_SUITE_P(fail_next, mutex_failures, ::testing::ValuesIn(fail_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(sync_test, mutex_excludes_concurrent_holders) {
    mutex_sem m;
    long counter = 0;   // plain: only the lock protects it (ThreadSanitizer checks)
    std::atomic<int> refused{0};
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            if (mutex_request(&m) != 0) {
                refused++;
                continue;
            }
            counter++;
            mutex_release(&m);
        }
    };
    std::thread a(work), b(work);
    work();
    a.join();
    b.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(60000, counter);
}

// A thread killed while it holds a mutex gives it back as it ends; the next
// request is told the owner died (and skips its work), later ones succeed.
struct holder_probe {
    mutex_sem m;
    event_sem never;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
};

void holder_entry(void* arg) {
    auto* p = static_cast<holder_probe*>(arg);
    if (mutex_request(&p->m) != 0) return;
    p->holding = true;
    event_wait(&p->never, -1);   // killed here, still holding
    mutex_release(&p->m);
    p->released = true;
}

TEST_F(sync_test, killed_holder_gives_the_mutex_back_once_marked) {
    holder_probe p;
    event_create(&p.never, false);
    int id = thread_start(holder_entry, 32768, &p);
    ASSERT_GT(id, 0);
    auto until = steady::now() + 2s;
    while (!p.holding.load() && steady::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(p.holding.load());
    ASSERT_EQ(0, thread_kill(id));
    until = steady::now() + 2s;
    while (thread_alive(id) && steady::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(thread_alive(id));
    EXPECT_FALSE(p.released.load());
    EXPECT_EQ(ERROR_SEM_OWNER_DIED, mutex_request(&p.m));
    EXPECT_TRUE(p.m.m.try_lock()) << "not held after the owner-died result";
    p.m.m.unlock();
    ASSERT_EQ(0, mutex_request(&p.m));
    mutex_release(&p.m);
}

TEST_F(sync_test, release_without_holding_does_nothing) {
    mutex_sem m;
    m.fail_next = 1;
    EXPECT_EQ(ERROR_INTERRUPT, mutex_request(&m));
    mutex_release(&m);   // a caller that releases after a failed request
    ASSERT_EQ(0, mutex_request(&m));
    mutex_release(&m);
    mutex_release(&m);   // twice
    // Another thread's lock is not broken by a release from this one.
    std::atomic<int> held{1};   // 1 until the holder tried: then its result
    std::atomic<bool> done{false};
    std::thread holder([&] {
        int rc = mutex_request(&m);
        held = rc;
        if (rc != 0) return;
        while (!done.load()) std::this_thread::sleep_for(1ms);
        mutex_release(&m);
    });
    auto until = steady::now() + 10s;
    while (held.load() == 1 && steady::now() < until) std::this_thread::sleep_for(1ms);
    if (held.load() != 0) {
        done = true;
        holder.join();
        FAIL() << "the other thread could not take the lock: " << held.load();
    }
    mutex_release(&m);
    EXPECT_FALSE(m.m.try_lock()) << "still held by the other thread";
    done = true;
    holder.join();
    EXPECT_TRUE(m.m.try_lock());
    m.m.unlock();
}

// The waiter is seen waiting (its request, contended, pauses between
// tries) while the holder keeps the mutex, and gets it once released.
TEST_F(sync_test, waiter_gets_the_mutex_when_the_holder_releases) {
    mutex_sem m;
    ASSERT_EQ(0, mutex_request(&m));
    std::atomic<bool> got{false};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        if (mutex_request(&m) == 0) {
            got = true;
            mutex_release(&m);
        }
    });
    EXPECT_TRUE(thread_blocked_in(tid, {SYS_nanosleep, SYS_clock_nanosleep}, 20s))
        << "the waiter never waited for the mutex";
    EXPECT_FALSE(got.load());
    mutex_release(&m);
    waiter.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
