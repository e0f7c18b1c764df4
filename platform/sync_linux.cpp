// Mutex and event semaphores: a request or a wait is a kill point, and an
// event wait runs in real (steady) time whatever the process clock does.
#include "platform/sync.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {
// The mutexes the calling thread holds, in request order.
thread_local std::vector<mutex_sem*> held_here;

int acquired(mutex_sem* sem) {
    // The mark is taken once the lock is ours, so only one requester sees it.
    if (sem->owner_died.exchange(false)) {
        sem->m.unlock();
        return ERROR_SEM_OWNER_DIED;
    }
    held_here.push_back(sem);
    return SEM_OK;
}
}  // namespace

int mutex_request(mutex_sem* sem) {
    thread_check_kill();
    int pending = sem->fail_next.load();
    while (pending > 0) {
        if (sem->fail_next.compare_exchange_weak(pending, pending - 1)) return ERROR_INTERRUPT;
    }
    if (sem->m.try_lock()) return acquired(sem);
    // Contended: poll with a growing pause (50 us up to 2 ms) so that a kill
    // of the waiting thread is seen while the holder keeps the lock.
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        std::this_thread::sleep_for(pause);
        thread_check_kill();
        if (sem->m.try_lock()) return acquired(sem);
        if (pause < std::chrono::microseconds(2000)) pause *= 2;
    }
}

// Releasing a mutex the caller does not hold (after a failed request, or
// twice) does nothing, as the not-owner error of the original call did.
void mutex_release(mutex_sem* sem) {
    auto it = std::find(held_here.rbegin(), held_here.rend(), sem);
    if (it == held_here.rend()) return;
    held_here.erase(std::next(it).base());
    sem->m.unlock();
}

void mutex_release_all_held() {
    while (!held_here.empty()) {
        mutex_sem* sem = held_here.back();
        held_here.pop_back();
        sem->owner_died.store(true);
        sem->m.unlock();
    }
}

void event_create(event_sem* sem, bool posted) {
    std::lock_guard<std::mutex> lock(sem->m);
    sem->posted = posted;
}

// A negative time-out waits without limit (the indefinite wait). The wait
// blocks until the post, its deadline or a kill of the waiter, which
// notifies the event (see thread_kill); it never wakes to look in between.
int event_wait(event_sem* sem, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const bool forever = timeout_ms < 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    thread_check_kill();
    thread_waiting_on(sem);
    bool posted;
    {
        std::unique_lock<std::mutex> lock(sem->m);
        auto done = [sem] { return sem->posted || thread_kill_pending(); };
        if (forever) sem->cv.wait(lock, done);
        else sem->cv.wait_until(lock, deadline, done);
        posted = sem->posted;
    }
    thread_waiting_on(nullptr);
    // Posted or not, a caller killed meanwhile ends here.
    thread_check_kill();
    return posted ? SEM_OK : ERROR_TIMEOUT;
}

void event_reset(event_sem* sem) {
    std::lock_guard<std::mutex> lock(sem->m);
    sem->posted = false;
}

void event_post(event_sem* sem) {
    thread_check_kill();
    if (thread_kill_pending()) return;   // on the way out: posts nothing
    // Notified under the lock: a waiter that returns may end the event's
    // life at once, and the post must not touch it after that.
    std::lock_guard<std::mutex> lock(sem->m);
    sem->posted = true;
    sem->cv.notify_all();
}
