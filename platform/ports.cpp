// outp/inp of ports 0x70/0x71: a software model of the MC146818 real-time
// clock. The local clock is this RTC's clock: the seconds register and the
// divider reset move the process clock.
#include "platform/ports.h"
#include "platform/clock.h"
#include "platform/slew.h"
#include "platform/thread.h"

#include <time.h>

#include <cmath>
#include <mutex>

namespace {

enum { PORT_INDEX = 0x70, PORT_DATA = 0x71 };
enum { REG_SECONDS = 0x00, REG_MINUTES = 0x02, REG_HOURS = 0x04, REG_WEEKDAY = 0x06,
       REG_DAY = 0x07, REG_MONTH = 0x08, REG_YEAR = 0x09, REG_A = 0x0A, REG_B = 0x0B,
       REG_C = 0x0C, REG_D = 0x0D };
enum { UIP = 0x80, DV_MASK = 0x70, RS_MASK = 0x0F, DV_RUN = 0x20 };

// The update cycle: UIP reads set during this last part of each second.
constexpr double UIP_WINDOW_S = 0.002;

// Periodic-interrupt rate (Hz) by rate select, 32.768 kHz time base; 0: none.
// This is the chip's own table, kept apart from the one the shift thread
// computes with (clock/shift_thread.cpp): the model stands for the
// hardware, so a wrong entry in the program's copy shows as a shift that
// lands where the program did not aim, instead of being echoed.
const double rate_table[16] = {0, 256, 128, 8192, 4096, 2048, 1024, 512,
                               256, 128, 64, 32, 16, 8, 4, 2};

std::mutex rtc_mutex;
rtc_chip chip = RTC_CHIP_AT;
int configured_a = 0x2B;       // as configured, bit 7 included
int divider = DV_RUN;          // DV2..DV0 as last written (bits 6..4)
bool held = false;             // divider chain in reset
int index_register = 0;

int to_bcd(int v) { return ((v / 10) << 4) | (v % 10); }

bool from_bcd(int b, int* v) {
    int hi = (b >> 4) & 0x0F, lo = b & 0x0F;
    if (hi > 9 || lo > 9) return false;
    *v = hi * 10 + lo;
    return true;
}

// Local broken-down time of the process clock and its fraction of a second.
void local_now(tm* local, double* fraction) {
    double now = clock_now();
    double whole = std::floor(now);
    *fraction = now - whole;
    time_t t = static_cast<time_t>(whole);
    localtime_r(&t, local);
}

int read_register(int reg) {
    tm local{};
    double fraction = 0;
    switch (reg) {
    case REG_A: {
        local_now(&local, &fraction);
        int value = divider | (configured_a & RS_MASK);
        // A configured bit 7 stands for an update that never ends (tests of
        // the busy path); otherwise UIP follows the update cycle, which does
        // not run while the chain is held in reset.
        if ((configured_a & UIP) || (!held && fraction >= 1.0 - UIP_WINDOW_S)) value |= UIP;
        return value;
    }
    case REG_SECONDS: local_now(&local, &fraction); return to_bcd(local.tm_sec % 60);
    case REG_MINUTES: local_now(&local, &fraction); return to_bcd(local.tm_min);
    case REG_HOURS: local_now(&local, &fraction); return to_bcd(local.tm_hour);
    case REG_WEEKDAY: local_now(&local, &fraction); return to_bcd(local.tm_wday + 1);
    case REG_DAY: local_now(&local, &fraction); return to_bcd(local.tm_mday);
    case REG_MONTH: local_now(&local, &fraction); return to_bcd(local.tm_mon + 1);
    case REG_YEAR: local_now(&local, &fraction); return to_bcd(local.tm_year % 100);
    case REG_B: return 0x02;   // 24-hour mode, BCD, no interrupts enabled
    case REG_C: return 0x00;
    case REG_D: return 0x80;   // valid RAM and time
    default: return 0x00;
    }
}

void write_register(int reg, int value) {
    if (reg == REG_SECONDS) {
        int written;
        if (!from_bcd(value, &written) || written > 59) return;   // not a seconds value
        tm local{};
        double fraction;
        local_now(&local, &fraction);
        clock_step(static_cast<double>(written - local.tm_sec % 60));
        return;
    }
    if (reg != REG_A) return;   // the other registers are not modelled as writable
    // The model's rate select stays as configured; only the divider changes.
    int dv = value & DV_MASK;
    divider = dv;
    if ((dv & 0x60) == 0x60) {
        held = true;
        return;
    }
    if (dv != DV_RUN || !held) return;
    held = false;
    // Release at local time L: the chip begins its next second d after the
    // release, half a periodic-interrupt period late.
    double now = clock_now();
    double fraction = now - std::floor(now);
    double rate = rate_table[configured_a & RS_MASK];
    double half_period = rate > 0 ? 1.0 / (2.0 * rate) : 0.0;
    double restart_delay = chip == RTC_CHIP_LATE ? 1.0 : 0.5;
    // On the system clock this move is a slew where it can end in time.
    clock_shift(1.0 - restart_delay - half_period - fraction);
}

}  // namespace

void rtc_model_configure(rtc_chip new_chip, int register_a) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    chip = new_chip == RTC_CHIP_LATE ? RTC_CHIP_LATE : RTC_CHIP_AT;
    configured_a = register_a & 0xFF;
    divider = configured_a & DV_MASK;
    held = (divider & 0x60) == 0x60;
    index_register = 0;
}

void outp(int port, int value) {
    std::lock_guard<std::mutex> lock(rtc_mutex);
    value &= 0xFF;
    if (port == PORT_INDEX) {
        index_register = value & 0x7F;   // bit 7 is the NMI mask, not part of the index
    } else if (port == PORT_DATA) {
        write_register(index_register, value);
    }
}

int inp(int port) {
    thread_check_kill();
    std::lock_guard<std::mutex> lock(rtc_mutex);
    if (port == PORT_DATA) return read_register(index_register) & 0xFF;
    return 0xFF;   // the index port and unknown ports read as an open bus
}
