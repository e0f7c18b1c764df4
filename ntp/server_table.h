// The server table, the NTP packet layout and the time-stamp conventions.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/sync.h"

enum { MAX_SERVERS = 22, SERVER_NAME_SIZE = 84, MAX_SERVER_NAME = 83 };

// NTP seconds = seconds since 1970 + 2208988800 (mod 2^32).
constexpr uint32_t NTP_UNIX_OFFSET = 2208988800u;

// NTP packet offsets (RFC 1305 layout, big-endian on the wire).
enum {
    NTP_LI_VN_MODE = 0, NTP_STRATUM = 1, NTP_POLL = 2, NTP_PRECISION = 3,
    NTP_ROOT_DELAY = 4, NTP_ROOT_DISPERSION = 8, NTP_REFERENCE_ID = 12,
    NTP_REFERENCE_TS = 16, NTP_ORIGINATE_TS = 24, NTP_RECEIVE_TS = 32,
    NTP_TRANSMIT_TS = 40, NTP_AUTHENTICATOR = 48,
    NTP_REQUEST_LENGTH = 48, NTP_REPLY_MAX = 60
};

// status of an exchange: 0 no reply, 1 good, 2 leap indicator 3 (alarm),
// stratum 0 (kiss-o'-death) or stratum 16 and up (unsynchronised);
// 3..6 a reply whose time stamps cannot describe one exchange (a bad reply,
// see stamps_verdict): 3 its receive stamp unset (zero or all ones), 4 its
// transmit stamp unset, 5 the server's time between receive and transmit
// negative or longer than our wait, 6 the round trip negative beyond the
// stamps' resolution or longer than our wait;
// negative = bitwise NOT of a bad reply length.
enum { STATUS_NO_REPLY = 0, STATUS_GOOD = 1, STATUS_ALARM = 2,
       STATUS_RECEIVE_UNSET = 3, STATUS_TRANSMIT_UNSET = 4, STATUS_SERVER_TIME = 5,
       STATUS_ROUND_TRIP = 6 };
// Whether status is one of the impossible-stamp codes 3..6.
inline bool status_is_bad_stamps(int32_t status) {
    return status >= STATUS_RECEIVE_UNSET && status <= STATUS_ROUND_TRIP;
}

struct server_record {
    char name[SERVER_NAME_SIZE];   // host name or dotted-decimal address
    int32_t status;
    int32_t sock;
    uint8_t reply[NTP_REPLY_MAX];  // words at 4,8,16..44 in host order
    double org_stamp;              // T1, NTP seconds
    double rx_stamp;               // T2, NTP seconds
    double tx_stamp;               // T3, NTP seconds
    double recv_stamp;             // T4, NTP seconds
    double half_delay;             // s
    double offset;                 // s, server minus client
    double mean;                   // s
    double mean_square;            // s^2
    double variance;               // s^2
    double max_dev;                // s, >= 0
    double min_dev;                // s, <= 0
};

extern server_record server_table[MAX_SERVERS];

// The server data: the table, the servers configured, the ones that
// answered in this cycle, and the lock over them.
//
// Lock order: data_lock before log_lock (console); only the F11 command
// holds both.
extern uint8_t server_count;                 // 0..22, fixed before any thread starts
extern int8_t answered_list[MAX_SERVERS];    // guard: data_lock for writes
extern int8_t answered_count;                // guard: data_lock for writes
extern mutex_sem data_lock;
// The ensemble of the last cycle with answers (the main thread writes it,
// the report reads it in order after).
extern double ensemble_offset;               // s, server minus client
extern double ensemble_variance;             // s^2
// Debug mode (F10): replies far from their server's mean go to "suspects".
extern std::atomic<uint8_t> debug_enabled;   // guard: data_lock
extern FILE* suspects_file;                  // guard: data_lock (held by the caller)
// Back to the start values: an empty table, no answers, no ensemble, debug
// off, the request template as built. The lock is left as it is.
void ntp_reset();

// One reading of the local clock.
struct ntp_time {
    uint32_t seconds;        // NTP seconds
    uint16_t milliseconds;   // 0..999
};

// Fill reading from the local clock and return it.
ntp_time* ntp_now(ntp_time* reading);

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
// The fraction word of a transmit time stamp read with millisecond
// resolution: inside that millisecond (never its first value, never the
// next one's), the bits below it taken from random. The echo of it is then
// no guess a forger can make from the time alone.
uint32_t transmit_fraction(unsigned milliseconds, uint32_t random);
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

// Big-endian word access into a packet buffer.
uint32_t get_be32(const uint8_t* p);
void put_be32(uint8_t* p, uint32_t v);
