// The console's state: the log file that F11 starts and ends and the
// status report writes, the report's hand-over, and the key thread's page
// cursor. The key thread is in fkey.h, the report in report.h.
//
// Lock order: data_lock (ntp) before log_lock; only the F11 command holds
// both.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/sync.h"

// The log file (F11) and the report's hand-over.
extern std::atomic<uint8_t> log_enabled;     // guard: log_lock (F11 clears it even when the request failed)
extern FILE* log_file;                       // guard: log_lock
extern char log_name[260];                   // guard: log_lock
extern mutex_sem log_lock;
extern event_sem print_done_event;           // created posted: no report is running
// Position in answered_list of the server whose packet F1 or F2 showed last
// (the key thread's own).
extern int page_cursor;
// The function-key thread, 0 while none runs (fkey_start starts it).
extern int fkey_thread_id;
// Back to the start values: no log, no file name, the page cursor on the
// first answer, no key thread. The lock and the event
// are made once (by start-up or a test) and are left as they are.
void console_reset();
