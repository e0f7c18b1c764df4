// One NTP exchange: open a connected UDP socket to a server, send the client
// request, wait a fixed 0.625 s for the answer and store what came back.
#include "ntp/query.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "ntp/server_table.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "screen/text.h"

uint8_t request_template[NTP_REQUEST_LENGTH];   // start value: ntp_reset

namespace {

enum { MESSAGE_SIZE = 80 };
constexpr double REPLY_WAIT_S = 0.625;   // s, the wait for a reply from the send

void show_socket_message(const char* prefix, const char* argument, const char* suffix) {
    // The argument (a host name, a service or a protocol text) is what gets
    // cut when the message is too long for its line.
    char message[MESSAGE_SIZE];
    char shown[PRINTABLE_NAME_SIZE];
    cut_name_to_fit(message, sizeof message, prefix, printable_name(argument, shown, sizeof shown), suffix);
    show_message(message, screen_buffer, 0, ALIGN_CENTRE);
}

}  // namespace

int open_server_socket(const char* host, const char* service, const char* protocol) {
    // Port: the services database first, else the service text as a number.
    uint16_t port_be;
    int port = net_service_port(service, protocol);
    if (port > 0) {
        port_be = net_htons(static_cast<uint16_t>(port));
    } else {
        port_be = net_htons(static_cast<uint16_t>(std::atoi(service)));
        if (port_be == 0) {
            show_socket_message("can't get \"", service, "\" service entry");
            return -1;
        }
    }

    // Address: the resolver (IPv4 or IPv6, its first answer), else the
    // dotted-decimal conversion.
    net_address address;
    if (net_resolve_address(host, &address) != 0) {
        uint32_t address_be = net_inet_addr(host);
        if (address_be == 0xFFFFFFFFu) {
            show_socket_message("can't resolve \"", host, "\" host entry");
            return -1;
        }
        net_ipv4_address(address_be, &address);
    }

    int protocol_number = net_protocol_number(protocol);
    if (protocol_number < 0) {
        show_socket_message("can't get \"", protocol, "\" protocol entry");
        return -1;
    }

    int sock = net_socket_for(&address, std::strcmp(protocol, "udp") == 0, protocol_number);
    if (sock < 0) {
        show_socket_message("can't create socket: ", service, "");
        return -1;
    }

    if (net_connect_address(sock, &address, port_be) < 0) {
        soclose(sock);
        // The host name is what gets cut; a service text longer than any
        // port name is cut to 20 characters first.
        char suffix[MESSAGE_SIZE];
        std::snprintf(suffix, sizeof suffix, ".%.20s", service);
        show_socket_message("can't connect to ", host, suffix);
        return -1;
    }
    return sock;
}

void compute_delay_offset_fixed(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                                double* half_delay, double* offset) {
    // T3 + half_delay - T4 is half_delay - (T4 - T3): only differences of
    // stamps are ever formed, never a stamp plus an amount.
    double a = ntp_fixed_difference(t2, t1);
    double b = ntp_fixed_difference(t4, t3);
    *half_delay = (a + b) * 0.5;
    *offset = *half_delay - b;
}

void compute_delay_offset(double t1, double t2, double t3, double t4,
                          double* half_delay, double* offset) {
    compute_delay_offset_fixed(seconds_to_ntp_fixed(t1), seconds_to_ntp_fixed(t2),
                               seconds_to_ntp_fixed(t3), seconds_to_ntp_fixed(t4), half_delay,
                               offset);
}

