// The discipline's state files: rtc_type and drift as start-up reads them,
// and drift's format and its atomic, never-corrupt replacement.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clock/state.h"
#include "clock/state_files.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// ---- reading rtc_type and drift -----------------------------------------------------

struct state_file_case {
    const char* content;   // nullptr: no file
    int result;            // read_rtc_type_file
    bool known;
    int value;
};

// Only exactly one of the two types is believed; any other content is a
// damaged file, said so, and the type is learned from the AT candidate.
TEST(state_files, rtc_type_table) {
    const std::string long_text = "500" + std::string(40, ' ');
    const std::string with_nul("500\0", 4);
    const state_file_case cases[] = {
        {nullptr, RTC_TYPE_FILE_NONE, false, 0},
        {"0", RTC_TYPE_FILE_READ, true, 0},
        {"500", RTC_TYPE_FILE_READ, true, 500},
        {"500\n", RTC_TYPE_FILE_READ, true, 500},
        {" 0\n", RTC_TYPE_FILE_READ, true, 0},
        {"1000", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"-999", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"-1", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"250", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"7", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"65536", RTC_TYPE_FILE_DAMAGED, false, 0},           // 0 in its low 16 bits
        {"66036", RTC_TYPE_FILE_DAMAGED, false, 0},           // 500 in its low 16 bits
        {"99999999999999999999", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"abc", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"500abc", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"0x1f4", RTC_TYPE_FILE_DAMAGED, false, 0},
        {"500 0", RTC_TYPE_FILE_DAMAGED, false, 0},
        {with_nul.c_str(), RTC_TYPE_FILE_DAMAGED, false, 0},
        {long_text.c_str(), RTC_TYPE_FILE_DAMAGED, false, 0},
    };
    for (const auto& c : cases) {
        work_dir here;
        std::string title = "(none)";
        if (c.content) title.assign("\"").append(c.content).append("\"");
        if (c.content == with_nul.c_str()) {
            write_file("rtc_type", with_nul);
            title = "500 and a NUL";
        } else if (c.content) {
            write_file("rtc_type", c.content);
        }
        shift_block.rtc_type_value = 77;
        rtc_known = 1;
        EXPECT_EQ(read_rtc_type_file(), c.result) << title;
        EXPECT_EQ(rtc_known != 0, c.known) << title;
        EXPECT_EQ(shift_block.rtc_type_value.load(), c.value) << title;
    }
}

TEST(state_files, drift_table) {
    struct drift_case {
        const char* content;
        bool known;
        unsigned stamp;
        double freq;
    };
    const drift_case cases[] = {
        {nullptr, false, 0, 0.0},
        {"1000,0.000012\n", true, 1000, -0.000012},
        {"3900000000,1.5e-05", true, 3900000000u, -1.5e-05},
        {"1000,-0.000000\n", true, 1000, 0.0},
        {"word\n", false, 0, 0.0},
        {"1000\n", false, 0, 0.0},
        {"1000,nan\n", false, 0, 0.0},   // never poison the loop
        {"1000,inf\n", false, 0, 0.0},
        // Beyond any real clock: a damaged file, not a learned drift.
        {"1000,1e300\n", false, 0, 0.0},
        {"1000,-2\n", false, 0, 0.0},
        {"1000,0.100001\n", false, 0, 0.0},
        // No quartz clock is off by more than 500 ppm.
        {"1000,0.1\n", false, 0, 0.0},
        {"1000,-0.09\n", false, 0, 0.0},
        {"1000,0.000501\n", false, 0, 0.0},
        {"1000,-5.01e-4\n", false, 0, 0.0},
        {"1000,0.0005\n", true, 1000, -0.0005},
        {"1000,-0.000500\n", true, 1000, 0.0005},
        {"1000,  0.000012 and more\n", true, 1000, -0.000012},
        // Only decimal: this program never writes a hexadecimal float.
        {"1000,0x1p-20\n", false, 0, 0.0},
        {"1000,-0X1.8P-14\n", false, 0, 0.0},
        {"1000,0x0\n", false, 0, 0.0},
        {"1000,nan(1)\n", false, 0, 0.0},
        {"1000,-infinity\n", false, 0, 0.0},
        {"1000,1e-999999\n", true, 1000, 0.0},
    };
    for (const auto& c : cases) {
        work_dir here;
        if (c.content) write_file("drift", c.content);
        drift_known = 1;
        drift_stamp = 77;
        drift_freq = 0.5;
        read_drift_file();
        const char* title = c.content ? c.content : "(none)";
        EXPECT_EQ(drift_known != 0, c.known) << title;
        if (c.content) {
            EXPECT_EQ(drift_stamp, c.stamp) << title;
            EXPECT_DOUBLE_EQ(drift_freq, c.freq) << title;
        }
    }
}

