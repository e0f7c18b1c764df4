// The server table: one record per configured server, the servers that
// answered in this cycle, the ensemble, and the lock over them.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ntp/packet.h"
#include "platform/sync.h"

enum { MAX_SERVERS = 22, SERVER_NAME_SIZE = 84, MAX_SERVER_NAME = 83 };

// status of an exchange: 0 no reply, 1 good, 2 leap indicator 3 (alarm),
// stratum 0 (kiss-o'-death) or stratum 16 and up (unsynchronised);
// 3..6 a reply whose time stamps cannot describe one exchange (a bad reply,
// see stamps_verdict): 3 its receive stamp unset (zero or all ones), 4 its
// transmit stamp unset, 5 the server's time between receive and transmit
// negative or longer than our wait, 6 the round trip negative beyond the
// stamps' resolution or longer than our wait;
// 7 a reply whose root distance (root delay / 2 + root dispersion) is 16 s
// or more: a bad reply too, its error bound of no use;
// negative = bitwise NOT of a bad reply length.
enum { STATUS_NO_REPLY = 0, STATUS_GOOD = 1, STATUS_ALARM = 2,
       STATUS_RECEIVE_UNSET = 3, STATUS_TRANSMIT_UNSET = 4, STATUS_SERVER_TIME = 5,
       STATUS_ROUND_TRIP = 6, STATUS_ROOT_DISTANCE = 7 };
// Whether status is one of the impossible-stamp codes 3..6.
inline bool status_is_bad_stamps(int32_t status) {
    return status >= STATUS_RECEIVE_UNSET && status <= STATUS_ROUND_TRIP;
}

struct server_record {
    char name[SERVER_NAME_SIZE];   // host name or dotted-decimal address
    int32_t status;
    int32_t sock;
    uint8_t reply[NTP_REPLY_MAX];  // words at 4,8,16..44 in host order
    double org_stamp;              // T1, NTP seconds: our clock as the request left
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

// A name as it may be printed: every byte outside printable ASCII (a
// control character such as the start of an escape sequence, DEL, a byte
// above 0x7E) as \xHH, so a name never acts on a terminal or a file's
// reader. out holds PRINTABLE_NAME_SIZE bytes for any name of the table;
// a longer text is cut at a whole character. Returns out.
enum { PRINTABLE_NAME_SIZE = 4 * SERVER_NAME_SIZE };
char* printable_name(const char* name, char* out, int size);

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
// The cycle's answers had no majority that agrees (selection by
// agreement): it counts as a cycle without answers. Main thread only.
extern bool cycle_no_majority;
// Debug mode (F10): replies far from their server's mean go to "suspects".
extern std::atomic<uint8_t> debug_enabled;   // guard: data_lock
extern FILE* suspects_file;                  // guard: data_lock (held by the caller)
// Back to the start values: an empty table, no answers, no ensemble, debug
// off, the request template as built. The lock is left as it is.
void ntp_reset();
