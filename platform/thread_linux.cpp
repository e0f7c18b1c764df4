// Threads on Linux: detached pthreads with a stack floor, the cooperative
// kill, the must-complete section and best-effort priorities.
#include "platform/thread.h"
#include "platform/signals.h"
#include "platform/sync.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace {

enum { ERROR_INVALID_THREADID = 309 };

// 32 KiB is too small for formatted I/O on Linux; every thread gets at least this.
constexpr std::size_t STACK_FLOOR = 256 * 1024;

struct thread_record {
    int id = 0;
    thread_entry entry = nullptr;
    void* argument = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> alive{true};
    // Readable once the thread is killed: every blocking wait of the thread
    // polls it, so a kill ends a wait at once without the wait ever waking
    // to look.
    int wake_fd = -1;
    // The event the thread waits on, if any (guarded by wait_mutex), so a
    // kill can wake that wait too.
    std::mutex wait_mutex;
    event_sem* waiting_on = nullptr;
    ~thread_record() {
        if (wake_fd >= 0) close(wake_fd);
    }
};

// Running threads only: a record leaves the table when its thread ends, so
// an endless run that starts a thread per cycle does not grow it. Both live
// for ever (never destroyed): a detached thread may still be ending while
// the process runs its exit handlers.
std::mutex& table_mutex = *new std::mutex;
std::map<int, std::shared_ptr<thread_record>>& table = *new std::map<int, std::shared_ptr<thread_record>>;
int next_id = 1;

thread_local std::shared_ptr<thread_record> self;
thread_local int must_complete_depth = 0;
thread_local bool exiting = false;   // pthread_exit is under way
thread_local sigset_t must_complete_saved_mask;

void mark_ended(thread_record* rec) {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (!rec->alive.load()) return;
    rec->alive.store(false);
    table.erase(rec->id);
}

// Ends the record both on a normal return and on pthread_exit (glibc runs
// destructors during the forced unwind).
struct end_guard {
    thread_record* rec;
    ~end_guard() { mark_ended(rec); }
};

void* trampoline(void* raw) {
    std::shared_ptr<thread_record>* handed = static_cast<std::shared_ptr<thread_record>*>(raw);
    self = *handed;
    delete handed;
    end_guard guard{self.get()};
    // A kill that came before the thread ran ends it before the entry.
    thread_check_kill();
    self->entry(self->argument);
    return nullptr;
}

void stop_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
}

int clamp_nice(int n) { return n < -20 ? -20 : (n > 19 ? 19 : n); }

}  // namespace

int thread_start(thread_entry entry, std::size_t stack_size, void* argument) {
    if (entry == nullptr) return -1;
    auto rec = std::make_shared<thread_record>();
    rec->entry = entry;
    rec->argument = argument;
    rec->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (rec->wake_fd < 0) return -1;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        rec->id = next_id++;
        table[rec->id] = rec;
    }

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        mark_ended(rec.get());
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    std::size_t stack = stack_size < STACK_FLOOR ? STACK_FLOOR : stack_size;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) stack = (stack + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, stack);

    // SIGINT and SIGTERM (and SIGHUP) go to the main thread only: the new
    // thread inherits a mask that blocks them.
    sigset_t block, old;
    stop_signals(&block);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    auto* handed = new std::shared_ptr<thread_record>(rec);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, trampoline, handed);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete handed;
        mark_ended(rec.get());
        return -1;
    }
    return rec->id;
}

int thread_kill(int thread_id) {
    std::shared_ptr<thread_record> rec;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto it = table.find(thread_id);
        if (it == table.end() || !it->second->alive.load()) return ERROR_INVALID_THREADID;
        rec = it->second;
        rec->stop.store(true);
    }
    // Wake whatever the thread is blocked in: a poll on its wake descriptor,
    // or an event wait (notified under the event's lock, after the flag is
    // set, so the waiter cannot miss it).
    uint64_t one = 1;
    ssize_t ignored = write(rec->wake_fd, &one, sizeof one);
    (void)ignored;
    std::lock_guard<std::mutex> lock(rec->wait_mutex);
    if (rec->waiting_on != nullptr) {
        std::lock_guard<std::mutex> event_lock(rec->waiting_on->m);
        rec->waiting_on->cv.notify_all();
    }
    return 0;
}

void thread_waiting_on(event_sem* sem) {
    thread_record* rec = self.get();
    if (rec == nullptr) return;
    std::lock_guard<std::mutex> lock(rec->wait_mutex);
    rec->waiting_on = sem;
}

