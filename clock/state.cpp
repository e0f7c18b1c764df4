// The discipline state and its start values.
#include "clock/state.h"

#include "clock/fine.h"
#include "clock/identify.h"
#include "clock/loop_filter.h"
#include "clock/quick_start.h"
#include "clock/step_guard.h"

// The start values are those of clock_reset, which the program runs first.
double correction;
double loop_tau;
double loop_freq;
double loop_prev_offset;
bool loop_restart_pending;
bool loop_step_pending;
double drift_freq;
uint32_t drift_stamp;
uint8_t drift_known;
std::atomic<uint8_t> quick_sync;
uint8_t rtc_known;
uint8_t rtc_first_pass;
double rtc_prev_offset;

shift_block_t shift_block;
std::atomic<int32_t> shift_result;
std::atomic<int32_t> sleep_error;
event_sem shift_done_event;

namespace {
std::atomic<void (*)(bool)> quick_sync_listener{nullptr};
}

void quick_sync_set_listener(void (*listener)(bool pending)) { quick_sync_listener.store(listener); }

void quick_sync_notify(bool pending) {
    // The pointer is loaded once, so the null test and the call use the same listener even if
    // another thread stores a new one in between.
    void (*listener)(bool) = quick_sync_listener.load();
    if (listener != nullptr) listener(pending);
}

void clock_reset() {
    correction = 0.0;
    loop_tau = 0.0;
    loop_freq = 0.0;
    loop_prev_offset = 0.0;
    loop_restart_pending = false;
    loop_step_pending = false;
    // These three are also what read_drift_file fills, so the file has to be read after this reset
    // or the learned frequency is lost.
    drift_freq = 0.0;
    drift_stamp = 0;
    drift_known = 0;
    quick_sync.store(0);
    rtc_known = 0;
    // The one start value here that is not zero: static initialisation alone would leave the trial
    // switched off.
    rtc_first_pass = 1;
    rtc_prev_offset = 0.0;
    shift_block.shift_request.store(0.0);
    // Zero is SHIFT_DONE; run_shift_attempt stores SHIFT_PENDING itself before it starts the
    // thread.
    shift_block.shift_status.store(0);
    shift_block.rtc_type_value.store(0);
    shift_result.store(0);
    sleep_error.store(0);
    // This also puts discipline_start back to START_LOOP, so START_QUICK must be chosen after
    // clock_reset.
    quick_start_reset();
    fine_reset();
    loop_filter_reset();
    step_guard_reset();
    identify_reset();
}
