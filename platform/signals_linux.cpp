// Signals: SIGINT and SIGTERM only set the stop flag and make the stop
// descriptor readable, which ends the main thread's waits at once; SIGHUP and the fatal signals restore
// the terminal first.
#include "platform/signals.h"
#include "platform/kernel_time.h"
#include "platform/publish.h"
#include "platform/slew.h"
#include "platform/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

// Readable once a stop was requested; written from the handler (write is
// safe there), never read, so it stays readable.
int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
std::atomic<bool> stop_taken{false};

void raise_stop_flag() {
    int saved = errno;
    stop_flag.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(stop_fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
}

void on_stop(int) { raise_stop_flag(); }

// The hang-up of the terminal: put it back as it was, then end in order.
void on_hangup(int) {
    video_restore();
    raise_stop_flag();
}

// A crash: tell the kernel, leave the metrics and the status as an orderly
// end does, restore the terminal, then die of the same signal with its
// default action (core dump and status as usual).
void on_fatal(int sig) {
    clock_restore_rate_in_signal();
    kernel_time_release();
    publish_end();
    video_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

// The signals that end a run in order.
void order_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

void install_if_default(int sig) {
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return;
    install(sig, on_fatal, SA_RESETHAND | SA_NODEFER);
}

}  // namespace

void signals_install() {
    // SA_RESTART is left out for the stop signals so that a blocking call of
    // the main thread returns and the stop is seen at once.
    install(SIGINT, on_stop, 0);
    install(SIGTERM, on_stop, 0);
    install(SIGHUP, on_hangup, 0);
    // SA_RESETHAND: a second fault inside the handler kills at once.
    install(SIGSEGV, on_fatal, SA_RESETHAND | SA_NODEFER);
    install(SIGBUS, on_fatal, SA_RESETHAND | SA_NODEFER);
    install(SIGFPE, on_fatal, SA_RESETHAND | SA_NODEFER);
    install(SIGABRT, on_fatal, SA_RESETHAND | SA_NODEFER);
    // Ctrl-\ asks for a core dump: the terminal is put back first as well.
    install(SIGQUIT, on_fatal, SA_RESETHAND | SA_NODEFER);
    // Every other signal whose default ends the process ends it the same
    // way: terminal first, then the signal's own death (nobody here uses
    // any of them for anything else). One that is ignored already (as
    // "nohup" or a parent leaves it) or has a handler (a profiler's) is left
    // so.
    for (int sig : {SIGILL, SIGTRAP, SIGSYS, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGPWR, SIGVTALRM, SIGPROF,
                    SIGIO, SIGSTKFLT})
        install_if_default(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) install_if_default(sig);
    // A file size limit makes a write fail instead of killing the run with a
    // row cut in half; a failed log write is ignored as any other.
    signal(SIGXFSZ, SIG_IGN);
    // A closed socket or pipe is seen as an error result, never as a signal.
    signal(SIGPIPE, SIG_IGN);
    // The stop and hang-up signals stay blocked on this thread (and on every
    // thread started from now on, which inherits the mask) and are taken
    // only inside the main thread's waits, whose ppoll opens them, or by
    // stop_requested. A handler run at any other moment can be lost: the
    // thread sanitizer defers an asynchronous signal that meets a thread
    // outside a blocking call, and one that arrived in the first moments of
    // a run (while its first threads were being started) was never handed
    // on, leaving the run cycling for ever. Inside a blocking call it runs
    // at once, and a plain build loses nothing by taking it there.
    sigset_t stops;
    order_signals(&stops);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void signals_wait_mask(sigset_t* mask) {
    pthread_sigmask(SIG_SETMASK, nullptr, mask);
    sigdelset(mask, SIGINT);
    sigdelset(mask, SIGTERM);
    sigdelset(mask, SIGHUP);
}

bool stop_requested() {
    if (stop_flag.load()) return true;
    // A stop signal that came while no wait was under way is still pending
    // (blocked everywhere): a loop that never waits sees it here.
    sigset_t pending, stops;
    order_signals(&stops);
    if (sigpending(&pending) != 0) return false;
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM) && !sigismember(&pending, SIGHUP))
        return false;
    timespec now{0, 0};
    int sig = sigtimedwait(&stops, nullptr, &now);
    if (sig == SIGHUP) on_hangup(sig);
    else if (sig > 0) on_stop(sig);
    return stop_flag.load();
}

void request_stop() { raise_stop_flag(); }

int stop_wake_fd() { return stop_fd; }

bool stop_ends_waits() { return !stop_taken.load(); }

void stop_acknowledge() { stop_taken.store(true); }
