// What a headless run leaves in a journal or a pipe: the About panel with
// its build time in UTC at the start, and at the end one terminating banner
// line, however the run ends.
// Loopback addresses of this file: 127.15.3.0/24.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

const std::string banner = "**************CHRONARK Terminating***************";
const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct stop_case {
    const char* name;
    const char* address;
    const char* count;   // cycles of the run; "0" runs until the signal
    int signal;          // sent after the first cycle's report, 0 for none
};

const stop_case stop_cases[] = {
    {"counted_run_ends", "127.15.3.1", "2", 0},
    {"sigterm", "127.15.3.2", "0", SIGTERM},
    {"sigint", "127.15.3.3", "0", SIGINT},
};

class headless_stop : public ::testing::TestWithParam<stop_case> {};

TEST_P(headless_stop, prints_one_banner_line_last) {
    const stop_case& c = GetParam();
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, c.address, {}));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    run_result r = run_program({CHRONARK_BINARY, c.address, "1", c.count}, dir.path, run_env(dir), 60,
                               c.signal != 0 ? "Loop Filter Output" : "", c.signal);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count_of(r.output, banner), 1u) << r.output;
    // The banner is a line of its own, stamped like every line, and the
    // last one.
    std::vector<std::string> lines = lines_of(r.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(stamp + "\\*+CHRONARK Terminating\\*+")))
        << r.output;
}

INSTANTIATE_TEST_SUITE_P(journal, headless_stop, ::testing::ValuesIn(stop_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(journal, about_panel_names_the_build_time_in_utc) {
    temp_dir dir;
    // A run of no cycle still shows the About panel first.
    run_result r = run_program({CHRONARK_BINARY, "127.15.3.4", "1", "-1"}, dir.path, run_env(dir), 30);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::regex about(stamp + "CHRONARK V1\\.2--Network Time Protocol Client, "
                                   "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} @ [0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
    int found = 0;
    for (const std::string& line : lines_of(r.output)) found += std::regex_match(line, about);
    EXPECT_EQ(found, 1) << r.output;
    EXPECT_EQ(r.output.find("PDT"), std::string::npos) << r.output;
}

}  // namespace
