// What leaves the program after each cycle: the kernel told, the status
// file, the metrics file.
#pragma once
#include <string>

// Tell the kernel about the system clock (set at start-up for the system
// clock; tests set it with a fake kernel installed).
extern bool tell_kernel;

// At the end of a cycle, before its report starts (the report changes the
// correction): corrected says a correction step ran, result its result.
// A cycle with answers and a correction step tells the kernel the clock is
// synchronised within the cycle's bounds; a cycle without answers leaves
// the kernel alone (it grows maxerror by itself and marks the clock
// unsynchronised at 16 s), and so does a cycle that identifies the RTC
// type (its trial moves the clock by a quarter second). Then the summary
// is taken and the files are replaced; a file that cannot be written is
// said once on message line 0, and again only after it was written since.
void publish_cycle(bool corrected, int result);

// Once the instance lock is held: the status file beside it, the metrics
// file at metrics (empty: none), and the kernel told on the system clock.
void publish_cycle_setup(const std::string& metrics);

// Back to the start values.
void publish_cycle_reset();
