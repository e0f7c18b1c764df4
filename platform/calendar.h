// The calendar: broken-down local time in the zone that TZ names, for the
// parts of the program above the platform.
#pragma once
#include <cstdint>

#include "platform/clock.h"

// Take the time zone from the environment variable TZ (tzset).
void calendar_set_zone();
// The local date and time of unix_seconds (seconds since 1970 UTC), whole
// seconds (hundredths 0), with that moment's UTC offset: true, or false when
// the moment has no calendar date (out is then left as it was).
bool calendar_local(int64_t unix_seconds, date_time* out);
// The asctime text of the local time of unix_seconds
// ("Thu Mar 14 09:05:30 2001\n"), cut to fit size bytes: true, or false
// when there is none (out is then left as it was).
bool calendar_local_text(int64_t unix_seconds, char* out, int size);
// The UTC date and time of unix_seconds as "YYYY-MM-DD HH:MM:SS UTC", cut
// to fit size bytes: true, or false when the moment has no calendar date
// (out is then left as it was).
bool calendar_utc_text(int64_t unix_seconds, char* out, int size);
