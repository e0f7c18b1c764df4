// The exchange: delay and offset, the verdict on one datagram, whole
// exchanges against the test responder on loopback, and the socket set-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/net_sim.h"
#include "screen/screen.h"
#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

// The layer at its start values, as the program's main brings it up, once
// for each test program (CTest runs every case in a process of its own).
class ntp_layer_up : public ::testing::Environment {
public:
    void SetUp() override { ntp_reset(); }
};
const ::testing::Environment* const ntp_layer = ::testing::AddGlobalTestEnvironment(new ntp_layer_up);

// ---- delay and offset ------------------------------------------------------

TEST(query, delay_and_offset) {
    struct {
        double t1, t2, t3, t4, half_delay, offset;
    } const cases[] = {
        {1000.000, 1000.060, 1000.061, 1000.021, 0.010, 0.050},
        {1000.000, 1000.005, 1000.005, 1000.010, 0.005, 0.000},    // clocks agree
        {1000.000, 999.700, 999.701, 1000.021, 0.010, -0.310},     // server behind
        {3900000000.0, 3900000007.001, 3900000007.002, 3900000000.003, 0.001, 7.0},
    };
    for (const auto& c : cases) {
        double half_delay = -1, offset = -1;
        compute_delay_offset(c.t1, c.t2, c.t3, c.t4, &half_delay, &offset);
        EXPECT_NEAR(half_delay, c.half_delay, 1e-6) << c.t2;
        EXPECT_NEAR(offset, c.offset, 1e-6) << c.t2;
    }
}

// ---- classify_reply on crafted bytes -----------------------------------------

// T1, our clock as the request left: 3900000000.250 NTP seconds. The
// request carried a random transmit stamp instead, which the reply echoes.
constexpr uint32_t SENT_SECONDS = 3900000000u;
constexpr uint32_t SENT_FRACTION = 1073741824u;   // .250
constexpr double SENT_T1 = SENT_SECONDS + 0.25;
constexpr uint32_t ECHO_SECONDS = 0x5851F42Du;
constexpr uint32_t ECHO_FRACTION = 0x4C957F2Du;

// classify_reply of a crafted reply to the request above.
int classify_crafted(const uint8_t* bytes, int length, double t4, server_record* record) {
    return classify_reply(bytes, length, ECHO_SECONDS, ECHO_FRACTION, SENT_T1, t4, record);
}

