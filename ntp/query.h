// One NTP exchange with a server: the request, the socket, the reply checks,
// and the delay and offset it measures.
#pragma once
#include <cstdint>
#include <cstddef>
#include "ntp/packet.h"
#include "ntp/server_table.h"

// The 48-byte request, reused for every exchange; byte 2 is poll_exponent.
// ntp_reset builds it, with the layer's other start values.
extern uint8_t request_template[NTP_REQUEST_LENGTH];

// Resolve host and return a connected socket, or -1 after showing one
// message on message line 0.
int open_server_socket(const char* host, const char* service, const char* protocol);

// The local stamps of an exchange: whole milliseconds as the cycle keeps
// them, or the clock's full resolution (nanoseconds read, the NTP stamp's
// 2^-32 s on the wire), as --query uses them.
enum stamp_resolution { STAMPS_MILLISECONDS = 0, STAMPS_FULL = 1 };
// What an exchange came to besides record->status: done (the status says
// how), no socket (open_server_socket has shown why), or refused by the
// host (nothing listens at its port; the status is STATUS_NO_REPLY).
enum { EXCHANGE_DONE = 0, EXCHANGE_NO_SOCKET = -1, EXCHANGE_REFUSED = 1 };

// One exchange on record->sock; record->status tells the outcome.
// EXCHANGE_DONE or EXCHANGE_REFUSED.
int query_server(server_record* record, int resolution = STAMPS_MILLISECONDS);

// One whole exchange with the host named in record->name, port 123: open
// the socket, query_server, close. One of the EXCHANGE_ results, with
// record->status telling the outcome. address, when given, receives the
// numeric address asked ("" when there was no socket). Touches nothing but
// the record.
int query_host(server_record* record, int resolution = STAMPS_MILLISECONDS, char* address = nullptr,
               int address_size = 0);

// The outcome of one received datagram, as a pure function: classifies the
// length, drops stale or forged replies, judges the stamps and fills the
// record fields.
enum reply_verdict { REPLY_STORED = 0, REPLY_DROPPED = 1 };
// length: the recv result (-1 none). sent_seconds/sent_fraction: the
// transmit time stamp just sent (random, see query_server), which the reply
// must echo. send_stamp: T1, our clock as the request left, kept here and
// never sent. recv_stamp: T4. On REPLY_STORED the record's status (and for a
// good or alarm reply its reply, stamps, delay and offset) are set; for a
// bad length, impossible stamps or a root distance too large only the
// status is. On REPLY_DROPPED nothing in the record changes and the wait
// goes on.
int classify_reply(const uint8_t* datagram, int length, uint32_t sent_seconds, uint32_t sent_fraction,
                   double send_stamp, double recv_stamp, server_record* record);
// The same with T1 and T4 as 64-bit stamps (ntp_fixed), at whatever
// resolution the caller read them (nanoseconds for the fine discipline and
// --query): they are used as given.
int classify_reply_fixed(const uint8_t* datagram, int length, uint32_t sent_seconds, uint32_t sent_fraction,
                         uint64_t send_fixed, uint64_t recv_fixed, server_record* record);

// Whether the four stamps of a reply can describe one exchange, on the
// 64-bit fixed-point stamps: 0 when they can, else the status of the first
// impossibility found (STATUS_RECEIVE_UNSET .. STATUS_ROUND_TRIP, see
// server_table.h). precision is the reply's precision byte (log2 s, signed):
// the server's stamps may be that coarse, up to 1/32 s.
int32_t stamps_verdict(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4, int8_t precision);
// What a bad reply's status (STATUS_RECEIVE_UNSET .. STATUS_ROOT_DISTANCE)
// says, in a few words ("receive stamp zero or all ones", ...); "" for any
// other status.
const char* bad_stamps_reason(int32_t status);

// The root distance a reply states, root delay / 2 + root dispersion, in
// seconds, from the two header words in NTP short format (16.16, taken as
// unsigned: a distance is never negative). At ROOT_DISTANCE_LIMIT or more
// the reply is a bad one (STATUS_ROOT_DISTANCE).
constexpr double ROOT_DISTANCE_LIMIT = 16.0;   // s: RFC 5905's MAXDISP, no error bound NTP knows is larger
double root_distance(uint32_t root_delay_word, uint32_t root_dispersion_word);

// Delay and offset from T1..T4, in this order: a = T2 - T1; b = T4 - T3;
// half_delay = (a + b) * 0.5; offset = T3 + half_delay - T4 (that is,
// half_delay - b). Each difference is taken on the 64-bit fixed-point stamps
// modulo 2^32 s (ntp_fixed_difference), so an exchange across the 2036 era
// boundary, or wholly after it, measures its true delay and offset.
void compute_delay_offset_fixed(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                                double* half_delay, double* offset);
// The same for stamps held as doubles in NTP seconds (seconds_to_ntp_fixed).
void compute_delay_offset(double t1, double t2, double t3, double t4,
                          double* half_delay, double* offset);
