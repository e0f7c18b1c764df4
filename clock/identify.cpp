// RTC type identification: a trial shift of +0.25 s with the current
// candidate type, then, in a later cycle with an answer, a check that the
// measured offset moved by about that much. The type learned is kept in the
// file "rtc_type".

#include "clock/identify.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "clock/shift_thread.h"
#include "clock/state.h"
#include "clock/state_files.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

constexpr double TRIAL_SHIFT = 0.25;       // s, quantised by the thread to 0.265625
constexpr double ACCEPT_LOW = 0.2;         // s, both bounds strict
constexpr double ACCEPT_HIGH = 0.3;
constexpr int TRIAL_PAUSE_MS = 2000;
// How long a killed trial thread is given to end: 20 looks 10 ms apart.
constexpr int KILLED_END_POLLS = 20;
constexpr int KILLED_END_POLL_MS = 10;

void trial() {
    // The trial waits for the thread's post rather than reading its status
    // blindly after the pause: the pause still lasts 2 s in all, and a
    // thread that has not finished by then is stopped, so it can never shift
    // the clock after this check's reference offset was taken (a late shift
    // would be measured as a clock error and fed to the loop). A stopped
    // trial counts as failed and is repeated.
    auto started = std::chrono::steady_clock::now();
    int id = 0;
    int waited = run_shift_attempt(TRIAL_SHIFT, TRIAL_PAUSE_MS, &id);
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started).count();
    if (spent < TRIAL_PAUSE_MS) dos_sleep(TRIAL_PAUSE_MS - static_cast<int>(spent));
    if (waited != 0) {
        // A kill inside the thread's must-complete section takes effect only
        // once the divider is released: wait briefly for the end, and count
        // a shift that was made after all.
        for (int i = 0; i < KILLED_END_POLLS && thread_alive(id); i++) dos_sleep(KILLED_END_POLL_MS);
        if (!thread_alive(id) && shift_block.shift_status.load() == SHIFT_DONE) rtc_first_pass = 0;
        return;
    }
    if (shift_block.shift_status.load() == SHIFT_DONE) rtc_first_pass = 0;
}

void check(double x) {
    double moved = rtc_prev_offset - x;
    if (moved > ACCEPT_LOW && moved < ACCEPT_HIGH) {
        int16_t type = shift_block.rtc_type_value.load();
        // A failed write is not fatal: the type is known for this run and
        // is learned again at the next start.
        write_rtc_type(type);
        rtc_known = 1;
        show_message(type == RTC_TYPE_AT ? "Real Time Clock Identified is IBM AT-Standard"
                                         : "Real Time Clock Identified is NOT IBM AT-Standard",
                     screen_buffer, 0, ALIGN_CENTRE);
        dos_sleep(TRIAL_PAUSE_MS);
        return;
    }
    rtc_first_pass = 1;
    int16_t type = shift_block.rtc_type_value.load();
    shift_block.rtc_type_value.store(type == RTC_TYPE_AT ? RTC_TYPE_LATE : RTC_TYPE_AT);
}

}  // namespace

void identify_rtc(double offset) {
    if (rtc_first_pass) {
        rtc_prev_offset = offset;
        trial();
    } else {
        check(offset);
    }
}
