// Whole runs of the program, headless, on the virtual clock, against the
// test responder and chronyd on loopback: what a user sees in the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

// The responder runs 0.300 s ahead of the host clock, so the single cycle asked for by the last
// argument must report an ensemble offset of about +0.300, positive because the server leads.
TEST(run, measures_a_known_offset) {
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, "127.0.0.140", {"--offset", "0.300"}));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");   // correct from the first cycle
    run_result r = run_program({CHRONARK_BINARY, "127.0.0.140", "1", "1"}, dir.path, run_env(dir), 60);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<double> offsets = ensemble_offsets(r.output);
    // Has to be an ASSERT: with no offset parsed from the output, offsets[0] below would read past
    // the end of an empty vector.
    ASSERT_EQ(offsets.size(), 1u) << r.output;
    EXPECT_NEAR(offsets[0], 0.300, loopback_tolerance) << r.output;
    // The two spaces before the count are part of the text matched, here and in the tests below.
    EXPECT_NE(r.output.find("using  1 servers"), std::string::npos) << r.output;
    // The first correction is a sub-second shift, reported on line 2.
    EXPECT_NE(r.output.find("Local Clock Adjusted by"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("**************CHRONARK Terminating***************"), std::string::npos);
}

TEST(run, counted_run_against_chronyd) {
    // The skip must come before start_chronyd, whose ASSERT would otherwise turn a missing daemon
    // into a failure.
    if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
    server_process chronyd;
    ASSERT_TRUE(start_chronyd(&chronyd, "127.0.0.141"));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    run_result r = run_program({CHRONARK_BINARY, "127.0.0.141", "1", "3"}, dir.path, run_env(dir), 60);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<double> offsets = ensemble_offsets(r.output);
    ASSERT_EQ(offsets.size(), 3u) << r.output;
    for (double o : offsets) EXPECT_LT(std::fabs(o), loopback_tolerance) << r.output;
    // One line for each of the three cycles: a single correction in the run would leave at most
    // two, even if every offset stayed within tolerance.
    EXPECT_EQ(count_of(r.output, "No Local Clock Correction Necessary"), 3u) << r.output;
    EXPECT_EQ(count_of(r.output, "**************CHRONARK Terminating***************"), 1u);
}

// One faulty answer and the report it must cause. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct bad_case {
    const char* name;
    const char* address;
    std::vector<std::string> args;
    // Repeats the server's address, so the two have to be changed together.
    const char* message;
};

class bad_reply : public ::testing::TestWithParam<bad_case> {};

// A bad server is not a failure of the program: it still has to finish its one cycle and exit with
// 0.
TEST_P(bad_reply, is_reported_and_kept_out) {
    const bad_case& c = GetParam();
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, c.address, c.args));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    run_result r = run_program({CHRONARK_BINARY, c.address, "1", "1"}, dir.path, run_env(dir), 60);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.message << "\n" << r.output;
    // No reply reached the statistics: the report counts no server.
    EXPECT_NE(r.output.find("using  0 servers"), std::string::npos) << r.output;
}

// Each row has an address of its own, so no two cases share a responder. Lengths 47 and 49 lie on
// either side of the 48 bytes of a valid reply. A wrong origin ends in the same timeout as
// silence, because a reply that does not echo the request's stamp is dropped, and stratum 0 shares
// the alarm message with LI 3.
const bad_case bad_cases[] = {
    {"length_47", "127.0.0.142", {"--length", "47"}, "***Bad Packet, Length = 47 Received from Server 127.0.0.142***"},
    {"length_0", "127.0.0.147", {"--length", "0"}, "***Bad Packet, Length = 0 Received from Server 127.0.0.147***"},
    {"length_49", "127.0.0.148", {"--length", "49"}, "***Bad Packet, Length = 49 Received from Server 127.0.0.148***"},
    {"li_3", "127.0.0.143", {"--li", "3"}, "***LI Bits in Alarm State from Server 127.0.0.143***"},
    {"stratum_0", "127.0.0.144", {"--stratum", "0"}, "***LI Bits in Alarm State from Server 127.0.0.144***"},
    {"wrong_origin", "127.0.0.145", {"--wrong-origin"}, "***Timed Out Waiting on Reply from Server 127.0.0.145***"},
    {"zero_transmit", "127.0.0.149", {"--zero-transmit"}, "***Impossible Time Stamps Received from Server 127.0.0.149***"},
    {"root_distance", "127.0.2.100", {"--root-dispersion", "0xFFFF0000"},
     "***Root Distance Too Large from Server 127.0.2.100***"},
    {"silent", "127.0.0.146", {"--silent"}, "***Timed Out Waiting on Reply from Server 127.0.0.146***"},
};

INSTANTIATE_TEST_SUITE_P(cases, bad_reply, ::testing::ValuesIn(bad_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The index modulo 4 picks the behaviour: 0 good, 1 silent, 2 a wrong length, 3 the alarm bits.
// Over 0 to 21 that gives 6, 6, 5 and 5 servers.
TEST(run, twenty_two_servers_mixing_good_silent_and_bad) {
    // Sized once, so the pointers given to start_responder stay valid while the others start.
    std::vector<server_process> peers(22);
    std::string cfg = "cfg_data\npoll interval = 1\n";
    for (int i = 0; i < 22; i++) {
        std::string address = test_address(range_run_many, i + 1);
        std::vector<std::string> args;
        if (i % 4 == 1) args = {"--silent"};
        if (i % 4 == 2) args = {"--length", "49"};
        if (i % 4 == 3) args = {"--li", "3"};
        ASSERT_TRUE(start_responder(&peers[i], address, args)) << address;
        cfg += address + "\n";
    }
    temp_dir dir;
    write_file(dir.file("cfg_data"), cfg);
    write_file(dir.file("rtc_type"), "0");
    // cfg_data runs until stopped: SIGTERM after the first report ends the
    // run in order.
    run_result r = run_program({CHRONARK_BINARY}, dir.path, run_env(dir), 60, "using ");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("**************CHRONARK Terminating***************"), std::string::npos);
    EXPECT_NE(r.output.find("There are 22 peer NTP server hosts configured:"), std::string::npos) << r.output;
    // Only indexes 0, 4, 8, 12, 16 and 20 answer properly, hence 6. A change to the server count
    // or the modulo changes this number too.
    EXPECT_NE(r.output.find("using  6 servers"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("***Bad Packet, Length = 49 Received from Server 127.0.2.3***"), std::string::npos);
    EXPECT_NE(r.output.find("***LI Bits in Alarm State from Server 127.0.2.4***"), std::string::npos);
}

}  // namespace
