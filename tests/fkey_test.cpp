// The key commands: paging through replies, the peer list, quick sync,
// debug and log switches, the About panel, keys without a command, and the
// log file that cannot be created.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <regex>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "clock/correct.h"
#include "clock/state.h"
#include "console/fkey.h"
#include "console/report.h"
#include "console/state.h"
#include "ntp/ntp_time.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/sync.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/test_support.h"

namespace {

constexpr double START_UNIX = 1700000000.0;   // the manual clock's start

std::string trimmed(const std::string& s) {
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first);
}

std::string label_text(int k) {
    int m = key_centre_column(k);
    int row = 20 + 3 * (k / 6);
    std::string s;
    for (int x = m - 6; x < m + 6; ++x) s += static_cast<char>(screen_buffer[row * 80 + x] & 0xFF);
    return trimmed(s.substr(0, s.find_last_not_of(' ') + 1));
}

uint8_t label_attribute(int k) {
    int m = key_centre_column(k);
    return static_cast<uint8_t>(screen_buffer[(20 + 3 * (k / 6)) * 80 + m] >> 8);
}

class fkey_fixture : public ::testing::Test {
protected:
    work_dir dir;

    void SetUp() override {
        ASSERT_TRUE(dir.entered);
        clock_select(CLOCK_MANUAL, START_UNIX, 0);
        video_select(DISPLAY_MEMORY);
        testing::internal::CaptureStdout();
        screen_buffer = init_screen(&video_mode_record, function_key_labels());
        testing::internal::GetCapturedStdout();
        ntp_reset();
        clock_reset();
        console_reset();
        server_count = 13;
        for (int i = 0; i < server_count; ++i)
            std::snprintf(server_table[i].name, sizeof server_table[i].name, "peer-%02d.example", i);
        // console_reset put the page cursor on the first answer.
    }
    void TearDown() override {
        delete[] screen_buffer;
        screen_reset();
        if (log_file != nullptr) std::fclose(log_file);
        console_reset();
        ntp_reset();
        clock_reset();
    }
    void set_answered(std::initializer_list<int> list) {
        answered_count = 0;
        for (int k : list) answered_list[answered_count++] = static_cast<int8_t>(k);
    }
    // One key command the way the key thread runs it: under data_lock.
    void command(int scan) {
        ASSERT_EQ(mutex_request(&data_lock), 0);
        run_key_command(scan);
        mutex_release(&data_lock);
    }
    // The server whose reply page is on the screen (from its title row).
    std::string page_server() {
        std::string title = trimmed(screen_row_text(1));
        size_t open = title.find('"'), close = title.rfind('"');
        if (open == std::string::npos || close == open) return "";
        return title.substr(open + 1, close - open - 1);
    }
    std::string log_path() const {
        char name[32];
        std::snprintf(name, sizeof name, "%x.log",
                      static_cast<unsigned>(static_cast<uint32_t>(START_UNIX) + NTP_UNIX_OFFSET));
        return dir.file(name);
    }
};

// ---- F1 and F2 -------------------------------------------------------------

struct page_case {
    const char* what;
    std::initializer_list<int> answered;
    const char* keys;         // '1' for F1, '2' for F2
    std::initializer_list<int> shown;   // server shown after each key
};

const page_case page_cases[] = {
    {"f1_advances_before_showing", {3, 7, 9}, "1111", {7, 9, 3, 7}},
    {"f2_first_wraps_to_the_end", {3, 7, 9}, "222", {9, 7, 3}},
    {"f1_then_f2", {3, 7, 9}, "1122", {7, 9, 7, 3}},
    {"one_server_always", {5}, "1212", {5, 5, 5, 5}},
};

class page_test : public fkey_fixture, public ::testing::WithParamInterface<page_case> {};

