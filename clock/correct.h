// Correction dispatch: a coarse set, nothing, or a sub-second shift.
#pragma once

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

// Apply the pending correction; returns one of the codes above.
int correct_clock(double* correction);
int ShiftTime(double amount);
// What a correct_clock result leaves of the correction: none after a coarse
// set, the rest after a shift by request (the amount the thread made);
// other results leave it as it is. The report applies it with the result.
void account_correction(int result, double request);
