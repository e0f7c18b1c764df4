// The program's shared state: every variable that more than one thread or
// more than one part of the program touches, its start value, and the locks
// and events. Values handed between threads without a lock are atomics so
// the hand-over order of the cycle is kept and the program is race-free.
//
// Lock order: data_lock before log_lock; only the F11 command holds both.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include "ntp/server_table.h"
#include "platform/sync.h"

// Server data (server_table itself is declared in ntp/server_table.h).
extern uint8_t server_count;                 // 0..22, fixed before any thread starts
extern int8_t answered_list[MAX_SERVERS];    // guard: data_lock for writes
extern int8_t answered_count;                // guard: data_lock for writes

// Estimation and clock discipline (main thread; print_thread reads by order).
extern double ensemble_offset;               // s, server minus client
extern double ensemble_variance;             // s^2
extern double correction;                    // s still to apply; print_thread writes it before releasing log_lock
extern double loop_tau;                      // s
extern double drift_freq;                    // fractional frequency
extern uint32_t drift_stamp;                 // NTP seconds
extern uint8_t drift_known;
extern std::atomic<uint8_t> quick_sync;      // set by F6 under data_lock, cleared by loop_filter
extern uint8_t rtc_known;

// Clock-correction hand-over.
struct shift_block_t {
    std::atomic<double> shift_request;       // s
    std::atomic<uint8_t> shift_status;       // 1 pending, 0 done, 0xFE missed, 0xFF busy
    std::atomic<int16_t> rtc_type_value;     // 0 AT standard, 500 not
};
extern shift_block_t shift_block;
extern std::atomic<int32_t> shift_result;
extern std::atomic<int32_t> sleep_error;     // ms

// Logging and debug.
extern std::atomic<uint8_t> log_enabled;     // guard: log_lock (F11 clears it even when the request failed)
extern FILE* log_file;                       // guard: log_lock
extern char log_name[260];                   // guard: log_lock
extern std::atomic<uint8_t> debug_enabled;   // guard: data_lock
extern FILE* suspects_file;                  // guard: data_lock (held by the caller)

// Screen.
extern uint16_t* screen_buffer;              // screen_width * screen_height cells
extern uint8_t screen_width;
extern uint8_t screen_height;

// Locks and events.
extern mutex_sem data_lock;
extern mutex_sem log_lock;
extern event_sem print_done_event;           // created posted
extern event_sem shift_done_event;           // created reset

// Values of the main thread handed to other parts as arguments.
extern int32_t poll_interval;                // s
extern int8_t poll_exponent;                 // request_template byte 2
extern int32_t cycle_limit, cycle_step, cycle_index;
extern int fkey_thread_id;
extern int print_thread_id;                  // 0 = none started yet

// State files and fixed names.
enum { THREAD_STACK = 32768 };
