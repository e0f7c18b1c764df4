// The command-line options: --help and --version end at once with status 0,
// --query asks real peers (the test responder, chronyd) once each and
// prints a line per host without touching any clock or file, and bad
// arguments still get the usage text and status 1.
// Loopback addresses of this file: 127.15.0.0/16.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

const std::string usage_start = "This program requires three arguments when used without a cfgdata file:\n";
const std::string press_key = "Press any key to quit and try again\n";

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

TEST(options, help_prints_the_usage_and_the_options_and_ends_with_0) {
    temp_dir dir;
    run_result r = run_program({CHRONARK_BINARY, "--help"}, dir.path, run_env(dir), 10);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind(usage_start, 0), 0u) << r.output;
    EXPECT_NE(r.output.find("polling interval = 16\n"), std::string::npos) << r.output;
    for (const char* option : {"--help", "--version", "--query HOST...", "--status", "CHRONARK_LOG=on", "CHRONARK_METRICS=FILE"})
        EXPECT_NE(r.output.find(option), std::string::npos) << option;
    // What the default clock is, in one line.
    EXPECT_NE(r.output.find("\nVirtual clock by default: only CHRONARK_CLOCK=system keeps the machine's clock\n"),
              std::string::npos)
        << r.output;
    // Every line fits the 80 columns the program asks of a terminal, so
    // none breaks a word where it is read.
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    // It does not wait for a key, so it never asks for one.
    EXPECT_EQ(r.output.find(press_key), std::string::npos) << r.output;
    EXPECT_TRUE(files_in(dir.path).empty());
}

TEST(options, version_prints_one_line_and_ends_with_0) {
    temp_dir dir;
    run_result r = run_program({CHRONARK_BINARY, "--version"}, dir.path, run_env(dir), 10);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(std::regex_match(r.output, std::regex("chronark [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.output;
}

// On the virtual clock a run says where it starts that the machine's clock
// is not touched, and how to have it kept: headless as its first line,
// once; on the screen on message lines 1 and 2 before the first cycle's
// messages take them (eight silent servers hold those off for 5 s).
const std::string notice_first = "Virtual clock: this machine's clock is not touched";
const std::string notice_second = "To keep it, run with CHRONARK_CLOCK=system or as the chronark service";

TEST(clock_notice, is_the_first_line_of_a_headless_run_and_said_once) {
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, "127.15.0.50", {}, 30));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0\n");
    run_result r = run_program({CHRONARK_BINARY, "127.15.0.50", "1", "2"}, dir.path, run_env(dir), 30);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind(notice_first + ". " + notice_second + "\n", 0), 0u) << r.output;
    EXPECT_EQ(count_of(r.output, notice_first), 1u) << r.output;
    // The run's own texts are all still there after it.
    EXPECT_NE(r.output.find("(Server-Client) Ensemble"), std::string::npos) << r.output;
}

TEST(clock_notice, stands_on_the_message_lines_of_the_screen_before_the_first_cycle) {
    server_process silent;
    ASSERT_TRUE(start_responder(&silent, "127.15.0.51", {"--silent"}, 60));
    temp_dir dir;
    std::string cfg = "cfg_data\npoll interval = 16\n";
    for (int i = 0; i < 8; ++i) cfg += "127.15.0.51\n";
    write_file(dir.file("cfg_data"), cfg);
    tmux_session tmux;
    ASSERT_TRUE(tmux_start(&tmux, "chronark-notice", dir.path, run_env(dir), {CHRONARK_BINARY}));
    ASSERT_TRUE(tmux_wait_for(&tmux, notice_second, 20)) << tmux_capture(&tmux);
    // Message lines 1 and 2 are rows 16 and 17, centred between the borders.
    std::string row16 = tmux_capture_line(&tmux, 16), row17 = tmux_capture_line(&tmux, 17);
    EXPECT_NE(row16.find("║              " + notice_first + "              ║"), std::string::npos) << row16;
    EXPECT_NE(row17.find("║    " + notice_second + "     ║"), std::string::npos) << row17;
    // Nothing of the About panel is moved by it.
    EXPECT_NE(tmux_capture(&tmux).find("CHRONARK V1.2--Network Time Protocol Client, "), std::string::npos);
    int pid = tmux_command_pid(&tmux);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);
}

