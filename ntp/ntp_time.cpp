// The local clock read as NTP time, and the conversions between NTP time
// stamps, seconds and calendar text.

#include "ntp/ntp_time.h"

#include <cmath>
#include <ctime>

#include "platform/calendar.h"
#include "platform/clock.h"

// Dates of era 1 (from 2036) lie past 2038 and need a 64-bit time_t.
static_assert(sizeof(time_t) >= 8, "time_t must hold dates after 2038");

// The reading comes from the process clock (platform/clock.h): UTC seconds
// and milliseconds, independent of the time zone, which only the calendar
// text applies (through TZ, as localtime does).
ntp_time* ntp_now(ntp_time* reading) {
    ftime_reading now;
    clock_ftime(&now);
    reading->seconds = unix_to_ntp_seconds(now.seconds);
    int ms = now.milliseconds;
    if (ms < 0) ms = 0;
    if (ms > 999) ms = 999;
    reading->milliseconds = static_cast<uint16_t>(ms);
    return reading;
}

uint64_t ntp_now_fixed() {
    fine_reading now;
    clock_now_fine(&now);
    uint64_t fraction = (static_cast<uint64_t>(now.nanoseconds) << 32) / 1000000000u;
    return ntp_fixed(unix_to_ntp_seconds(now.seconds), static_cast<uint32_t>(fraction));
}

uint32_t unix_to_ntp_seconds(int64_t unix_seconds) {
    // Unsigned 32-bit arithmetic: wraps in 2036 and for times before 1900.
    return static_cast<uint32_t>(static_cast<uint64_t>(unix_seconds) + NTP_UNIX_OFFSET);
}

int64_t ntp_to_unix_seconds(uint32_t ntp_seconds) {
    return static_cast<int64_t>(static_cast<uint32_t>(ntp_seconds - NTP_UNIX_OFFSET));
}

int64_t ntp_to_unix_near(uint32_t ntp_seconds, int64_t near_unix) {
    constexpr int64_t ERA = int64_t{1} << 32;
    // The Unix seconds of era 0 (-2208988800 .. 2085978495), moved by the
    // whole eras that bring them nearest near_unix (k = floor((d + 2^31) / 2^32)).
    int64_t base = static_cast<int64_t>(ntp_seconds) - static_cast<int64_t>(NTP_UNIX_OFFSET);
    int64_t d = near_unix - base + ERA / 2;
    int64_t eras = d >= 0 ? d / ERA : -((-d + ERA - 1) / ERA);
    return base + eras * ERA;
}

double ntp_stamp_to_seconds(uint32_t seconds, uint32_t fraction) {
    return static_cast<double>(seconds) + static_cast<double>(fraction) * (1.0 / 4294967296.0);
}

uint32_t milliseconds_to_fraction(unsigned milliseconds) {
    // A reading never holds more than 999 ms; larger values are held at 999
    // so the result stays inside 32 bits. Exact integer form of
    // milliseconds * 4294967.296 truncated: for 0..999 the double product
    // gives the same words (250 ms: 1073741824), but the integer form needs
    // no argument about rounding.
    if (milliseconds > 999) milliseconds = 999;
    return static_cast<uint32_t>(static_cast<uint64_t>(milliseconds) * 4294967296ull / 1000u);
}

double reading_to_seconds(const ntp_time* reading) {
    return static_cast<double>(reading->seconds) + reading->milliseconds / 1000.0;
}

bool ntp_calendar_text(uint32_t ntp_seconds, char* out, int size) {
    if (out && size > 0) out[0] = '\0';
    if (!out || size <= 0) return false;
    // The era is the one nearest the local clock (RFC 5905's rule), not a
    // pivot year fixed here: the offset of an exchange is taken modulo 2^32 s
    // around the local clock as well, so a date and the offset beside it
    // always agree, and the rule holds past 2104 where any pivot runs out.
    // A date before 1970 is no time this program runs at: no date, as a
    // value that is not a time at all (a server's unset stamp) shows none.
    double clock = std::floor(clock_now());
    int64_t near_unix = std::isfinite(clock) && std::fabs(clock) < 9.0e15 ? static_cast<int64_t>(clock) : 0;
    int64_t unix_seconds = ntp_to_unix_near(ntp_seconds, near_unix);
    if (unix_seconds < 0) return false;
    return calendar_local_text(unix_seconds, out, size);
}

uint32_t stamp_to_ntp_seconds(double stamp) {
    if (!std::isfinite(stamp)) return 0;
    double whole = std::trunc(stamp);
    double wrapped = std::fmod(whole, 4294967296.0);
    if (wrapped < 0) wrapped += 4294967296.0;
    return static_cast<uint32_t>(wrapped);
}

uint64_t ntp_fixed(uint32_t seconds, uint32_t fraction) {
    return (static_cast<uint64_t>(seconds) << 32) | fraction;
}

uint64_t seconds_to_ntp_fixed(double stamp) {
    if (!std::isfinite(stamp)) return 0;
    double whole = std::floor(stamp);
    double fraction = std::round((stamp - whole) * 4294967296.0);
    if (fraction >= 4294967296.0) {
        fraction = 0.0;
        whole += 1.0;
    }
    double seconds = std::fmod(whole, 4294967296.0);
    if (seconds < 0) seconds += 4294967296.0;
    return ntp_fixed(static_cast<uint32_t>(seconds), static_cast<uint32_t>(fraction));
}

double ntp_fixed_difference(uint64_t a, uint64_t b) {
    // Unsigned subtraction wraps modulo 2^64, which is modulo 2^32 s in this
    // fixed point; read as signed it is the nearest difference.
    return static_cast<double>(static_cast<int64_t>(a - b)) * (1.0 / 4294967296.0);
}
