// Slewing the system clock: a sub-second shift carried out by running the
// kernel clock faster or slower (its tick, through adjtimex) by at most 10 %
// until it has moved by exactly the shift, then at its own rate again, so
// no reader of the real-time clock ever sees it go back. Coarse sets stay
// steps; the virtual and manual clocks always step.
//
// The slew runs on a thread of its own: clock_slew returns at once, and
// clock_slew_wait waits for the end. The rate is put back on every way out
// (clock_restore_rate at the end of the program, clock_restore_rate_in_signal
// in the fatal signals), and a state file beside the system lock says, while
// a slew runs, what the rate was before it and what it is now; a start that
// finds the file and the kernel still at that slewing rate (the program was
// killed mid-slew) puts the rate back first (clock_slew_recover).
#pragma once

// The kernel clock's rate as adjtimex reads and sets it.
struct kernel_rate {
    long tick;   // microseconds per clock tick (nominal 1e6 / USER_HZ)
    long freq;   // frequency offset, ppm scaled by 2^16 (read, never changed here)
};

// The kernel calls behind the slew, as a table a test can replace.
struct kernel_clock_ops {
    int (*read_rate)(kernel_rate* out);          // 0 or an errno
    int (*write_tick)(long tick);                // 0 or an errno
    double (*raw_now)();                         // a clock no rate change moves (s)
    void (*pause_until)(double raw);             // pause until raw_now() reaches raw
    int (*step)(double delta);                   // step the real-time clock by delta s
    long nominal_tick;                           // microseconds per tick at the nominal rate
    const char* state_path;                      // the state file of a running slew
};
// Install ops (a test's stand-in); nullptr puts the kernel's own back.
void kernel_clock_install(const kernel_clock_ops* ops);

// ---- the arithmetic ----------------------------------------------------------
// The fastest a slew runs, off the clock's own rate.
constexpr double SLEW_RATE_LIMIT = 0.1;
// A remainder below this is left to the next measurement (stamps are whole
// milliseconds); it is never stepped, so the clock never goes back.
constexpr double SLEW_RESIDUE_S = 1e-6;

// One pass of a slew: the tick moved by tick_offset (always > 0; the sign
// follows the amount) for duration seconds.
struct slew_pass {
    long tick_offset;
    double duration;
};
// The pass for what is still to move, from the tick base_tick: as fast as
// 10 % allows and the kernel's tick range (nominal +-10 %) takes, but slow
// enough that it lasts 50 ms, or ten times the lateness (s) of the last
// pause, so a pause ending late leaves at most a tenth. false when the
// remainder is below SLEW_RESIDUE_S or no tick moves it that way.
bool slew_pass_for(double remaining, long base_tick, long nominal_tick, double lateness, slew_pass* out);
// How far a pass of tick_offset moves the clock in elapsed seconds.
double slew_moved(long tick_offset, long nominal_tick, double elapsed);
// How long a slew of delta takes from base_tick, its last passes included;
// negative when the kernel takes no rate that carries it out.
double slew_time_needed(double delta, long base_tick, long nominal_tick);
// Carry out a slew of delta from base with ops, pass after pass (at most a
// few) until the remainder is below SLEW_RESIDUE_S or the slew is called
// off (clock_restore_rate); the tick is base.tick again at the end. Returns
// the amount not carried out. The slew thread runs this; tests call it.
double slew_carry_out(const kernel_clock_ops* ops, const kernel_rate& base, double delta);

// ---- the service -----------------------------------------------------------
// Move the system clock by delta as a slew that ends by deadline (local
// clock, s since 1970): 0 when the slew has started, 1 when it was a step
// (it cannot end in time, the rate cannot be read, or no state file can be
// written), or the step's error code.
int clock_slew(double delta, double deadline);
// Wait until a running slew has ended (at most its own length and a
// second more; then it is called off). Returns at once when none runs.
void clock_slew_wait();
// Put the rate back now and call a running slew off; it is safe to call at
// any time from any thread, and again.
void clock_restore_rate();
// The same at the end of the program: from then on every shift is a step,
// so no slew starts between it and the exit.
void clock_slew_close();
// The same from a signal handler: async-signal-safe, the kernel's own calls.
void clock_restore_rate_in_signal();
// At the start on the system clock (with the instance lock held): a slew
// of ours left unfinished is recognised by its state file and the kernel
// still at the rate the file names; the rate the file saved is put back.
// 1 when it put a rate back, 0 when there was nothing to do.
int clock_slew_recover();

// A sub-second shift of the local clock (the RTC model's divider release):
// a step on the virtual and manual clocks; on the system clock a slew that
// ends by the shift deadline, else a step.
int clock_shift(double delta);
// When the next cycle's first exchange may come (local clock, s since
// 1970); the cycle sets it before each correction.
void clock_shift_deadline(double local_seconds);
