// The screen buffer and its frame: the frame and key bar cell for cell, the
// key placement, and the copy of rows into the display.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/terminal.h"
#include "screen/file_notice.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/test_support.h"

namespace {

// Checks the text screen against a display that lives in memory. Before a fixture test runs, the
// start screen is drawn into an array of 80 by 25 cells; the test then reads either that array,
// through cell and chars, or the display's own copy, through video_get_buffer. The two are
// separate memory, which is what lets the tests tell a change to the display from a change to the
// array. Layout tests look at the array, the show_rows and clear_screen tests look at the display.
// The file notice test stands outside the fixture and reads its lines from a text capture instead.
class screen_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The display has to be chosen first, because init_screen already copies the finished
        // array to it.
        video_select(DISPLAY_MEMORY);
        screen_buffer = init_screen(&video_mode_record, start_key_labels);
        // A fatal failure in SetUp keeps the test body from running on a null array. TearDown
        // still runs, and delete[] on null does nothing.
        ASSERT_NE(screen_buffer, nullptr);
    }
    void TearDown() override {
        delete[] screen_buffer;
        screen_reset();
    }
    // Rows and columns count from 0 here, so the bottom right corner is row 24, column 79, index
    // 1999. show_rows counts from 1.
    uint16_t cell(int row, int column) const { return screen_buffer[row * 80 + column]; }
    // The characters of columns first..last of a row.
    std::string chars(int row, int first, int last) const {
        std::string s;
        // The low byte of a cell is its character and the high byte its colour attribute. Dropping
        // the attribute means that text comparisons do not notice a wrong colour; the frame cases
        // compare the full 16 bits.
        for (int x = first; x <= last; ++x) s += static_cast<char>(cell(row, x) & 0xFF);
        return s;
    }
};

// The field what becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct cell_case {
    const char* what;
    int row, column;
    uint16_t cell;
};

// Each value is attribute then character: 0x0253 is 'S' in attribute 0x02. Columns 39 and 40 both
// carry key joints, since two vertical lines stand side by side in the middle of the key bar.
// Label cases follow from centring: "Show Peers" has 10 characters in the 12 columns 1 to 12, so
// column 1 is blank and the 'S' is in column 2.
const cell_case frame_cases[] = {
    {"top_left", 0, 0, 0x09C9},
    {"top_right", 0, 79, 0x09BB},
    {"bottom_left", 24, 0, 0x09C8},
    {"bottom_right", 24, 79, 0x09BC},
    {"top_border", 0, 40, 0x09CD},
    {"left_border", 5, 0, 0x09BA},
    {"right_border", 17, 79, 0x09BA},
    {"report_blank", 7, 40, 0x0920},
    {"divider_14_left_joint", 14, 0, 0x09CC},
    {"divider_14_right_joint", 14, 79, 0x09B9},
    {"divider_14_no_key_joint", 14, 13, 0x09CD},
    {"message_blank", 16, 1, 0x0920},
    {"divider_18_left_joint", 18, 0, 0x09CC},
    {"divider_18_right_joint", 18, 79, 0x09B9},
    {"divider_21_left_joint", 21, 0, 0x09CC},
    {"divider_21_right_joint", 21, 79, 0x09B9},
    {"key_top_joint_13", 18, 13, 0x09CB},
    {"key_top_joint_39", 18, 39, 0x09CB},
    {"key_top_joint_40", 18, 40, 0x09CB},
    {"key_top_joint_66", 18, 66, 0x09CB},
    {"key_cross_26", 21, 26, 0x09CE},
    {"key_cross_39", 21, 39, 0x09CE},
    {"key_cross_40", 21, 40, 0x09CE},
    {"key_cross_53", 21, 53, 0x09CE},
    {"key_bottom_joint_13", 24, 13, 0x09CA},
    {"key_bottom_joint_40", 24, 40, 0x09CA},
    {"key_bottom_joint_66", 24, 66, 0x09CA},
    {"key_vertical_19_39", 19, 39, 0x09BA},
    {"key_vertical_20_40", 20, 40, 0x09BA},
    {"key_vertical_22_53", 22, 53, 0x09BA},
    {"key_vertical_23_66", 23, 66, 0x09BA},
    {"no_divider_column_12", 19, 12, 0x0920},
    {"f7_label_left_blank", 23, 1, 0x0920},
    {"f7_label_first", 23, 2, 0x0253},
    {"f1_name_first_blank", 19, 5, 0x4A20},
    {"f1_name_F", 19, 6, 0x4A46},
    {"f1_name_1", 19, 7, 0x4A31},
    {"f1_name_last_blank", 19, 8, 0x4A20},
    {"f1_name_right_of_name", 19, 9, 0x0920},
    {"f1_label_first", 20, 1, 0x0253},
    {"f1_label_last", 20, 12, 0x0274},
    {"f10_name_start", 22, 45, 0x4A20},
    {"f10_name_F", 22, 46, 0x4A46},
    {"f10_name_end", 22, 49, 0x4A20},
    {"f10_after_name", 22, 50, 0x0920},
    {"f12_label_A", 23, 71, 0x0241},
    {"f12_label_t", 23, 75, 0x0274},
    {"f12_label_after", 23, 76, 0x0920},
    {"f3_dash_first", 20, 31, 0x022D},
    {"f3_dash_last", 20, 34, 0x022D},
    {"f3_left_of_dashes", 20, 30, 0x0920},
    {"f3_right_of_dashes", 20, 35, 0x0920},
    {"f9_dash_first", 23, 31, 0x022D},
};

