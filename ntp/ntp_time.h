// NTP time: the local clock read as NTP seconds, and the conversions
// between time stamps, Unix seconds, fixed point and calendar text.
#pragma once
#include <cstdint>

// NTP seconds = seconds since 1970 + 2208988800 (mod 2^32).
constexpr uint32_t NTP_UNIX_OFFSET = 2208988800u;

// One reading of the local clock.
struct ntp_time {
    uint32_t seconds;        // NTP seconds
    uint16_t milliseconds;   // 0..999
};

// Fill reading from the local clock and return it.
ntp_time* ntp_now(ntp_time* reading);

// The local clock at its full resolution (nanoseconds) as a 64-bit NTP
// time stamp (see ntp_fixed): the fraction is the nanoseconds * 2^32 / 10^9,
// truncated.
uint64_t ntp_now_fixed();

// Conversions.
uint32_t unix_to_ntp_seconds(int64_t unix_seconds);
int64_t ntp_to_unix_seconds(uint32_t ntp_seconds);   // mod 2^32, 0..2^32-1
// NTP seconds name one second in every era of 2^32 s (136 years; era 1
// begins 2036-02-07 06:28:16 UTC). This gives the Unix seconds of the one
// that lies nearest near_unix: within (-2^31, 2^31] s of it.
int64_t ntp_to_unix_near(uint32_t ntp_seconds, int64_t near_unix);
// seconds + fraction * 2^-32, both words unsigned, in host order.
double ntp_stamp_to_seconds(uint32_t seconds, uint32_t fraction);
// milliseconds * 4294967.296 truncated toward zero.
uint32_t milliseconds_to_fraction(unsigned milliseconds);
// seconds + milliseconds / 1000.0.
double reading_to_seconds(const ntp_time* reading);
// Calendar text of NTP seconds: asctime of the local time (25 characters,
// ending in a newline) into out (at least 26 bytes), in the era nearest the
// local clock. Returns false and leaves out empty when that second lies
// before 1970 (no date).
bool ntp_calendar_text(uint32_t ntp_seconds, char* out, int size);
// NTP seconds of a time stamp held as a double: truncated toward zero, mod 2^32.
uint32_t stamp_to_ntp_seconds(double stamp);

// A time stamp as one 64-bit fixed-point value: the seconds in the high 32
// bits, the fraction (units of 2^-32 s) in the low 32 bits.
uint64_t ntp_fixed(uint32_t seconds, uint32_t fraction);
// A time stamp held as a double in NTP seconds, as that value: the seconds
// taken mod 2^32, the fraction rounded to the nearest 2^-32 s. Not finite: 0.
uint64_t seconds_to_ntp_fixed(double stamp);
// a - b in seconds: the difference of two fixed-point stamps taken modulo
// 2^32 s as a signed number, so it is right across an era boundary whenever
// the true difference lies within +-68 years.
double ntp_fixed_difference(uint64_t a, uint64_t b);
