// The clock discipline end to end: a run on the virtual clock started 3.7 s
// off identifies its RTC type, sets and then shifts the clock; a second run
// reads the type and corrects from its first cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

struct chip_case {
    const char* name;
    const char* chip;
    const char* address;
    const char* type_file;
    const char* identified;
};

class discipline_run : public ::testing::TestWithParam<chip_case> {};

TEST_P(discipline_run, identifies_sets_and_shifts) {
    const chip_case& c = GetParam();
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, c.address, {}, 120));
    temp_dir dir;
    std::vector<std::string> env{"CHRONARK_LOCK=" + dir.file("lock"), "CHRONARK_CLOCK_OFFSET=-3.7",
                                 std::string("CHRONARK_RTC=") + c.chip};
    run_result r = run_program({CHRONARK_BINARY, c.address, "1", "14"}, dir.path, env, 110);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Identifying Real Time Clock type"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.identified), std::string::npos) << r.output;
    EXPECT_EQ(read_file(dir.file("rtc_type")), c.type_file);
    std::vector<double> offsets = ensemble_offsets(r.output);
    ASSERT_GE(offsets.size(), 10u) << r.output;
    // The first report still sees the whole start error, less the trial shift.
    EXPECT_GT(offsets[0], 3.0) << r.output;
    bool converged = false;
    for (size_t i = 0; i < 10; i++) converged = converged || std::fabs(offsets[i]) < 0.3;
    EXPECT_TRUE(converged) << r.output;
    EXPECT_NE(r.output.find("Local Clock Adjusted by"), std::string::npos) << r.output;

    // A second run reads rtc_type and reports from its first cycle on, 3.7 s off again.
    run_result again = run_program({CHRONARK_BINARY, c.address, "1", "1"}, dir.path, env, 60);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.find("Identifying Real Time Clock type"), std::string::npos) << again.output;
    std::vector<double> first = ensemble_offsets(again.output);
    ASSERT_EQ(first.size(), 1u) << again.output;
    EXPECT_NEAR(first[0], 3.7, 0.01) << again.output;
}

const chip_case chip_cases[] = {
    {"at", "at", "127.0.0.150", "0", "Real Time Clock Identified is IBM AT-Standard"},
    {"late", "late", "127.0.0.151", "500", "Real Time Clock Identified is NOT IBM AT-Standard"},
};

INSTANTIATE_TEST_SUITE_P(chips, discipline_run, ::testing::ValuesIn(chip_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