int32_t stamps_verdict(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4, int8_t precision) {
    // Zero is the stamp of a server that has no time to give; all ones is
    // no time either. Both read as a date decades away.
    const uint64_t all_ones = ~static_cast<uint64_t>(0);
    if (t2 == 0 || t2 == all_ones) return STATUS_RECEIVE_UNSET;
    if (t3 == 0 || t3 == all_ones) return STATUS_TRANSMIT_UNSET;
    // The server holds the request between its receive and its transmit:
    // never a negative time, never longer than we wait for the whole answer.
    double server_time = ntp_fixed_difference(t3, t2);
    if (server_time < 0.0 || server_time > REPLY_WAIT_S) return STATUS_SERVER_TIME;
    // Our two stamps may be whole milliseconds, each cut down by up to
    // 1 ms, so the round trip can come out up to 1 ms low (2 ms allowed); the
    // server's stamps add their own grain, which we believe up to 1/32 s. Beyond
    // that, or longer than the wait, no exchange gives such stamps.
    int grain_log2 = precision > -5 ? -5 : (precision < -32 ? -32 : precision);
    double resolution = 0.002 + std::ldexp(1.0, grain_log2);
    double round_trip = ntp_fixed_difference(t4, t1) - server_time;
    if (round_trip < -resolution || round_trip > REPLY_WAIT_S + resolution) return STATUS_ROUND_TRIP;
    return 0;
}

const char* bad_stamps_reason(int32_t status) {
    switch (status) {
        case STATUS_RECEIVE_UNSET: return "receive stamp zero or all ones";
        case STATUS_TRANSMIT_UNSET: return "transmit stamp zero or all ones";
        case STATUS_SERVER_TIME: return "server's time from receive to transmit negative or over 0.625 s";
        case STATUS_ROUND_TRIP: return "round trip negative or over 0.625 s";
        case STATUS_ROOT_DISTANCE: return "root delay / 2 + root dispersion 16 s or more";
        default: return "";
    }
}

double root_distance(uint32_t root_delay_word, uint32_t root_dispersion_word) {
    return root_delay_word / 65536.0 / 2.0 + root_dispersion_word / 65536.0;
}

namespace {

// Our two stamps, T1 and T4: each the 64-bit stamp the offset is taken
// from and the double the record keeps.
struct local_stamps {
    uint64_t send_fixed, recv_fixed;
    double send_stamp, recv_stamp;
};

int classify_reply_at(const uint8_t* datagram, int length, uint32_t sent_seconds, uint32_t sent_fraction,
                      const local_stamps& local, server_record* record);

double fixed_to_seconds(uint64_t stamp) {
    return ntp_stamp_to_seconds(static_cast<uint32_t>(stamp >> 32), static_cast<uint32_t>(stamp));
}

}  // namespace

int classify_reply(const uint8_t* datagram, int length, uint32_t sent_seconds, uint32_t sent_fraction,
                   double send_stamp, double recv_stamp, server_record* record) {
    local_stamps local{seconds_to_ntp_fixed(send_stamp), seconds_to_ntp_fixed(recv_stamp), send_stamp, recv_stamp};
    return classify_reply_at(datagram, length, sent_seconds, sent_fraction, local, record);
}

int classify_reply_fixed(const uint8_t* datagram, int length, uint32_t sent_seconds, uint32_t sent_fraction,
                         uint64_t send_fixed, uint64_t recv_fixed, server_record* record) {
    local_stamps local{send_fixed, recv_fixed, fixed_to_seconds(send_fixed), fixed_to_seconds(recv_fixed)};
    return classify_reply_at(datagram, length, sent_seconds, sent_fraction, local, record);
}

