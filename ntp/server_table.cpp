// The server data and its start values.
#include "ntp/server_table.h"

#include "ntp/packet.h"
#include "ntp/query.h"

#include <cstring>

// The start values are those of ntp_reset, which the program runs first.
server_record server_table[MAX_SERVERS];
uint8_t server_count;
int8_t answered_list[MAX_SERVERS];
int8_t answered_count;
mutex_sem data_lock;
double ensemble_offset;
double ensemble_variance;
bool cycle_no_majority;
std::atomic<uint8_t> debug_enabled;
FILE* suspects_file;

char* printable_name(const char* name, char* out, int size) {
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
        bool plain = *p >= 0x20 && *p <= 0x7E;
        int need = plain ? 1 : 4;
        if (n + need >= size) break;
        if (plain) {
            out[n++] = static_cast<char>(*p);
        } else {
            static const char hex[] = "0123456789abcdef";
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        }
    }
    if (size > 0) out[n] = '\0';
    return out;
}

void ntp_reset() {
    std::memset(server_table, 0, sizeof server_table);
    server_count = 0;
    std::memset(answered_list, 0, sizeof answered_list);
    answered_count = 0;
    ensemble_offset = 0.0;
    ensemble_variance = 0.0;
    cycle_no_majority = false;
    debug_enabled.store(0);
    suspects_file = nullptr;
    // The request as built; the transmit stamp is filled in by every exchange.
    std::memset(request_template, 0, sizeof request_template);
    request_template[NTP_LI_VN_MODE] = 0x1B;   // LI 0, VN 3, Mode 3 (client)
    request_template[NTP_STRATUM] = 0x02;      // Stratum 2
    request_template[NTP_POLL] = 0x04;         // overwritten with poll_exponent at start-up and every cycle
    request_template[NTP_PRECISION] = 0xFB;    // Precision 2^-5 s
}
