// Threads with a stack-size floor and a cooperative kill.
//
// thread_kill sets the thread's stop flag. The thread checks it at every
// blocking point (dos_sleep, event_wait, mutex_request, key waits, each RTC
// port read) and, once it is set, ends at once with no further visible
// effect: no store, no post, no drawing. Inside a must-complete section the
// flag is not checked and SIGINT/SIGTERM are blocked.
#pragma once
#include <cstddef>
#include <cstdint>

struct event_sem;

typedef void (*thread_entry)(void* argument);

// The stack size the program asks for its threads (thread_start raises it
// to the floor below).
enum { THREAD_STACK = 32768 };

// Start a detached thread; the stack is raised to at least 256 KiB.
// Returns a positive thread identifier, or -1 when it cannot be started.
int thread_start(thread_entry entry, std::size_t stack_size, void* argument);

// DosKillThread: 0, or 309 (ERROR_INVALID_THREADID) when the thread has
// already ended or was never started. Never joins, never waits.
int thread_kill(int thread_id);

// Is the thread still running (for tests and for starting a new report only
// once a killed one is gone)?
bool thread_alive(int thread_id);

// For the calling thread: has it been killed? If so and it is not inside a
// must-complete section, end it now (never returns in that case).
void thread_check_kill();
// For the calling thread: has it been killed (outside a must-complete
// section)? True also while it is ending, so nothing done on the way out
// (a destructor) has a visible effect.
bool thread_kill_pending();

// Block the calling thread until fd (when >= 0) reports one of events, the
// deadline on CLOCK_MONOTONIC (nanoseconds, see monotonic_ns; negative: no
// deadline) passes, the thread is killed (it ends here, outside a
// must-complete section), or, for the main thread, a stop is requested
// while stops still end its waits (see signals.h). Nothing wakes it in
// between: a blocked thread costs nothing.
enum { WAIT_TIMEOUT = 0, WAIT_READY = 1, WAIT_STOPPED = 2 };
int thread_wait(int fd, short events, int64_t deadline_ns, short* revents);
// Now on CLOCK_MONOTONIC, in nanoseconds.
int64_t monotonic_ns();
// The event the calling thread is about to wait on (nullptr once the wait
// is over), so that a kill can wake that wait.
void thread_waiting_on(event_sem* sem);
// Is the calling thread the process's main thread? (Worked out once per
// thread.)
bool thread_is_main();

// The identifier of the calling thread; 0 for the main thread.
int thread_current_id();

// DosEnterMustComplete / DosExitMustComplete (nesting counter per thread).
void must_complete_enter();
void must_complete_exit();

// Best-effort priorities; failures are ignored.
enum priority_class { PRTYC_NOCHANGE = 0, PRTYC_IDLETIME = 1, PRTYC_REGULAR = 2,
                      PRTYC_TIMECRITICAL = 3, PRTYC_FOREGROUNDSERVER = 4 };
enum priority_scope { PRTYS_PROCESS = 0, PRTYS_PROCESSTREE = 1, PRTYS_THREAD = 2 };
void set_priority(int scope, int priority_class, int delta);
