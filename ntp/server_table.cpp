// The server data and its start values.
#include "ntp/server_table.h"

#include "ntp/packet.h"
#include "ntp/query.h"

#include <cstring>

server_record server_table[MAX_SERVERS] = {};
uint8_t server_count = 0;
int8_t answered_list[MAX_SERVERS] = {};
int8_t answered_count = 0;
mutex_sem data_lock;
double ensemble_offset = 0.0;
double ensemble_variance = 0.0;
std::atomic<uint8_t> debug_enabled{0};
FILE* suspects_file = nullptr;

namespace {

// The request as built; the transmit stamp is filled in by every exchange.
constexpr uint8_t request_start[4] = {
    0x1B,  // LI 0, VN 3, Mode 3 (client)
    0x02,  // Stratum 2
    0x04,  // Poll, overwritten with poll_exponent at start-up and every cycle
    0xFB,  // Precision 2^-5 s
};

}  // namespace

uint8_t request_template[NTP_REQUEST_LENGTH] = {request_start[0], request_start[1],
                                                request_start[2], request_start[3]};

void ntp_reset() {
    std::memset(server_table, 0, sizeof server_table);
    server_count = 0;
    std::memset(answered_list, 0, sizeof answered_list);
    answered_count = 0;
    ensemble_offset = 0.0;
    ensemble_variance = 0.0;
    debug_enabled.store(0);
    suspects_file = nullptr;
    std::memset(request_template, 0, sizeof request_template);
    std::memcpy(request_template, request_start, sizeof request_start);
}