struct crafted {
    uint8_t bytes[NTP_REPLY_MAX];
    crafted() {
        std::memset(bytes, 0, sizeof bytes);
        bytes[0] = 0x1C;
        bytes[1] = 2;
        bytes[2] = 6;
        bytes[3] = 0xEC;
        put_be32(bytes + 4, 0x00008000u);                 // root delay 0.5 s
        bytes[12] = 10, bytes[13] = 1, bytes[14] = 2, bytes[15] = 3;
        put_be32(bytes + 16, SENT_SECONDS - 16);
        put_be32(bytes + 24, ECHO_SECONDS);               // originate = what was sent
        put_be32(bytes + 28, ECHO_FRACTION);
        put_be32(bytes + 32, SENT_SECONDS + 1);           // server 1 s ahead
        put_be32(bytes + 36, SENT_FRACTION);
        put_be32(bytes + 40, SENT_SECONDS + 1);
        put_be32(bytes + 44, SENT_FRACTION + 4294967u);   // + 1 ms
        for (int i = 48; i < 60; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
};

struct classify_case {
    const char* name;
    int length;
    void (*shape)(uint8_t*);
    int verdict;
    int32_t status;
    bool usual_stamps = true;   // the crafted stamps: 1 s ahead, 1 ms round trip
};

void as_sent(uint8_t*) {}
void li(uint8_t* b, int value) { b[0] = static_cast<uint8_t>((value << 6) | 0x1C); }
void li1(uint8_t* b) { li(b, 1); }
void li2(uint8_t* b) { li(b, 2); }
void li3(uint8_t* b) { li(b, 3); }
void stratum0(uint8_t* b) { b[1] = 0; }
void stratum15(uint8_t* b) { b[1] = 15; }
void stratum16(uint8_t* b) { b[1] = 16; }
void stratum255(uint8_t* b) { b[1] = 255; }
void other_origin_seconds(uint8_t* b) { put_be32(b + 24, ECHO_SECONDS - 64); }
void other_origin_fraction(uint8_t* b) { put_be32(b + 28, ECHO_FRACTION + 1); }
// An echo of our clock (T1) rather than of the random stamp we sent: what a
// reply to a request that carried the clock would hold.
void origin_of_our_clock(uint8_t* b) {
    put_be32(b + 24, SENT_SECONDS);
    put_be32(b + 28, SENT_FRACTION);
}
void zero_transmit(uint8_t* b) { std::memset(b + 40, 0, 8); }
void transmit_fraction_only(uint8_t* b) { put_be32(b + 40, 0); }
void mode(uint8_t* b, int m) { b[0] = static_cast<uint8_t>((b[0] & 0xF8) | m); }
void version(uint8_t* b, int v) { b[0] = static_cast<uint8_t>((b[0] & 0xC7) | (v << 3)); }
void mode0(uint8_t* b) { mode(b, 0); }
void mode3(uint8_t* b) { mode(b, 3); }
void mode5(uint8_t* b) { mode(b, 5); }
void mode6(uint8_t* b) { mode(b, 6); }
void mode7(uint8_t* b) { mode(b, 7); }
void version0(uint8_t* b) { version(b, 0); }
void version1(uint8_t* b) { version(b, 1); }
void version4(uint8_t* b) { version(b, 4); }
void version5(uint8_t* b) { version(b, 5); }
void version7(uint8_t* b) { version(b, 7); }

const classify_case classify_cases[] = {
    {"read_failed", -1, as_sent, REPLY_STORED, 0},
    {"empty", 0, as_sent, REPLY_STORED, -1},
    {"short_47", 47, as_sent, REPLY_STORED, -48},
    {"odd_49", 49, as_sent, REPLY_STORED, -50},
    {"long_61", 61, as_sent, REPLY_STORED, -62},
    {"good_48", 48, as_sent, REPLY_STORED, STATUS_GOOD},
    {"good_60", 60, as_sent, REPLY_STORED, STATUS_GOOD},
    {"leap_1", 48, li1, REPLY_STORED, STATUS_GOOD},
    {"leap_2", 48, li2, REPLY_STORED, STATUS_GOOD},
    {"leap_3_alarm", 48, li3, REPLY_STORED, STATUS_ALARM},
    {"kiss_of_death", 48, stratum0, REPLY_STORED, STATUS_ALARM},
    {"stratum_15_is_good", 48, stratum15, REPLY_STORED, STATUS_GOOD},
    {"unsynchronised_stratum_16", 48, stratum16, REPLY_STORED, STATUS_ALARM},
    {"no_stratum_255", 60, stratum255, REPLY_STORED, STATUS_ALARM},
    {"stale_origin_seconds", 48, other_origin_seconds, REPLY_DROPPED, 77},
    {"stale_origin_fraction", 60, other_origin_fraction, REPLY_DROPPED, 77},
    {"origin_holding_our_clock", 48, origin_of_our_clock, REPLY_DROPPED, 77},
    // An unset transmit stamp echoes our request, so it is the server's own
    // bad reply; so is one whose seconds alone are zero (the server would
    // have held the request for 12 years).
    {"zero_transmit", 48, zero_transmit, REPLY_STORED, STATUS_TRANSMIT_UNSET},
    {"transmit_seconds_zero_only", 48, transmit_fraction_only, REPLY_STORED, STATUS_SERVER_TIME},
    // Only a server's answer of versions 1..4 is a reply.
    {"mode_0_reserved", 48, mode0, REPLY_DROPPED, 77},
    {"mode_3_reflected_request", 48, mode3, REPLY_DROPPED, 77},
    {"mode_5_broadcast", 48, mode5, REPLY_DROPPED, 77},
    {"mode_6_control", 60, mode6, REPLY_DROPPED, 77},
    {"mode_7_private", 48, mode7, REPLY_DROPPED, 77},
    {"version_0", 48, version0, REPLY_DROPPED, 77},
    {"version_1", 48, version1, REPLY_STORED, STATUS_GOOD},
    {"version_4", 60, version4, REPLY_STORED, STATUS_GOOD},
    {"version_5", 48, version5, REPLY_DROPPED, 77},
    {"version_7", 48, version7, REPLY_DROPPED, 77},
    // A bad length is judged before any field is read: nothing to check.
    {"bad_length_wrong_origin", 47, other_origin_seconds, REPLY_STORED, -48},
};

void PrintTo(const classify_case& c, std::ostream* os) { *os << c.name; }

class classify : public ::testing::TestWithParam<classify_case> {};

TEST_P(classify, verdict_and_record) {
    const classify_case& c = GetParam();
    crafted d;
    c.shape(d.bytes);
    server_record record{};
    record.status = 77;
    record.offset = 123.0;
    std::memset(record.reply, 0x55, sizeof record.reply);
    server_record before = record;

    const double t4 = SENT_SECONDS + 0.252;
    EXPECT_EQ(classify_crafted(d.bytes, c.length, t4, &record), c.verdict);
    EXPECT_EQ(record.status, c.status);

    bool stamps_stored = c.status == STATUS_GOOD || c.status == STATUS_ALARM;
    if (!stamps_stored) {
        // Nothing but the status changes: the last accepted reply stays.
        EXPECT_EQ(std::memcmp(record.reply, before.reply, sizeof record.reply), 0);
        EXPECT_EQ(record.offset, 123.0);
        return;
    }
    // T1 is ours, not the echo.
    EXPECT_DOUBLE_EQ(record.org_stamp, SENT_T1);
    EXPECT_DOUBLE_EQ(record.recv_stamp, t4);
    if (c.usual_stamps) {
        // T2 - T1 = 1 s, T4 - T3 = -0.999 s.
        EXPECT_NEAR(record.half_delay, 0.0005, 1e-6);
        EXPECT_NEAR(record.offset, 0.9995, 1e-6);
    }
    // The header bytes and the reference identifier stay as received; the
    // words are in host order.
    EXPECT_EQ(std::memcmp(record.reply, d.bytes, 4), 0);
    EXPECT_EQ(std::memcmp(record.reply + 12, d.bytes + 12, 4), 0);
    uint32_t word;
    std::memcpy(&word, record.reply + NTP_ROOT_DELAY, 4);
    EXPECT_EQ(word, 0x00008000u);
    std::memcpy(&word, record.reply + NTP_ORIGINATE_TS, 4);
    EXPECT_EQ(word, ECHO_SECONDS);
    // A 48-byte reply leaves the authenticator zero; a 60-byte one keeps it.
    for (int i = 48; i < 60; ++i)
        EXPECT_EQ(record.reply[i], c.length == 60 ? d.bytes[i] : 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(crafted_bytes, classify, ::testing::ValuesIn(classify_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- stamps that cannot describe one exchange ---------------------------------

// T1..T4 of a reply in seconds from the crafted send (SENT_SECONDS + 0.25),
// or a stamp given as its two words.
struct stamp_case {
    const char* name;
    double t2, t3, t4;   // s after T1; T4 is our own millisecond reading
    int8_t precision;    // the reply's precision byte
    int32_t status;
    uint32_t rx_words[2] = {1, 1};   // {1, 1}: t2 as given, else these words
    uint32_t tx_words[2] = {1, 1};
};

constexpr uint32_t ONES = 0xFFFFFFFFu;

const stamp_case stamp_cases[] = {
    {"usual", 1.0, 1.001, 0.002, -20, STATUS_GOOD},
    {"server_far_behind", -3600.0, -3599.999, 0.010, -20, STATUS_GOOD},
    {"receive_zero", 0, 1.001, 0.002, -20, STATUS_RECEIVE_UNSET, {0, 0}},
    {"receive_all_ones", 0, 1.001, 0.002, -20, STATUS_RECEIVE_UNSET, {ONES, ONES}},
    {"transmit_all_ones", 1.0, 0, 0.002, -20, STATUS_TRANSMIT_UNSET, {1, 1}, {ONES, ONES}},
    // Only the whole 64 bits are unset: the last 2^-32 s before a wrap and
    // the first after it are times like any other.
    {"last_instant_before_the_wrap", 0, 0, 0.002, -20, STATUS_GOOD, {ONES, 0}, {ONES, 5}},
    {"first_instant_after_the_wrap", 0, 0, 0.002, -20, STATUS_GOOD, {0, 1}, {0, 1}},
    {"server_time_negative", 1.0, 0.999, 0.002, -20, STATUS_SERVER_TIME},
    {"server_time_a_hair_negative", 1.0, 1.0 - 1e-9, 0.002, -20, STATUS_SERVER_TIME},
    {"server_time_longer_than_the_wait", 1.0, 1.7, 0.700, -20, STATUS_SERVER_TIME},
    {"server_time_zero", 1.0, 1.0, 0.000, -20, STATUS_GOOD},
    // Our millisecond stamps make a round trip up to 2 ms low.
    {"round_trip_1_9_ms_low", 1.0, 1.0019, 0.000, -20, STATUS_GOOD},
    {"round_trip_3_ms_low", 1.0, 1.003, 0.000, -20, STATUS_ROUND_TRIP},
    // A coarse server clock (1/64 s) may add its own grain ...
    {"coarse_server_15_ms_low", 1.0, 1.015, 0.000, -6, STATUS_GOOD},
    {"coarse_server_20_ms_low", 1.0, 1.020, 0.000, -6, STATUS_ROUND_TRIP},
    // ... but no grain coarser than 1/32 s is believed.
    {"claimed_grain_of_an_hour", 1.0, 1.040, 0.000, 12, STATUS_ROUND_TRIP},
    {"round_trip_longer_than_the_wait", 1.0, 1.0, 0.700, -20, STATUS_ROUND_TRIP},
    {"our_reading_before_our_send", 1.0, 1.0, -0.010, -20, STATUS_ROUND_TRIP},
};

void PrintTo(const stamp_case& c, std::ostream* os) { *os << c.name; }

class impossible_stamps : public ::testing::TestWithParam<stamp_case> {};

void put_offset_stamp(uint8_t* at, double after_t1, const uint32_t words[2]) {
    if (words[0] != 1 || words[1] != 1) {
        put_be32(at, words[0]);
        put_be32(at + 4, words[1]);
        return;
    }
    uint64_t t = ntp_fixed(SENT_SECONDS, SENT_FRACTION) +
                 static_cast<uint64_t>(std::llround(after_t1 * 4294967296.0));
    put_be32(at, static_cast<uint32_t>(t >> 32));
    put_be32(at + 4, static_cast<uint32_t>(t));
}

TEST_P(impossible_stamps, are_a_bad_reply_that_changes_nothing_but_the_status) {
    const stamp_case& c = GetParam();
    crafted d;
    d.bytes[NTP_PRECISION] = static_cast<uint8_t>(c.precision);
    put_offset_stamp(d.bytes + NTP_RECEIVE_TS, c.t2, c.rx_words);
    put_offset_stamp(d.bytes + NTP_TRANSMIT_TS, c.t3, c.tx_words);
    server_record record{};
    record.offset = 123.0;
    record.half_delay = 7.0;
    std::memset(record.reply, 0x55, sizeof record.reply);
    const double t4 = SENT_SECONDS + 0.25 + c.t4;
    ASSERT_EQ(classify_crafted(d.bytes, NTP_REQUEST_LENGTH, t4, &record), REPLY_STORED);
    EXPECT_EQ(record.status, c.status);
    if (c.status == STATUS_GOOD) {
        bool as_given = c.rx_words[0] == 1 && c.rx_words[1] == 1 && c.tx_words[0] == 1 && c.tx_words[1] == 1;
        if (as_given) {
            EXPECT_NEAR(record.offset, (c.t2 + (c.t3 - c.t4)) / 2, 1e-6);
        }
        return;
    }
    EXPECT_TRUE(status_is_bad_stamps(record.status));
    EXPECT_STRNE(bad_stamps_reason(record.status), "");
    EXPECT_EQ(record.offset, 123.0);
    EXPECT_EQ(record.half_delay, 7.0);
    EXPECT_EQ(record.reply[0], 0x55);
}

INSTANTIATE_TEST_SUITE_P(query, impossible_stamps, ::testing::ValuesIn(stamp_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(query, a_48_and_a_60_byte_reply_give_the_same_stamps) {
    crafted d;
    server_record a{}, b{};
    classify_crafted(d.bytes, 48, SENT_SECONDS + 0.3, &a);
    classify_crafted(d.bytes, 60, SENT_SECONDS + 0.3, &b);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.org_stamp, b.org_stamp);
    EXPECT_EQ(a.rx_stamp, b.rx_stamp);
    EXPECT_EQ(a.tx_stamp, b.tx_stamp);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(std::memcmp(a.reply, b.reply, 48), 0);
}

// At full resolution T1 and T4 are the 64-bit readings as given, so offset
// and delay keep what lies below a millisecond.
TEST(query, full_resolution_keeps_the_stamps_below_a_millisecond) {
    crafted d;
    const uint32_t sent_fraction = SENT_FRACTION + 1234567u;   // .250 s + 287.4 us
    // The server's stamps 1 s ahead of the sent time, 100 us apart; T4 is
    // 300 us after T1.
    put_be32(d.bytes + 36, sent_fraction);
    put_be32(d.bytes + 44, sent_fraction + 429497u);
    uint64_t t1 = ntp_fixed(SENT_SECONDS, sent_fraction);
    uint64_t t4 = t1 + 1288490u;
    server_record fine{};
    ASSERT_EQ(REPLY_STORED, classify_reply_fixed(d.bytes, 48, ECHO_SECONDS, ECHO_FRACTION, t1, t4, &fine));
    EXPECT_EQ(STATUS_GOOD, fine.status);
    EXPECT_DOUBLE_EQ(fine.org_stamp, ntp_stamp_to_seconds(SENT_SECONDS, sent_fraction));
    // Round trip 300 us less the server's 100 us; offset 1 s less the 100 us
    // the reply spent on its way back in the middle.
    EXPECT_NEAR(fine.half_delay * 2, 200e-6, 1e-9);
    EXPECT_NEAR(fine.offset, 1.0 - 100e-6, 1e-9);
}

// ---- the root distance a server states ------------------------------------------

// Root delay / 2 + root dispersion, both words unsigned 16.16: from 16 s on
// the reply is a bad one, kept out like impossible stamps.
struct root_case {
    const char* name;
    uint32_t delay_word, dispersion_word;
    int32_t status;
};

const root_case root_cases[] = {
    {"none", 0, 0, STATUS_GOOD},
    {"delay_just_under_32_s", 0x001FFFFEu, 0, STATUS_GOOD},
    {"dispersion_just_under_16_s", 0, 0x000FFFFFu, STATUS_GOOD},
    {"both_just_under", 0x000FFFFEu, 0x0007FFFFu, STATUS_GOOD},
    {"delay_32_s", 0x00200000u, 0, STATUS_ROOT_DISTANCE},
    {"dispersion_16_s", 0, 0x00100000u, STATUS_ROOT_DISTANCE},
    {"both_adding_to_16_s", 0x00100000u, 0x00080000u, STATUS_ROOT_DISTANCE},
    // The page shows this delay word as -1 s (signed); as a distance it is 65535 s.
    {"delay_65535_s", 0xFFFF0000u, 0, STATUS_ROOT_DISTANCE},
    {"dispersion_65535_s", 0, 0xFFFF0000u, STATUS_ROOT_DISTANCE},
    {"both_65535_s", 0xFFFF0000u, 0xFFFF0000u, STATUS_ROOT_DISTANCE},
};

void PrintTo(const root_case& c, std::ostream* os) { *os << c.name; }

class root_distance_table : public ::testing::TestWithParam<root_case> {};

TEST_P(root_distance_table, of_16_s_or_more_is_a_bad_reply) {
    const root_case& c = GetParam();
    crafted d;
    put_be32(d.bytes + NTP_ROOT_DELAY, c.delay_word);
    put_be32(d.bytes + NTP_ROOT_DISPERSION, c.dispersion_word);
    server_record record{};
    record.offset = 123.0;
    std::memset(record.reply, 0x55, sizeof record.reply);
    ASSERT_EQ(classify_crafted(d.bytes, NTP_REQUEST_LENGTH, SENT_SECONDS + 0.252, &record), REPLY_STORED);
    EXPECT_EQ(record.status, c.status);
    if (c.status == STATUS_GOOD) {
        EXPECT_NEAR(record.offset, 0.9995, 1e-6);
        return;
    }
    EXPECT_STREQ(bad_stamps_reason(record.status), "root delay / 2 + root dispersion 16 s or more");
    EXPECT_FALSE(status_is_bad_stamps(record.status));
    // Nothing of it reaches the record: no offset, no copy of the reply.
    EXPECT_EQ(record.offset, 123.0);
    EXPECT_EQ(record.reply[0], 0x55);
}

INSTANTIATE_TEST_SUITE_P(query, root_distance_table, ::testing::ValuesIn(root_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- whole exchanges against the responder ----------------------------------

// One exchange with the record preset as the polling cycle leaves it: a
// previous reply (offset 123 s) and status 0.
struct exchange_result {
    bool opened;
    server_record record;
    uint32_t sent_seconds, sent_fraction;   // the transmit stamp the request carried
    double before, after;                   // our clock read around the exchange, NTP seconds
};

// The local clock as NTP seconds, at the resolution of an exchange.
double clock_reading(int resolution) {
    if (resolution == STAMPS_FULL) {
        uint64_t now = ntp_now_fixed();
        return ntp_stamp_to_seconds(static_cast<uint32_t>(now >> 32), static_cast<uint32_t>(now));
    }
    ntp_time now;
    ntp_now(&now);
    return reading_to_seconds(&now);
}

exchange_result exchange_with(const std::string& address, int resolution = STAMPS_MILLISECONDS) {
    exchange_result r{};
    r.record.offset = 123.0;
    r.record.org_stamp = 42.0;
    std::memset(r.record.reply, 0x55, sizeof r.record.reply);
    std::strncpy(r.record.name, address.c_str(), MAX_SERVER_NAME);
    int sock = open_server_socket(address.c_str(), "123", "udp");
    r.opened = sock >= 0;
    if (!r.opened) return r;
    r.record.sock = sock;
    r.record.status = 0;
    r.before = clock_reading(resolution);
    query_server(&r.record, resolution);
    r.after = clock_reading(resolution);
    soclose(sock);
    r.sent_seconds = get_be32(request_template + NTP_TRANSMIT_TS);
    r.sent_fraction = get_be32(request_template + NTP_TRANSMIT_TS + 4);
    return r;
}

// T1 is our clock as the request left: read between the two readings
// around the exchange, and with millisecond stamps a whole millisecond.
::testing::AssertionResult sent_within(const exchange_result& r, int resolution = STAMPS_MILLISECONDS) {
    double t1 = r.record.org_stamp;
    if (t1 < r.before || t1 > r.after)
        return ::testing::AssertionFailure() << std::fixed << "T1 " << t1 << " outside the exchange, " << r.before
                                             << " .. " << r.after;
    double ms = (t1 - std::floor(t1)) * 1000.0;
    if (resolution == STAMPS_MILLISECONDS && std::fabs(ms - std::round(ms)) > 0.001)
        return ::testing::AssertionFailure() << std::fixed << "T1 " << t1 << " is no whole millisecond";
    return ::testing::AssertionSuccess();
}

struct peer_case {
    const char* name;
    std::vector<std::string> args;
    int32_t status;
    uint8_t first_byte;   // for a stored reply
};

const peer_case peer_cases[] = {
    {"length_0", {"--length", "0"}, -1, 0},
    {"length_47", {"--length", "47"}, -48, 0},
    {"length_48", {"--length", "48"}, STATUS_GOOD, 0x1C},
    {"length_49", {"--length", "49"}, -50, 0},
    {"length_60", {"--length", "60"}, STATUS_GOOD, 0x1C},
    {"length_61_read_as_60", {"--length", "61"}, STATUS_GOOD, 0x1C},
    {"length_200_read_as_60", {"--length", "200"}, STATUS_GOOD, 0x1C},
    {"leap_1", {"--li", "1"}, STATUS_GOOD, 0x5C},
    {"leap_2", {"--li", "2"}, STATUS_GOOD, 0x9C},
    {"leap_3", {"--li", "3"}, STATUS_ALARM, 0xDC},
    {"stratum_0", {"--stratum", "0"}, STATUS_ALARM, 0x1C},
    {"stratum_16", {"--stratum", "16"}, STATUS_ALARM, 0x1C},
    {"wrong_origin", {"--wrong-origin"}, STATUS_NO_REPLY, 0},
    {"zero_transmit", {"--zero-transmit"}, STATUS_TRANSMIT_UNSET, 0},
    {"stale_burst_then_good", {"--stale", "3"}, STATUS_GOOD, 0x1C},
    {"silent", {"--silent"}, STATUS_NO_REPLY, 0},
    {"twice", {"--twice"}, STATUS_GOOD, 0x1C},
    {"slow_but_in_time", {"--delay", "0.3"}, STATUS_GOOD, 0x1C},
    {"too_slow", {"--delay", "0.8"}, STATUS_NO_REPLY, 0},
};

void PrintTo(const peer_case& c, std::ostream* os) { *os << c.name; }

class peer : public ::testing::TestWithParam<peer_case> {
protected:
    void SetUp() override { clock_select(CLOCK_VIRTUAL, 0, 0); }
};

TEST_P(peer, status_and_record) {
    const peer_case& c = GetParam();
    // 127.0.0.10 .. 127.0.0.28, one address per case.
    int index = 0;
    while (std::strcmp(peer_cases[index].name, c.name) != 0) ++index;
    std::string address = test_address(range_query, index);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, c.args, 20)) << address;
    exchange_result r = exchange_with(address);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.record.status, c.status);

    if (c.status == STATUS_GOOD || c.status == STATUS_ALARM) {
        EXPECT_EQ(r.record.reply[0], c.first_byte);
        // T1 is our own send time, and the echo was of this request: no
        // stale datagram got in.
        EXPECT_TRUE(sent_within(r));
        EXPECT_TRUE(offset_within_delay(r.record, 0.0));
        EXPECT_GE(r.record.recv_stamp, r.record.org_stamp);
    } else {
        // Nothing of a dropped, missing or misshapen reply reaches the record.
        EXPECT_EQ(r.record.offset, 123.0);
        EXPECT_EQ(r.record.org_stamp, 42.0);
        EXPECT_EQ(r.record.reply[0], 0x55);
    }
}

// The offset of the exchange with the shortest round trip out of count: a
// busy machine can hold up one side of a single loopback exchange by a few
// milliseconds, never all of them.
server_record best_of(const std::string& address, int count) {
    server_record best{};
    best.status = -1000;
    for (int i = 0; i < count; ++i) {
        exchange_result r = exchange_with(address);
        if (r.record.status != STATUS_GOOD) return r.record;
        if (best.status != STATUS_GOOD || r.record.half_delay < best.half_delay) best = r.record;
    }
    return best;
}

INSTANTIATE_TEST_SUITE_P(responder, peer, ::testing::ValuesIn(peer_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(query_offset, responder_ahead_by_300_ms_is_measured) {
    clock_select(CLOCK_VIRTUAL, 0, 0);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, "127.0.0.30", {"--offset", "0.3"}, 20));
    server_record r = best_of("127.0.0.30", 5);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_TRUE(offset_within_delay(r, 0.300));
    EXPECT_LT(r.half_delay, 0.050) << "the quickest of five loopback exchanges";
}

TEST(query_offset, the_local_clock_offset_is_seen_with_the_opposite_sign) {
    // The local (virtual) clock runs 2.5 s ahead of the host, the responder
    // keeps host time: server minus client is -2.5 s.
    clock_select(CLOCK_VIRTUAL, 2.5, 0);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, "127.0.0.31", {}, 20));
    server_record r = best_of("127.0.0.31", 5);
    clock_select(CLOCK_VIRTUAL, 0, 0);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_TRUE(offset_within_delay(r, -2.5));
}

TEST(query_offset, nobody_listening_gives_no_reply) {
    clock_select(CLOCK_VIRTUAL, 0, 0);
    exchange_result r = exchange_with("127.0.0.32");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.record.status, STATUS_NO_REPLY);
    EXPECT_EQ(r.record.offset, 123.0);
}

TEST(query_offset, failed_lock_leaves_the_record_alone) {
    clock_select(CLOCK_VIRTUAL, 0, 0);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, "127.0.0.33", {}, 20));
    data_lock.fail_next = 1;
    exchange_result r = exchange_with("127.0.0.33");
    data_lock.fail_next = 0;
    EXPECT_EQ(r.record.status, STATUS_NO_REPLY);
    EXPECT_EQ(r.record.offset, 123.0);
}

// The reset builds the request afresh, whatever an earlier run left in it.
TEST(query, request_template_layout) {
    std::memset(request_template, 0xAA, sizeof request_template);
    ntp_reset();
    EXPECT_EQ(request_template[0], 0x1B);
    EXPECT_EQ(request_template[1], 0x02);
    EXPECT_EQ(request_template[2], 0x04);
    EXPECT_EQ(request_template[3], 0xFB);
    for (int i = 4; i < NTP_REQUEST_LENGTH; ++i) EXPECT_EQ(request_template[i], 0) << i;
}

// ---- datagrams that are no reply, before or instead of the real one ----------

// Loopback 127.17.1.x belongs to these cases.
struct intruder_case {
    const char* name;
    const char* address;
    std::vector<std::string> args;
    int32_t status;
};

const intruder_case intruder_cases[] = {
    // Junk of a wrong length first, then the real reply: the reply counts.
    {"short_junk_then_reply", "127.17.1.1", {"--junk-first", "10"}, STATUS_GOOD},
    {"empty_then_reply", "127.17.1.2", {"--junk-first", "0"}, STATUS_GOOD},
    {"47_bytes_then_reply", "127.17.1.3", {"--junk-first", "47"}, STATUS_GOOD},
    {"full_length_junk_then_reply", "127.17.1.4", {"--junk-first", "48"}, STATUS_GOOD},
    {"long_junk_then_60_byte_reply", "127.17.1.5", {"--junk-first", "200", "--length", "60"}, STATUS_GOOD},
    // A server that only ever sends a bad length is still reported so.
    {"only_47_bytes", "127.17.1.6", {"--length", "47"}, -48},
    // Answers that are no server replies are never measured.
    {"reflected_request", "127.17.1.7", {"--mode", "3"}, STATUS_NO_REPLY},
    {"mode_0", "127.17.1.8", {"--mode", "0"}, STATUS_NO_REPLY},
    {"broadcast", "127.17.1.9", {"--mode", "5"}, STATUS_NO_REPLY},
    {"control", "127.17.1.10", {"--mode", "6"}, STATUS_NO_REPLY},
    {"private", "127.17.1.11", {"--mode", "7"}, STATUS_NO_REPLY},
    {"version_0", "127.17.1.12", {"--version", "0"}, STATUS_NO_REPLY},
    {"version_6", "127.17.1.13", {"--version", "6"}, STATUS_NO_REPLY},
    {"version_4", "127.17.1.14", {"--version", "4"}, STATUS_GOOD},
    {"version_1", "127.17.1.15", {"--version", "1"}, STATUS_GOOD},
};

void PrintTo(const intruder_case& c, std::ostream* os) { *os << c.name; }

class intruder : public ::testing::TestWithParam<intruder_case> {
protected:
    void SetUp() override { clock_select(CLOCK_VIRTUAL, 0, 0); }
};

TEST_P(intruder, only_a_server_reply_is_measured) {
    const intruder_case& c = GetParam();
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, c.address, c.args, 20)) << c.address;
    exchange_result r = exchange_with(c.address);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.record.status, c.status);
    if (c.status == STATUS_GOOD) {
        EXPECT_TRUE(sent_within(r));
        EXPECT_TRUE(offset_within_delay(r.record, 0.0));
    } else {
        EXPECT_EQ(r.record.offset, 123.0);
        EXPECT_EQ(r.record.reply[0], 0x55);
    }
}

