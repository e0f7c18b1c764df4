// The CHRONARK_* environment settings, read once at start-up.
#pragma once

// Reads CHRONARK_CLOCK, CHRONARK_CLOCK_OFFSET, CHRONARK_CLOCK_DRIFT_PPM,
// CHRONARK_RTC, CHRONARK_RTC_REGA and selects the clock and the RTC model.
// Returns 0, or -1 after printing a message that names the setting and lists
// its valid values (or the missing capability for the system clock).
int settings_apply();
