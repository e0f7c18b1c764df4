// The sub-second RTC shift thread and the pieces of its arithmetic.
#pragma once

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
