// Text placement: the four alignments, the 78-character limit, the right
// half, message lines against report rows, key labels, and the plain and
// headless output.
#include <gtest/gtest.h>

#include <regex>

#include <cstring>
#include <string>

#include "platform/terminal.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/test_support.h"

namespace {

// Checks which cells a text call changes, with what attribute, and whether the change reaches the
// video buffer at once. The fixture builds a fresh 80 x 25 screen for each test and frees it
// afterwards; two tables drive the placement and key label checks through it. The last two tests
// do without the fixture, as they cover a null cell array and the headless display, where text
// goes to standard output. The selected display and screen_buffer are global, so each test that
// changes them has to clean up.
class text_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        video_select(DISPLAY_MEMORY);
        // init_screen prints start lines, which are swallowed here to keep them out of the test
        // log.
        testing::internal::CaptureStdout();
        screen_buffer = init_screen(&video_mode_record, start_key_labels);
        testing::internal::GetCapturedStdout();
        // A fatal failure here skips the test body, which would index the null array; TearDown
        // still runs, and delete[] accepts null.
        ASSERT_NE(screen_buffer, nullptr);
    }
    void TearDown() override {
        // The array from init_screen belongs to the caller, who frees it with delete[].
        delete[] screen_buffer;
        screen_reset();
        video_select(DISPLAY_MEMORY);
    }
    // Both indices count from 0, while show_text counts rows from 1: its row 3 is cell(2, ...).
    uint16_t cell(int row, int column) const { return screen_buffer[row * 80 + column]; }
    // Fill the inner columns of a row with a marker, to see what is blanked.
    void mark_row(int row) {
        // The marker's character is '*', which repeat_text never produces, so a leftover marker
        // cannot pass for text.
        for (int x = 1; x <= 78; ++x) screen_buffer[row * 80 + x] = 0x0E2A;
    }
};

