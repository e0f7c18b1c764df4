// The test responder's references: the host's real time, and the
// monotonic-raw reference the VM check measures a disciplined clock against.
// Measured here with nanosecond stamps from a socket of the test's own, so
// nothing of the program's exchange stands between the responder and the
// check. Addresses: 127.12.0.0/23 and 127.17.6.0/24.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

constexpr double NTP_UNIX = 2208988800.0;

double read_clock(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double wire_seconds(const uint8_t* p) {
    uint32_t s, f;
    std::memcpy(&s, p, 4);
    std::memcpy(&f, p + 4, 4);
    return ntohl(s) - NTP_UNIX + ntohl(f) / 4294967296.0;
}

struct exchange {
    bool ok = false;
    double offset = 0;       // server minus host real time
    double half_delay = 0;
    double raw_before = 0;   // CLOCK_MONOTONIC_RAW around the exchange
    double raw_after = 0;
    unsigned port = 0;       // our source port
};

// One client-mode request from `from` to server:123, with real-time stamps
// taken right around the send and the receive.
exchange ask(const char* server, const char* from) {
    exchange e;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return e;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(123);
    inet_pton(AF_INET, server, &peer.sin_addr);
    socklen_t len = sizeof local;
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        close(sock);
        return e;
    }
    e.port = ntohs(local.sin_port);
    uint8_t request[48] = {0x1B};
    // A transmit stamp to be echoed; the responder checks nothing else.
    request[40] = 0xE0;
    request[47] = 0x01;
    e.raw_before = read_clock(CLOCK_MONOTONIC_RAW);
    double t1 = read_clock(CLOCK_REALTIME);
    sendto(sock, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    pollfd p{sock, POLLIN, 0};
    uint8_t reply[64];
    if (poll(&p, 1, 3000) == 1 && recv(sock, reply, sizeof reply, 0) == 48) {
        double t4 = read_clock(CLOCK_REALTIME);
        e.raw_after = read_clock(CLOCK_MONOTONIC_RAW);
        double t2 = wire_seconds(reply + 32), t3 = wire_seconds(reply + 40);
        e.offset = ((t2 - t1) + (t3 - t4)) / 2;
        e.half_delay = ((t4 - t1) - (t3 - t2)) / 2;
        e.ok = std::memcmp(reply + 24, request + 40, 8) == 0;
    }
    close(sock);
    return e;
}

struct reference_case {
    const char* name;
    std::vector<std::string> args;
    double truth;   // the responder's lead over the host's real time
};

class reference : public ::testing::TestWithParam<std::tuple<reference_case, int>> {};

const reference_case reference_cases[] = {
    {"real_time", {}, 0.0},
    {"monotonic_raw", {"--monotonic-raw"}, 0.0},
    {"monotonic_raw_ahead", {"--monotonic-raw", "--offset", "2.25"}, 2.25},
    {"monotonic_raw_behind", {"--monotonic-raw", "--offset", "-3.7"}, -3.7},
};

// The host clock is never touched, so a reference that starts from the real
// time and runs on CLOCK_MONOTONIC_RAW must keep step with it over a test's
// few seconds (the two differ by the host's frequency correction, some
// tens of ppm at most); its base and its --offset must come out exactly.
// Each answered request appears in the log with its arrival, between our
// raw readings around the exchange, and our address and port.
TEST_P(reference, keeps_step_with_the_host_and_logs_each_request) {
    const reference_case& c = std::get<0>(GetParam());
    int index = std::get<1>(GetParam());
    // Each case runs in its own process; its slot comes from the process id
    // and the case's index, so a suite run from another checkout at the same
    // time does not meet the same responder (the responder binds with
    // SO_REUSEADDR, and a second one on the address would take the requests).
    int slot = static_cast<int>(getpid() % 60) * 4 + index;
    std::string server = "127.12.0." + std::to_string(1 + slot);
    std::string client = "127.12.1." + std::to_string(1 + slot);
    temp_dir dir;
    std::vector<std::string> args = c.args;
    args.push_back("--answer-log");
    args.push_back(dir.file("requests"));
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, server, args, 20)) << server;

    std::vector<exchange> seen;
    for (int i = 0; i < 5; ++i) {
        exchange e = ask(server.c_str(), client.c_str());
        ASSERT_TRUE(e.ok) << "exchange " << i;
        // All of the delay may lie on one side; 1 ms for the load on top.
        EXPECT_NEAR(e.offset, c.truth, e.half_delay + 0.001) << "exchange " << i;
        seen.push_back(e);
        usleep(200000);
    }
    responder.stop();

    std::istringstream log(read_file(dir.file("requests")));
    std::string line;
    size_t n = 0;
    while (std::getline(log, line)) {
        ASSERT_LT(n, seen.size()) << "more requests logged than sent: " << line;
        double arrival = 0;
        char from[64] = "";
        unsigned port = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %63[0-9.]:%u", &arrival, from, &port), 3) << line;
        EXPECT_EQ(std::string(from), client) << line;
        EXPECT_EQ(port, seen[n].port) << line;
        EXPECT_GE(arrival, seen[n].raw_before - 1e-6) << line;
        EXPECT_LE(arrival, seen[n].raw_after + 1e-6) << line;
        ++n;
    }
    EXPECT_EQ(n, seen.size());
}

