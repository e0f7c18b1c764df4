// RTC type identification: a trial shift of +0.25 s with the current
// candidate type, then, in a later cycle with an answer, a check that the
// measured offset moved by about that much. The type learned is kept in the
// file "rtc_type". Once known, the type's shifts are watched: a type that
// keeps moving the clock by the other type's amount is identified again.

#include "clock/identify.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "clock/correct.h"
#include "clock/fine.h"
#include "clock/shift_thread.h"
#include "clock/state.h"
#include "clock/state_files.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "screen/text.h"

int rtc_trials;
int rtc_off_landings;
bool rtc_watch_seen;
bool rtc_watch_last_answered;
double rtc_watch_last_offset;
double rtc_watch_last_time;
bool rtc_watch_pending;
double rtc_watch_offset;
double rtc_watch_request;
double rtc_watch_time;

void identify_reset() {
    rtc_trials = 0;
    rtc_off_landings = 0;
    rtc_watch_seen = false;
    rtc_watch_last_answered = false;
    rtc_watch_last_offset = 0.0;
    rtc_watch_last_time = 0.0;
    rtc_watch_pending = false;
    rtc_watch_offset = 0.0;
    rtc_watch_request = 0.0;
    rtc_watch_time = 0.0;
}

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

// The type is known from here on: no landing is watched across the
// identification, and a later one starts a new run of off landings.
void type_known(int16_t type) {
    // A failed write is not fatal: the type is known for this run and
    // is learned again at the next start.
    write_rtc_type(type);
    rtc_known = 1;
    rtc_trials = 0;
    rtc_off_landings = 0;
    rtc_watch_seen = false;
    rtc_watch_pending = false;
}

// Six trials without a result: the AT standard, the common chip, is taken.
// Its shifts are watched like those of an identified type, so a wrong guess
// is taken back by the watch if the shifts land off.
void give_up() {
    shift_block.rtc_type_value.store(RTC_TYPE_AT);
    type_known(RTC_TYPE_AT);
    char text[96];
    std::snprintf(text, sizeof text, "Real Time Clock not identified after %d trials, taken as IBM AT-Standard",
                  IDENTIFY_TRIALS);
    show_message(text, screen_buffer, 0, ALIGN_CENTRE);
    dos_sleep(TRIAL_PAUSE_MS);
}

void check(double x) {
    double moved = rtc_prev_offset - x;
    if (moved > ACCEPT_LOW && moved < ACCEPT_HIGH) {
        int16_t type = shift_block.rtc_type_value.load();
        type_known(type);
        show_message(type == RTC_TYPE_AT ? "Real Time Clock Identified is IBM AT-Standard"
                                         : "Real Time Clock Identified is NOT IBM AT-Standard",
                     screen_buffer, 0, ALIGN_CENTRE);
        dos_sleep(TRIAL_PAUSE_MS);
        return;
    }
    rtc_first_pass = 1;
    int16_t type = shift_block.rtc_type_value.load();
    shift_block.rtc_type_value.store(type == RTC_TYPE_AT ? RTC_TYPE_LATE : RTC_TYPE_AT);
    if (rtc_trials >= IDENTIFY_TRIALS) give_up();
}

}  // namespace

void identify_rtc(double offset) {
    if (rtc_first_pass) {
        rtc_prev_offset = offset;
        rtc_trials++;
        trial();
        // A refused trial is made again in the next call, unless it was the
        // last one.
        if (rtc_first_pass && rtc_trials >= IDENTIFY_TRIALS) give_up();
    } else {
        check(offset);
    }
}

void rtc_landing_check(bool answered, double offset, int last_result, double last_request) {
    if (discipline_fine() || !rtc_known) {
        rtc_watch_seen = false;
        rtc_watch_pending = false;
        rtc_off_landings = 0;
        return;
    }
    double now = clock_now();
    if (rtc_watch_seen) {
        // What the last cycle's correction did. A shift made right after a
        // measurement is watched; a shift without a measurement before it
        // (a cycle without answers), a coarse set, or a stopped thread that
        // may still have shifted leaves the next offset saying nothing
        // about one shift alone.
        if (last_result == RESULT_SHIFT_DONE && rtc_watch_last_answered) {
            rtc_watch_pending = true;
            rtc_watch_offset = rtc_watch_last_offset;
            rtc_watch_request = last_request;
            rtc_watch_time = rtc_watch_last_time;
        } else if (last_result == RESULT_SHIFT_DONE || last_result == RESULT_COARSE_DONE ||
                   last_result == RESULT_THREAD_TIMEOUT) {
            rtc_watch_pending = false;
        }
    }
    if (answered && rtc_watch_pending) {
        rtc_watch_pending = false;
        // From the measurement just before the shift to this one the clock
        // was moved by the shift alone (any other move dropped the watch),
        // so the offset fell by the amount the chip made, give or take the
        // clock's own drift since and the stamps' noise. The right type
        // lands within the thread's 16 ms of the request, the wrong one half
        // a second away, towards the other type. The tolerance of 0.1 s is a
        // fifth of that gap, and within the span the drift (at most 0.15 s)
        // can never carry a good landing near an off one.
        double elapsed = now - rtc_watch_time;
        if (std::isfinite(offset) && elapsed >= 0.0 && elapsed <= RTC_LANDING_SPAN) {
            double moved = rtc_watch_offset - offset;
            double other = shift_block.rtc_type_value.load() == RTC_TYPE_AT ? -RTC_TYPE_DIFFERENCE
                                                                            : RTC_TYPE_DIFFERENCE;
            bool off = std::fabs(moved - (rtc_watch_request + other)) < RTC_LANDING_TOLERANCE;
            rtc_off_landings = off ? rtc_off_landings + 1 : 0;
        }
        if (rtc_off_landings >= RTC_OFF_LANDINGS) {
            // The type is unknown again, before this cycle corrects by it.
            // The identification starts with the type the landings point
            // to; if its trial fails the candidates alternate as on a first
            // start.
            int16_t type = shift_block.rtc_type_value.load();
            shift_block.rtc_type_value.store(type == RTC_TYPE_AT ? RTC_TYPE_LATE : RTC_TYPE_AT);
            rtc_known = 0;
            rtc_first_pass = 1;
            rtc_trials = 0;
            rtc_off_landings = 0;
            rtc_watch_seen = false;
            show_message("Real Time Clock shifts land 0.5 s off, identifying its type again", screen_buffer,
                         0, ALIGN_CENTRE);
            return;
        }
    }
    rtc_watch_seen = true;
    rtc_watch_last_offset = answered && std::isfinite(offset) ? offset : 0.0;
    rtc_watch_last_answered = answered && std::isfinite(offset);
    rtc_watch_last_time = now;
}
