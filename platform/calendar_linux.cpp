// The calendar through the C library's broken-down time (localtime_r,
// asctime_r, gmtime_r).
#include "platform/calendar.h"

#include <time.h>

#include <cstring>

// Turns seconds since 1970 into local or UTC calendar fields or text. Each conversion works in its
// own buffers and writes to the caller's memory only after the C library has succeeded.
static_assert(sizeof(time_t) >= 8, "time_t must hold dates after 2038");

// localtime_r need not reread TZ by itself, so a changed TZ is sure to count only after this call.
void calendar_set_zone() { tzset(); }

bool calendar_local(int64_t unix_seconds, date_time* out) {
    time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;
    out->hours = local.tm_hour;
    out->minutes = local.tm_min;
    out->seconds = local.tm_sec;
    out->hundredths = 0;
    out->day = local.tm_mday;
    // tm counts months from 0 and years from 1900: tm_mon 2 and tm_year 101 give March 2001.
    out->month = local.tm_mon + 1;
    out->year = local.tm_year + 1900;
    out->tz_offset = local.tm_gmtoff;
    out->weekday = local.tm_wday;
    return true;
}

bool calendar_local_text(int64_t unix_seconds, char* out, int size) {
    if (out == nullptr || size <= 0) return false;
    time_t t = static_cast<time_t>(unix_seconds);
    tm broken{};
    if (!localtime_r(&t, &broken)) return false;
    // asctime_r needs 26 bytes for years up to 9999 (and refuses larger ones).
    char text[64];
    if (!asctime_r(&broken, text)) return false;
    std::size_t n = std::strlen(text);
    // The usual text has 25 characters, so size 25 keeps 24 and drops the newline.
    if (n >= static_cast<std::size_t>(size)) n = static_cast<std::size_t>(size) - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

bool calendar_utc_text(int64_t unix_seconds, char* out, int size) {
    if (out == nullptr || size <= 0) return false;
    time_t t = static_cast<time_t>(unix_seconds);
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return false;
    char text[64];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) return false;
    std::size_t n = std::strlen(text);
    // One byte stays for the terminator: size 11 keeps 10 characters, the bare date of a
    // four-digit year.
    if (n >= static_cast<std::size_t>(size)) n = static_cast<std::size_t>(size) - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return true;
}