INSTANTIATE_TEST_SUITE_P(query, intruder, ::testing::ValuesIn(intruder_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- impossible stamps from a server ------------------------------------------

// The same against a server on loopback, through the exchange a run makes
// and through chronark --query, which names the fault and exits 1.
struct shaped_case {
    const char* name;
    std::vector<std::string> args;
    int32_t status;
};

const shaped_case shaped_cases[] = {
    {"receive_zero", {"--receive-stamp", "0:0"}, STATUS_RECEIVE_UNSET},
    {"receive_all_ones", {"--receive-stamp", "0xFFFFFFFF:0xFFFFFFFF"}, STATUS_RECEIVE_UNSET},
    {"transmit_zero", {"--zero-transmit"}, STATUS_TRANSMIT_UNSET},
    {"transmit_all_ones", {"--transmit-stamp", "0xFFFFFFFF:0xFFFFFFFF"}, STATUS_TRANSMIT_UNSET},
    {"server_time_negative", {"--turnaround", "-0.001"}, STATUS_SERVER_TIME},
    {"server_time_of_a_second", {"--turnaround", "1"}, STATUS_SERVER_TIME},
    {"server_time_beyond_our_wait_for_it", {"--turnaround", "0.2"}, STATUS_ROUND_TRIP},
    // An impossible reply before the real one does not end the wait.
    {"impossible_first_then_the_reply", {"--impossible-first"}, STATUS_GOOD},
    // A root distance of 16 s or more is a bad reply too.
    {"root_dispersion_65535_s", {"--root-dispersion", "0xFFFF0000"}, STATUS_ROOT_DISTANCE},
    {"root_delay_65535_s", {"--root-delay", "0xFFFF0000"}, STATUS_ROOT_DISTANCE},
    {"root_distance_16_s", {"--root-delay", "0x00100000", "--root-dispersion", "0x00080000"}, STATUS_ROOT_DISTANCE},
    {"root_distance_just_under_16_s", {"--root-dispersion", "0x000FFFFF"}, STATUS_GOOD},
};

void PrintTo(const shaped_case& c, std::ostream* os) { *os << c.name; }

class impossible_stamps_from_a_server : public ::testing::TestWithParam<shaped_case> {
protected:
    void SetUp() override { clock_select(CLOCK_VIRTUAL, 0, 0); }
};

TEST_P(impossible_stamps_from_a_server, are_named_by_the_exchange_and_by_query) {
    const shaped_case& c = GetParam();
    int index = 0;
    while (std::strcmp(shaped_cases[index].name, c.name) != 0) ++index;
    // 127.17.1.30 .. 127.17.1.49.
    std::string address = test_address(range_query_junk, 30 + static_cast<uint32_t>(index));
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, c.args, 30)) << address;

    exchange_result r = exchange_with(address);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.record.status, c.status);
    if (c.status != STATUS_GOOD) {
        EXPECT_EQ(r.record.offset, 123.0);
        EXPECT_EQ(r.record.reply[0], 0x55);
    }

    temp_dir dir;
    run_result q = run_program({CHRONARK_BINARY, "--query", address}, dir.path, run_env(dir), 30);
    if (c.status == STATUS_GOOD) {
        EXPECT_EQ(q.status, 0) << q.output;
        EXPECT_NE(q.output.find(address + ": offset "), std::string::npos) << q.output;
        return;
    }
    EXPECT_EQ(q.status, 1) << q.output;
    std::string kind = c.status == STATUS_ROOT_DISTANCE ? "root distance too large" : "impossible time stamps";
    std::string line = address + ": bad reply, " + kind + ": " + bad_stamps_reason(c.status) + "\n";
    EXPECT_EQ(q.output, line);
}