class drift_writer : public ::testing::Test {
protected:
    work_dir dir;
    std::vector<uint16_t> cells;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        clock_select(CLOCK_MANUAL, 1767268800.0, 0);
        use_memory_screen(&cells);
        clock_reset();
        ntp_reset();
    }
    void TearDown() override {
        screen_reset();
        ntp_reset();
    }

    std::string drift_text() const { return read_file(dir.file("drift")); }
    // Is a temporary file left beside the state files?
    bool temporary_left() const {
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            std::string n = entry.path().filename().string();
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) return true;
        }
        return false;
    }
    // The temporary this process writes drift through.
    std::string temporary() const { return dir.file("drift." + std::to_string(getpid()) + ".tmp"); }
};

// ---- writing drift ------------------------------------------------------------------

struct format_case {
    const char* name;
    uint32_t stamp;
    double freq;
    const char* text;
};

const format_case format_cases[] = {
    {"negated_frequency", 1000, -0.000012, "1000,0.000012\n"},
    {"positive_is_written_negative", 42, 0.00005, "42,-0.000050\n"},
    {"below_resolution_is_negative_zero", 5, 0.0000003, "5,-0.000000\n"},
    {"below_resolution_negative_is_zero", 5, -0.0000003, "5,0.000000\n"},
    {"zero_is_negative_zero", 7, 0.0, "7,-0.000000\n"},
    {"largest_stamp", 4294967295u, -0.000150, "4294967295,0.000150\n"},
    {"large_frequency", 1, -0.25, "1,0.250000\n"},
};

class format_table : public drift_writer, public ::testing::WithParamInterface<format_case> {};

TEST_P(format_table, writes_stamp_and_negated_frequency) {
    const format_case& c = GetParam();
    drift_stamp = c.stamp;
    drift_freq = c.freq;
    write_drift();
    EXPECT_EQ(drift_text(), c.text);
    EXPECT_FALSE(temporary_left());
    // Read back as start-up reads it.
    unsigned stamp = 0;
    double value = 0;
    ASSERT_EQ(std::sscanf(drift_text().c_str(), "%u,%lf", &stamp, &value), 2);
    EXPECT_EQ(stamp, c.stamp);
    EXPECT_NEAR(-value, c.freq, 5e-7);
}

