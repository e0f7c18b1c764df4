// The NTP packet as it travels on the wire (RFC 5905, figure 8; the same
// 48 bytes as RFC 1305), and big-endian word access into it.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |LI | VN  |Mode |    Stratum    |     Poll      |   Precision   |   0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         Root Delay                            |   4
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         Root Dispersion                       |   8
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                          Reference ID                         |  12
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// +                     Reference Timestamp (64)                  +  16
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// +                      Origin Timestamp (64)                    +  24
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// +                      Receive Timestamp (64)                   +  32
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// +                      Transmit Timestamp (64)                  +  40
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 Key Identifier (optional, 32)                 |  48
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 Message Digest (optional, 64)                 |  52
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//                                                                    60
// A time stamp is 32 bits of seconds since 1900 and 32 bits of fraction;
// every word is big-endian. The request is the bare 48 bytes; a reply is 48
// bytes, or 60 with the authenticator (key identifier and a DES-sized
// digest, as RFC 1305 has it), which is kept but never checked.
#pragma once
#include <cstddef>
#include <cstdint>

// Byte offsets into a packet.
enum {
    NTP_LI_VN_MODE = 0, NTP_STRATUM = 1, NTP_POLL = 2, NTP_PRECISION = 3,
    NTP_ROOT_DELAY = 4, NTP_ROOT_DISPERSION = 8, NTP_REFERENCE_ID = 12,
    NTP_REFERENCE_TS = 16, NTP_ORIGINATE_TS = 24, NTP_RECEIVE_TS = 32,
    NTP_TRANSMIT_TS = 40, NTP_AUTHENTICATOR = 48,
    NTP_REQUEST_LENGTH = 48, NTP_REPLY_MAX = 60
};

// The diagram above as a struct, only to prove the offsets: packets are
// always handled as byte buffers, never through this struct.
struct ntp_packet_layout {
    uint8_t li_vn_mode;
    uint8_t stratum;
    int8_t poll;
    int8_t precision;
    uint32_t root_delay;
    uint32_t root_dispersion;
    uint8_t reference_id[4];
    uint32_t reference_ts[2];
    uint32_t originate_ts[2];
    uint32_t receive_ts[2];
    uint32_t transmit_ts[2];
    uint32_t key_id;
    uint32_t digest[2];
};
static_assert(offsetof(ntp_packet_layout, li_vn_mode) == NTP_LI_VN_MODE);
static_assert(offsetof(ntp_packet_layout, stratum) == NTP_STRATUM);
static_assert(offsetof(ntp_packet_layout, poll) == NTP_POLL);
static_assert(offsetof(ntp_packet_layout, precision) == NTP_PRECISION);
static_assert(offsetof(ntp_packet_layout, root_delay) == NTP_ROOT_DELAY);
static_assert(offsetof(ntp_packet_layout, root_dispersion) == NTP_ROOT_DISPERSION);
static_assert(offsetof(ntp_packet_layout, reference_id) == NTP_REFERENCE_ID);
static_assert(offsetof(ntp_packet_layout, reference_ts) == NTP_REFERENCE_TS);
static_assert(offsetof(ntp_packet_layout, originate_ts) == NTP_ORIGINATE_TS);
static_assert(offsetof(ntp_packet_layout, receive_ts) == NTP_RECEIVE_TS);
static_assert(offsetof(ntp_packet_layout, transmit_ts) == NTP_TRANSMIT_TS);
static_assert(offsetof(ntp_packet_layout, key_id) == NTP_AUTHENTICATOR);
static_assert(offsetof(ntp_packet_layout, key_id) == NTP_REQUEST_LENGTH);
static_assert(sizeof(ntp_packet_layout) == NTP_REPLY_MAX);

// Big-endian word access into a packet buffer.
inline uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
