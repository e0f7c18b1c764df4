// The fuzz targets' inputs replayed with the normal build: every seed and
// every input a fuzzer found a fault with (kept in tests/fuzz/corpus/<target>/)
// goes through the same checks as under libFuzzer, so a fault once found
// stays found without clang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/harness.h"
#include "tests/test_support.h"

namespace {

using harness_fn = const char* (*)(const uint8_t*, size_t);

struct target_case {
    const char* name;
    harness_fn run;
};

const target_case targets[] = {
    {"classify_reply", fuzz::classify_reply_case},
    {"cfg_data", fuzz::cfg_data_case},
    {"rtc_type", fuzz::rtc_type_case},
    {"drift", fuzz::drift_case},
    {"text", fuzz::text_case},
};

void PrintTo(const target_case& t, std::ostream* os) { *os << t.name; }

class corpus_replay : public ::testing::TestWithParam<target_case> {};

TEST_P(corpus_replay, every_kept_input_passes_the_checks) {
    const target_case& t = GetParam();
    std::filesystem::path dir = std::filesystem::path(CHRONARK_SOURCE_DIR) / "tests/fuzz/corpus" / t.name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no seeds in " << dir;
    for (const auto& f : files) {
        std::string bytes = read_file(f.string());
        const char* fault = t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(fault, nullptr) << f.filename().string() << ": " << (fault ? fault : "");
    }
}

INSTANTIATE_TEST_SUITE_P(fuzz, corpus_replay, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<target_case>& param_info) { return std::string(param_info.param.name); });

// The models inside the checks agree with worked examples, so a clean fuzz
// run means the program agrees with them too.
TEST(fuzz_harness, classify_reply_model_on_the_worked_example) {
    // T1 = 1000.000, T2 = 1000.060, T3 = 1000.061, T4 = 1000.021: half delay
    // 0.010 s, offset 0.050 s. The transmit stamp sent (and echoed) is a
    // random number far from T1.
    uint8_t input[fuzz::CLASSIFY_HEADER + 48] = {0};
    put_be32(input + 1, 0x9E3779B9u);   // the transmit stamp sent
    put_be32(input + 5, 0x7F4A7C15u);
    put_be32(input + 9, 1000);          // T1 = 1000 s + 0 ms
    put_be32(input + 15, 1000);         // T4 = 1000 s + 21 ms
    input[19] = 0;
    input[20] = 21;
    uint8_t* p = input + fuzz::CLASSIFY_HEADER;
    p[0] = 0x1C;
    p[1] = 2;
    put_be32(p + NTP_ORIGINATE_TS, 0x9E3779B9u);
    put_be32(p + NTP_ORIGINATE_TS + 4, 0x7F4A7C15u);
    put_be32(p + NTP_RECEIVE_TS, 1000);
    put_be32(p + NTP_RECEIVE_TS + 4, milliseconds_to_fraction(60));
    put_be32(p + NTP_TRANSMIT_TS, 1000);
    put_be32(p + NTP_TRANSMIT_TS + 4, milliseconds_to_fraction(61));
    EXPECT_EQ(fuzz::classify_reply_case(input, sizeof input), nullptr);
    server_record record{};
    ASSERT_EQ(classify_reply(p, 48, 0x9E3779B9u, 0x7F4A7C15u, 1000.0, 1000.021, &record), REPLY_STORED);
    EXPECT_EQ(record.status, STATUS_GOOD);
    EXPECT_NEAR(record.half_delay, 0.010, 1e-6);
    EXPECT_NEAR(record.offset, 0.050, 1e-6);
    EXPECT_EQ(record.org_stamp, 1000.0);
    // The same datagram answering another request is dropped, record untouched.
    server_record other{};
    other.offset = 9.0;
    EXPECT_EQ(classify_reply(p, 48, 0x9E3779B9u, 0x7F4A7C16u, 1000.0, 1000.021, &other), REPLY_DROPPED);
    EXPECT_EQ(other.offset, 9.0);
    // A root distance of 16 s (a dispersion of 16 s) is a bad reply, for
    // the program and the model alike.
    put_be32(p + NTP_ROOT_DISPERSION, 0x00100000u);
    EXPECT_EQ(fuzz::classify_reply_case(input, sizeof input), nullptr);
    EXPECT_EQ(classify_reply(p, 48, 0x9E3779B9u, 0x7F4A7C15u, 1000.0, 1000.021, &record), REPLY_STORED);
    EXPECT_EQ(record.status, STATUS_ROOT_DISTANCE);
}

TEST(fuzz_harness, cfg_model_splits_long_lines_like_the_reader) {
    std::string text = "cfg_data" + std::string(100, 'x') + "\npoll interval = 16\n";
    fuzz::cfg_expect e = fuzz::cfg_model(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The second 79-character piece of line 1 is taken as line 2.
    EXPECT_EQ(e.rc, 2);
    std::string good = "cfg_data\npoll interval = 16\nhost one\n" + std::string(100, 'y') + "\n";
    e = fuzz::cfg_model(reinterpret_cast<const uint8_t*>(good.data()), good.size());
    // The long server line is refused by its number, 4.
    EXPECT_EQ(e.rc, 4);
    // A blank server line is refused by its number too.
    std::string blank = "cfg_data\npoll interval = 16\n\nhost one\n";
    e = fuzz::cfg_model(reinterpret_cast<const uint8_t*>(blank.data()), blank.size());
    EXPECT_EQ(e.rc, 3);
    std::string fine = "cfg_data\npoll interval = 16\nhost one\n";
    e = fuzz::cfg_model(reinterpret_cast<const uint8_t*>(fine.data()), fine.size());
    EXPECT_EQ(e.rc, 0);
    ASSERT_EQ(e.names.size(), 1u);
    EXPECT_EQ(e.names[0], "host");
    // A NUL byte makes its line bad, the last one too; the interval is
    // decimal digits up to 65536, with blanks around them.
    const std::pair<std::string, int> cases[] = {
        {std::string("cfg_data\npoll interval = 16\nab\0cd\n", 34), 3},
        {std::string("cfg_data\0\npoll interval = 16\nh\n", 31), 1},
        {"cfg_data\npoll interval = 16abc\nh\n", 2},
        {"cfg_data\npoll interval = +16\nh\n", 2},
        {"cfg_data\npoll interval = 65537\nh\n", 2},
        {"cfg_data\npoll interval = \t65536 \r\nh\n", 0},
    };
    for (const auto& c : cases) {
        e = fuzz::cfg_model(reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size());
        EXPECT_EQ(e.rc, c.second) << c.first;
    }
}

}  // namespace