// Anything else is a bad command line: the usage text as it always was,
// ending in its request for a key (end of input counts as one), status 1.
struct bad_case {
    const char* name;
    std::vector<std::string> args;
};
const bad_case bad_cases[] = {
    {"unknown_option", {"--helpme"}},
    {"help_with_an_argument", {"--help", "x"}},
    {"version_with_an_argument", {"--version", "1"}},
    {"query_without_a_host", {"--query"}},
    {"two_arguments", {"127.15.0.1", "16"}},
    {"single_dash", {"-h"}},
};

class bad_arguments : public ::testing::TestWithParam<bad_case> {};

TEST_P(bad_arguments, print_the_usage_and_end_with_1) {
    temp_dir dir;
    std::vector<std::string> argv = {CHRONARK_BINARY};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    run_result r = run_program(argv, dir.path, run_env(dir), 20);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(usage_start), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(press_key), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("--query"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(options, bad_arguments, ::testing::ValuesIn(bad_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- --query against the test responder ------------------------------------------

// One host of a query: the responder's options ({"--none"}: no responder
// at all) and the pattern its line must match.
struct query_host_case {
    std::string address;
    std::vector<std::string> responder;
    std::string line;   // regular expression of the whole line
};

struct query_case {
    const char* name;
    std::vector<query_host_case> hosts;
    std::vector<std::string> env;   // extra environment
    int status;
};

// A value of three decimals. The local stamps are whole milliseconds, so
// on loopback a delay can come out a hair below zero.
const std::string number = "[-+]?[0-9]+\\.[0-9]{3}";

const query_case query_cases[] = {
    // 1.5 s ahead shows as 1490 to 1509 ms: the local stamps are whole
    // milliseconds, so the offset may read a little below 1500.
    {"good",
     {{"127.15.1.1", {"--offset", "1.5", "--stratum", "3", "--refid", "10.1.2.3"},
       "127\\.15\\.1\\.1: offset \\+1(49|50)[0-9]\\.[0-9]{3} ms, delay " + number +
           " ms, stratum 3, reference id 10\\.1\\.2\\.3"}},
     {},
     0},
    {"stratum_1_shows_its_reference_as_text",
     {{"127.15.1.2", {"--stratum", "1", "--refid", "GPS"},
       "127\\.15\\.1\\.2: offset " + number + " ms, delay " + number + " ms, stratum 1, reference id GPS"}},
     {},
     0},
    {"silent",
     {{"127.15.1.3", {"--silent"}, "127\\.15\\.1\\.3: no reply within 0\\.625 s"}},
     {},
     1},
    {"leap_indicator_3",
     {{"127.15.1.4", {"--li", "3"},
       "127\\.15\\.1\\.4: offset " + number + " ms, delay " + number +
           " ms, stratum 2, reference id 127\\.0\\.0\\.1, not synchronised \\(leap indicator 3\\)"}},
     {},
     1},
    {"kiss_o_death",
     {{"127.15.1.5", {"--stratum", "0", "--refid", "RATE"},
       "127\\.15\\.1\\.5: offset .* stratum 0, reference id RATE, kiss-o'-death \\(stratum 0\\)"}},
     {},
     1},
    {"wrong_originate_is_no_reply",
     {{"127.15.1.6", {"--wrong-origin"}, "127\\.15\\.1\\.6: no reply within 0\\.625 s"}},
     {},
     1},
    {"bad_length",
     {{"127.15.1.7", {"--length", "47"}, "127\\.15\\.1\\.7: bad reply of 47 bytes"}},
     {},
     1},
    {"one_good_one_silent_is_1_with_both_lines",
     {{"127.15.1.8", {}, "127\\.15\\.1\\.8: offset " + number + " ms, .*"},
      {"127.15.1.9", {"--silent"}, "127\\.15\\.1\\.9: no reply within 0\\.625 s"}},
     {},
     1},
    {"every_host_good_is_0",
     {{"127.15.1.10", {"--offset", "-0.3"}, "127\\.15\\.1\\.10: offset -[23][0-9]{2}\\.[0-9]{3} ms, .*"},
      {"127.15.1.11", {"--offset", "0.3"}, "127\\.15\\.1\\.11: offset \\+[23][0-9]{2}\\.[0-9]{3} ms, .*"}},
     {},
     0},
    // The program's own clock is what is measured: started 2 s behind, it
    // sees a server of the true time 2 s ahead.
    {"measures_the_programs_clock",
     {{"127.15.1.12", {}, "127\\.15\\.1\\.12: offset \\+(19[0-9]{2}|20[0-9]{2})\\.[0-9]{3} ms, .*"}},
     {"CHRONARK_CLOCK_OFFSET=-2"},
     0},
    // Nothing listens at the address: the host's port unreachable says so
    // at once, and the line says the host refused, not that it was silent.
    {"refused",
     {{"127.15.1.13", {"--none"}, "127\\.15\\.1\\.13: refused by the host \\(nothing listens on port 123\\)"}},
     {},
     1},
    {"unresolvable_host",
     {{"no-such-host.invalid", {}, "no-such-host\\.invalid: no exchange"}},
     {},
     1},
    // A root delay and dispersion of 65535 s make a bad reply.
    {"root_distance_too_large",
     {{"127.15.1.14", {"--root-delay", "0xFFFF0000", "--root-dispersion", "0xFFFF0000"},
       "127\\.15\\.1\\.14: bad reply, root distance too large: root delay / 2 \\+ root dispersion 16 s or more"}},
     {},
     1},
    // A server answering relative to the request's transmit stamp (+0.4 s)
    // gets a random number for our clock: its offset is no +400 ms but
    // anything, and (but by a chance of one in millions) 1000 s or more.
    {"a_server_following_the_request_measures_no_time",
     {{"127.15.1.15", {"--follow-client", "0.4"}, "127\\.15\\.1\\.15: offset [-+][0-9]{7,}\\.[0-9]{3} ms, .*"}},
     {},
     0},
};

class query_command : public ::testing::TestWithParam<query_case> {};

TEST_P(query_command, prints_a_line_per_host_and_touches_nothing) {
    const query_case& c = GetParam();
    temp_dir dir;
    std::vector<std::unique_ptr<server_process>> responders;
    std::vector<std::string> argv = {CHRONARK_BINARY, "--query"};
    for (const query_host_case& h : c.hosts) {
        argv.push_back(h.address);
        if (h.address.rfind("127.", 0) != 0 || h.responder == std::vector<std::string>{"--none"}) continue;
        responders.push_back(std::make_unique<server_process>());
        ASSERT_TRUE(start_responder(responders.back().get(), h.address, h.responder, 30)) << h.address;
    }
    run_result r = run_program(argv, dir.path, run_env(dir, c.env), 30);
    EXPECT_EQ(r.status, c.status) << r.output;
    // Each host's line, in the order asked.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = r.output.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.output.substr(start, nl - start));
    size_t at = 0;
    for (const query_host_case& h : c.hosts) {
        std::regex pattern(h.line);
        while (at < lines.size() && !std::regex_match(lines[at], pattern)) ++at;
        EXPECT_LT(at, lines.size()) << "no line matches " << h.line << " in\n" << r.output;
        ++at;
    }
    // No state file, log or lock: the directory stays empty.
    EXPECT_TRUE(files_in(dir.path).empty()) << files_in(dir.path).front();
}

INSTANTIATE_TEST_SUITE_P(options, query_command, ::testing::ValuesIn(query_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --query --json: one object a host, read back by python3's json module,
// with the result of each kind of outcome; a host name of any bytes still
// makes valid JSON. The stamps are the clock's to the nanosecond, so each
// offset lies within half its delay of the truth and no delay is negative.
TEST(query_json, every_outcome_parses_back_with_its_result) {
    server_process good, silent, alarm, short_reply, zero_receive;
    ASSERT_TRUE(start_responder(&good, "127.15.1.20", {"--offset", "0.25", "--stratum", "3"}, 30));
    ASSERT_TRUE(start_responder(&silent, "127.15.1.21", {"--silent"}, 30));
    ASSERT_TRUE(start_responder(&alarm, "127.15.1.22", {"--li", "3"}, 30));
    ASSERT_TRUE(start_responder(&short_reply, "127.15.1.23", {"--length", "47"}, 30));
    ASSERT_TRUE(start_responder(&zero_receive, "127.15.1.25", {"--receive-stamp", "0:0"}, 30));
    temp_dir dir;
    const std::string odd_name = "odd\"name\\\x01\xff.invalid";
    std::vector<std::string> argv = {CHRONARK_BINARY, "--query", "--json"};
    for (int i = 0; i < 5; ++i) argv.push_back("127.15.1.20");
    for (const char* host : {"127.15.1.21", "127.15.1.22", "127.15.1.23", "127.15.1.24", "127.15.1.25"})
        argv.push_back(host);
    argv.push_back(odd_name);
    run_result r = run_program(argv, dir.path, run_env(dir), 30);
    EXPECT_EQ(r.status, 1) << r.output;
    write_file(dir.file("out.json"), r.output);
    // Each object as "result|offset|delay|stratum|leap|host bytes in hex".
    run_result parsed = run_program(
        {"/usr/bin/python3", "-c",
         "import json, sys\n"
         "for line in open(sys.argv[1], encoding='utf-8'):\n"
         "    o = json.loads(line)\n"
         "    keys = ('host', 'address', 'offset', 'delay', 'stratum', 'reference_id', 'leap', 'result')\n"
         "    assert sorted(o) == sorted(keys), o\n"
         "    print('|'.join([o['result'], str(o['offset']), str(o['delay']), str(o['stratum']), str(o['leap']),\n"
         "                    o['host'].encode('utf-8', 'replace').hex()]))\n",
         dir.file("out.json")},
        dir.path, {}, 30);
    ASSERT_EQ(parsed.status, 0) << parsed.output << "\n" << r.output;
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(parsed.output);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, '|');) fields.push_back(f);
        rows.push_back(fields);
    }
    ASSERT_EQ(rows.size(), 11u) << parsed.output;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(rows[i].size(), 6u);
        EXPECT_EQ(rows[i][0], "ok");
        double offset = std::stod(rows[i][1]), delay = std::stod(rows[i][2]);
        EXPECT_GE(delay, 0.0) << parsed.output;
        EXPECT_LE(std::fabs(offset - 0.25), delay / 2 + 2e-6) << parsed.output;
        EXPECT_EQ(rows[i][3], "3");
        EXPECT_EQ(rows[i][4], "0");
    }
    EXPECT_EQ(rows[5][0], "no reply within 0.625 s");
    EXPECT_EQ(rows[5][1], "None");
    EXPECT_EQ(rows[6][0], "not synchronised (leap indicator 3)");
    EXPECT_EQ(rows[6][4], "3");
    EXPECT_EQ(rows[7][0], "bad reply of 47 bytes");
    EXPECT_EQ(rows[8][0], "refused by the host (nothing listens on port 123)");
    EXPECT_EQ(rows[9][0], "bad reply, impossible time stamps: receive stamp zero or all ones");
    EXPECT_EQ(rows[9][1], "None");
    EXPECT_EQ(rows[10][0].rfind("can't resolve \"odd", 0), 0u) << rows[10][0];
    // The name's bytes as given, the one that is no UTF-8 as U+FFFD.
    EXPECT_EQ(rows[10][5], "6f6464226e616d655c01efbfbd2e696e76616c6964");
}

TEST(query_chronyd, a_real_server_answers_with_its_stratum_and_reference) {
    if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
    server_process chronyd;
    ASSERT_TRUE(start_chronyd(&chronyd, "127.15.2.1"));
    temp_dir dir;
    run_result r = run_program({CHRONARK_BINARY, "--query", "127.15.2.1"}, dir.path, run_env(dir), 30);
    EXPECT_EQ(r.status, 0) << r.output;
    // chronyd with "local stratum 8" names itself 127.127.1.1.
    EXPECT_TRUE(std::regex_match(r.output, std::regex("127\\.15\\.2\\.1: offset " + number + " ms, delay " + number +
                                                      " ms, stratum 8, reference id 127\\.127\\.1\\.1\n")))
        << r.output;
}

}  // namespace