// The fixture comes along as a base, so each table entry is checked on a freshly drawn screen.
class frame_test : public screen_fixture, public ::testing::WithParamInterface<cell_case> {};

TEST_P(frame_test, cell_matches_layout) {
    const cell_case& c = GetParam();
    EXPECT_EQ(cell(c.row, c.column), c.cell)
        << "row " << c.row << " column " << c.column << std::hex << " got 0x" << cell(c.row, c.column);
}

INSTANTIATE_TEST_SUITE_P(layout, frame_test, ::testing::ValuesIn(frame_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(screen_fixture, horizontal_lines_span_the_whole_width) {
    for (int row : {0, 14, 18, 21, 24}) {
        // Columns 0 and 79 are left out because corners and side joints stand there.
        for (int x = 1; x < 79; ++x) {
            uint8_t c = cell(row, x) & 0xFF;
            // Row 14 is not in this list: the key bar begins at row 18, so row 14 must run
            // straight through column 13 and the other key columns.
            bool key_joint = (row == 18 || row == 21 || row == 24) &&
                             (x == 13 || x == 26 || x == 39 || x == 40 || x == 53 || x == 66);
            // At a key joint it is enough that the plain line character is gone. Which joint
            // belongs there differs by row, and the frame cases name samples of them.
            if (!key_joint) EXPECT_EQ(cell(row, x), 0x09CD) << "row " << row << " column " << x;
            else EXPECT_NE(c, 0xCD) << "row " << row << " column " << x;
        }
    }
}

// With an odd number of spare columns the extra blank goes to the left: "About" leaves 7 of the 12
// columns 67 to 78, 4 before it and 3 after, so it starts at 71. The names on the row above follow
// the same rule.
TEST_F(screen_fixture, key_labels_are_centred_in_their_cells) {
    struct label_case {
        int row, first, last;
        const char* text;
    } cases[] = {
        {20, 1, 12, "Show Nxt Pkt"}, {20, 14, 25, "Show Prv Pkt"}, {20, 68, 77, "Quick Sync"},
        {23, 2, 11, "Show Peers"},  {23, 41, 52, "Enable Debug"}, {23, 54, 65, "Open LogFile"},
        {23, 71, 75, "About"},       {22, 71, 75, " F12 "},        {19, 71, 74, " F6 "},
    };
    for (const auto& c : cases) EXPECT_EQ(chars(c.row, c.first, c.last), c.text) << c.text;
}

TEST_F(screen_fixture, key_centre_columns) {
    // A centre is the cell's first column plus 6: cells start at 1, 14, 27, 41, 54 and 67. The
    // step from 33 to 47 is 14 rather than 13 because of the double line in the middle. Keys 6 to
    // 11 sit below keys 0 to 5 and share their columns.
    const int expected[6] = {7, 20, 33, 47, 60, 73};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(key_centre_column(k), expected[k % 6]) << "key " << k;
}

TEST_F(screen_fixture, empty_label_draws_neither_label_nor_name) {
    const char* labels[12] = {"Show Nxt Pkt", "", "----", "----", "----", "Quick Sync",
                              "Show Peers",   "----", "----", "Enable Debug", "", "About"};
    // The array still holds the start labels, so it is wiped first; otherwise the old F2 and F11
    // texts would be found where nothing may be drawn.
    for (int i = 0; i < 80 * 25; ++i) screen_buffer[i] = BLANK_CELL;
    draw_key_labels(labels, screen_buffer);
    for (int x = 14; x <= 25; ++x) {
        EXPECT_EQ(cell(19, x), BLANK_CELL) << "F2 name, column " << x;
        EXPECT_EQ(cell(20, x), BLANK_CELL) << "F2 label, column " << x;
    }
    for (int x = 54; x <= 65; ++x) {
        EXPECT_EQ(cell(22, x), BLANK_CELL) << "F11 name, column " << x;
        EXPECT_EQ(cell(23, x), BLANK_CELL) << "F11 label, column " << x;
    }
    // Shows that the call did draw the other labels; the loops above would also pass if it had
    // drawn nothing.
    EXPECT_EQ(chars(20, 1, 12), "Show Nxt Pkt");
}

TEST_F(screen_fixture, init_shows_the_whole_array) {
    int length = 0;
    uint16_t* video = video_get_buffer(&length);
    // The length is in bytes: 80 * 25 cells of 2 bytes. Stopping here on a mismatch keeps memcmp
    // within the buffer.
    ASSERT_EQ(length, 4000);
    EXPECT_EQ(std::memcmp(video, screen_buffer, 4000), 0);
    EXPECT_EQ(screen_width, 80);
    EXPECT_EQ(screen_height, 25);
}

TEST_F(screen_fixture, show_rows_consumes_the_source_row_by_row) {
    uint16_t* video = video_get_buffer(nullptr);
    uint16_t source[3 * 5];
    // Fifteen different values, so a row taken from the wrong place in the source shows up as a
    // mismatch.
    for (int i = 0; i < 15; ++i) source[i] = static_cast<uint16_t>(0x0E41 + i);
    // The arguments are first column, first row, last column, last row, counted from 1 and
    // inclusive. Column 11 of row 3 is therefore index 2 * 80 + 10 of the display, while the
    // source is packed 5 cells to a row.
    EXPECT_EQ(show_rows(11, 3, 15, 5, source), 1);   // columns 11..15 of rows 3..5
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(video[(2 + r) * 80 + 10 + i], source[r * 5 + i]) << "row " << r << " cell " << i;
    // The cells just left and right of the block, columns 10 and 16 counted from 1, must keep what
    // init_screen put there.
    EXPECT_EQ(video[2 * 80 + 9], screen_buffer[2 * 80 + 9]);
    EXPECT_EQ(video[2 * 80 + 15], screen_buffer[2 * 80 + 15]);
}

TEST_F(screen_fixture, show_rows_with_first_row_after_last_shows_nothing) {
    uint16_t* video = video_get_buffer(nullptr);
    uint16_t before[80 * 25];
    std::memcpy(before, video, sizeof before);
    uint16_t source[80];
    for (auto& c : source) c = 0x0E58;
    // Rows 6 to 5 are an empty range, and the result is still 1, so the return value does not tell
    // whether anything was drawn.
    EXPECT_EQ(show_rows(1, 6, 80, 5, source), 1);
    EXPECT_EQ(std::memcmp(before, video, sizeof before), 0);
}

TEST_F(screen_fixture, show_rows_outside_the_screen_is_ignored) {
    uint16_t* video = video_get_buffer(nullptr);
    uint16_t before[80 * 25];
    std::memcpy(before, video, sizeof before);
    // Large enough for the biggest block asked for below, two rows of 80 cells, with room for a
    // row of 81.
    uint16_t source[81 * 2];
    for (auto& c : source) c = 0x0E58;
    EXPECT_EQ(show_rows(1, 1, 81, 1, source), 1);    // wider than the screen
    EXPECT_EQ(show_rows(0, 1, 80, 1, source), 1);    // column 0 does not exist
    EXPECT_EQ(show_rows(1, 26, 80, 27, source), 1);  // below the last row
    EXPECT_EQ(std::memcmp(before, video, sizeof before), 0);
}

TEST_F(screen_fixture, clear_screen_blanks_the_display_not_the_array) {
    uint16_t* video = video_get_buffer(nullptr);
    clear_screen();
    for (int i = 0; i < 80 * 25; ++i) ASSERT_EQ(video[i], BLANK_CELL) << "cell " << i;
    // The array keeps its top left corner, so the frame can be shown again without being redrawn.
    EXPECT_EQ(cell(0, 0), 0x09C9);
}

// File faults the run goes on without: one line for each fault, again
// only when its reason changes or the file worked in between, each file
// on its own.
TEST(file_notice, tells_each_fault_once_until_it_changes_or_ends) {
    struct step {
        bool tell;           // else clear
        const char* name;
        int error;
        int result;          // of the call
        const char* shown;   // the line shown by the call, "" for none
    };
    // The steps build on each other and their order matters. A fault of rtc_type between two equal
    // faults of drift does not make drift tell again. Clearing returns 1 only when a fault was on
    // record, so the second clear of drift and the one of suspects, which never failed, return 0.
    const step steps[] = {
        {true, "drift", EROFS, 1, "Unable to write drift: Read-only file system"},
        {true, "drift", EROFS, 0, ""},
        {true, "rtc_type", EROFS, 1, "Unable to write rtc_type: Read-only file system"},
        {true, "drift", EROFS, 0, ""},
        {true, "drift", ENOSPC, 1, "Unable to write drift: No space left on device"},
        {true, "drift", ENOSPC, 0, ""},
        {false, "drift", 0, 1, ""},
        {false, "drift", 0, 0, ""},
        {true, "drift", ENOSPC, 1, "Unable to write drift: No space left on device"},
        {true, "rtc_type", EROFS, 0, ""},
        {true, "rtc_type", FILE_ERROR_LINK, 1, "Unable to write rtc_type: a symbolic link"},
        {false, "suspects", 0, 0, ""},
    };
    // Forgets faults that earlier tests in the same process may have left, which would silence the
    // first step.
    screen_reset();
    char shown[100];
    plain_text_capture(shown, sizeof shown);
    int i = 0;
    for (const step& c : steps) {
        // Emptied before each step, so that a silent call leaves "" and not the line of the step
        // before.
        shown[0] = '\0';
        int result = c.tell ? file_fault_tell("Unable to write", c.name, c.error) : file_fault_clear(c.name);
        EXPECT_EQ(result, c.result) << "step " << i;
        EXPECT_STREQ(shown, c.shown) << "step " << i;
        ++i;
    }
    // More files at fault than it keeps: every one is still told once.
    for (int k = 0; k < 12; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "f%d", k);
        EXPECT_EQ(file_fault_tell("Unable to open", name, ENOSPC), 1) << name;
        EXPECT_EQ(file_fault_tell("Unable to open", name, ENOSPC), 0) << name;
    }
    screen_reset();
    EXPECT_EQ(file_fault_clear("f11"), 0) << "a reset forgets every fault";
    // The capture is taken off the local buffer before that goes out of scope.
    plain_text_capture(nullptr, 0);
}

}  // namespace
