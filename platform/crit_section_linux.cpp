// The critical section of the coarse set on Linux: a process-wide
// reader-writer lock, taken exclusively by the coarse set and shared by
// every other clock reading and drawing.
#include "platform/crit_section.h"

#include <shared_mutex>

namespace {

// Never destroyed: detached threads may read the clock during process exit.
std::shared_mutex& crit_mutex = *new std::shared_mutex;
thread_local int crit_depth = 0;          // exclusive nesting of this thread
thread_local int crit_shared_depth = 0;   // shared nesting of this thread

}  // namespace

void crit_enter() {
    if (crit_depth++ > 0) return;
    // A thread inside its own shared section gives it up while it holds the
    // section exclusively, and takes it back on leaving.
    if (crit_shared_depth > 0) crit_mutex.unlock_shared();
    crit_mutex.lock();
}

void crit_exit() {
    if (crit_depth <= 0) return;
    if (--crit_depth > 0) return;
    crit_mutex.unlock();
    if (crit_shared_depth > 0) crit_mutex.lock_shared();
}

void crit_shared_enter() {
    if (crit_shared_depth++ > 0 || crit_depth > 0) return;
    crit_mutex.lock_shared();
}

void crit_shared_leave() {
    if (crit_shared_depth <= 0) return;
    if (--crit_shared_depth > 0 || crit_depth > 0) return;
    crit_mutex.unlock_shared();
}
