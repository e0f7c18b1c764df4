// SIGINT and SIGTERM end a run in order: the handler only sets a flag and
// wakes the main thread's sleep; SIGHUP, the crashes and every other signal
// whose default ends the process restore the terminal first. SIGPIPE and
// SIGXFSZ are ignored: a closed pipe or a file size limit is a write error.
#pragma once

#include <signal.h>

void signals_install();
// The calling thread's signal mask with the stop and hang-up signals open:
// the main thread's waits use it, so that those signals are taken there.
void signals_wait_mask(sigset_t* mask);
// Has a stop been requested?
bool stop_requested();
// Request a stop (the handler does this; tests too).
void request_stop();
// A descriptor that turns readable once a stop was requested (the main
// thread's waits poll it).
int stop_wake_fd();
// Do stop requests still cut the main thread's waits short? Until the main
// thread takes up the stop (stop_acknowledge) and carries out the orderly
// end, which then runs with its full pauses, as at the end of a counted run.
bool stop_ends_waits();
void stop_acknowledge();