INSTANTIATE_TEST_SUITE_P(query, impossible_stamps_from_a_server, ::testing::ValuesIn(shaped_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- names that hold control characters ------------------------------------

TEST(printable_name, escapes_every_byte_outside_printable_ascii) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"ntp.example.org", "ntp.example.org"},
        {"192.0.2.1", "192.0.2.1"},
        {"\x1b[2Jhost", "\\x1b[2Jhost"},
        {"a\tb\r\n", "a\\x09b\\x0d\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"\x9b" "31m", "\\x9b31m"},   // the one-byte CSI of 8-bit terminals
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"back\\slash", "back\\slash"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[PRINTABLE_NAME_SIZE];
        EXPECT_STREQ(printable_name(c.name, out, sizeof out), c.shown) << c.shown;
    }
    // A name of the table always fits, escaped whole; a short buffer cuts
    // at a whole character.
    std::string worst(MAX_SERVER_NAME, '\x1b');
    char out[PRINTABLE_NAME_SIZE];
    EXPECT_EQ(std::strlen(printable_name(worst.c_str(), out, sizeof out)), 4u * MAX_SERVER_NAME);
    char small[7];
    EXPECT_STREQ(printable_name("\x1b\x1b", small, sizeof small), "\\x1b");
}

TEST(query_names, control_characters_never_reach_the_terminal) {
    temp_dir dir;
    const std::string title = "\x1b]0;owned\x07host";
    const std::string clear = "\x1b[2J\x1b[H";
    const std::string csi = "x\x9b" "1;1H";
    const std::string too_long = "\x1b[31m" + std::string(90, 'r');
    run_result q = run_program({CHRONARK_BINARY, "--query", title, clear, csi, too_long}, dir.path, run_env(dir), 60);
    EXPECT_EQ(q.status, 1) << q.output;
    for (unsigned char c : q.output) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << "byte " << static_cast<int>(c) << " in\n" << q.output;
    }
    EXPECT_NE(q.output.find("can't resolve \"\\x1b]0;owned\\x07host\" host entry\n"), std::string::npos) << q.output;
    EXPECT_NE(q.output.find("\\x1b]0;owned\\x07host: no exchange\n"), std::string::npos) << q.output;
    EXPECT_NE(q.output.find("\\x1b[2J\\x1b[H: no exchange\n"), std::string::npos) << q.output;
    EXPECT_NE(q.output.find("x\\x9b1;1H: no exchange\n"), std::string::npos) << q.output;
    EXPECT_NE(q.output.find("\\x1b[31mrrr"), std::string::npos) << q.output;
    EXPECT_NE(q.output.find("...: the name is longer than 83 characters"), std::string::npos) << q.output;
}