namespace {

int classify_reply_at(const uint8_t* datagram, int length, uint32_t sent_seconds, uint32_t sent_fraction,
                      const local_stamps& local, server_record* record) {
    // Any failed read counts as no reply (recv gives -1; other negative
    // values never come from it and are treated the same way).
    if (length < 0) {
        record->status = STATUS_NO_REPLY;
        return REPLY_STORED;
    }
    // recv cuts a longer datagram to the 60-byte buffer, so only a caller
    // that passes more than it read can give a length above 60; that is a
    // bad length like any other, and nothing past 60 bytes is ever read.
    if (length != NTP_REQUEST_LENGTH && length != NTP_REPLY_MAX) {
        record->status = ~length;
        return REPLY_STORED;
    }

    // A reply must echo the transmit time stamp we just sent, all 64 random
    // bits of it; anything else is a stale reply to an earlier request or a
    // forged one, and the wait goes on.
    if (get_be32(datagram + NTP_ORIGINATE_TS) != sent_seconds ||
        get_be32(datagram + NTP_ORIGINATE_TS + 4) != sent_fraction)
        return REPLY_DROPPED;
    // Only a server's answer (mode 4) of an NTP version that exists (1..4)
    // is a reply; a reflected request, a broadcast, a control or private
    // message is dropped the same way.
    uint8_t mode = datagram[NTP_LI_VN_MODE] & 0x07;
    uint8_t version = (datagram[NTP_LI_VN_MODE] >> 3) & 0x07;
    if (mode != 4 || version < 1 || version > 4) return REPLY_DROPPED;

    // Stamps that cannot describe one exchange (a zero receive stamp, a
    // server that answered before it was asked) are a bad reply: believed,
    // they would move the clock by years. T1 is our own, never the echo:
    // the echo is a random number.
    uint64_t t1 = local.send_fixed;
    uint64_t t2 = ntp_fixed(get_be32(datagram + NTP_RECEIVE_TS), get_be32(datagram + NTP_RECEIVE_TS + 4));
    uint64_t t3 = ntp_fixed(get_be32(datagram + NTP_TRANSMIT_TS), get_be32(datagram + NTP_TRANSMIT_TS + 4));
    uint64_t t4 = local.recv_fixed;
    int32_t impossible = stamps_verdict(t1, t2, t3, t4, static_cast<int8_t>(datagram[NTP_PRECISION]));
    if (impossible != 0) {
        record->status = impossible;
        return REPLY_STORED;
    }
    // A server that states an error bound of 16 s or more knows no time worth
    // taking: 65535 s of root delay followed would be no time service.
    if (root_distance(get_be32(datagram + NTP_ROOT_DELAY), get_be32(datagram + NTP_ROOT_DISPERSION)) >=
        ROOT_DISTANCE_LIMIT) {
        record->status = STATUS_ROOT_DISTANCE;
        return REPLY_STORED;
    }

    // A 48-byte reply leaves the authenticator bytes zero.
    std::memset(record->reply, 0, sizeof record->reply);
    std::memcpy(record->reply, datagram, static_cast<std::size_t>(length));
    static const int words[] = {4, 8, 16, 20, 24, 28, 32, 36, 40, 44};
    for (int offset : words) {
        uint8_t* p = record->reply + offset;
        uint32_t v = get_be32(p);
        std::memcpy(p, &v, sizeof v);
    }

    // T1 is when the request left by our clock; the reply's originate words
    // (kept in the copy above) are only the echo of the random stamp.
    record->org_stamp = local.send_stamp;
    record->rx_stamp = ntp_stamp_to_seconds(get_be32(datagram + NTP_RECEIVE_TS),
                                            get_be32(datagram + NTP_RECEIVE_TS + 4));
    record->tx_stamp = ntp_stamp_to_seconds(get_be32(datagram + NTP_TRANSMIT_TS),
                                            get_be32(datagram + NTP_TRANSMIT_TS + 4));
    record->recv_stamp = local.recv_stamp;
    // Delay and offset from T1 and T4 as read and the exact wire values of
    // T2 and T3.
    compute_delay_offset_fixed(t1, t2, t3, t4, &record->half_delay, &record->offset);

    // Leap indicator 3 (clock not synchronised), stratum 0 (a kiss-o'-death
    // such as RATE or DENY) and stratum 16 or more (unsynchronised, or not a
    // stratum at all) are alarms: the stamps are stored all the same, but
    // the reply does not enter the statistics.
    uint8_t stratum = datagram[NTP_STRATUM];
    bool alarm = (datagram[NTP_LI_VN_MODE] & 0xC0) == 0xC0 || stratum == 0 || stratum >= 16;
    record->status = alarm ? STATUS_ALARM : STATUS_GOOD;
    return REPLY_STORED;
}

}  // namespace

