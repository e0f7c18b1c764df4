// Mutex and event semaphores.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

enum { SEM_OK = 0, ERROR_TIMEOUT = 640, ERROR_INTERRUPT = 95, ERROR_SEM_OWNER_DIED = 105 };

// Unnamed mutex. fail_next counts requests that are to fail (tests reach the
// skip-on-failure paths through it).
struct mutex_sem {
    std::mutex m;
    std::atomic<int> fail_next{0};
    std::atomic<bool> owner_died{false};   // its holder was killed holding it
};

// DosRequestMutexSem with an indefinite wait: 0 when held, an error code
// otherwise (then the lock is not held). A killed caller ends here.
int mutex_request(mutex_sem* sem);
void mutex_release(mutex_sem* sem);
// A killed thread calls this as it ends: the mutexes it holds are given
// back, and the next request of each returns ERROR_SEM_OWNER_DIED (lock
// not held), so the guarded work the dead owner left half done is skipped
// once instead of the lock being lost for good.
void mutex_release_all_held();

// Manual-reset event.
struct event_sem {
    std::mutex m;
    std::condition_variable cv;
    bool posted = false;
};
void event_create(event_sem* sem, bool posted);
// 0 when posted (the event stays posted), ERROR_TIMEOUT after timeout_ms.
// A killed caller ends here.
int event_wait(event_sem* sem, int timeout_ms);
void event_reset(event_sem* sem);
// A killed caller posts nothing.
void event_post(event_sem* sem);