std::vector<std::tuple<reference_case, int>> indexed_cases() {
    std::vector<std::tuple<reference_case, int>> out;
    int i = 0;
    for (const auto& c : reference_cases) out.emplace_back(c, i++);
    return out;
}

INSTANTIATE_TEST_SUITE_P(responder, reference, ::testing::ValuesIn(indexed_cases()),
                         [](const auto& param_info) { return std::string(std::get<0>(param_info.param).name); });

// --drift-ppm: the served time runs away from the host's at the rate asked,
// from the responder's start on, whatever its offset.
TEST(responder_drift, served_time_runs_fast_or_slow_by_the_rate_asked) {
    struct drift_case {
        const char* ppm;
        double rate;   // s/s
    };
    const drift_case cases[] = {{"100000", 0.1}, {"-50000", -0.05}};
    uint32_t n = 0;
    for (const drift_case& c : cases) {
        std::string server = test_address(range_responder_drift, ++n);
        std::string client = test_address(range_responder_drift, 100 + n);
        server_process responder;
        ASSERT_TRUE(start_responder(&responder, server, {"--offset", "5", "--drift-ppm", c.ppm}, 20)) << server;
        exchange first = ask(server.c_str(), client.c_str());
        usleep(1000000);
        exchange second = ask(server.c_str(), client.c_str());
        ASSERT_TRUE(first.ok && second.ok) << c.ppm;
        double elapsed = (second.raw_before + second.raw_after - first.raw_before - first.raw_after) / 2;
        double slack = first.half_delay + second.half_delay + 0.002;
        EXPECT_NEAR(second.offset - first.offset, c.rate * elapsed, slack) << c.ppm;
        // 5 s ahead at the start, before the drift has added much.
        EXPECT_NEAR(first.offset, 5.0, std::fabs(c.rate) * 2.0 + slack) << c.ppm;
    }
}

// --alternate: the served offset flips its sign at every request, from +S
// on, so a loop that follows it never settles.
TEST(responder_alternate, the_offset_flips_sign_at_every_request) {
    std::string server = test_address(range_responder_drift, 20);
    std::string client = test_address(range_responder_drift, 120);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, server, {"--offset", "0.2", "--alternate"}, 20)) << server;
    for (int i = 0; i < 4; ++i) {
        exchange e = ask(server.c_str(), client.c_str());
        ASSERT_TRUE(e.ok) << "exchange " << i;
        EXPECT_NEAR(e.offset, i % 2 == 0 ? 0.2 : -0.2, e.half_delay + 0.001) << "exchange " << i;
    }
}

}  // namespace
