// The simulated network under the network's table: the real sockets stay
// the default, a path's draws stay within its settings and repeat with the
// seed, and datagrams arrive on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/net_sim.h"
#include "tests/addresses.h"

namespace {

constexpr double START = 1780000000.0;

// A client request with its transmit stamp.
void request(uint8_t* out, uint32_t tx) {
    std::memset(out, 0, 48);
    out[0] = 0x1B;   // version 3, client
    out[40] = static_cast<uint8_t>(tx >> 24);
    out[41] = static_cast<uint8_t>(tx >> 16);
    out[42] = static_cast<uint8_t>(tx >> 8);
    out[43] = static_cast<uint8_t>(tx);
}

class net_sim : public ::testing::Test {
protected:
    void SetUp() override {
        clock_select(CLOCK_MANUAL, START, 0);
        net_sim_reset(3);
        ASSERT_EQ(0, net_sim_install());
    }
    void TearDown() override {
        net_install(nullptr);
        clock_select(CLOCK_VIRTUAL, 0, 0);
    }
    // A connected socket to server n at 127.30.0.(1 + n).
    static int connect_to(uint32_t n) {
        net_address a;
        if (net_resolve_address(test_address(range_net_sim, 1 + n).c_str(), &a) != 0) return -1;
        int s = net_socket_for(&a, true, 17);
        if (s < 0 || net_connect_address(s, &a, net_htons(123)) != 0) return -1;
        return s;
    }
    static net_sim_server at(uint32_t n) { return net_sim_server_at("", test_address(range_net_sim, 1 + n).c_str()); }
    // Send one request and wait for the answer: the time it took on the
    // steady clock, or -1 when nothing came within the deadline.
    static double round_trip(int sock, uint32_t tx = 1) {
        uint8_t req[48];
        request(req, tx);
        double start = net_steady_now();
        if (net_send(sock, req, sizeof req) != 48) return -2;
        if (net_wait_readable_until(sock, start + 0.625) != 1) return -1;
        uint8_t reply[68];
        int n = net_recv(sock, reply, sizeof reply);
        if (n < 0) return n == NET_REFUSED ? -3 : -4;
        return net_steady_now() - start;
    }
};

TEST(net_table, the_real_sockets_are_the_default_and_come_back) {
    EXPECT_EQ(net_installed(), net_real_ops());
    clock_select(CLOCK_VIRTUAL, 0, 0);
    EXPECT_EQ(-1, net_sim_install()) << "the simulated network needs the manual clock";
    EXPECT_EQ(net_installed(), net_real_ops());
    clock_select(CLOCK_MANUAL, START, 0);
    ASSERT_EQ(0, net_sim_install());
    EXPECT_NE(net_installed(), net_real_ops());
    net_install(nullptr);
    EXPECT_EQ(net_installed(), net_real_ops());
    clock_select(CLOCK_VIRTUAL, 0, 0);
}

TEST_F(net_sim, a_wait_with_nothing_coming_moves_the_clock_to_its_deadline) {
    net_sim_server s = at(0);
    s.silent = true;
    ASSERT_GE(net_sim_add(s), 0);
    int sock = connect_to(0);
    ASSERT_GE(sock, 0);
    double start = net_steady_now();
    EXPECT_EQ(-1, round_trip(sock));
    EXPECT_NEAR(net_steady_now() - start, 0.625, 1e-6);
    uint8_t buffer[48];
    EXPECT_EQ(-1, net_recv(sock, buffer, sizeof buffer)) << "nothing to read";
    EXPECT_EQ(0, soclose(sock));
    EXPECT_EQ(-1, soclose(sock)) << "closed once";
    EXPECT_EQ(0, net_sim_open_sockets());
}

TEST_F(net_sim, port_unreachable_and_a_port_nobody_serves) {
    net_sim_server s = at(0);
    s.path.unreachable = true;
    ASSERT_GE(net_sim_add(s), 0);
    ASSERT_GE(net_sim_add(at(1)), 0);
    int sock = connect_to(0);
    EXPECT_EQ(-3, round_trip(sock)) << "the ICMP error reads as refused";
    soclose(sock);
    // The right host, the wrong port: nobody answers.
    net_address a;
    ASSERT_EQ(0, net_resolve_address(test_address(range_net_sim, 2).c_str(), &a));
    sock = net_socket_for(&a, true, 17);
    ASSERT_EQ(0, net_connect_address(sock, &a, net_htons(124)));
    EXPECT_EQ(-1, round_trip(sock));
    soclose(sock);
}

TEST_F(net_sim, a_paths_ways_stay_within_delay_and_jitter_and_repeat_with_the_seed) {
    std::vector<double> runs[2];
    for (auto& times : runs) {
        net_sim_reset(5);
        net_sim_server s = at(0);
        s.path.delay_out = 0.010;
        s.path.delay_back = 0.030;
        s.path.jitter = 0.002;
        ASSERT_GE(net_sim_add(s), 0);
        int sock = connect_to(0);
        for (int i = 0; i < 300; ++i) times.push_back(round_trip(sock, static_cast<uint32_t>(i)));
        soclose(sock);
    }
    EXPECT_EQ(runs[0], runs[1]);
    auto [low, high] = std::minmax_element(runs[0].begin(), runs[0].end());
    EXPECT_GE(*low, 0.036 - 1e-6);
    EXPECT_LE(*high, 0.044 + 1e-6);
    EXPECT_GT(*high - *low, 0.004) << "the jitter is drawn";
}

TEST_F(net_sim, spikes_come_at_their_rate_and_a_tail_makes_some_far_larger) {
    struct spike_case {
        double tail;
        double least, most;   // of the spikes' sizes seen
    };
    const spike_case cases[] = {{0.0, 0.050, 0.050}, {1.5, 0.050, 0.625}};
    uint32_t n = 0;
    for (const spike_case& c : cases) {
        net_sim_server s = at(n);
        s.path.spike_chance = 0.1;
        s.path.spike = 0.050;
        s.path.spike_tail = c.tail;
        ASSERT_GE(net_sim_add(s), 0);
        int spikes = 0;
        double largest = 0.0;
        for (int i = 0; i < 1000; ++i) {
            // A socket per exchange: a reply held past the wait stays behind.
            int sock = connect_to(n);
            double t = round_trip(sock, static_cast<uint32_t>(i));
            soclose(sock);
            double extra = t < 0 ? 0.625 : t - 0.0002;   // a spike longer than the wait loses the reply
            if (extra > 1e-5) {
                spikes++;
                largest = std::max(largest, extra);
                EXPECT_GE(extra, c.least - 1e-6);
            }
        }
        n++;
        EXPECT_GT(spikes, 60);
        EXPECT_LT(spikes, 140);
        if (c.tail == 0.0) {
            EXPECT_NEAR(largest, c.most, 1e-6);
        } else {
            EXPECT_GT(largest, 0.2) << "a heavy tail reaches far past the least spike";
        }
    }
}

TEST_F(net_sim, a_late_reply_stays_on_the_socket_for_the_next_read) {
    net_sim_server s = at(0);
    s.late = 1.0;
    ASSERT_GE(net_sim_add(s), 0);
    int sock = connect_to(0);
    EXPECT_EQ(-1, round_trip(sock, 77));
    // Arrived meanwhile: the next wait finds it at once.
    clock_manual_advance(1.0);
    EXPECT_EQ(1, net_wait_readable_until(sock, net_steady_now() + 0.625));
    uint8_t reply[48];
    ASSERT_EQ(48, net_recv(sock, reply, sizeof reply));
    EXPECT_EQ(reply[24 + 3], 77) << "the originate stamp echoes the first request";
    soclose(sock);
}

TEST_F(net_sim, the_true_time_is_the_clock_at_the_reset_plus_the_reference) {
    double t0 = net_sim_true_time();
    EXPECT_NEAR(t0, START, 1e-6);
    clock_step(5.0);   // a step moves the clock, not the reference
    clock_manual_advance(10.0);
    EXPECT_NEAR(net_sim_true_time() - t0, 10.0, 1e-6);
    EXPECT_NEAR(clock_now() - START, 15.0, 1e-6);
}

}  // namespace