int query_server(server_record* record, int resolution) {
    uint8_t buffer[NTP_REPLY_MAX];
    std::memset(buffer, 0, sizeof buffer);
    const bool full = resolution == STAMPS_FULL;

    // Best effort: where the raise is not permitted the exchange simply runs
    // at the normal priority.
    set_priority(PRTYS_PROCESS, PRTYC_TIMECRITICAL, 1);

    // The transmit stamp is 64 random bits, never zero (the stamp of a
    // client that has no time): a server learns nothing of our clock from
    // it, so it cannot answer relative to it, and a blind forger has 2^64
    // values to guess. It only has to come back exactly; when the request
    // left is kept here as T1.
    uint32_t sent_seconds, sent_fraction;
    do {
        sent_seconds = net_random32();
        sent_fraction = net_random32();
    } while (sent_seconds == 0 && sent_fraction == 0);
    put_be32(request_template + NTP_TRANSMIT_TS, sent_seconds);
    put_be32(request_template + NTP_TRANSMIT_TS + 4, sent_fraction);

    // T1, read last before the send, at the resolution of the exchange:
    // whole milliseconds as the cycle keeps them, or nanoseconds.
    local_stamps local{};
    if (full) {
        local.send_fixed = ntp_now_fixed();
        local.send_stamp = fixed_to_seconds(local.send_fixed);
    } else {
        ntp_time sent;
        ntp_now(&sent);
        local.send_stamp = reading_to_seconds(&sent);
        local.send_fixed = seconds_to_ntp_fixed(local.send_stamp);
    }
    net_send(record->sock, request_template, NTP_REQUEST_LENGTH);
    // The wait runs on the network's steady clock from the send (the host's
    // monotonic clock; the manual clock's steady reading on the simulated
    // network): 0.625 s in all, across every dropped datagram, whatever the
    // local clock does meanwhile.
    const double deadline = net_steady_now() + REPLY_WAIT_S;

    // Anybody who knows the port can send a datagram: one of the wrong
    // length or with impossible stamps, like a stale, forged or non-server
    // one, does not end the wait, so it cannot silence the server whose real
    // reply is still on its way. Only when no acceptable reply came is the
    // last bad one reported.
    int length = -1;
    int32_t bad_status = STATUS_NO_REPLY;
    for (;;) {
        if (deadline - net_steady_now() <= 0) {
            length = -1;
            break;
        }
        if (net_wait_readable_until(record->sock, deadline) <= 0) {
            length = -1;
            break;
        }
        if (full) {
            local.recv_fixed = ntp_now_fixed();
            local.recv_stamp = fixed_to_seconds(local.recv_fixed);
        } else {
            ntp_time arrival;
            ntp_now(&arrival);
            local.recv_stamp = reading_to_seconds(&arrival);
            local.recv_fixed = seconds_to_ntp_fixed(local.recv_stamp);
        }
        std::memset(buffer, 0, sizeof buffer);
        length = net_recv(record->sock, buffer, sizeof buffer);
        server_record scratch{};
        if (classify_reply_at(buffer, length, sent_seconds, sent_fraction, local, &scratch) != REPLY_STORED)
            continue;
        if (length >= 0 && scratch.status != STATUS_GOOD && scratch.status != STATUS_ALARM) {
            bad_status = scratch.status;
            continue;
        }
        break;
    }
    // Refused only when nothing better came first.
    int outcome = length == NET_REFUSED && bad_status == STATUS_NO_REPLY ? EXCHANGE_REFUSED : EXCHANGE_DONE;

    set_priority(PRTYS_PROCESS, PRTYC_REGULAR, 31);

    if (mutex_request(&data_lock) != SEM_OK) return outcome;
    if (length >= 0)
        classify_reply_at(buffer, length, sent_seconds, sent_fraction, local, record);
    else
        record->status = bad_status;
    mutex_release(&data_lock);
    return outcome;
}

int query_host(server_record* record, int resolution, char* address, int address_size) {
    if (address != nullptr && address_size > 0) address[0] = '\0';
    record->sock = open_server_socket(record->name, "123", "udp");
    if (record->sock < 0) return EXCHANGE_NO_SOCKET;
    if (address != nullptr) net_peer_text(record->sock, address, address_size);
    record->status = STATUS_NO_REPLY;
    int outcome = query_server(record, resolution);
    soclose(record->sock);
    record->sock = -1;
    return outcome;
}
