// The socket calls: names and numbers, and one datagram exchange on
// loopback with a peer on an ephemeral port (so nothing collides).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/net.h"

namespace {

// Tests the socket wrappers first on name and address lookups, then on real datagrams against a
// plain UDP socket that the net_exchange fixture opens. An exchange connects to peer_port_be,
// sends a request, has answer() reply to the address that request came from, waits until the
// socket is readable and then reads. The last test closes the peer instead, so the read has a
// refusal to report.
TEST(net, names_and_numbers) {
    EXPECT_EQ(0, sock_init());
    EXPECT_EQ(123, net_service_port("ntp", "udp"));
    EXPECT_EQ(0, net_service_port("no-such-service", "udp"));
    EXPECT_EQ(17, net_protocol_number("udp"));
    EXPECT_EQ(6, net_protocol_number("tcp"));
    EXPECT_EQ(-1, net_protocol_number("no-such-protocol"));
    EXPECT_EQ(htons(123), net_htons(123));
}

struct addr_case {
    const char* text;
    uint32_t host_order;   // 0xFFFFFFFF: refused
};
const addr_case addr_cases[] = {
    {"127.0.0.1", 0x7F000001u}, {"10.1.2.3", 0x0A010203u}, {"255.255.255.254", 0xFFFFFFFEu},
    {"not-an-address", 0xFFFFFFFFu}, {"", 0xFFFFFFFFu}, {"1.2.3.4.5", 0xFFFFFFFFu},
};

TEST(net, inet_addr_table) {
    // The result is in network order, so ntohl comes before the comparison; the refusal value
    // reads the same in either order.
    for (const addr_case& c : addr_cases) EXPECT_EQ(c.host_order, ntohl(net_inet_addr(c.text))) << c.text;
    EXPECT_EQ(0xFFFFFFFFu, net_inet_addr(nullptr));
}

TEST(net, resolve_names_and_dotted_addresses) {
    uint32_t a = 0;
    ASSERT_EQ(0, net_resolve("127.0.0.1", &a));
    EXPECT_EQ(0x7F000001u, ntohl(a));
    ASSERT_EQ(0, net_resolve("localhost", &a));
    EXPECT_EQ(0x7Fu, ntohl(a) >> 24);
    EXPECT_EQ(-1, net_resolve("", &a));
    EXPECT_EQ(-1, net_resolve(nullptr, &a));
    EXPECT_EQ(-1, net_resolve("no-such-host.invalid", &a));
}

class net_exchange : public ::testing::Test {
  protected:
    int peer = -1;
    uint16_t peer_port_be = 0;
    void SetUp() override {
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(peer, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001u);
        // Port 0 lets the kernel choose a free port, which getsockname then reads back.
        a.sin_port = 0;
        ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof a;
        ASSERT_EQ(0, getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len));
        peer_port_be = a.sin_port;
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
    }
    // Answer the next datagram with `length` bytes of value fill.
    void answer(int length, int count = 1) {
        char in[100];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Blocks until a request arrives, so the test must have sent one first. A failed assertion
        // here ends only this helper, not the test that called it.
        ASSERT_GT(recvfrom(peer, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
        char out[200];
        std::memset(out, 0x5A, sizeof out);
        for (int i = 0; i < count; i++)
            ASSERT_EQ(length, sendto(peer, out, length, 0, reinterpret_cast<sockaddr*>(&from), len));
    }
};

TEST_F(net_exchange, send_wait_receive) {
    int s = net_socket(true, net_protocol_number("udp"));
    ASSERT_GE(s, 0);
    ASSERT_EQ(0, net_connect(s, htonl(0x7F000001u), peer_port_be));
    EXPECT_EQ(0, net_wait_readable(s, 20000)) << "nothing sent yet: time-out";
    char request[48] = {0x1B};
    ASSERT_EQ(48, net_send(s, request, sizeof request));
    answer(48);
    ASSERT_EQ(1, net_wait_readable(s, 625000));
    // Larger than the 48 bytes sent, so the count returned is the datagram's length and not the
    // capacity.
    char reply[60];
    EXPECT_EQ(48, net_recv(s, reply, sizeof reply));
    EXPECT_EQ(0x5A, reply[47]);
    EXPECT_EQ(0, soclose(s));
}

TEST_F(net_exchange, long_datagram_is_cut_to_capacity) {
    int s = net_socket(true, 17);
    ASSERT_GE(s, 0);
    ASSERT_EQ(0, net_connect(s, htonl(0x7F000001u), peer_port_be));
    char request[48] = {};
    ASSERT_EQ(48, net_send(s, request, sizeof request));
    answer(100);
    ASSERT_EQ(1, net_wait_readable(s, 625000));
    char reply[61];
    // A guard byte just past the capacity, unlike the 0x5A fill, so one byte too many would show.
    reply[60] = 0x11;
    EXPECT_EQ(60, net_recv(s, reply, 60));
    EXPECT_EQ(0x11, reply[60]) << "nothing written beyond the capacity";
    soclose(s);
}

TEST_F(net_exchange, closed_port_makes_recv_fail_not_hang) {
    // Close the peer: the next send draws an ICMP port unreachable.
    close(peer);
    // Keeps TearDown from closing this descriptor number again, which the next socket may by then
    // have been given.
    peer = -1;
    int s = net_socket(true, 17);
    ASSERT_GE(s, 0);
    ASSERT_EQ(0, net_connect(s, htonl(0x7F000001u), peer_port_be));
    char request[48] = {};
    net_send(s, request, sizeof request);
    // On loopback the port unreachable comes back at once, and the read
    // tells a refusal from any other failure.
    ASSERT_EQ(1, net_wait_readable(s, 5000000));
    char reply[60];
    EXPECT_EQ(NET_REFUSED, net_recv(s, reply, sizeof reply));
    soclose(s);
}

}  // namespace
