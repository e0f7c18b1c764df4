// The discipline state: the pending correction, the loop, the drift, the
// RTC type, and the hand-over to the shift thread; and its start values.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"

// shift_status values.
enum { SHIFT_DONE = 0, SHIFT_PENDING = 1, SHIFT_MISSED = 0xFE, SHIFT_BUSY = 0xFF };

// rtc_type_value values: the AT standard chip, and the one that runs late.
enum { RTC_TYPE_AT = 0, RTC_TYPE_LATE = 500 };

// The discipline state. The main thread runs the loop and the correction;
// the report thread reads it in order after them.
extern double correction;                    // s still to apply; the report takes a made correction off it (account_correction)
extern double loop_tau;                      // s
extern double loop_freq;                     // s/s, the loop's frequency estimate
extern double loop_prev_offset;              // s, the offset of the previous step
// Set by correct_clock when a coarse set could not be made; the next
// loop_filter step drops the pending correction and restarts the loop.
extern bool loop_restart_pending;
// Set by the cycle when the step guard confirmed a step; the next
// loop_filter step takes the whole offset as the correction and restarts
// the loop and the statistics from it, as a quick sync does.
extern bool loop_step_pending;
extern double drift_freq;                    // fractional frequency
extern uint32_t drift_stamp;                 // NTP seconds
extern uint8_t drift_known;
extern std::atomic<uint8_t> quick_sync;      // set by F6 under data_lock, cleared by loop_filter
extern uint8_t rtc_known;
extern uint8_t rtc_first_pass;               // the next identify_rtc call makes the trial
extern double rtc_prev_offset;               // s, the offset recorded before the trial

// The hand-over between the correction and the shift thread.
struct shift_block_t {
    std::atomic<double> shift_request;       // s
    std::atomic<uint8_t> shift_status;       // 1 pending, 0 done, 0xFE missed, 0xFF busy
    std::atomic<int16_t> rtc_type_value;     // 0 AT standard, 500 not
};
extern shift_block_t shift_block;
extern std::atomic<int32_t> shift_result;    // the cycle's correct_clock result (clock/correct.h), for the report
extern std::atomic<int32_t> sleep_error;     // ms
extern event_sem shift_done_event;           // created reset

// The console shows whether a quick sync is pending (the F6 label); when
// the discipline itself arms the request (the quick start) or uses it (the
// loop filter) it says so here, and the console's listener shows it. The
// console installs the listener once, at start-up; until then, and without
// a console (the simulation, tests), nobody is told. clock_reset leaves it.
void quick_sync_set_listener(void (*listener)(bool pending));
void quick_sync_notify(bool pending);

// Back to the start values: no correction, a fresh loop, no drift, the RTC
// type unknown and its trial still to make. The event is made once (by
// start-up or a test) and is left as it is.
void clock_reset();
