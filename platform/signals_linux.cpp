// Signals: SIGINT and SIGTERM only set the stop flag, which the main
// thread's sleeps see within one slice; SIGHUP and the fatal signals restore
// the terminal first.
#include "platform/signals.h"
#include "platform/screen.h"

#include <signal.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

void on_stop(int) { stop_flag.store(true); }

// The hang-up of the terminal: put it back as it was, then end in order.
void on_hangup(int) {
    video_restore();
    stop_flag.store(true);
}

// A crash: restore the terminal, then die of the same signal with its
// default action (core dump and status as usual).
void on_fatal(int sig) {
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
    // A closed socket or pipe is seen as an error result, never as a signal.
    signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return stop_flag.load(); }

void request_stop() { stop_flag.store(true); }