// A blind forger in the server's place: it never reads what the request
// says, only when it came and from which port, and answers at once with one
// reply for every millisecond of the 40 ms before that moment, each saying
// the server is 68 s ahead. One of them holds the very millisecond the
// request left at, which a transmit stamp of our clock would have held.
TEST(query_forgery, replies_guessed_from_the_time_are_never_taken) {
    clock_select(CLOCK_VIRTUAL, 0, 0);
    const char* address = "127.17.1.20";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(123);
    inet_pton(AF_INET, address, &local.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << "needs port 123";

    int forged = 0;
    std::thread forger([&] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        uint8_t request[64];
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len) < 0) return;
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        double arrival = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
        for (int back = 40; back >= 0; --back) {
            double t = std::floor((arrival - back / 1000.0) * 1000.0) / 1000.0;
            double whole = std::floor(t);
            uint32_t seconds = static_cast<uint32_t>(static_cast<int64_t>(whole) + 2208988800ll);
            unsigned ms = static_cast<unsigned>(std::lround((t - whole) * 1000.0)) % 1000;
            uint8_t reply[48] = {};
            reply[0] = 0x1C;   // LI 0, VN 3, server
            reply[1] = 2;
            put_be32(reply + NTP_ORIGINATE_TS, seconds);
            put_be32(reply + NTP_ORIGINATE_TS + 4, milliseconds_to_fraction(ms));
            put_be32(reply + NTP_RECEIVE_TS, seconds + 68);
            put_be32(reply + NTP_TRANSMIT_TS, seconds + 68);
            if (sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&peer), peer_len) == 48) forged++;
        }
    });
    exchange_result r = exchange_with(address);
    forger.join();
    close(fd);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(forged, 41);
    EXPECT_EQ(r.record.status, STATUS_NO_REPLY) << "offset taken: " << r.record.offset;
    EXPECT_EQ(r.record.offset, 123.0);
}

