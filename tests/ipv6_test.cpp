// Servers on IPv6: a run and --query against the test responder on ::1, by
// literal and by a name that resolves only to ::1, beside an IPv4 server;
// a name with both kinds takes the resolver's first. The names are shown as
// written in every text that carries them.
//
// Each test runs in network and mount namespaces of its own: ::1 is then
// this test's alone (port 123 of it is shared by nobody else), and a hosts
// file bound over /etc/hosts in it gives the names without touching the
// machine's. Where the namespaces cannot be had (not root), the tests skip.
// Loopback addresses of this file: 127.21.0.0/16, and ::1 in its own
// namespace.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "console/report.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

// The hosts file of the tests' namespace.
const char* const hosts_file =
    "::1 ntp6.test\n"
    "::1 both.test\n"
    "127.21.0.1 both.test\n"
    "127.21.0.1 ntp4.test\n";

bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return ok;
}

class ipv6_network : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "namespaces of its own need root";
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) GTEST_SKIP() << "no namespaces: " << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        write_file(dir.file("hosts"), hosts_file);
        ASSERT_EQ(mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ASSERT_TRUE(loopback_up());
        write_file(dir.file("rtc_type"), "0\n");
    }
    run_result query(const std::vector<std::string>& hosts) {
        std::vector<std::string> argv = {CHRONARK_BINARY, "--query"};
        argv.insert(argv.end(), hosts.begin(), hosts.end());
        return run_program(argv, dir.path, run_env(dir), 30);
    }
};

// Each JSON object of --query --json, read back by python3's json module:
// "host address offset delay result" a line, "-" for null.
std::vector<std::string> parsed_json(const std::string& output, const temp_dir& dir) {
    write_file(dir.file("json.txt"), output);
    run_result r = run_program({"/usr/bin/python3", "-c",
                                "import json, sys\n"
                                "for line in open(sys.argv[1]):\n"
                                "    o = json.loads(line)\n"
                                "    v = lambda k: '-' if o[k] is None else str(o[k])\n"
                                "    print(' '.join(v(k) for k in ('host', 'address', 'offset', 'delay')), o['result'])\n",
                                dir.file("json.txt")},
                               dir.path, {}, 30);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(ipv6_network, a_run_uses_a_literal_and_a_name_of_ipv6_beside_ipv4) {
    server_process v6, v4;
    ASSERT_TRUE(start_responder(&v6, "::1", {"--offset", "0.3"}, 60));
    ASSERT_TRUE(start_responder(&v4, "127.21.0.1", {"--offset", "0.3"}, 60));
    write_file(dir.file("cfg_data"), "cfg_data\npoll interval = 1\n::1\nntp6.test\n127.21.0.1\n");
    run_result r = run_program({CHRONARK_BINARY}, dir.path, run_env(dir), 60, "using  3 servers");
    EXPECT_NE(r.output.find("using  3 servers"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("can't"), std::string::npos) << r.output;
    // Listed as written.
    EXPECT_NE(r.output.find("Server  0 = ::1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Server  1 = ntp6.test\n"), std::string::npos) << r.output;
    std::vector<double> offsets = ensemble_offsets(r.output);
    ASSERT_FALSE(offsets.empty()) << r.output;
    EXPECT_NEAR(offsets.front(), 0.3, 0.005) << r.output;
}

TEST_F(ipv6_network, a_run_from_the_command_line_on_ipv6) {
    server_process v6;
    ASSERT_TRUE(start_responder(&v6, "::1", {"--offset", "-0.2"}, 60));
    run_result r = run_program({CHRONARK_BINARY, "ntp6.test", "1", "1"}, dir.path, run_env(dir), 60);
    EXPECT_EQ(r.status, 0) << r.output;
    // A run's stamps are whole milliseconds, and a loaded machine adds its
    // delay: a few milliseconds of the truth.
    std::vector<double> offsets = ensemble_offsets(r.output);
    ASSERT_EQ(offsets.size(), 1u) << r.output;
    EXPECT_NEAR(offsets[0], -0.2, 0.005) << r.output;
}

TEST_F(ipv6_network, query_speaks_ipv6_and_json_names_the_address_asked) {
    server_process v6, v4;
    ASSERT_TRUE(start_responder(&v6, "::1", {"--offset", "0.5"}, 60));
    ASSERT_TRUE(start_responder(&v4, "127.21.0.1", {"--offset", "-0.5"}, 60));
    run_result r = query({"--json", "::1", "ntp6.test", "both.test", "ntp4.test", "0:0:0:0:0:0:0:1"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = parsed_json(r.output, dir);
    ASSERT_EQ(lines.size(), 5u) << r.output;
    struct expected_line {
        const char* host;
        const char* address;
        double offset;
    };
    // both.test: ::1 sorts before an IPv4 address in the resolver's order,
    // and the first is the one asked.
    const expected_line expected[] = {{"::1", "::1", 0.5},
                                      {"ntp6.test", "::1", 0.5},
                                      {"both.test", "::1", 0.5},
                                      {"ntp4.test", "127.21.0.1", -0.5},
                                      {"0:0:0:0:0:0:0:1", "::1", 0.5}};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string host, address, result;
        double offset = NAN, delay = NAN;
        in >> host >> address >> offset >> delay >> result;
        EXPECT_EQ(host, expected[i].host) << lines[i];
        EXPECT_EQ(address, expected[i].address) << lines[i];
        EXPECT_EQ(result, "ok") << lines[i];
        // Stamps to the nanosecond: the error is within half the round trip.
        EXPECT_GE(delay, 0.0) << lines[i];
        EXPECT_LE(std::fabs(offset - expected[i].offset), delay / 2 + 2e-6) << lines[i];
    }
}

TEST_F(ipv6_network, an_ipv6_host_where_nothing_listens_refuses) {
    run_result r = query({"::1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "::1: refused by the host (nothing listens on port 123)\n");
}

// The texts that carry a name carry it as written: the log header, the
// reply page and the suspects block.
TEST(ipv6_names, are_shown_as_written) {
    const char* names[] = {"::1", "2001:db8::123", "fe80::1%lo", "ntp6.test"};
    for (const char* name : names) {
        server_record r{};
        std::snprintf(r.name, sizeof r.name, "%s", name);
        r.status = STATUS_GOOD;
        char rows[13][81];
        format_reply_page(&r, rows);
        bool found = false;
        for (const auto& row : rows) found = found || std::strstr(row, name) != nullptr;
        EXPECT_TRUE(found) << name;
    }
    temp_dir dir;
    FILE* f = std::fopen(dir.file("log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    server_count = 2;
    std::snprintf(server_table[0].name, sizeof server_table[0].name, "2001:db8::123");
    std::snprintf(server_table[1].name, sizeof server_table[1].name, "ntp6.test");
    write_log_header(f);
    std::fclose(f);
    std::string header = read_file(dir.file("log"));
    EXPECT_NE(header.find("Server  0 = 2001:db8::123\nServer  1 = ntp6.test\n"), std::string::npos) << header;
    ntp_reset();
}

}  // namespace
