// The console: the function-key thread and About panel, the status report
// thread and the log file.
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
// Back to the start values: no log, no file name, the page cursor on the
// first answer. The lock and the event
// are made once (by start-up or a test) and are left as they are.
void console_reset();

// Function keys and About.
void fkey_interface_thread(void* unused);
void show_about();
// Start the log as F11 does (CHRONARK_LOG=on), before the key thread runs:
// the same name, header and rows; F11 ends it and starts a new one later.
void start_log_at_start_up();
// One key command with data_lock already held by the caller (for tests).
void run_key_command(int scan_code);

// Status report.
void print_thread(void* result);
// The two status lines (81-byte buffers), for tests.
void format_ensemble_line(char out[81]);
void format_loop_line(char out[81]);
// Log file pieces.
void write_log_header(FILE* f);
