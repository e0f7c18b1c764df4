// Exchanges with a real NTP server: chronyd on loopback, answering as its own
// local reference (stratum 8), the host clock left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tests/servers.h"

namespace {

// The layer at its start values, as the program's main brings it up, once
// for each test program (CTest runs every case in a process of its own).
class ntp_layer_up : public ::testing::Environment {
public:
    void SetUp() override { ntp_reset(); }
};
const ::testing::Environment* const ntp_layer = ::testing::AddGlobalTestEnvironment(new ntp_layer_up);

server_record exchange_with(const char* address) {
    server_record r{};
    std::snprintf(r.name, sizeof r.name, "%s", address);
    r.offset = 123.0;
    r.sock = open_server_socket(address, "123", "udp");
    if (r.sock < 0) return r;
    r.status = 0;
    query_server(&r);
    soclose(r.sock);
    return r;
}

// The exchange with the shortest round trip of count (a loaded machine can
// delay one side of a single exchange).
server_record best_of(const char* address, int count) {
    server_record best = exchange_with(address);
    for (int i = 1; i < count && best.status == STATUS_GOOD; ++i) {
        server_record r = exchange_with(address);
        if (r.status != STATUS_GOOD) return r;
        if (r.half_delay < best.half_delay) best = r;
    }
    return best;
}

class chronyd : public ::testing::Test {
protected:
    server_process server;
    void SetUp() override {
        if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
        clock_select(CLOCK_VIRTUAL, 0, 0);
    }
};

TEST_F(chronyd, answers_as_a_synchronised_stratum_8_server) {
    ASSERT_TRUE(start_chronyd(&server, "127.0.0.40"));
    // chronyd with "local stratum 8" and no sources answers from its first
    // reply on with leap indicator 0 and stratum 8 (its local reference,
    // 127.127.1.1), so the reply is a good one.
    for (int i = 0; i < 3; ++i) {
        server_record r = exchange_with("127.0.0.40");
        ASSERT_EQ(r.status, STATUS_GOOD) << "exchange " << i;
        EXPECT_EQ(r.reply[0] >> 6, 0);            // LI
        EXPECT_EQ((r.reply[0] >> 3) & 7, 3);      // answers in our version
        EXPECT_EQ(r.reply[0] & 7, 4);             // server mode
        EXPECT_EQ(r.reply[1], 8);                 // stratum
        const uint8_t local_ref[4] = {127, 127, 1, 1};
        EXPECT_EQ(std::memcmp(r.reply + NTP_REFERENCE_ID, local_ref, 4), 0);
        EXPECT_LE(r.rx_stamp, r.tx_stamp);
    }
    // Same host clock on both sides: only the millisecond stamps differ.
    server_record r = best_of("127.0.0.40", 5);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_TRUE(offset_within_delay(r, 0.0));
    EXPECT_LT(r.half_delay, 0.050) << "the quickest of five loopback exchanges";
}

TEST_F(chronyd, sees_the_offset_of_the_local_clock) {
    ASSERT_TRUE(start_chronyd(&server, "127.0.0.41"));
    clock_select(CLOCK_VIRTUAL, -0.75, 0);   // local clock 0.75 s behind
    server_record r = best_of("127.0.0.41", 5);
    clock_select(CLOCK_VIRTUAL, 0, 0);
    ASSERT_EQ(r.status, STATUS_GOOD);
    EXPECT_TRUE(offset_within_delay(r, 0.75));
}

TEST_F(chronyd, the_reply_page_of_a_chronyd_reply) {
    ASSERT_TRUE(start_chronyd(&server, "127.0.0.42"));
    server_record r = exchange_with("127.0.0.42");
    ASSERT_EQ(r.status, STATUS_GOOD);
    char rows[13][81];
    format_reply_page(&r, rows);
    EXPECT_STREQ(rows[0], "***NTP Reply Packet from Server \"127.0.0.42\"***");
    EXPECT_STREQ(rows[2], "       Ref ID     = 127.127.1.1");
    EXPECT_EQ(std::string(rows[3]).find("LI bits    = 0     VN bits = 3     Mode bits  =  4   Stratum = 8"), 0u);
}

}  // namespace