std::string repeat_text(int n) {
    std::string s;
    // Neighbouring characters differ, so text shifted by one column fails at once, which a run of
    // one letter would hide.
    for (int i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

struct place_case {
    const char* what;
    bool message;    // show_message (line) or show_text (1-based row)
    int where;
    int alignment;
    int length;
    int first_column;   // expected start of the text
    int written;        // expected number of characters written
};

// Centred text starts at (80 - length) / 2, rounded down: 31 characters give 49 / 2 = 24.
// Right-aligned text ends at column 78, so 10 characters start at 69. The right half covers
// columns 40 to 78 and thus holds 39. Longer text is cut at its end, to 78 or 39 characters.
const place_case place_cases[] = {
    {"centre_empty", true, 0, ALIGN_CENTRE, 0, 40, 0},
    {"centre_one", true, 1, ALIGN_CENTRE, 1, 39, 1},
    {"centre_even", true, 2, ALIGN_CENTRE, 10, 35, 10},
    {"centre_odd_31", false, 5, ALIGN_CENTRE, 31, 24, 31},
    {"centre_78", true, 0, ALIGN_CENTRE, 78, 1, 78},
    {"centre_79_cut", true, 0, ALIGN_CENTRE, 79, 1, 78},
    {"centre_300_cut", false, 2, ALIGN_CENTRE, 300, 1, 78},
    {"left_short", true, 0, ALIGN_LEFT, 5, 1, 5},
    {"left_300_cut", false, 13, ALIGN_LEFT, 300, 1, 78},
    {"right_10", true, 1, ALIGN_RIGHT, 10, 69, 10},
    {"right_78", false, 3, ALIGN_RIGHT, 78, 1, 78},
    {"right_79_cut", false, 3, ALIGN_RIGHT, 79, 1, 78},
    {"right_half_short", false, 4, ALIGN_RIGHT_HALF, 9, 40, 9},
    {"right_half_39", false, 4, ALIGN_RIGHT_HALF, 39, 40, 39},
    {"right_half_78_cut", true, 2, ALIGN_RIGHT_HALF, 78, 40, 39},
    {"right_half_300_cut", false, 6, ALIGN_RIGHT_HALF, 300, 40, 39},
    {"top_border_row", false, 1, ALIGN_CENTRE, 49, 15, 49},
    {"bottom_row", false, 25, ALIGN_LEFT, 4, 1, 4},
};

class placement_test : public text_fixture, public ::testing::WithParamInterface<place_case> {};

TEST_P(placement_test, text_lands_where_the_alignment_says) {
    const place_case& c = GetParam();
    int row = c.message ? 15 + c.where : c.where - 1;
    mark_row(row);
    uint16_t before[80 * 25];
    std::memcpy(before, screen_buffer, sizeof before);
    std::string text = repeat_text(c.length);
    if (c.message) show_message(text.c_str(), screen_buffer, c.where, c.alignment);
    else show_text(text.c_str(), screen_buffer, c.where, c.alignment);
    uint16_t attribute = c.message ? ATTR_MESSAGE << 8 : ATTR_TEXT << 8;
    // A text call blanks the rest of its area, and for the right half that area starts at column
    // 40. For right_half_short, columns 40 to 48 hold text, 49 to 78 are blank and 1 to 39 keep
    // the marker.
    int first_blank = c.alignment == ALIGN_RIGHT_HALF ? 40 : 1;
    for (int x = 1; x <= 78; ++x) {
        uint16_t expected;
        if (x >= c.first_column && x < c.first_column + c.written)
            expected = static_cast<uint16_t>(attribute | static_cast<uint8_t>(text[x - c.first_column]));
        else if (x >= first_blank)
            expected = BLANK_CELL;
        else
            expected = 0x0E2A;   // left of the right half: untouched
        ASSERT_EQ(cell(row, x), expected) << "column " << x;
    }
    // Nothing outside the inner columns of this one row changes.
    for (int i = 0; i < 80 * 25; ++i) {
        // Skips only the inner columns, so columns 0 and 79 of the written row are still compared
        // and a damaged border fails.
        if (i / 80 == row && i % 80 >= 1 && i % 80 <= 78) continue;
        ASSERT_EQ(screen_buffer[i], before[i]) << "row " << i / 80 << " column " << i % 80;
    }
}

// The names in the table become the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(alignments, placement_test, ::testing::ValuesIn(place_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(text_fixture, message_is_shown_at_once_and_report_text_is_not) {
    // In memory display this buffer stands for what is visible, while screen_buffer is the array
    // being composed. The test tells the two apart.
    uint16_t* video = video_get_buffer(nullptr);
    show_message("status", screen_buffer, 1, ALIGN_LEFT);
    EXPECT_EQ(video[16 * 80 + 1], 0x0B73);   // 's' on message line 1, row 16
    // 160 bytes are one row: 80 cells of two bytes.
    EXPECT_EQ(std::memcmp(video + 16 * 80, screen_buffer + 16 * 80, 160), 0);
    show_text("report", screen_buffer, 3, ALIGN_LEFT);
    EXPECT_EQ(cell(2, 1), 0x0E72);
    EXPECT_EQ(video[2 * 80 + 1], BLANK_CELL) << "show_text leaves showing to the caller";
    // A refresh of the full area, with corners counted from 1, is what finally carries the report
    // text over.
    show_rows(1, 1, 80, 25, screen_buffer);
    EXPECT_EQ(video[2 * 80 + 1], 0x0E72);
}

TEST_F(text_fixture, code_page_bytes_are_kept_as_cells) {
    // Bytes above 0x7F are negative where char is signed. Widened without a cast to unsigned, 0xE6
    // would become 0xFFE6 and wipe out the attribute, instead of giving 0x0BE6.
    show_message("\xE6\xE5\xE7\xEB", screen_buffer, 0, ALIGN_LEFT);
    EXPECT_EQ(cell(15, 1), 0x0BE6);
    EXPECT_EQ(cell(15, 2), 0x0BE5);
    EXPECT_EQ(cell(15, 3), 0x0BE7);
    EXPECT_EQ(cell(15, 4), 0x0BEB);
}

TEST_F(text_fixture, left_and_right_half_share_a_row) {
    show_text("left side", screen_buffer, 4, ALIGN_LEFT);
    show_text("right side", screen_buffer, 4, ALIGN_RIGHT_HALF);
    EXPECT_EQ(cell(3, 1), 0x0E6C);
    EXPECT_EQ(cell(3, 40), 0x0E72);
    show_text("new right", screen_buffer, 4, ALIGN_RIGHT_HALF);
    EXPECT_EQ(cell(3, 1), 0x0E6C) << "the left half stays";
    // "right side" filled columns 40 to 49 and "new right" only reaches 48, so column 49 shows
    // whether the old tail was cleared.
    EXPECT_EQ(cell(3, 49), BLANK_CELL) << "the old right text is blanked";
}

TEST_F(text_fixture, out_of_range_lines_and_rows_write_nothing) {
    uint16_t before[80 * 25];
    std::memcpy(before, screen_buffer, sizeof before);
    show_message("x", screen_buffer, 3, ALIGN_CENTRE);
    show_message("x", screen_buffer, -1, ALIGN_CENTRE);
    show_text("x", screen_buffer, 0, ALIGN_CENTRE);
    show_text("x", screen_buffer, 26, ALIGN_CENTRE);
    set_key_label(12, "x", screen_buffer, 0);
    set_key_label(-1, "x", screen_buffer, 0);
    EXPECT_EQ(std::memcmp(before, screen_buffer, sizeof before), 0);
}

struct label_case {
    const char* what;
    int key;
    const char* text;
    uint16_t highlight;
    // Here row counts from 0, unlike the report rows in place_case, and last is the column of the
    // final character.
    int row, first, last;   // where the text must stand
};

// Twelve characters fill a label cell, as "DisableDebug" does from 41 to 52. The sixteen letters
// for F2 are cut to the first twelve, A to L, in columns 14 to 25.
const label_case label_cases[] = {
    {"f10_twelve_fill_the_cell", 9, "DisableDebug", HIGHLIGHT, 23, 41, 52},
    {"f6_quick_sync", 5, "Quick Sync", HIGHLIGHT, 20, 68, 77},
    {"f6_plain", 5, "Quick Sync", 0, 20, 68, 77},
    {"f11_close", 10, "CloseLogFile", HIGHLIGHT, 23, 54, 65},
    {"f1_one_char", 0, "X", 0, 20, 7, 7},
    {"f2_too_long_cut", 1, "ABCDEFGHIJKLMNOP", 0, 20, 14, 25},
};

class label_test : public text_fixture, public ::testing::WithParamInterface<label_case> {};

TEST_P(label_test, label_replaces_its_cell_only) {
    const label_case& c = GetParam();
    // The cell runs from m - 6 to m + 5 with dividers at m - 7 and m + 6. For F10 the centre is
    // 47, so the cell is 41 to 52 and the dividers stand at 40 and 53.
    int m = key_centre_column(c.key);
    uint16_t name_row[80];
    // The key's name stands in the row above its label; the copy is taken before the call so that
    // any change there shows.
    std::memcpy(name_row, screen_buffer + (c.row - 1) * 80, sizeof name_row);
    set_key_label(c.key, c.text, screen_buffer, c.highlight);
    uint16_t attribute = static_cast<uint16_t>(c.highlight + 0x0200);
    for (int x = m - 6; x < m + 6; ++x) {
        // The highlight is added to the attribute under the characters only; the blanks around a
        // short label stay plain 0x0220.
        uint16_t expected = x >= c.first && x <= c.last
                                ? static_cast<uint16_t>(attribute + static_cast<uint8_t>(c.text[x - c.first]))
                                : 0x0220;
        EXPECT_EQ(cell(c.row, x), expected) << "column " << x;
    }
    EXPECT_EQ(cell(c.row, m - 7), 0x09BA) << "left divider kept";
    EXPECT_EQ(cell(c.row, m + 6), 0x09BA) << "right divider kept";
    EXPECT_EQ(std::memcmp(name_row, screen_buffer + (c.row - 1) * 80, sizeof name_row), 0)
        << "the key name is not touched";
    uint16_t* video = video_get_buffer(nullptr);
    // Compares all 2000 cells, 4000 bytes. Unlike show_text, set_key_label needs no refresh from
    // its caller.
    EXPECT_EQ(std::memcmp(video, screen_buffer, 4000), 0) << "the whole screen is shown";
}

INSTANTIATE_TEST_SUITE_P(labels, label_test, ::testing::ValuesIn(label_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(text_without_screen, null_cell_array_prints_the_plain_line) {
    testing::internal::CaptureStdout();
    show_message("Unable to go on \xE6", nullptr, 0, ALIGN_CENTRE);
    show_text("second", nullptr, 3, ALIGN_LEFT);
    // With no cells to fill, row and alignment have no effect: the centred text gets no leading
    // blanks. The code page byte 0xE6 comes out as the UTF-8 micro sign.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to go on \xC2\xB5\nsecond\n");
}

TEST(text_headless, rows_are_printed_as_trimmed_lines) {
    video_select(DISPLAY_HEADLESS);
    testing::internal::CaptureStdout();
    uint16_t* cells = init_screen(&video_mode_record, start_key_labels);
    std::string start = testing::internal::GetCapturedStdout();
    // The two lines that describe the screen are left out: none is drawn.
    EXPECT_EQ(start.find("Screen Width"), std::string::npos) << start;
    EXPECT_EQ(start.find("Display_BufLength"), std::string::npos) << start;
    // Only one capture of standard output can be active at a time; the first ended when start was
    // read.
    testing::internal::CaptureStdout();
    show_message("\xE6 = 1", cells, 0, ALIGN_LEFT);
    show_text("centred", cells, 2, ALIGN_CENTRE);
    show_text("", cells, 3, ALIGN_CENTRE);               // an empty row prints nothing
    set_key_label(5, "Quick Sync", cells, HIGHLIGHT);      // labels print nothing
    show_rows(1, 1, 80, 25, cells);                      // nor does a refresh
    video_restore();                                     // the queued lines are out
    // Each line carries the UTC time and drops the centring blanks.
    std::string out = testing::internal::GetCapturedStdout();
    // regex_match has to cover the whole output, so an extra line from the empty row, the label or
    // the refresh would fail the test. Only the form of the time is checked, as its value changes
    // from run to run.
    const std::regex expected("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \xC2\xB5 = 1\n"
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z centred\n");
    // Not fatal on purpose: the cells must still be freed and the display put back.
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
    delete[] cells;
    // The selection outlives this test, and headless mode would otherwise carry over into whatever
    // runs next in the process.
    video_select(DISPLAY_MEMORY);
}

}  // namespace
