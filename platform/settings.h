// The CHRONARK_* environment settings, read once at start-up.
#pragma once

// Reads CHRONARK_CLOCK, CHRONARK_CLOCK_OFFSET, CHRONARK_CLOCK_DRIFT_PPM,
// CHRONARK_RTC, CHRONARK_RTC_REGA, CHRONARK_START, CHRONARK_DISCIPLINE and
// CHRONARK_SELECT, and selects the clock and the RTC model.
// Returns 0, or -1 after printing a message that names the setting and lists
// its valid values (or the missing capability for the system clock).
int settings_apply();
// The same for a run that only reads the clock (a one-off query): the
// system clock is then read as the host's real-time clock is (the virtual
// clock without an offset), so no capability is needed.
int settings_apply_read_only();
// CHRONARK_CLOCK=manual, the clock that moves only when a test moves it, is
// taken only while allowed by this call, which only test programs make;
// otherwise it is refused like any unknown clock.
void settings_allow_manual_clock(bool allowed);
// CHRONARK_START=quick was given (after settings_apply): the run starts
// with a quick sync. Unset or "loop": false.
bool settings_quick_start();
// CHRONARK_DISCIPLINE=fine was given (after settings_apply): the loop's
// frequency goes to the clock and corrections are exact. Unset or
// "classic": false.
bool settings_fine_discipline();
// CHRONARK_SELECT=agree was given (after settings_apply): only the servers
// whose correctness intervals agree form the ensemble. Unset or "all":
// false.
bool settings_agree_select();