INSTANTIATE_TEST_SUITE_P(drift, format_table, ::testing::ValuesIn(format_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(drift_writer, frequency_that_is_not_finite_keeps_the_old_file) {
    write_file(dir.file("drift"), "1,0.000001\n");
    const double bad[] = {NAN, INFINITY, -INFINITY};
    for (double f : bad) {
        drift_freq = f;
        drift_stamp = 99;
        write_drift();
        EXPECT_EQ(drift_text(), "1,0.000001\n");
        EXPECT_FALSE(temporary_left());
    }
}

TEST_F(drift_writer, stale_temporary_or_planted_link_is_not_followed) {
    write_file(temporary(), "half a li");
    write_file(dir.file("elsewhere"), "keep me");
    drift_stamp = 3;
    drift_freq = -0.000001;
    write_drift();
    EXPECT_EQ(drift_text(), "3,0.000001\n");

    fs::create_symlink(dir.file("elsewhere"), temporary());
    drift_stamp = 4;
    write_drift();
    EXPECT_EQ(drift_text(), "4,0.000001\n");
    EXPECT_EQ(read_file(dir.file("elsewhere")), "keep me");
    EXPECT_FALSE(fs::is_symlink(dir.file("drift")));
    EXPECT_FALSE(temporary_left());
}

// A rename that fails leaves what was there and no temporary, and the
// program goes on.
TEST_F(drift_writer, failed_replacement_keeps_the_old_state_and_goes_on) {
    fs::create_directory(dir.file("drift"));
    write_file(dir.file("drift") + "/inside", "x");
    drift_stamp = 5;
    drift_freq = 1e-6;
    write_drift();
    EXPECT_TRUE(fs::is_directory(dir.file("drift")));
    EXPECT_FALSE(temporary_left());
    EXPECT_EQ(replace_state_file("drift", "5,-0.000001\n"), -1);
}

// Where no temporary can be made (here its name is taken by a directory
// that cannot be removed; on a disk without a free inode none can be made
// at all) the file is rewritten in place, and the run goes on.
TEST_F(drift_writer, temporary_that_cannot_be_created_rewrites_in_place) {
    fs::create_directory(temporary());
    write_file(temporary() + "/inside", "x");
    write_file(dir.file("drift"), "1,0.000001\n");
    drift_stamp = 9;
    drift_freq = -0.000002;
    write_drift();
    EXPECT_EQ(drift_text(), "9,0.000002\n");
    // Longer and then shorter again: the file holds exactly the last text.
    drift_stamp = 4000000000u;
    drift_freq = 0.000123;
    write_drift();
    EXPECT_EQ(drift_text(), "4000000000,-0.000123\n");
    drift_stamp = 1;
    drift_freq = 0.0;
    write_drift();
    EXPECT_EQ(drift_text(), "1,-0.000000\n");
    EXPECT_TRUE(fs::is_directory(temporary()));
}

// The same, for a file named drift that is not there yet.
TEST_F(drift_writer, temporary_that_cannot_be_created_writes_a_new_file) {
    fs::create_directory(temporary());
    write_file(temporary() + "/inside", "x");
    drift_stamp = 9;
    drift_freq = -0.000002;
    write_drift();
    EXPECT_EQ(drift_text(), "9,0.000002\n");
}

// Rewriting in place never goes through a symbolic link: with no temporary
// and drift a link, the file cannot be opened at all. The run goes on: the
// fault is told once on message line 0, not at every rewrite, and the
// first rewrite that works again makes a fault after it told anew.
TEST_F(drift_writer, file_that_cannot_be_opened_at_all_is_told_once_and_the_run_goes_on) {
    write_file(dir.file("elsewhere"), "keep me");
    fs::create_symlink(dir.file("elsewhere"), dir.file("drift"));
    fs::create_directory(temporary());
    write_file(temporary() + "/inside", "x");
    drift_stamp = 9;
    drift_freq = 1e-6;
    write_drift();
    EXPECT_EQ(message_line_text(0), "Unable to open drift: a symbolic link");
    show_message("", screen_buffer, 0, 0);
    write_drift();
    EXPECT_EQ(message_line_text(0), "") << "told again";
    EXPECT_EQ(read_file(dir.file("elsewhere")), "keep me");

    fs::remove(dir.file("drift"));
    write_drift();
    EXPECT_EQ(drift_text(), "9,-0.000001\n");
    EXPECT_EQ(message_line_text(0), "");
    fs::remove(dir.file("drift"));
    fs::create_symlink(dir.file("elsewhere"), dir.file("drift"));
    write_drift();
    EXPECT_EQ(message_line_text(0), "Unable to open drift: a symbolic link");
}

}  // namespace