// ---- what a request tells the server ------------------------------------------

// The responder's --transmit-log: each request's transmit stamp and the
// host's real time it came at, both in NTP seconds.
struct logged_request {
    uint32_t seconds, fraction;
    double arrival;
};

std::vector<logged_request> transmit_log(const std::string& path) {
    std::vector<logged_request> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        logged_request l{};
        if (std::sscanf(line.c_str(), "%8X:%8X %lf", &l.seconds, &l.fraction, &l.arrival) == 3) out.push_back(l);
    }
    return out;
}

// a - b in seconds, modulo 2^32 s.
double wrapped_difference(double a, double b) {
    double d = std::fmod(a - b, 4294967296.0);
    if (d >= 2147483648.0) d -= 4294967296.0;
    if (d < -2147483648.0) d += 4294967296.0;
    return d;
}

struct reveal_case {
    const char* name;
    int resolution;
    double clock_ahead;   // s, the virtual clock's lead over the host
};

const reveal_case reveal_cases[] = {
    {"milliseconds", STAMPS_MILLISECONDS, 0.0},
    {"full_resolution", STAMPS_FULL, 0.0},
    {"milliseconds_clock_ahead", STAMPS_MILLISECONDS, 2.5},
    {"full_resolution_clock_behind", STAMPS_FULL, -30.0},
};

void PrintTo(const reveal_case& c, std::ostream* os) { *os << c.name; }

class request_stamps : public ::testing::TestWithParam<reveal_case> {
protected:
    void TearDown() override { clock_select(CLOCK_VIRTUAL, 0, 0); }
};

// A request carries a random transmit stamp, never our clock: of many
// requests, as the server got them, hardly any lies within 10 s of our
// clock (by chance about one in 2^28), none is zero and no two are equal.
// T1 is kept here all the same, so the offset against a server 0.3 s ahead
// is measured as exactly as ever.
TEST_P(request_stamps, are_random_and_the_offset_stays_exact) {
    const reveal_case& c = GetParam();
    int index = 0;
    while (std::strcmp(reveal_cases[index].name, c.name) != 0) ++index;
    // 127.17.1.60 .. 127.17.1.69.
    std::string address = test_address(range_query_junk, 60 + static_cast<uint32_t>(index));
    temp_dir dir;
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, {"--offset", "0.3", "--transmit-log", dir.file("stamps")}, 60))
        << address;
    clock_select(CLOCK_VIRTUAL, c.clock_ahead, 0);
    constexpr int REQUESTS = 100;
    std::vector<std::pair<uint32_t, uint32_t>> sent;
    for (int i = 0; i < REQUESTS; ++i) {
        exchange_result r = exchange_with(address, c.resolution);
        ASSERT_TRUE(r.opened);
        ASSERT_EQ(r.record.status, STATUS_GOOD) << "exchange " << i;
        EXPECT_TRUE(sent_within(r, c.resolution)) << "exchange " << i;
        EXPECT_TRUE(offset_within_delay(r.record, 0.3 - c.clock_ahead)) << "exchange " << i;
        sent.emplace_back(r.sent_seconds, r.sent_fraction);
    }
    responder.stop();

    std::vector<logged_request> got = transmit_log(dir.file("stamps"));
    ASSERT_EQ(got.size(), sent.size());
    int near_our_clock = 0;
    std::set<std::pair<uint32_t, uint32_t>> distinct;
    for (size_t i = 0; i < got.size(); ++i) {
        // What the server got is what the request carried.
        EXPECT_EQ(got[i].seconds, sent[i].first) << i;
        EXPECT_EQ(got[i].fraction, sent[i].second) << i;
        EXPECT_FALSE(got[i].seconds == 0 && got[i].fraction == 0) << i;
        double stamp = ntp_stamp_to_seconds(got[i].seconds, got[i].fraction);
        if (std::fabs(wrapped_difference(stamp, got[i].arrival + c.clock_ahead)) < 10.0) near_our_clock++;
        distinct.insert({got[i].seconds, got[i].fraction});
    }
    EXPECT_LT(near_our_clock * 10, REQUESTS) << near_our_clock << " of " << REQUESTS << " requests told our clock";
    EXPECT_EQ(distinct.size(), got.size()) << "a transmit stamp came twice";
}

