// What the kernel is told about the system clock: whether it is
// synchronised, and how far off it may be (adjtimex maxerror, esterror).
// timedatectl, systemd-time-wait-sync and the kernel's own update of the
// hardware clock (every 11 minutes while synchronised) follow it. The
// kernel's PLL is never switched on: the program disciplines the clock.
//
// The calls go through a small table of functions, so tests install a fake
// instead of telling the host's kernel anything.
#pragma once

// The kernel's limit: a maxerror of 16 s or more counts as unsynchronised.
constexpr long KERNEL_MAXERROR_LIMIT_US = 16000000L;

struct kernel_time_ops {
    // Clear STA_UNSYNC and set the two error figures (microseconds); the
    // other status bits stay as they are. 0 or an errno value.
    int (*mark_synchronised)(long maxerror_us, long esterror_us);
    // Set STA_UNSYNC (and maxerror to the limit). 0 or an errno value.
    int (*mark_unsynchronised)();
};

// Install ops (nullptr: the real adjtimex again). For tests.
void kernel_time_install(const kernel_time_ops* ops);

// Whether the telling about to be made also steps the clock forward by a
// nanosecond, which wakes the watchers of clock sets (a status alone wakes
// nobody): the first telling after the kernel was unsynchronised and the
// two after it. Counts the telling; the real mark_synchronised asks it.
// kernel_time_install starts the count again.
bool kernel_time_wake_step(bool was_unsynchronised);

// Tell the kernel the clock is synchronised within the given bounds.
int kernel_time_synchronised(long maxerror_us, long esterror_us);
// Whether this process has told the kernel it is synchronised since the
// last kernel_time_release.
bool kernel_time_told();
// Mark the clock unsynchronised again if this process had said otherwise.
// Safe in a signal handler (one system call, no lock, no allocation), so
// every way out of the program can call it.
void kernel_time_release();

// The kernel clock's frequency offset (adjtimex ADJ_FREQUENCY), the one
// control of the system clock's rate that the fine discipline uses; the
// kernel keeps it when the program ends. Its own small table, so tests
// install a fake.
constexpr double KERNEL_FREQUENCY_LIMIT = 500e-6;   // the kernel's +-500 ppm
struct kernel_frequency_ops {
    // Set the frequency offset, ppm scaled by 2^16 (the kernel's unit).
    // 0 or an errno value.
    int (*set_frequency)(long scaled_ppm);
};
// Install ops (nullptr: the real adjtimex again). For tests.
void kernel_frequency_install(const kernel_frequency_ops* ops);
// The kernel's unit for a fractional frequency (positive: the clock runs
// faster), within +-500 ppm.
long kernel_frequency_scaled(double fraction);
// Set the kernel's frequency offset to fraction (clamped to +-500 ppm).
int kernel_frequency_set(double fraction);
