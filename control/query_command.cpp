// chronark --query HOST...: one exchange with each host, through the same
// exchange the cycle uses, and one line per host on standard output. No
// clock is changed, no state file is read or written, no instance lock is
// taken, so it can run beside a running instance.
#include "control/query_command.h"

#include <cstdio>
#include <cstring>

#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "platform/net.h"

namespace {

// Why an alarm reply is unusable, for the line of a host.
const char* alarm_reason(const server_record* r) {
    unsigned li = r->reply[NTP_LI_VN_MODE] >> 6;
    unsigned stratum = r->reply[NTP_STRATUM];
    if (li == 3) return "not synchronised (leap indicator 3)";
    if (stratum == 0) return "kiss-o'-death (stratum 0)";
    return "not synchronised (stratum 16 or more)";
}

}  // namespace

int format_query_line(const server_record* record, int socket_result, char* out, int size) {
    std::size_t n = static_cast<std::size_t>(size);
    // A name given on the command line may hold anything; it never reaches
    // the terminal as it stands.
    char name[PRINTABLE_NAME_SIZE];
    printable_name(record->name, name, sizeof name);
    if (socket_result < 0) {
        // open_server_socket has printed the reason on its own line.
        std::snprintf(out, n, "%s: no exchange", name);
        return 0;
    }
    if (record->status == STATUS_NO_REPLY) {
        std::snprintf(out, n, "%s: no reply within 0.625 s", name);
        return 0;
    }
    if (record->status < 0) {
        std::snprintf(out, n, "%s: bad reply of %d bytes", name, -record->status - 1);
        return 0;
    }
    if (status_is_bad_stamps(record->status)) {
        std::snprintf(out, n, "%s: bad reply, impossible time stamps: %s", name,
                      bad_stamps_reason(record->status));
        return 0;
    }
    char refid[16];
    format_reference_id(record, refid, sizeof refid);
    // Delay is the round trip less the server's own time: twice the half
    // delay the cycle keeps. The local stamps are whole milliseconds, so on
    // loopback it can come out a hair below zero; that shows as 0.000, not
    // as -0.000.
    double delay_ms = record->half_delay * 2000.0;
    if (delay_ms < 0.0 && delay_ms > -0.0005) delay_ms = 0.0;
    int written = std::snprintf(out, n, "%s: offset %+.3f ms, delay %.3f ms, stratum %u, reference id %s",
                                name, record->offset * 1000.0, delay_ms,
                                static_cast<unsigned>(record->reply[NTP_STRATUM]), refid);
    if (record->status == STATUS_ALARM && written >= 0 && written < size)
        std::snprintf(out + written, n - static_cast<std::size_t>(written), ", %s", alarm_reason(record));
    return record->status == STATUS_GOOD ? 1 : 0;
}

int run_query_command(int count, char* const* hosts) {
    sock_init();
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        char line[320];
        if (std::strlen(hosts[i]) > MAX_SERVER_NAME) {
            // Never cut: a cut name would ask another host.
            char head[41], shown[4 * sizeof head];
            std::snprintf(head, sizeof head, "%.40s", hosts[i]);
            std::printf("%s...: the name is longer than %d characters\n", printable_name(head, shown, sizeof shown),
                        MAX_SERVER_NAME);
            std::fflush(stdout);
            continue;
        }
        server_record record{};
        std::snprintf(record.name, sizeof record.name, "%s", hosts[i]);
        int rc = query_host(&record);
        answered += format_query_line(&record, rc, line, sizeof line);
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
    return answered == count ? 0 : 1;
}