TEST_P(page_test, cursor_order) {
    const page_case& c = GetParam();
    set_answered(c.answered);
    auto expected = c.shown.begin();
    for (const char* k = c.keys; *k; ++k, ++expected) {
        command(*k == '1' ? SCAN_F1 : SCAN_F2);
        char name[32];
        std::snprintf(name, sizeof name, "peer-%02d.example", *expected);
        EXPECT_EQ(page_server(), name) << "after key " << (k - c.keys + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(keys, page_test, ::testing::ValuesIn(page_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(fkey_fixture, f2_past_a_shorter_list_goes_to_its_last_entry) {
    set_answered({1, 2, 3, 4, 5});
    for (int i = 0; i < 4; ++i) command(SCAN_F1);   // cursor 4
    EXPECT_EQ(page_server(), "peer-05.example");
    set_answered({8, 9});                            // a cycle with fewer answers
    answered_list[2] = 11;                           // left from the earlier cycle
    answered_list[3] = 12;
    command(SCAN_F2);
    EXPECT_EQ(page_server(), "peer-09.example");
    command(SCAN_F2);
    EXPECT_EQ(page_server(), "peer-08.example");
}

TEST_F(fkey_fixture, f1_past_a_shorter_list_wraps_to_the_start) {
    set_answered({1, 2, 3, 4, 5});
    for (int i = 0; i < 4; ++i) command(SCAN_F1);
    set_answered({8, 9});
    command(SCAN_F1);
    EXPECT_EQ(page_server(), "peer-08.example");
}

TEST_F(fkey_fixture, no_replies_yet_leaves_the_report_area) {
    show_about();
    uint16_t report[13 * 80];
    std::memcpy(report, screen_buffer + 80, sizeof report);
    answered_count = 0;
    for (int scan : {SCAN_F1, SCAN_F2, SCAN_F7}) {
        show_message("", screen_buffer, 0, ALIGN_CENTRE);
        command(scan);
        EXPECT_EQ(trimmed(screen_row_text(15)), "No Server Replies Received Yet!") << "scan " << scan;
        EXPECT_EQ(std::memcmp(report, screen_buffer + 80, sizeof report), 0) << "scan " << scan;
    }
}

// ---- F7 ----------------------------------------------------------------------

TEST_F(fkey_fixture, peer_list_rows_follow_the_server_index) {
    for (int r = 2; r <= 14; ++r) show_text("old text", screen_buffer, r, ALIGN_LEFT);
    set_answered({0, 3, 12});
    command(SCAN_F7);
    EXPECT_EQ(trimmed(screen_row_text(1)), "***Current NTP Peers***");
    for (int r = 3; r <= 14; ++r) {   // 1-based rows
        std::string text = screen_row_text(r - 1);
        if (r == 4) EXPECT_EQ(text, "Peer  0: peer-00.example");
        else if (r == 7) EXPECT_EQ(text, "Peer  3: peer-03.example");
        else if (r == 5) EXPECT_EQ(text, std::string(39, ' ') + "Peer 12: peer-12.example");
        else EXPECT_EQ(text, "") << "row " << r;
    }
    EXPECT_EQ(screen_buffer[4 * 80 + 40], 0x0E50) << "the right half starts in column 40";
    uint16_t* video = video_get_buffer(nullptr);
    EXPECT_EQ(std::memcmp(video, screen_buffer, 4000), 0) << "the whole screen is shown";
}

// Long names in the peer list: a left-half line is shown whole up to the
// right border (78 characters); only a longer one, one whose row's right
// half lists a peer, and a right-half line beyond the border are cut, and a
// cut line ends in "..".
struct peer_name_case {
    const char* name;
    int left;               // server of the left half (0 .. 10), its name left_length long
    int left_length;
    int right;              // server of the right half on the same row, or -1
    int right_length;
    std::string left_shown;    // columns 1 .. 39 (or 1 .. 78 when alone) as expected
    std::string right_shown;   // from column 40 on
};

// A name of n characters, "a" to "z" over and over, so a cut shows where.
std::string peer_name(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

const peer_name_case peer_name_cases[] = {
    {"sixty_characters_alone_whole", 3, 60, -1, 0, "Peer  3: " + peer_name(60), ""},
    {"line_of_78_whole", 10, 69, -1, 0, "Peer 10: " + peer_name(69), ""},
    {"line_of_79_cut_and_marked", 0, 70, -1, 0, ("Peer  0: " + peer_name(70)).substr(0, 76) + "..", ""},
    {"longest_name_alone", 5, MAX_SERVER_NAME, -1, 0, ("Peer  5: " + peer_name(MAX_SERVER_NAME)).substr(0, 76) + "..",
     ""},
    {"sixty_beside_a_right_peer_cut_at_38", 2, 60, 13, 8, ("Peer  2: " + peer_name(60)).substr(0, 36) + "..",
     "Peer 13: " + peer_name(8)},
    {"left_of_38_beside_a_right_peer_whole", 4, 29, 15, 30, "Peer  4: " + peer_name(29),
     "Peer 15: " + peer_name(30)},
    {"right_of_40_cut_and_marked", 1, 4, 12, 31, "Peer  1: " + peer_name(4),
     ("Peer 12: " + peer_name(31)).substr(0, 37) + ".."},
    {"both_longest", 10, MAX_SERVER_NAME, 21, MAX_SERVER_NAME,
     ("Peer 10: " + peer_name(MAX_SERVER_NAME)).substr(0, 36) + "..",
     ("Peer 21: " + peer_name(MAX_SERVER_NAME)).substr(0, 37) + ".."},
};

class peer_names : public fkey_fixture, public ::testing::WithParamInterface<peer_name_case> {};

TEST_P(peer_names, show_whole_or_cut_with_a_mark) {
    const peer_name_case& c = GetParam();
    server_count = 22;
    std::snprintf(server_table[c.left].name, sizeof server_table[c.left].name, "%s",
                  peer_name(c.left_length).c_str());
    if (c.right >= 0) {
        std::snprintf(server_table[c.right].name, sizeof server_table[c.right].name, "%s",
                      peer_name(c.right_length).c_str());
        set_answered({c.left, c.right});
    } else {
        set_answered({c.left});
    }
    command(SCAN_F7);
    std::string row = screen_row_text(c.left + 3);   // 1-based row left + 4
    if (c.right < 0) {
        EXPECT_EQ(row, c.left_shown);
    } else {
        ASSERT_GE(row.size(), 39u) << row;
        EXPECT_EQ(row.substr(0, 39), c.left_shown + std::string(39 - c.left_shown.size(), ' '));
        EXPECT_EQ(row.substr(39), c.right_shown);
    }
    EXPECT_EQ(screen_buffer[(c.left + 3) * 80 + 79], 0x09BA) << "the right border stays";
}

INSTANTIATE_TEST_SUITE_P(f7, peer_names, ::testing::ValuesIn(peer_name_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the key table ---------------------------------------------------------------

// Each key of the bar as a user meets it: the bytes an xterm sends for it,
// the scan code they become, the label the bar starts with, and what a
// press does. One table in the console gives all of it; a row in the wrong
// place, a label or a command given to the wrong key shows here.
enum key_effect { NO_COMMAND, NO_REPLIES_YET, SWITCH, ABOUT };

struct key_case {
    const char* name;
    int key;                  // place on the bar, 0 = F1
    const char* sequence;     // what an xterm sends
    int scan_code;
    const char* label;
    key_effect effect;
    const char* alternate;    // SWITCH: the label while the switch is on
};

const key_case key_cases[] = {
    {"f1", 0, "\033OP", 59, "Show Nxt Pkt", NO_REPLIES_YET, nullptr},
    {"f2", 1, "\033OQ", 60, "Show Prv Pkt", NO_REPLIES_YET, nullptr},
    {"f3", 2, "\033OR", 61, "----", NO_COMMAND, nullptr},
    {"f4", 3, "\033OS", 62, "----", NO_COMMAND, nullptr},
    {"f5", 4, "\033[15~", 63, "----", NO_COMMAND, nullptr},
    {"f6", 5, "\033[17~", 64, "Quick Sync", SWITCH, "Quick Sync"},
    {"f7", 6, "\033[18~", 65, "Show Peers", NO_REPLIES_YET, nullptr},
    {"f8", 7, "\033[19~", 66, "----", NO_COMMAND, nullptr},
    {"f9", 8, "\033[20~", 67, "----", NO_COMMAND, nullptr},
    {"f10", 9, "\033[21~", 68, "Enable Debug", SWITCH, "DisableDebug"},
    {"f11", 10, "\033[23~", 133, "Open LogFile", SWITCH, "CloseLogFile"},
    {"f12", 11, "\033[24~", 134, "About", ABOUT, nullptr},
};

class key_table : public fkey_fixture, public ::testing::WithParamInterface<key_case> {
protected:
    // The switch the key turns on, as the program keeps it.
    static int switch_state(int scan_code) {
        if (scan_code == SCAN_F6) return quick_sync.load();
        if (scan_code == SCAN_F10) return debug_enabled.load();
        return log_enabled.load();
    }
};

TEST_P(key_table, drives_the_scan_code_label_and_command) {
    const key_case& c = GetParam();
    key_decoder decoder;
    std::vector<int> keys;
    for (const char* b = c.sequence; *b != '\0'; ++b) {
        int out[4];
        int n = key_decode(&decoder, static_cast<unsigned char>(*b), out);
        keys.insert(keys.end(), out, out + n);
    }
    EXPECT_EQ(keys, std::vector<int>({0, c.scan_code}));
    EXPECT_EQ(function_keys[c.key].scan_code, c.scan_code);
    EXPECT_EQ(label_text(c.key), c.label);
    EXPECT_EQ(label_attribute(c.key), 0x02);

    std::string other_labels_before;
    for (int k = 0; k < 12; ++k)
        if (k != c.key) other_labels_before += label_text(k) + "|";
    uint16_t before[80 * 25];
    std::memcpy(before, screen_buffer, sizeof before);
    command(c.scan_code);
    switch (c.effect) {
        case NO_COMMAND:
            EXPECT_EQ(std::memcmp(before, screen_buffer, sizeof before), 0);
            break;
        case NO_REPLIES_YET:
            EXPECT_EQ(message_line_text(0), "No Server Replies Received Yet!");
            EXPECT_EQ(label_text(c.key), c.label);
            break;
        case ABOUT:
            EXPECT_EQ(trimmed(screen_row_text(1)).rfind("CHRONARK V1.2--", 0), 0u) << screen_row_text(1);
            break;
        case SWITCH:
            EXPECT_EQ(switch_state(c.scan_code), 1);
            EXPECT_EQ(label_text(c.key), c.alternate);
            EXPECT_EQ(label_attribute(c.key), 0x72);
            // Off again: a second press, or for the quick sync, the loop
            // filter having used it.
            if (c.scan_code == SCAN_F6) fkey_show_quick_sync(false);
            else command(c.scan_code);
            EXPECT_EQ(label_text(c.key), c.label);
            EXPECT_EQ(label_attribute(c.key), 0x02);
            break;
    }
    std::string other_labels_after;
    for (int k = 0; k < 12; ++k)
        if (k != c.key) other_labels_after += label_text(k) + "|";
    EXPECT_EQ(other_labels_after, other_labels_before);
    if (c.effect != SWITCH) {
        EXPECT_EQ(quick_sync.load(), 0);
        EXPECT_EQ(debug_enabled.load(), 0);
        EXPECT_EQ(log_enabled.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(keys, key_table, ::testing::ValuesIn(key_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The keys brought up as start-up does: the discipline's own quick-sync
// changes (the quick start arms it, the loop filter uses it) show on F6.
TEST_F(fkey_fixture, started_keys_show_the_disciplines_quick_sync) {
    int id = fkey_start();
    ASSERT_GT(id, 0);
    EXPECT_EQ(fkey_thread_id, id);
    quick_sync_notify(true);
    EXPECT_EQ(label_text(5), "Quick Sync");
    EXPECT_EQ(label_attribute(5), 0x72);
    quick_sync_notify(false);
    EXPECT_EQ(label_attribute(5), 0x02);
    quick_sync_set_listener(nullptr);
    thread_kill(id);
    for (int i = 0; i < 1000 && thread_alive(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(thread_alive(id));
}

// ---- F6, F10, F12 and keys without a command ----------------------------------

TEST_F(fkey_fixture, f6_requests_quick_sync_and_highlights_its_label) {
    command(SCAN_F6);
    EXPECT_EQ(quick_sync.load(), 1);
    EXPECT_EQ(label_text(5), "Quick Sync");
    EXPECT_EQ(label_attribute(5), 0x72);
}

TEST_F(fkey_fixture, f10_twice_returns_to_the_start) {
    command(SCAN_F10);
    EXPECT_EQ(debug_enabled.load(), 1);
    EXPECT_EQ(label_text(9), "DisableDebug");
    EXPECT_EQ(label_attribute(9), 0x72);
    command(SCAN_F10);
    EXPECT_EQ(debug_enabled.load(), 0);
    EXPECT_EQ(label_text(9), "Enable Debug");
    EXPECT_EQ(label_attribute(9), 0x02);
}

TEST_F(fkey_fixture, f12_shows_the_about_panel) {
    set_answered({0, 3, 12});
    command(SCAN_F7);
    command(SCAN_F12);
    std::string banner = trimmed(screen_row_text(1));
    EXPECT_EQ(banner.rfind("CHRONARK V1.2--Network Time Protocol Client, ", 0), 0u) << banner;
    EXPECT_EQ(banner.size(), 71u) << banner;
    // The build time, and the zone it is in: always UTC.
    EXPECT_TRUE(std::regex_match(banner.substr(45),
                                 std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} @ [0-2][0-9]:[0-5][0-9]:[0-6][0-9] UTC")))
        << banner;
    EXPECT_EQ(trimmed(screen_row_text(3)), "by");
    EXPECT_EQ(screen_row_text(2), "");
    for (int r : {4, 6, 7, 8, 9, 10, 12}) EXPECT_EQ(screen_row_text(r), "") << "row " << r + 1;
    for (int r : {5, 11, 13}) EXPECT_FALSE(screen_row_text(r).empty()) << "information on row " << r + 1;
}

// The release is named in three places: the build's project version, the
// top entry of dist/changelog, and the About panel's "V<major>.<minor>".
TEST_F(fkey_fixture, about_panel_names_the_release_of_the_build_and_the_changelog) {
    std::smatch m;
    std::string cmake = read_file(std::string(CHRONARK_SOURCE_DIR) + "/CMakeLists.txt");
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(chronark VERSION ([0-9]+)\.([0-9]+)\.([0-9]+))")))
        << "no project version in CMakeLists.txt";
    const std::string version = m[1].str() + "." + m[2].str() + "." + m[3].str();
    const std::string major_minor = m[1].str() + "." + m[2].str();

    std::string changelog = read_file(std::string(CHRONARK_SOURCE_DIR) + "/dist/changelog");
    ASSERT_TRUE(std::regex_search(changelog, m, std::regex(R"(^chronark \(([^)]+)\))")))
        << "no top entry in dist/changelog";
    EXPECT_EQ(m[1].str(), version) << "dist/changelog's top entry";

    command(SCAN_F12);
    std::string banner = trimmed(screen_row_text(1));
    EXPECT_EQ(banner.rfind("CHRONARK V" + major_minor + "--", 0), 0u) << banner;
}

TEST_F(fkey_fixture, keys_without_a_command_change_nothing) {
    set_answered({0, 3});
    uint16_t before[80 * 25];
    std::memcpy(before, screen_buffer, sizeof before);
    for (int scan : {61, 62, 63, 66, 67, 1, 59 + 100, 255}) command(scan);
    EXPECT_EQ(std::memcmp(before, screen_buffer, sizeof before), 0);
    EXPECT_EQ(quick_sync.load(), 0);
    EXPECT_EQ(debug_enabled.load(), 0);
    EXPECT_EQ(log_enabled, 0);
}

// ---- F11 -----------------------------------------------------------------------

std::string expected_header(int count) {
    std::string h = "There are " + std::to_string(count) + " peer NTP server hosts configured:\n\n";
    char line[128];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "Server %2d = peer-%02d.example\n", i, i);
        h += line;
    }
    h += "\n" + std::string(16, ' ');
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%s# %2d%s", std::string(10, ' ').c_str(), i,
                      std::string(14, ' ').c_str());
        h += line;
    }
    h += "\n   TimeStamp    ";
    for (int i = 0; i < count; ++i) h += "  S-C     Mean     Sigma    ";
    h += "Ensemb.   Sigma    LoopFilt    FreqOffset     Corr.\n";
    return h;
}

TEST_F(fkey_fixture, f11_starts_a_log_with_its_header) {
    server_count = 2;
    server_table[0].max_dev = 0.5;
    server_table[1].min_dev = -0.5;
    command(SCAN_F11);
    EXPECT_EQ(log_enabled, 1);
    EXPECT_EQ(log_file, nullptr) << "the file is closed until the next cycle opens it";
    EXPECT_EQ(dir.file(log_name), log_path());
    EXPECT_EQ(read_file(log_path()), expected_header(2));
    EXPECT_EQ(server_table[0].max_dev, 0.0);
    EXPECT_EQ(server_table[1].min_dev, 0.0);
    EXPECT_EQ(label_text(10), "CloseLogFile");
    EXPECT_EQ(label_attribute(10), 0x72);
}

TEST_F(fkey_fixture, f11_three_times_in_one_second_appends_a_second_header) {
    server_count = 3;
    command(SCAN_F11);
    log_file = std::fopen(log_path().c_str(), "a");   // as a cycle start would
    command(SCAN_F11);
    EXPECT_EQ(log_enabled, 0);
    EXPECT_EQ(log_file, nullptr) << "ending the log closes an open file";
    EXPECT_EQ(label_text(10), "Open LogFile");
    EXPECT_EQ(label_attribute(10), 0x02);
    EXPECT_EQ(read_file(log_path()), expected_header(3));
    command(SCAN_F11);
    EXPECT_EQ(read_file(log_path()), expected_header(3) + expected_header(3));
}

TEST_F(fkey_fixture, f11_with_a_failed_log_lock_ends_logging) {
    command(SCAN_F11);
    ASSERT_EQ(log_enabled, 1);
    log_lock.fail_next = 1;
    command(SCAN_F11);
    EXPECT_EQ(log_enabled, 0);
    EXPECT_EQ(label_text(10), "Open LogFile");
    log_lock.fail_next = 1;
    command(SCAN_F11);   // a failed lock never starts a log
    EXPECT_EQ(log_enabled, 0);
}

// CHRONARK_LOG=on starts the log at start-up: for the same state and the
// same cycles the file is byte for byte the one F11 starts, and both say
// which file they opened.
TEST_F(fkey_fixture, log_started_at_start_up_is_the_log_f11_starts) {
    event_create(&print_done_event, true);
    server_count = 2;
    auto run_two_cycles = [&](bool by_key) {
        console_reset();
        clock_reset();   // the same correction for both
        server_table[0].max_dev = 0.25;   // both ways zero the extremes
        if (by_key) command(SCAN_F11);
        else start_log_at_start_up();
        std::string said = message_line_text(0);
        for (int cycle = 0; cycle < 2; ++cycle) {
            set_answered(cycle == 0 ? std::initializer_list<int>{0, 1} : std::initializer_list<int>{1});
            server_table[0].offset = 0.0125 * (cycle + 1);
            server_table[1].offset = -0.004;
            server_table[0].org_stamp = server_table[1].org_stamp = 4000000000.0 + cycle;
            ensemble_offset = 0.006 - cycle * 0.01;
            log_file = std::fopen(log_path().c_str(), "a");   // as each cycle start does
            shift_result = cycle == 0 ? RESULT_SHIFT_DONE : RESULT_NOTHING;
            shift_block.shift_request.store(0.015625);
            print_thread(&shift_result);
        }
        EXPECT_EQ(server_table[0].max_dev, 0.0);
        EXPECT_EQ(label_text(10), "CloseLogFile");
        EXPECT_EQ(said, "Logging to " + std::string(log_name));
        std::string log = read_file(log_path());
        std::remove(log_path().c_str());
        return log;
    };
    std::string by_key = run_two_cycles(true);
    std::string at_start = run_two_cycles(false);
    EXPECT_EQ(count_of(by_key, "\n4000000000.000"), 1u) << by_key;
    EXPECT_EQ(count_of(by_key, "\n4000000001.000"), 1u) << by_key;
    EXPECT_EQ(at_start, by_key);
    // F11 still ends it, and starts a new one.
    command(SCAN_F11);
    EXPECT_EQ(log_enabled, 0);
    command(SCAN_F11);
    EXPECT_EQ(log_enabled, 1);
}

// The log's name is predictable: a link planted under it would have a root
// service append wherever it points, and a FIFO would block the key thread.
// Both are refused as a log that cannot be created, and so is a directory
// of its name: F11 says why on message line 0, logging stays off (its key
// unchanged), and the run goes on; F11 may be pressed again.
TEST_F(fkey_fixture, f11_that_cannot_create_the_log_says_why_and_logging_stays_off) {
    struct planted_case {
        const char* title;
        const char* planted;   // "link", "fifo" or "directory"
        const char* reason;
    };
    const planted_case cases[] = {
        {"link", "link", "a symbolic link"},
        {"fifo", "fifo", "not a regular file"},
        {"directory", "directory", "Is a directory"},
    };
    for (const planted_case& c : cases) {
        std::remove(log_path().c_str());
        rmdir(log_path().c_str());
        std::string planted = c.planted;
        if (planted == "fifo") {
            ASSERT_EQ(mkfifo(log_path().c_str(), 0600), 0);
        } else if (planted == "directory") {
            ASSERT_EQ(mkdir(log_path().c_str(), 0700), 0);
        } else {
            write_file(dir.file("elsewhere"), "keep me\n");
            ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), log_path().c_str()), 0);
        }
        alarm(10);   // a blocked open dies of SIGALRM, not of a hang
        command(SCAN_F11);
        alarm(0);
        EXPECT_EQ(message_line_text(0), "Unable to open log file " + std::string(log_name) + ": " + c.reason)
            << c.title;
        EXPECT_EQ(log_enabled, 0) << c.title;
        EXPECT_EQ(log_file, nullptr) << c.title;
        EXPECT_EQ(label_text(10), "Open LogFile") << c.title;
        if (planted == "link") {
            EXPECT_EQ(read_file(dir.file("elsewhere")), "keep me\n");
        }
    }
    // Once the name is free, the next F11 starts the log.
    rmdir(log_path().c_str());
    command(SCAN_F11);
    EXPECT_EQ(log_enabled, 1);
    EXPECT_EQ(label_text(10), "CloseLogFile");
    EXPECT_EQ(read_file(log_path()).rfind("There are 13 peer NTP server hosts configured:", 0), 0u);
}

// A log asked for at start-up (CHRONARK_LOG=on) that cannot be opened is a
// refusal to start, as every start-up file fault is.
TEST_F(fkey_fixture, log_at_start_up_that_cannot_be_created_refuses_the_start) {
    ASSERT_EQ(mkdir(log_path().c_str(), 0700), 0);
    EXPECT_EXIT(
        {
            if (!std::freopen("/dev/null", "r", stdin)) std::_Exit(3);
            dup2(2, 1);
            start_log_at_start_up();
        },
        ::testing::ExitedWithCode(1), "Unable to open log, press a key to exit");
}

}  // namespace

namespace {

// F11 while the report holds log_lock: the key command waits, holding
// data_lock, until the report lets go; the report needs no data_lock, so
// both finish and the header is written whole.
TEST_F(fkey_fixture, f11_waits_for_a_report_holding_the_log) {
    server_count = 2;
    // The report thread hands its lock result to this one: 1 until it tried.
    std::atomic<int> holding{1};
    std::thread report([&] {
        int rc = mutex_request(&log_lock);
        holding = rc;
        if (rc != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mutex_release(&log_lock);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holding.load() == 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (holding.load() != 0) {
        report.join();
        FAIL() << "the report thread could not take log_lock: " << holding.load();
    }
    auto start = std::chrono::steady_clock::now();
    command(SCAN_F11);
    auto waited = std::chrono::steady_clock::now() - start;
    report.join();
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_EQ(log_enabled, 1);
    EXPECT_EQ(read_file(log_path()), expected_header(2));
}

}  // namespace