INSTANTIATE_TEST_SUITE_P(query, request_stamps, ::testing::ValuesIn(reveal_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A server that reads our clock from the request and answers relative to it
// (receive and transmit stamp = our transmit stamp + 0.4 s) would measure
// +0.4 s whatever the time, however our clock moved. With a random stamp
// its answers are no time at all: each exchange is far from +0.4 s, and
// from the others.
TEST(query_follow_client, a_server_answering_relative_to_the_request_measures_no_steady_offset) {
    clock_select(CLOCK_VIRTUAL, 0, 0);
    const int resolutions[] = {STAMPS_MILLISECONDS, STAMPS_FULL};
    uint32_t n = 0;
    for (int resolution : resolutions) {
        // 127.17.1.70 and 127.17.1.71.
        std::string address = test_address(range_query_junk, 70 + n++);
        server_process responder;
        ASSERT_TRUE(start_responder(&responder, address, {"--follow-client", "0.4"}, 30)) << address;
        std::vector<double> offsets;
        for (int i = 0; i < 5; ++i) {
            exchange_result r = exchange_with(address, resolution);
            ASSERT_TRUE(r.opened);
            if (r.record.status != STATUS_GOOD) continue;   // its stamps may also be impossible
            EXPECT_GT(std::fabs(r.record.offset - 0.4), 1000.0)
                << "resolution " << resolution << ", exchange " << i << ": offset " << r.record.offset;
            offsets.push_back(r.record.offset);
        }
        for (size_t i = 1; i < offsets.size(); ++i)
            EXPECT_GT(std::fabs(offsets[i] - offsets[0]), 1000.0) << "resolution " << resolution << ": " << offsets[i];
    }
}

// ---- opening the socket --------------------------------------------------------

struct open_case {
    const char* name;
    std::string host, service, protocol;
    bool ok;
    std::string message;   // the line shown, without its newline
};

const std::string long_name(83, 'h');

const open_case open_cases[] = {
    {"dotted_address", "127.0.0.34", "123", "udp", true, ""},
    {"service_by_name", "127.0.0.34", "ntp", "udp", true, ""},
    {"unresolvable", "no-such-host.invalid", "123", "udp", false,
     "can't resolve \"no-such-host.invalid\" host entry"},
    {"long_name_cut", long_name, "123", "udp", false,
     "can't resolve \"" + std::string(48, 'h') + "...\" host entry"},
    {"no_service", "127.0.0.34", "no-such-service", "udp", false,
     "can't get \"no-such-service\" service entry"},
    {"service_zero", "127.0.0.34", "0", "udp", false, "can't get \"0\" service entry"},
    {"no_protocol", "127.0.0.34", "123", "bogus", false, "can't get \"bogus\" protocol entry"},
    {"nothing_to_connect_to", "127.0.0.35", "123", "tcp", false, "can't connect to 127.0.0.35.123"},
};

void PrintTo(const open_case& c, std::ostream* os) { *os << c.name; }

class open_socket : public ::testing::TestWithParam<open_case> {};

TEST_P(open_socket, result_and_message) {
    const open_case& c = GetParam();
    uint16_t* saved = screen_buffer;
    screen_buffer = nullptr;   // no screen: the message is printed as a line
    ::testing::internal::CaptureStdout();
    int sock = open_server_socket(c.host.c_str(), c.service.c_str(), c.protocol.c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    screen_buffer = saved;
    if (c.ok) {
        EXPECT_GE(sock, 0);
        EXPECT_EQ(out, "");
        if (sock >= 0) soclose(sock);
        return;
    }
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(out, c.message + "\n");
    EXPECT_LE(c.message.size(), 78u);
}

INSTANTIATE_TEST_SUITE_P(query, open_socket, ::testing::ValuesIn(open_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });


// ---- the exchange on the simulated network ------------------------------------
// The servers live on the manual clock: every exchange is exact and takes
// no real time. Their addresses are 127.17.1.200 and up, names *.sim.

constexpr double SIM_START = 1780000000.25;   // s since 1970: a date in 2026

class simulated : public ::testing::Test {
protected:
    void SetUp() override {
        clock_select(CLOCK_MANUAL, SIM_START, 0);
        net_sim_reset(7);
        ASSERT_EQ(0, net_sim_install());
    }
    void TearDown() override {
        net_install(nullptr);
        clock_select(CLOCK_VIRTUAL, 0, 0);
    }
    // A server at 127.17.1.(200 + n) named "s<n>.sim".
    static net_sim_server at(uint32_t n) {
        char name[16];
        std::snprintf(name, sizeof name, "s%u.sim", n);
        return net_sim_server_at(name, test_address(range_query_junk, 200 + n).c_str());
    }
    // One exchange with host by name, the record's outcome beside it.
    static int ask(const char* host, server_record* record, int resolution = STAMPS_FULL) {
        *record = server_record{};
        record->offset = 123.0;
        std::strncpy(record->name, host, MAX_SERVER_NAME);
        return query_host(record, resolution);
    }
};

TEST_F(simulated, an_exchange_measures_the_servers_offset_and_delay_exactly) {
    struct path_case {
        double offset, out, back;
    };
    // The offset measured is the server's plus half the asymmetry,
    // (out - back) / 2; the half delay is the mean of the two ways.
    const path_case cases[] = {{0.25, 0.010, 0.010}, {-1.5, 0.0001, 0.0001}, {0.25, 0.010, 0.030}, {3600.0, 0.040, 0.002}};
    uint32_t n = 0;
    for (const path_case& c : cases) {
        net_sim_server server = at(n);
        server.offset = c.offset;
        server.path.delay_out = c.out;
        server.path.delay_back = c.back;
        ASSERT_GE(net_sim_add(server), 0);
        double before = clock_steady_now();
        server_record r;
        EXPECT_EQ(EXCHANGE_DONE, ask(server.name, &r));
        ASSERT_EQ(r.status, STATUS_GOOD) << server.name;
        EXPECT_NEAR(r.offset, c.offset + (c.out - c.back) / 2, 1e-6) << server.name;
        EXPECT_NEAR(r.half_delay, (c.out + c.back) / 2, 1e-6) << server.name;
        // The manual clock holds the date as a double: 0.24 us steps.
        EXPECT_NEAR(clock_steady_now() - before, c.out + c.back, 1e-6) << "the exchange took its round trip";
        n++;
    }
    EXPECT_EQ(net_sim_open_sockets(), 0);
}

TEST_F(simulated, millisecond_stamps_measure_within_a_millisecond) {
    net_sim_server server = at(0);
    server.offset = 0.0123456;
    ASSERT_GE(net_sim_add(server), 0);
    server_record r;
    ask(server.name, &r, STAMPS_MILLISECONDS);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_NEAR(r.offset, 0.0123456, 0.001);
}

// The status of each reply kind, as against tools/ntp_responder.
struct sim_kind_case {
    const char* name;
    void (*shape)(net_sim_server*);
    int32_t status;
    int outcome;
};
const sim_kind_case sim_kind_cases[] = {
    {"answer", [](net_sim_server*) {}, STATUS_GOOD, EXCHANGE_DONE},
    {"length_0", [](net_sim_server* s) { s->length = 0; }, -1, EXCHANGE_DONE},
    {"length_47", [](net_sim_server* s) { s->length = 47; }, -48, EXCHANGE_DONE},
    {"length_60", [](net_sim_server* s) { s->length = 60; }, STATUS_GOOD, EXCHANGE_DONE},
    {"leap_3", [](net_sim_server* s) { s->li = 3; }, STATUS_ALARM, EXCHANGE_DONE},
    {"leap_1", [](net_sim_server* s) { s->li = 1; }, STATUS_GOOD, EXCHANGE_DONE},
    {"kiss_of_death", [](net_sim_server* s) { s->stratum = 0, std::strcpy(s->refid, "RATE"); }, STATUS_ALARM,
     EXCHANGE_DONE},
    {"stratum_16", [](net_sim_server* s) { s->stratum = 16; }, STATUS_ALARM, EXCHANGE_DONE},
    {"zero_receive", [](net_sim_server* s) { s->zero_receive = true; }, STATUS_RECEIVE_UNSET, EXCHANGE_DONE},
    {"zero_transmit", [](net_sim_server* s) { s->zero_transmit = true; }, STATUS_TRANSMIT_UNSET, EXCHANGE_DONE},
    {"transmit_before_receive", [](net_sim_server* s) { s->turnaround = -1.0; }, STATUS_SERVER_TIME, EXCHANGE_DONE},
    {"root_distance_16_s", [](net_sim_server* s) { s->root_dispersion = 0x00100000u; }, STATUS_ROOT_DISTANCE,
     EXCHANGE_DONE},
    {"steady_liar", [](net_sim_server* s) { s->offset = 0.4; }, STATUS_GOOD, EXCHANGE_DONE},
    {"silent", [](net_sim_server* s) { s->silent = true; }, STATUS_NO_REPLY, EXCHANGE_DONE},
    {"twice", [](net_sim_server* s) { s->twice = true; }, STATUS_GOOD, EXCHANGE_DONE},
    {"slow_but_in_time", [](net_sim_server* s) { s->late = 0.3; }, STATUS_GOOD, EXCHANGE_DONE},
    {"too_late", [](net_sim_server* s) { s->late = 0.8; }, STATUS_NO_REPLY, EXCHANGE_DONE},
    {"all_lost", [](net_sim_server* s) { s->path.loss = 1.0; }, STATUS_NO_REPLY, EXCHANGE_DONE},
    {"port_unreachable", [](net_sim_server* s) { s->path.unreachable = true; }, STATUS_NO_REPLY, EXCHANGE_REFUSED},
};

void PrintTo(const sim_kind_case& c, std::ostream* os) { *os << c.name; }

class simulated_kind : public simulated, public ::testing::WithParamInterface<sim_kind_case> {};

TEST_P(simulated_kind, gives_the_status_it_gives_against_the_responder) {
    const sim_kind_case& c = GetParam();
    net_sim_server server = at(0);
    c.shape(&server);
    int index = net_sim_add(server);
    ASSERT_GE(index, 0);
    server_record r;
    EXPECT_EQ(ask(server.name, &r), c.outcome);
    EXPECT_EQ(r.status, c.status);
    if (c.status == STATUS_GOOD) {
        // A reply held up on its way back reads as that much asymmetry.
        EXPECT_NEAR(r.offset, server.offset - server.late / 2, 1e-6);
    }
    if (c.status != STATUS_GOOD && c.status != STATUS_ALARM) {
        EXPECT_EQ(r.offset, 123.0) << "the record keeps its offset";
    }
    net_sim_counts counts = net_sim_counts_of(index);
    if (server.path.loss < 1.0) {
        EXPECT_EQ(counts.requests, 1);
    } else {
        EXPECT_EQ(counts.lost, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(query, simulated_kind, ::testing::ValuesIn(sim_kind_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(simulated, a_silent_server_costs_the_whole_wait_of_manual_time_and_no_real_time) {
    net_sim_server server = at(0);
    server.silent = true;
    ASSERT_GE(net_sim_add(server), 0);
    auto real_start = std::chrono::steady_clock::now();
    double before = clock_steady_now();
    double local_before = clock_now();
    server_record r;
    ask(server.name, &r);
    EXPECT_EQ(r.status, STATUS_NO_REPLY);
    EXPECT_NEAR(clock_steady_now() - before, 0.625, 1e-6);
    EXPECT_NEAR(clock_now() - local_before, 0.625, 1e-6);
    // Generous: the point is that nothing waited 0.625 s for real.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::milliseconds(400));
}

TEST_F(simulated, the_wait_runs_at_the_clocks_rate_and_the_offset_against_the_reference) {
    // With the clock set 100 ppm fast, 0.625 s of its steady reading are
    // 0.625 / 1.0001 s of the reference; after 1000 s of the reference the
    // clock is 0.1 s ahead of the server.
    net_sim_server server = at(0);
    ASSERT_GE(net_sim_add(server), 0);
    ASSERT_EQ(0, clock_set_frequency(100e-6, nullptr));
    clock_manual_advance(1000.0);
    server_record r;
    ask(server.name, &r);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_NEAR(r.offset, -0.1, 1e-5);
}

TEST_F(simulated, a_drifting_reference_moves_the_offset_by_its_rate) {
    net_sim_server server = at(0);
    server.drift_ppm = -20.0;
    ASSERT_GE(net_sim_add(server), 0);
    const double after[] = {0.0, 500.0, 5000.0};
    double elapsed = 0.0;
    for (double t : after) {
        clock_manual_advance(t - elapsed);
        elapsed = t;
        server_record r;
        ask(server.name, &r);
        ASSERT_EQ(r.status, STATUS_GOOD);
        EXPECT_NEAR(r.offset, -20e-6 * clock_steady_now(), 1e-5) << "after " << t << " s";
    }
}

TEST_F(simulated, a_server_following_the_request_measures_no_steady_offset) {
    net_sim_server server = at(0);
    server.follow_client = true;
    server.follow_client_s = 0.4;
    ASSERT_GE(net_sim_add(server), 0);
    std::vector<double> offsets;
    for (int i = 0; i < 5; ++i) {
        server_record r;
        ask(server.name, &r);
        if (r.status != STATUS_GOOD) continue;   // its stamps may also be impossible
        EXPECT_GT(std::fabs(r.offset - 0.4), 1000.0) << r.offset;
        offsets.push_back(r.offset);
    }
    for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GT(std::fabs(offsets[i] - offsets[0]), 1000.0);
}

TEST_F(simulated, loss_is_drawn_per_exchange_from_the_seed) {
    // Half the exchanges lost: the same seed loses the same ones.
    std::vector<int> first, second;
    for (int run = 0; run < 2; ++run) {
        net_sim_reset(11);
        net_sim_server server = at(0);
        server.path.loss = 0.5;
        int index = net_sim_add(server);
        ASSERT_GE(index, 0);
        std::vector<int>& seen = run == 0 ? first : second;
        int none = 0;
        for (int i = 0; i < 200; ++i) {
            server_record r;
            ask(server.name, &r);
            seen.push_back(r.status);
            none += r.status == STATUS_NO_REPLY ? 1 : 0;
        }
        EXPECT_GT(none, 70);
        EXPECT_LT(none, 130);
        EXPECT_EQ(net_sim_counts_of(index).lost, none);
    }
    EXPECT_EQ(first, second);
}

TEST_F(simulated, a_duplicate_or_late_reply_left_on_the_socket_is_dropped_by_the_next_exchange) {
    struct leftover_case {
        const char* name;
        bool twice;
        double late;
        int32_t first_status;
    };
    const leftover_case cases[] = {{"twice", true, 0.0, STATUS_GOOD}, {"late", false, 0.7, STATUS_NO_REPLY}};
    uint32_t n = 0;
    for (const leftover_case& c : cases) {
        net_sim_server server = at(n++);
        server.twice = c.twice;
        server.late = c.late;
        server.offset = 0.05;
        ASSERT_GE(net_sim_add(server), 0);
        server_record r{};
        r.sock = open_server_socket(server.name, "123", "udp");
        ASSERT_GE(r.sock, 0);
        query_server(&r, STAMPS_FULL);
        EXPECT_EQ(r.status, c.first_status) << c.name;
        // The second exchange on the same socket first meets the copy or
        // the late reply to the first request: an echo that is not its own.
        query_server(&r, STAMPS_FULL);
        EXPECT_EQ(r.status, c.first_status) << c.name << ", second exchange";
        if (r.status == STATUS_GOOD) {
            EXPECT_NEAR(r.offset, 0.05, 1e-6) << c.name;
        }
        soclose(r.sock);
    }
}

TEST_F(simulated, names_resolve_to_their_address_or_not_at_all) {
    net_sim_server known = at(0);
    net_sim_server hidden = at(1);
    hidden.resolves = false;
    ASSERT_GE(net_sim_add(known), 0);
    ASSERT_GE(net_sim_add(hidden), 0);
    server_record r{};
    std::strncpy(r.name, known.name, MAX_SERVER_NAME);
    char address[64];
    EXPECT_EQ(EXCHANGE_DONE, query_host(&r, STAMPS_FULL, address, sizeof address));
    EXPECT_EQ(r.status, STATUS_GOOD);
    EXPECT_STREQ(address, known.address);

    uint16_t* saved = screen_buffer;
    screen_buffer = nullptr;   // no screen: the message is printed as a line
    const char* unresolved[] = {hidden.name, "nobody.sim"};
    for (const char* name : unresolved) {
        ::testing::internal::CaptureStdout();
        server_record none{};
        std::strncpy(none.name, name, MAX_SERVER_NAME);
        EXPECT_EQ(EXCHANGE_NO_SOCKET, query_host(&none, STAMPS_FULL, address, sizeof address)) << name;
        char expected[96];
        std::snprintf(expected, sizeof expected, "can't resolve \"%s\" host entry\n", name);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
        EXPECT_STREQ(address, "");
    }
    screen_buffer = saved;
    // An address with nobody behind it: silence, as on a real network.
    server_record r2;
    EXPECT_EQ(EXCHANGE_DONE, ask(test_address(range_query_junk, 250).c_str(), &r2));
    EXPECT_EQ(r2.status, STATUS_NO_REPLY);
}

}  // namespace
