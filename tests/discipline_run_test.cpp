// The clock discipline end to end: a run on the virtual clock started 3.7 s
// off identifies its RTC type, sets and then shifts the clock; a second run
// reads the type and corrects from its first cycle. A stored type wrong for
// the chip, or damaged, is identified again. The quick start against
// the loop alone from a start seconds and an hour off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

// A stored type that is wrong for the chip, or no type at all, ends up
// learned and stored: the run identifies the chip and rewrites rtc_type.
struct stored_type_case {
    const char* name;
    const char* address;
    const char* stored;                  // rtc_type at the start
    std::vector<std::string> expected;   // texts the run shows, in order
};

const stored_type_case stored_type_cases[] = {
    {"wrong_type_is_identified_again", "127.0.0.155", "500",
     {"Real Time Clock shifts land 0.5 s off, identifying its type again", "Identifying Real Time Clock type",
      "Real Time Clock Identified is IBM AT-Standard"}},
    {"damaged_type_is_identified", "127.0.0.156", "1000",
     {"rtc_type holds no Real Time Clock type (0 or 500), the type is identified again",
      "Identifying Real Time Clock type", "Real Time Clock Identified is IBM AT-Standard"}},
};

class stored_type_run : public ::testing::TestWithParam<stored_type_case> {};

TEST_P(stored_type_run, ends_with_the_chips_type_stored) {
    const stored_type_case& c = GetParam();
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, c.address, {}, 120));
    temp_dir dir;
    write_file(dir.file("rtc_type"), c.stored);
    // 0.3 s behind: the loop's first corrections are sub-second shifts.
    std::vector<std::string> env{"CHRONARK_LOCK=" + dir.file("lock"), "CHRONARK_CLOCK_OFFSET=-0.3",
                                 "CHRONARK_RTC=at"};
    run_result r = run_program({CHRONARK_BINARY, c.address, "1", "40"}, dir.path, env, 110, c.expected.back());
    ASSERT_EQ(r.status, 0) << r.output;
    size_t at = 0;
    for (const std::string& text : c.expected) {
        at = r.output.find(text, at);
        ASSERT_NE(at, std::string::npos) << text << "\n--- output:\n" << r.output;
    }
    EXPECT_EQ(read_file(dir.file("rtc_type")), "0") << r.output;
}

INSTANTIATE_TEST_SUITE_P(types, stored_type_run, ::testing::ValuesIn(stored_type_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every amount of "Local Clock Adjusted by", in order.
std::vector<double> adjustments(const std::string& output) {
    std::vector<double> out;
    const std::string key = "Local Clock Adjusted by";
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
        double amount = 0;
        if (std::sscanf(output.c_str() + at + key.size(), "%lf", &amount) == 1) out.push_back(amount);
    }
    return out;
}

struct start_case {
    const char* name;
    const char* start;    // CHRONARK_START
    const char* offset;   // CHRONARK_CLOCK_OFFSET
    const char* address;
    int coarse_sets;      // in the run; -2: two or more
};

class start_run : public ::testing::TestWithParam<start_case> {};

// The quick start sets the clock once, shifts it by what the set left and
// leaves the rest to the loop; the loop alone sets it again and again.
TEST_P(start_run, sets_the_clock_once_with_the_quick_start) {
    const start_case& c = GetParam();
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, c.address, {}, 120));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");   // corrects from the first cycle
    std::vector<std::string> env{"CHRONARK_LOCK=" + dir.file("lock"), std::string("CHRONARK_CLOCK_OFFSET=") + c.offset,
                                 std::string("CHRONARK_START=") + c.start};
    run_result r = run_program({CHRONARK_BINARY, c.address, "1", "5"}, dir.path, env, 110);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<double> moves = adjustments(r.output);
    ASSERT_GE(moves.size(), 2u) << r.output;
    int coarse = 0;
    for (double m : moves) coarse += std::fabs(m) > 0.5 ? 1 : 0;
    if (c.coarse_sets < 0) {
        EXPECT_GE(coarse, 2) << r.output;
        return;
    }
    EXPECT_EQ(coarse, c.coarse_sets) << r.output;
    // The set comes first, the whole offset; the shift after it takes what
    // the set left (it lands on a whole second), and from the third cycle on
    // the clock is within the 1/64 s quantum and what one exchange sees.
    EXPECT_NEAR(moves[0], -std::atof(c.offset), 0.05) << r.output;
    EXPECT_LE(std::fabs(moves[1]), 0.5) << r.output;
    std::vector<double> offsets = ensemble_offsets(r.output);
    ASSERT_EQ(offsets.size(), 5u) << r.output;
    for (size_t i = 2; i < offsets.size(); i++) EXPECT_LT(std::fabs(offsets[i]), 0.016 + loopback_tolerance) << r.output;
}

const start_case start_cases[] = {
    {"quick_from_3_7_s_behind", "quick", "-3.7", "127.0.0.152", 1},
    {"quick_from_1_h_ahead", "quick", "3600", "127.0.0.153", 1},
    {"loop_from_3_7_s_behind", "loop", "-3.7", "127.0.0.154", -2},
};

INSTANTIATE_TEST_SUITE_P(starts, start_run, ::testing::ValuesIn(start_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
