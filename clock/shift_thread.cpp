// The sub-second shift: the RTC's divider chain is held in reset and
// released at a computed millisecond, so the clock's following seconds begin
// (n - 1/2)/32 s earlier or later. One thread per attempt; the outcome goes
// to shift_status, then shift_done_event is posted.

#include "clock/shift_thread.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "clock/state.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "screen/fatal.h"

namespace {

enum { RTC_INDEX_PORT = 0x70, RTC_DATA_PORT = 0x71, RTC_SECONDS = 0x00, RTC_REGISTER_A = 0x0A };
enum { UIP_BIT = 0x80, RATE_SELECT_MASK = 0x0F, DIVIDER_RESET = 0x60 };
// Register A without its read-only UIP bit: the value written back to run.
enum { REGISTER_A_WRITABLE = 0x7F };

// One tick of the shift is 1/32 s; a request is made an odd number of
// half ticks (n - 1/2 ticks), and 125/4 ms is one tick in the target.
constexpr double TICK_S = 0.03125;
constexpr double HALF_TICK_S = 0.015625;
constexpr int TICK_MS_TIMES_4 = 125;
// The target millisecond: RELEASE_DELAY_MS into the second (the other
// type's rtc_type_value later still), moved by AIM_MS - H for the chip's
// half-period delay and back by the shift's ticks. A reading within AIM_MS
// of the target needs no sleep; the wake-up may miss the target by up to
// WAKE_TOLERANCE_MS - H.
constexpr int RELEASE_DELAY_MS = 500;
constexpr int AIM_MS = 16;
constexpr int WAKE_TOLERANCE_MS = 32;
// The priority the thread raises itself by for the timed wait.
constexpr int TIMED_WAIT_PRIORITY_DELTA = 2;

// Periodic-interrupt rate (Hz) by rate select for a 32.768 kHz base; the
// period is held in single precision, as the chip's table is usually kept.
// The RTC model has its own copy: it stands for the chip.
const float periodic_rate[16] = {0, 256, 128, 8192, 4096, 2048, 1024, 512,
                                 256, 128, 64, 32, 16, 8, 4, 2};

// The register-A wait of a chip without a periodic rate is bounded: it is
// given up as busy after about a second of local time, or after this many
// reads should the clock be moved meanwhile.
constexpr double RATE_WAIT_S = 1.0;
constexpr int RATE_WAIT_READS = 64;

// Largest request the tick count is formed from; anything near it is far
// outside what the timed wait can reach and is refused there anyway.
constexpr double LARGEST_REQUEST_S = 1.0;

int read_register(int reg) {
    outp(RTC_INDEX_PORT, reg);
    return inp(RTC_DATA_PORT);
}

void write_register(int reg, int value) {
    outp(RTC_INDEX_PORT, reg);
    outp(RTC_DATA_PORT, value);
}

void finish(shift_block_t* block, uint8_t status) {
    block->shift_status.store(status);
    event_post(&shift_done_event);
}

}  // namespace

int half_period_ms(int rate_select) {
    if (rate_select <= 0 || rate_select > 15) return -1;
    float period = 1.0f / periodic_rate[rate_select];
    return static_cast<int>(500 * period + 0.5);
}

int quantize_shift(double r, double* new_request) {
    if (std::isnan(r)) r = 0.0;
    if (r > LARGEST_REQUEST_S) r = LARGEST_REQUEST_S;
    if (r < -LARGEST_REQUEST_S) r = -LARGEST_REQUEST_S;
    int n;
    if (r > 0) {
        n = static_cast<int>(std::trunc(r / TICK_S)) + 1;
        *new_request = (n - 1) * TICK_S + HALF_TICK_S;
    } else {
        n = static_cast<int>(std::trunc(r / TICK_S));
        *new_request = n * TICK_S - HALF_TICK_S;
    }
    return n;
}

int target_millisecond(int rtc_type_value, int h, int n) {
    return rtc_type_value + RELEASE_DELAY_MS + (AIM_MS - h) - (TICK_MS_TIMES_4 * n) / 4;
}

