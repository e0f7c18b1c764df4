// The discipline's two state files, "drift" and "rtc_type": their one reader
// (start-up) and their one writer each (the loop filter, the identification).
#pragma once
#include <cstdint>

// Replace the state file name with text (see file_replace): through a
// temporary file, flushed and renamed, or rewritten in place where no
// temporary can be made. A file that cannot be opened or written never
// ends the run: "Unable to open NAME: REASON" or "Unable to write NAME:
// REASON" is told once on message line 0 (see file_fault_tell), and the
// old file stays. Returns 0, or -1 when it failed.
int replace_state_file(const char* name, const char* text);

// Rewrite drift atomically; a value that is not finite is never written.
void write_drift();

// The largest frequency error a drift file is believed for, in seconds per
// second (500 ppm, the kernel's own limit). No quartz clock is off by more
// than a few hundred ppm; a file beyond this is damaged or planted, and
// believing it would move the clock by that share of every interval.
constexpr double DRIFT_FREQ_LIMIT = 500e-6;

// Read drift (start-up): drift_freq, drift_stamp and drift_known from a
// well-formed file within DRIFT_FREQ_LIMIT; otherwise no drift is known.
void read_drift_file();

// Rewrite rtc_type with the type learned; a failed write keeps the old file.
void write_rtc_type(int16_t type);
// Read rtc_type (start-up): shift_block.rtc_type_value and rtc_known from a
// file that holds exactly 0 or 500; otherwise the type is unknown and the
// candidate is the AT standard. Returns one of the codes below.
enum { RTC_TYPE_FILE_READ = 0, RTC_TYPE_FILE_NONE = 1, RTC_TYPE_FILE_DAMAGED = 2 };
// The longest rtc_type text read: "500" and room for a line end or spaces.
constexpr int RTC_TYPE_TEXT_LIMIT = 32;
int read_rtc_type_file();
