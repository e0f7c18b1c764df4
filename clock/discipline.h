// Clock discipline: loop filter and drift file, correction dispatch and the
// coarse set, the sub-second RTC shift thread, the RTC type identification.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"

// shift_status values.
enum { SHIFT_DONE = 0, SHIFT_PENDING = 1, SHIFT_MISSED = 0xFE, SHIFT_BUSY = 0xFF };

// shift_result codes of correct_clock.
enum { RESULT_COARSE_DONE = 0, RESULT_SHIFT_DONE = 1, RESULT_RTC_BUSY = 2,
       RESULT_WAIT_MISSED = 4, RESULT_NOTHING = 8, RESULT_COARSE_FAILED = 16,
       RESULT_THREAD_TIMEOUT = 32,
       // Not a correct_clock result: the cycle corrected nothing because the
       // guard of big steps held its offset (clock/step_guard.h).
       RESULT_STEP_HELD = 64 };
// The results worth another attempt a moment later: the chip was busy, the
// timed wait missed its moment, or the thread did not answer in time.
constexpr int retryable_results = RESULT_RTC_BUSY | RESULT_WAIT_MISSED | RESULT_THREAD_TIMEOUT;

enum { RTC_TYPE_AT = 0, RTC_TYPE_LATE = 500 };

// Loop filter (main thread).
void loop_filter(double* correction, double offset, int poll_interval);
// Rewrite drift atomically; a value that is not finite is never written.
void write_drift();

// The largest frequency error a drift file is believed for, in seconds per
// second (500 ppm, the kernel's own limit). No quartz clock is off by more
// than a few hundred ppm; a file beyond this is damaged or planted, and
// believing it would move the clock by that share of every interval.
constexpr double DRIFT_FREQ_LIMIT = 500e-6;

// Correction dispatch.
int correct_clock(double* correction);
int ShiftTime(double amount);
// What a correct_clock result leaves of the correction: none after a coarse
// set, the rest after a shift by request (the amount the thread made);
// other results leave it as it is. The report applies it with the result.
void account_correction(int result, double request);

// The shift thread; argument is &shift_block.
void ShiftTime_subseconds_thread(void* block);
// One attempt of the shift thread for request: shift_status is set pending,
// the thread started (one that cannot start ends the program) and its post
// awaited for up to wait_ms. Returns 0 when it posted, shift_status then
// telling the outcome; otherwise the thread has been killed and -1 is
// returned. thread_id, when given, receives the thread's id either way.
int run_shift_attempt(double request, int wait_ms, int* thread_id);
// Pieces of the thread's arithmetic, for tests.
int half_period_ms(int rate_select);           // H, or -1 for rate select 0
// Quantise request r: returns n and writes the new shift_request.
int quantize_shift(double r, double* new_request);
int target_millisecond(int rtc_type_value, int h, int n);
// The sleep of the timed wait for millisecond m (0 means: do not sleep).
int timed_wait_sleep(int m, int target, int h);
int bcd_advance(int s);   // -1 for 0x59

// RTC identification.
void identify_rtc(double offset);

// The discipline state. The main thread runs the loop and the correction;
// the report thread reads it in order after them.
extern double correction;                    // s still to apply; the report takes a made correction off it (account_correction)
extern double loop_tau;                      // s
extern double loop_freq;                     // s/s, the loop's frequency estimate
extern double loop_prev_offset;              // s, the offset of the previous step
// Set by correct_clock when a coarse set could not be made; the next
// loop_filter step drops the pending correction and restarts the loop.
extern bool loop_restart_pending;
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
extern std::atomic<int32_t> shift_result;    // the cycle's correct_clock result, for the report
extern std::atomic<int32_t> sleep_error;     // ms
extern event_sem shift_done_event;           // created reset

// Back to the start values: no correction, a fresh loop, no drift, the RTC
// type unknown and its trial still to make. The event is made once (by
// start-up or a test) and is left as it is.
void clock_reset();

// Replace the state file name with text (see file_replace): through a
// temporary file, flushed and renamed, or rewritten in place where no
// temporary can be made. A file that cannot be opened at all ends the
// program through report_open_failure(name). Returns 0, or -1 when the
// write, flush or rename failed (the old file stays).
int replace_state_file(const char* name, const char* text);
// rtc_type and drift state-file reading (start-up) lives in control.