int timed_wait_sleep(int m, int target, int h) {
    if (std::abs(m - target) < AIM_MS) return 0;
    int d = target - m - h;
    int sleep = m < target ? d : d + 1000;
    // A negative length is not slept: the wake-up check then refuses the
    // attempt instead of the thread sleeping for an unsigned eternity.
    return sleep < 0 ? 0 : sleep;
}

int bcd_advance(int s) {
    if (s == 0x59) return -1;
    if ((s & 0x0F) == 9) return (s + 0x10) & 0xF0;
    return s + 1;
}

int run_shift_attempt(double request, int wait_ms, int* thread_id) {
    shift_block.shift_request.store(request);
    shift_block.shift_status.store(SHIFT_PENDING);
    event_reset(&shift_done_event);
    int id = thread_start(ShiftTime_subseconds_thread, THREAD_STACK, &shift_block);
    if (id < 0) fatal_stop("Could not start ShiftTime_subseconds_thread, press a key to exit");
    if (thread_id != nullptr) *thread_id = id;
    if (event_wait(&shift_done_event, wait_ms) == 0) return 0;
    thread_kill(id);
    return -1;
}

void ShiftTime_subseconds_thread(void* argument) {
    shift_block_t* block = static_cast<shift_block_t*>(argument);

    // Step 1: register A, until it names a periodic rate (bounded).
    double wait_start = clock_now();
    int a = 0;
    for (int reads = 1;; reads++) {
        a = read_register(RTC_REGISTER_A);
        if ((a & RATE_SELECT_MASK) != 0) break;
        double waited = clock_now() - wait_start;
        if (reads >= RATE_WAIT_READS || waited >= RATE_WAIT_S || waited < 0) {
            finish(block, SHIFT_BUSY);
            return;
        }
        dos_sleep(1);
    }
    int run_value = a & REGISTER_A_WRITABLE;
    int reset_value = run_value | DIVIDER_RESET;
    int h = half_period_ms(a & RATE_SELECT_MASK);

    // A request that is not a number has no moment to aim at.
    double request = block->shift_request.load();
    if (std::isnan(request)) {
        finish(block, SHIFT_MISSED);
        return;
    }
    double quantized = 0.0;
    int n = quantize_shift(request, &quantized);
    block->shift_request.store(quantized);
    int type = block->rtc_type_value.load();
    int target = target_millisecond(type, h, n);

    set_priority(PRTYS_THREAD, PRTYC_FOREGROUNDSERVER, TIMED_WAIT_PRIORITY_DELTA);

    // Timed wait: aim h ms before the target; the timer tick carries the
    // wake-up onto it.
    ftime_reading reading{};
    clock_ftime(&reading);
    int sleep = timed_wait_sleep(reading.milliseconds, target, h);
    if (sleep > 0) dos_sleep(sleep);

    clock_ftime(&reading);
    int error = reading.milliseconds - target;
    // The other type's target for a shift back lies in the next second.
    if (type != RTC_TYPE_AT && quantized < 0) error += 1000;
    sleep_error.store(error);
    if (std::abs(error) > WAKE_TOLERANCE_MS - h) {
        finish(block, SHIFT_MISSED);
        return;
    }

    if (read_register(RTC_REGISTER_A) & UIP_BIT) {
        finish(block, SHIFT_BUSY);
        return;
    }
    int seconds = read_register(RTC_SECONDS);
    if (type != RTC_TYPE_AT && quantized > 0) {
        int advanced = bcd_advance(seconds);
        if (advanced < 0) {
            finish(block, SHIFT_BUSY);
            return;
        }
        write_register(RTC_SECONDS, advanced);
    }

    must_complete_enter();
    write_register(RTC_REGISTER_A, reset_value);
    write_register(RTC_REGISTER_A, run_value);
    must_complete_exit();

    finish(block, SHIFT_DONE);
}
