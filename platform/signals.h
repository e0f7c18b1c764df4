// SIGINT and SIGTERM end a run in order: the handler only sets a flag and
// wakes the main thread's sleep; SIGHUP and fatal signals restore the
// terminal first.
#pragma once

void signals_install();
// Has a stop been requested?
bool stop_requested();
// Request a stop (the handler does this; tests too).
void request_stop();
