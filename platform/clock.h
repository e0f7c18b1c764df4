// The process clock: every reading and every change of the local time goes
// through here. Three backends stand behind one table of functions:
// virtual (default: host time plus a process offset and drift, the host clock
// is never touched), system (the real clock, needs CAP_SYS_TIME) and manual
// (for tests: time moves only when a test or a sleep moves it).
#pragma once
#include <cstdint>

#include "platform/crit_section.h"

// One _ftime reading: whole seconds since 1970 UTC and milliseconds 0..999.
struct ftime_reading {
    int64_t seconds;
    int milliseconds;
};

// Broken-down local date and time as the coarse set reads and writes it.
// tz_offset is the UTC offset of this broken-down time in seconds east of
// UTC (tm_gmtoff), so setting from the record needs no daylight-saving guess.
struct date_time {
    int hours, minutes, seconds, hundredths;
    int day, month, year;  // day 1..31, month 1..12, year e.g. 2026
    long tz_offset;        // seconds east of UTC
    int weekday;           // 0 = Sunday
};

// The backend table (set once at start-up, or by a test).
struct clock_ops {
    double (*now)();                 // local time, seconds since 1970 UTC
    int (*step)(double delta);       // move the local clock by delta s; 0 or an error code
    int (*set)(double seconds);      // set the local clock to seconds since 1970; 0 or error
    // Pause until the local clock reads `due` (seconds since 1970). A killed
    // thread ends in it; the main thread returns early once a stop was
    // requested. The manual clock jumps to `due` instead of waiting.
    void (*sleep_until)(double due);
};

enum clock_backend { CLOCK_VIRTUAL = 0, CLOCK_SYSTEM = 1, CLOCK_MANUAL = 2 };

// Select the backend. For CLOCK_VIRTUAL, offset (s) and drift_ppm set the
// start error and frequency error of the process clock; for CLOCK_MANUAL,
// offset is the start reading in seconds since 1970. Returns 0, or -1 when
// the system backend lacks CAP_SYS_TIME (with a message on stderr naming it).
int clock_select(clock_backend backend, double offset, double drift_ppm);
clock_backend clock_current_backend();

// Current local time in seconds since 1970 UTC (full resolution).
double clock_now();
// The local clock at the resolution the host clock reads: whole seconds
// since 1970 UTC and nanoseconds 0..999999999.
struct fine_reading {
    int64_t seconds;
    int32_t nanoseconds;
};
void clock_now_fine(fine_reading* out);
// _ftime: seconds and milliseconds of the local clock.
void clock_ftime(ftime_reading* out);
// Move the local clock by delta seconds (sub-second shifts, RTC model).
int clock_step(double delta);
// DosGetDateTime / DosSetDateTime on the local clock, in local time (TZ).
int datetime_get(date_time* out);
int datetime_set(const date_time* in);   // 0 or a non-zero error code

// The clock's frequency control: from now on the local clock runs faster
// by fraction (s/s; negative: slower) than it would by itself, within the
// kernel's +-500 ppm. The system clock takes it as the kernel's frequency
// offset (kept when the program ends); the virtual and manual clocks by the
// same arithmetic in the process clock. applied (may be null) receives what
// the clock took, clamped and in the kernel's 2^-16 ppm steps. 0 or an
// error code. clock_select puts the virtual and manual clocks back to 0.
int clock_set_frequency(double fraction, double* applied);
double clock_frequency();

// Seconds from an arbitrary origin that run with time itself and never
// with a change of the local clock: the host's monotonic clock on the
// virtual and system backends; on the manual clock its reading less every
// step and set made on it (its sleeps and clock_manual_advance move it).
// For the length of a stretch of work that a coarse set may fall within.
double clock_steady_now();

// Manual clock only: move time forward by delta seconds of the reference;
// the clock itself moves by delta times (1 + its frequency offset).
void clock_manual_advance(double delta);
// Manual clock only: seconds of the reference since the clock was selected,
// every advance's delta and every sleep's jump at the clock's rate at the
// time. It equals clock_steady_now() while no frequency offset is set; with
// one, it is the true time against which the offset shows.
double clock_manual_reference();

// DosSleep: suspend the calling thread for ms milliseconds; it ends on the
// first 1/32 s tick of the local clock at or after the due time. ms <= 0 only
// yields. A killed thread ends here (see thread.h); the main thread returns
// early once a stop was requested (see signals.h).
void dos_sleep(int ms);