bool thread_is_main() {
    // 1 main, 0 not, -1 not yet known.
    thread_local int cached = -1;
    if (cached < 0) cached = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 1 : 0;
    return cached == 1;
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int thread_wait(int fd, short events, int64_t deadline_ns, short* revents) {
    thread_check_kill();
    thread_record* rec = self.get();
    pollfd fds[3];
    int n = 0, fd_at = -1, wake_at = -1, stop_at = -1;
    if (fd >= 0) {
        fds[n] = {fd, events, 0};
        fd_at = n++;
    }
    // A kill inside a must-complete section takes effect when the section
    // is left; until then the wait goes on without the (now readable) wake
    // descriptor.
    if (rec != nullptr && rec->wake_fd >= 0 && !rec->stop.load()) {
        fds[n] = {rec->wake_fd, POLLIN, 0};
        wake_at = n++;
    }
    if (thread_is_main() && stop_ends_waits()) {
        if (stop_requested()) return WAIT_STOPPED;
        fds[n] = {stop_wake_fd(), POLLIN, 0};
        stop_at = n++;
    }
    for (;;) {
        timespec ts{}, *timeout = nullptr;
        if (deadline_ns >= 0) {
            // A deadline already past still looks once at the descriptors.
            int64_t left = deadline_ns - monotonic_ns();
            if (left < 0) left = 0;
            ts.tv_sec = static_cast<time_t>(left / 1000000000LL);
            ts.tv_nsec = static_cast<long>(left % 1000000000LL);
            timeout = &ts;
        }
        if (n == 0) {
            // Nothing can wake this wait but its deadline.
            if (timeout == nullptr) ts = {3600, 0};
            else if (ts.tv_sec == 0 && ts.tv_nsec == 0) return WAIT_TIMEOUT;
            nanosleep(&ts, nullptr);
            continue;
        }
        // The main thread takes the stop signals inside this wait alone
        // (see signals_install).
        sigset_t open_mask;
        const sigset_t* wait_mask = nullptr;
        if (stop_at >= 0) {
            signals_wait_mask(&open_mask);
            wait_mask = &open_mask;
        }
        int r = ppoll(fds, static_cast<nfds_t>(n), timeout, wait_mask);
        if (r < 0) {
            if (errno == EINTR) {
                if (stop_at >= 0 && stop_requested()) return WAIT_STOPPED;
                continue;
            }
            return WAIT_TIMEOUT;
        }
        if (r == 0) {
            if (deadline_ns >= 0 && monotonic_ns() >= deadline_ns) return WAIT_TIMEOUT;
            continue;
        }
        if (wake_at >= 0 && fds[wake_at].revents != 0) {
            thread_check_kill();
            // Inside a must-complete section: wait on without it.
            fds[wake_at] = fds[--n];
            if (stop_at == n) stop_at = wake_at;
            if (fd_at == n) fd_at = wake_at;
            wake_at = -1;
            continue;
        }
        if (stop_at >= 0 && fds[stop_at].revents != 0) return WAIT_STOPPED;
        if (fd_at >= 0 && fds[fd_at].revents != 0) {
            if (revents != nullptr) *revents = fds[fd_at].revents;
            return WAIT_READY;
        }
    }
}

bool thread_alive(int thread_id) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table.find(thread_id);
    return it != table.end() && it->second->alive.load();
}

int thread_current_id() {
    thread_record* rec = self.get();
    return rec != nullptr ? rec->id : 0;
}

bool thread_kill_pending() {
    thread_record* rec = self.get();
    return rec != nullptr && must_complete_depth == 0 && rec->stop.load();
}

void thread_check_kill() {
    // A kill point reached again during the unwinding of pthread_exit (from
    // a destructor) must not exit a second time.
    if (exiting || !thread_kill_pending()) return;
    exiting = true;
    thread_record* rec = self.get();
    // Locks the thread holds go back (their next request is told the owner died).
    mutex_release_all_held();
    mark_ended(rec);
    pthread_exit(nullptr);
}

void must_complete_enter() {
    if (must_complete_depth++ > 0) return;
    sigset_t block;
    stop_signals(&block);
    pthread_sigmask(SIG_BLOCK, &block, &must_complete_saved_mask);
}

void must_complete_exit() {
    if (must_complete_depth <= 0) return;
    if (--must_complete_depth > 0) return;
    pthread_sigmask(SIG_SETMASK, &must_complete_saved_mask, nullptr);
    // A kill that arrived inside the section takes effect as it is left.
    thread_check_kill();
}

// Classes map to nice values (idle 19, regular 0, foreground server -5,
// time-critical -10), the delta 0..31 lowering the value by up to 3 more.
// SCHED_FIFO is not used: a real-time thread that spins (the shift thread
// reading the RTC) could starve the machine. Failures (no privilege) are
// ignored. On Linux a nice value belongs to one thread, so the process
// scope sets every thread of the process.
void set_priority(int scope, int priority_class, int delta) {
    if (delta < 0) delta = 0;
    if (delta > 31) delta = 31;
    int base;
    switch (priority_class) {
    case PRTYC_IDLETIME: base = 19; break;
    case PRTYC_REGULAR: base = 0; break;
    case PRTYC_FOREGROUNDSERVER: base = -5; break;
    case PRTYC_TIMECRITICAL: base = -10; break;
    default: {
        errno = 0;
        int now = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        base = errno ? 0 : now;
        break;
    }
    }
    int nice_value = clamp_nice(base - delta / 8);
    if (scope == PRTYS_THREAD) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice_value);
        return;
    }
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice_value);
        return;
    }
    while (dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
    }
    closedir(tasks);
}
