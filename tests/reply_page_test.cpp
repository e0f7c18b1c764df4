// The reply packet page and the suspects file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/terminal.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

// The layer at its start values, as the program's main brings it up, once
// for each test program (CTest runs every case in a process of its own).
class ntp_layer_up : public ::testing::Environment {
public:
    // The framework calls this once before the first test, so every test in this program starts
    // from one common reset and sees whatever earlier tests in the same process changed since.
    void SetUp() override { ntp_reset(); }
};
// The framework takes ownership of the object and deletes it. The constant only gives the
// registration an initialiser to run in, before the tests start.
const ::testing::Environment* const ntp_layer = ::testing::AddGlobalTestEnvironment(new ntp_layer_up);

// Stores the word in the host's byte order, which is how the page reads the reply's words back.
// The copy goes through memcpy because a position inside a byte array need not be aligned for a
// 32-bit store.
void set_word(server_record* r, int offset, uint32_t value) { std::memcpy(r->reply + offset, &value, 4); }

// A stratum-1 GPS reply of 2026-01-01, as query_server stores it.
server_record known_record() {
    // Starting from all zeros leaves the sequence bytes, fractions and other fields that are not
    // set below at 0.
    server_record r{};
    std::snprintf(r.name, sizeof r.name, "ntp1.example.org");
    r.status = STATUS_GOOD;
    // 0x1C is 00 011 100 in bits: leap indicator 0, version 3, mode 4 (server).
    r.reply[0] = 0x1C;
    r.reply[1] = 1;
    // Poll and precision are signed powers of two: 6 gives 2^6 = 64 s, and 0xEC is -20, so 2^-20
    // s, which shows as 0.000001.
    r.reply[2] = 6;
    r.reply[3] = 0xEC;
    // The root delay is signed 16.16 fixed point: 0xFFFF0000 is -65536, and divided by 65536 that
    // gives -1. It checks that the sign survives.
    set_word(&r, NTP_ROOT_DELAY, 0xFFFF0000u);        // -1 s
    set_word(&r, NTP_ROOT_DISPERSION, 0x00008000u);   // 0.5 s
    std::memcpy(r.reply + NTP_REFERENCE_ID, "GPS", 4);
    // 3976214400 less the 2208988800 seconds between 1900 and 1970 is 1767225600, which is
    // midnight UTC on 2026-01-01.
    set_word(&r, NTP_REFERENCE_TS, 3976214400u);
    // The originate words echo the request's random transmit stamp; T1,
    // the page's OrgTStamp and its date, is our own clock as it left.
    set_word(&r, NTP_ORIGINATE_TS, 0x1F83D9ABu);
    set_word(&r, NTP_ORIGINATE_TS + 4, 0x5BE0CD19u);
    set_word(&r, NTP_RECEIVE_TS, 3976214410u);
    // The second word counts in units of 2^-32 s: 0x50000000 is 0.3125 and 0x60000000, further
    // down, is 0.375. Both match rx_stamp and tx_stamp below, and binary fractions like these
    // print without rounding noise.
    set_word(&r, NTP_RECEIVE_TS + 4, 0x50000000u);
    set_word(&r, NTP_TRANSMIT_TS, 3976214410u);
    set_word(&r, NTP_TRANSMIT_TS + 4, 0x60000000u);
    r.org_stamp = 3976214410.25;
    r.rx_stamp = 3976214410.3125;
    r.tx_stamp = 3976214410.375;
    r.recv_stamp = 3976214410.5;
    // This follows from the four stamps: the round trip of 0.25 s less the 0.0625 s spent in the
    // server, halved, is 0.09375. The offset below is a free choice and does not follow from them.
    r.half_delay = 0.09375;
    r.offset = 0.050;
    // The page shows the square root: sqrt(0.00025) is about 0.0158, printed as 0.016.
    r.variance = 0.00025;
    r.max_dev = 0.0;
    r.min_dev = 0.0;
    return r;
}

class report : public ::testing::Test {
protected:
    // The expected rows hold dates as text, so the time zone is pinned. The C library takes a
    // changed TZ into account for certain only after tzset.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Formats the record into raw rows and hands them back as strings. Being a function that
    // returns a value, it can use only the EXPECT checks, as the ASSERT ones need a void function.
    std::vector<std::string> page(const server_record& r) {
        char rows[13][81];
        // With every byte set to 'x' first, a row that format_reply_page leaves unterminated
        // cannot pass by finding a stray zero from the stack.
        std::memset(rows, 'x', sizeof rows);
        format_reply_page(&r, rows);
        std::vector<std::string> out;
        for (auto& row : rows) {
            EXPECT_NE(std::memchr(row, '\0', 80), nullptr);   // terminated within 80 bytes
            out.emplace_back(row);
        }
        return out;
    }
};

TEST_F(report, page_of_a_known_reply) {
    auto rows = page(known_record());
    const char* expected[13] = {
        "***NTP Reply Packet from Server \"ntp1.example.org\"***",
        "",
        "       Ref ID     = GPS",
        "LI bits    = 0     VN bits = 3     Mode bits  =  4   Stratum = 1",
        "Poll Int   =  64.00000 seconds     Precision  = 0.000001 seconds",
        "Root Delay =  -1.00000 seconds     Root Disp  = 0.500000 seconds",
        "RefTStamp  = 3976214400.000000 seconds, Thu Jan  1 00:00:00 2026",
        "OrgTStamp  = 3976214410.250000 seconds, Thu Jan  1 00:00:10 2026",
        "RxTStamp   = 3976214410.312500 seconds, Thu Jan  1 00:00:10 2026",
        "TxTStamp   = 3976214410.375000 seconds, Thu Jan  1 00:00:10 2026",
        "RecvTStamp = 3976214410.500000 seconds, Thu Jan  1 00:00:10 2026",
        "",
        "(Server - Client) =   +0.050, \xE5 =    0.016, Max =   +0.000, Min =   +0.000",
    };
    // Array index 0 is screen row 2, so the 13 entries stand for rows 2 to 14 and a failure names
    // the row as seen on the screen.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i + 2;
}

// One set of header bytes with the three rows they must give. Fields not listed here keep the
// values of known_record, which is why the root dispersion is 0.5 in every case.
struct header_case {
    const char* name;
    int stratum;
    // The same four bytes are shown as text for stratum 0 and 1, and as a dotted address for
    // stratum 2 and 16.
    uint8_t refid[4];
    uint8_t poll, precision;
    uint32_t root_delay;
    const char* ref_row;
    const char* poll_row;
    const char* root_row;
};

// The exponents cover both signs: poll 10 gives 1024 s, and 0xFA is -6, so 1/64 = 0.015625 s,
// printed with five decimals as 0.01562. Precision 0xFB is -5, so 1/32 s, and 0 gives exactly 1 s.
const header_case header_cases[] = {
    {"stratum_1_text", 1, {'G', 'P', 'S', 0}, 6, 0xEC, 0xFFFF0000u, "       Ref ID     = GPS",
     "Poll Int   =  64.00000 seconds     Precision  = 0.000001 seconds",
     "Root Delay =  -1.00000 seconds     Root Disp  = 0.500000 seconds"},
    {"stratum_2_dotted", 2, {10, 1, 2, 3}, 10, 0xFB, 0x00008000u, "       Ref ID     = 10.1.2.3",
     "Poll Int   = 1024.00000 seconds     Precision  = 0.031250 seconds",
     "Root Delay =   0.50000 seconds     Root Disp  = 0.500000 seconds"},
    {"stratum_0_four_letters", 0, {'R', 'A', 'T', 'E'}, 0xFA, 0, 0, "       Ref ID     = RATE",
     "Poll Int   =   0.01562 seconds     Precision  = 1.000000 seconds",
     "Root Delay =   0.00000 seconds     Root Disp  = 0.500000 seconds"},
    {"stratum_16_dotted", 16, {0, 0, 0, 0}, 6, 0xEC, 0, "       Ref ID     = 0.0.0.0",
     "Poll Int   =  64.00000 seconds     Precision  = 0.000001 seconds",
     "Root Delay =   0.00000 seconds     Root Disp  = 0.500000 seconds"},
    // Control bytes from a peer never reach the screen or the file raw.
    {"control_bytes_masked", 1, {'X', 0x1B, '\n', 'Y'}, 6, 0xEC, 0, "       Ref ID     = X..Y",
     "Poll Int   =  64.00000 seconds     Precision  = 0.000001 seconds",
     "Root Delay =   0.00000 seconds     Root Disp  = 0.500000 seconds"},
};

// The framework finds this by argument lookup and prints the case's name in a failure, in place of
// a dump of the struct's bytes.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second Test base
// beside the one that report already has.
class header : public report, public ::testing::WithParamInterface<header_case> {};

// Rows 4, 6 and 7 of the screen are array entries 2, 4 and 5. Row 5, with the flag bits and the
// stratum, is not compared here.
TEST_P(header, rows_4_to_7) {
    const header_case& c = GetParam();
    server_record r = known_record();
    r.reply[1] = static_cast<uint8_t>(c.stratum);
    std::memcpy(r.reply + NTP_REFERENCE_ID, c.refid, 4);
    r.reply[2] = c.poll;
    r.reply[3] = c.precision;
    set_word(&r, NTP_ROOT_DELAY, c.root_delay);
    auto rows = page(r);
    EXPECT_EQ(rows[2], c.ref_row);
    EXPECT_EQ(rows[4], c.poll_row);
    EXPECT_EQ(rows[5], c.root_row);
}

// The case's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(page, header, ::testing::ValuesIn(header_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The four numbers of the last row and its exact text. The variance goes in as such, while the row
// shows its square root.
struct statistics_case {
    const char* name;
    double offset, variance, max_dev, min_dev;
    const char* row;
};

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// One value whose magnitude is above 999.999 turns all four into exponent form, so the row never
// mixes the two. With variance 1.21e6, sigma is 1100 and even the small offset becomes +1.0e-03. A
// NaN compares as not greater and so leaves the row in fixed form.
const statistics_case statistics_cases[] = {
    {"fixed", 0.050, 0.00025, 0.0, 0.0,
     "(Server - Client) =   +0.050, \xE5 =    0.016, Max =   +0.000, Min =   +0.000"},
    {"offset_beyond_fixed", 1000.5, 0.00025, 0.0, 0.0,
     "(Server - Client) = +1.0e+03, \xE5 =  1.6e-02, Max = +0.0e+00, Min = +0.0e+00"},
    {"exactly_999_999_stays_fixed", 999.999, 0.00025, 0.0, -999.999,
     "(Server - Client) = +999.999, \xE5 =    0.016, Max =   +0.000, Min = -999.999"},
    {"max_beyond_fixed", 0.001, 0.00025, 1200.0, 0.0,
     "(Server - Client) = +1.0e-03, \xE5 =  1.6e-02, Max = +1.2e+03, Min = +0.0e+00"},
    {"min_beyond_fixed", 0.001, 0.00025, 0.0, -1000.0,
     "(Server - Client) = +1.0e-03, \xE5 =  1.6e-02, Max = +0.0e+00, Min = -1.0e+03"},
    {"sigma_beyond_fixed", 0.001, 1.21e6, 0.0, 0.0,
     "(Server - Client) = +1.0e-03, \xE5 =  1.1e+03, Max = +0.0e+00, Min = +0.0e+00"},
    {"negative_variance_shows_sigma_0", 0.002, -1e-19, 0.0, 0.0,
     "(Server - Client) =   +0.002, \xE5 =    0.000, Max =   +0.000, Min =   +0.000"},
    {"nan_keeps_fixed", nan_value, 0.00025, 0.0, 0.0,
     "(Server - Client) =     +nan, \xE5 =    0.016, Max =   +0.000, Min =   +0.000"},
};

void PrintTo(const statistics_case& c, std::ostream* os) { *os << c.name; }

class statistics_line : public report, public ::testing::WithParamInterface<statistics_case> {};

TEST_P(statistics_line, form) {
    const statistics_case& c = GetParam();
    server_record r = known_record();
    r.offset = c.offset;
    r.variance = c.variance;
    r.max_dev = c.max_dev;
    r.min_dev = c.min_dev;
    // The statistics are the last of the 13 rows, so index 12.
    EXPECT_EQ(page(r)[12], c.row);
}

INSTANTIATE_TEST_SUITE_P(page, statistics_line, ::testing::ValuesIn(statistics_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// 2208988800 is the number of seconds from 1900 to 1970. A stamp half a second below 1970 gets no
// date, while one a quarter of a second above it shows the first second of 1970.
TEST_F(report, dates_only_from_1970_on) {
    server_record r = known_record();
    std::memset(r.reply + NTP_REFERENCE_TS, 0, 8);   // a server without a reference time
    r.org_stamp = 2208988799.5;
    r.recv_stamp = 2208988800.25;
    auto rows = page(r);
    EXPECT_EQ(rows[6], "RefTStamp  = 0.000000 seconds");
    EXPECT_EQ(rows[7], "OrgTStamp  = 2208988799.500000 seconds");
    EXPECT_EQ(rows[10], "RecvTStamp = 2208988800.250000 seconds, Thu Jan  1 00:00:00 1970");
}

// The fixed part of the title takes 33 characters before the name and 4 after it. With 41 for the
// name that makes 78, so a longer name keeps its first 38 characters and ends in three dots.
TEST_F(report, a_long_name_is_cut_with_the_title_kept_whole) {
    server_record r = known_record();
    std::string name(83, 'n');
    // 84 bytes are the 83 letters and their terminator.
    std::memcpy(r.name, name.c_str(), 84);
    auto rows = page(r);
    EXPECT_EQ(rows[0], "***NTP Reply Packet from Server \"" + std::string(38, 'n') + "...\"***");
    EXPECT_EQ(rows[0].size(), 78u);
    // 41 characters still fit whole.
    name.assign(41, 'm');
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    EXPECT_EQ(page(r)[0], "***NTP Reply Packet from Server \"" + name + "\"***");
    // A name field without its terminator is read no further than the field.
    std::memset(r.name, 'z', sizeof r.name);
    EXPECT_EQ(page(r)[0].size(), 78u);
}

// 2^127 alone has 39 digits and 1e300 has 301, more than a row can hold. The rows must be cut at
// 79 characters, which with the terminator fill 80 bytes.
TEST_F(report, huge_exponents_stay_inside_the_row) {
    server_record r = known_record();
    r.reply[2] = 0x7F;   // 2^127 s
    r.reply[3] = 0x7F;
    r.recv_stamp = 1e300;
    auto rows = page(r);
    EXPECT_EQ(rows[4].size(), 79u);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. It shows that the number itself is still whole and only the end of the row is lost.
    EXPECT_EQ(rows[4].rfind("Poll Int   = 170141183460469231731687303715884105728.00000", 0), 0u);
    EXPECT_EQ(rows[10].size(), 79u);
}

// A reply as it comes off the wire from the responder, through the exchange.
TEST_F(report, page_of_a_reply_from_the_responder) {
    clock_select(CLOCK_VIRTUAL, 0, 0);
    server_process responder;
    // The options mirror known_record where they can: precision -20 is the byte 0xEC. The root
    // delay 0x00018000 is 98304 / 65536 = 1.5 s, and the leap indicator of 1 shows that the bits
    // come from the wire.
    ASSERT_TRUE(start_responder(&responder, "127.0.0.50",
                                {"--stratum", "1", "--refid", "GPS", "--poll", "6", "--precision", "-20",
                                 "--root-delay", "0x00018000", "--root-dispersion", "0x00008000",
                                 "--li", "1", "--reference-zero"},
                                20));
    server_record r{};
    std::snprintf(r.name, sizeof r.name, "127.0.0.50");
    r.sock = open_server_socket(r.name, "123", "udp");
    ASSERT_GE(r.sock, 0);
    ntp_time before, after;
    // The two readings enclose the exchange, so the request's departure stamp must lie between
    // them, whatever the clock says.
    ntp_now(&before);
    query_server(&r);
    ntp_now(&after);
    // Closed before the status is checked, because a failed ASSERT returns from the test at once
    // and would leave the socket open.
    soclose(r.sock);
    ASSERT_EQ(r.status, STATUS_GOOD);
    r.variance = 0.00025;
    auto rows = page(r);
    EXPECT_EQ(rows[0], "***NTP Reply Packet from Server \"127.0.0.50\"***");
    EXPECT_EQ(rows[2], "       Ref ID     = GPS");
    EXPECT_EQ(rows[3], "LI bits    = 1     VN bits = 3     Mode bits  =  4   Stratum = 1");
    EXPECT_EQ(rows[4], "Poll Int   =  64.00000 seconds     Precision  = 0.000001 seconds");
    EXPECT_EQ(rows[5], "Root Delay =   1.50000 seconds     Root Disp  = 0.500000 seconds");
    EXPECT_EQ(rows[6], "RefTStamp  = 0.000000 seconds");
    // OrgTStamp is when the request left by our clock, with its date; the
    // reply's originate words are the echo of the request's random stamp
    // and are no time.
    EXPECT_GE(r.org_stamp, reading_to_seconds(&before));
    EXPECT_LE(r.org_stamp, reading_to_seconds(&after));
    char date[32];
    ASSERT_TRUE(ntp_calendar_text(stamp_to_ntp_seconds(r.org_stamp), date, sizeof date));
    // The calendar text ends in one character that the page does not show, so it is cut off before
    // the comparison.
    date[std::strlen(date) - 1] = '\0';
    char org[81];
    std::snprintf(org, sizeof org, "OrgTStamp  = %f seconds, %s", r.org_stamp, date);
    EXPECT_EQ(rows[7], org);
    uint32_t echo_seconds;
    std::memcpy(&echo_seconds, r.reply + NTP_ORIGINATE_TS, 4);
    // A random word falls within 10 of the clock's seconds for only 21 of 2^32 values, so a chance
    // failure is very unlikely.
    EXPECT_GT(std::fabs(static_cast<double>(echo_seconds) - std::floor(r.org_stamp)), 10.0) << "the echo held our clock";
    // The stamps of today carry a date.
    EXPECT_NE(rows[10].find(" seconds, "), std::string::npos);
}

// The page in the cells of an 80 x 25 screen.
TEST_F(report, show_reply_packet_places_the_rows) {
    video_select(DISPLAY_MEMORY);
    std::vector<uint16_t> cells(80 * 25, BLANK_CELL);
    // The global pointer is turned to a local vector for the test, and put back at the end because
    // the vector is gone once the test returns.
    uint16_t* saved = screen_buffer;
    screen_buffer = cells.data();
    screen_width = 80;
    screen_height = 25;
    // A cell holds the attribute in its high byte and the character in its low byte. Row 3 is an
    // empty row of the page, so this old text shows whether empty rows are really blanked.
    for (int x = 1; x < 79; ++x) cells[2 * 80 + x] = 0x0E00 | 'q';   // old content of row 3

    server_record r = known_record();
    show_reply_packet(&r);

    // Takes a row number counted from 1 and drops the attributes, keeping the characters only.
    auto row_text = [&](int row) {
        std::string s;
        for (int x = 0; x < 80; ++x) s += static_cast<char>(cells[(row - 1) * 80 + x] & 0xFF);
        return s;
    };
    std::string title = "***NTP Reply Packet from Server \"ntp1.example.org\"***";
    // The title is centred: 33 + 16 + 4 = 53 characters, so it starts at column (80 - 53) / 2 =
    // 13.
    int start = (80 - static_cast<int>(title.size())) / 2;
    EXPECT_EQ(row_text(2).substr(start, title.size()), title);
    // Only columns 1 to 78 are compared. The outermost column on each side is left out of the
    // check.
    EXPECT_EQ(row_text(3).substr(1, 78), std::string(78, ' '));           // blanked
    EXPECT_EQ(row_text(4).substr(1, 23), "       Ref ID     = GPS");        // left
    EXPECT_EQ(row_text(13).substr(1, 78), std::string(78, ' '));
    std::string stats = row_text(14);
    EXPECT_NE(stats.find("\xE5 =    0.016"), std::string::npos);          // sigma is byte 0xE5
    EXPECT_EQ(cells[13 * 80 + 40] >> 8, ATTR_TEXT);
    screen_buffer = saved;
}

// ---- the suspects file ----------------------------------------------------------

class suspects : public report {
protected:
    // write_suspect is given no path, so the tests look for its file under the plain name suspects
    // in this directory.
    work_dir dir;
    // This override hides the base version, so it calls it itself to get the fixed time zone. If
    // the directory was not entered, the failed ASSERT keeps the test body from running and
    // writing elsewhere.
    void SetUp() override {
        report::SetUp();
        ASSERT_TRUE(dir.entered);
    }
};

// The block differs from the page in three ways: Ref ID is not indented, there is no empty line
// before the statistics, and two empty lines close the block.
const char known_block[] =
    "***NTP Reply Packet from Server \"ntp1.example.org\"***\n"
    "\n"
    "Ref ID     = GPS\n"
    "LI bits    = 0     VN bits = 3     Mode bits  =  4   Stratum = 1\n"
    "Poll Int   =  64.00000 seconds     Precision  = 0.000001 seconds\n"
    "Root Delay =  -1.00000 seconds     Root Disp  = 0.500000 seconds\n"
    "RefTStamp  = 3976214400.000000 seconds, Thu Jan  1 00:00:00 2026\n"
    "OrgTStamp  = 3976214410.250000 seconds, Thu Jan  1 00:00:10 2026\n"
    "RxTStamp   = 3976214410.312500 seconds, Thu Jan  1 00:00:10 2026\n"
    "TxTStamp   = 3976214410.375000 seconds, Thu Jan  1 00:00:10 2026\n"
    "RecvTStamp = 3976214410.500000 seconds, Thu Jan  1 00:00:10 2026\n"
    "(Server - Client) =   +0.050, \xE5 =    0.016, Max =   +0.000, Min =   +0.000\n"
    "\n"
    "\n";

TEST_F(suspects, two_blocks_after_earlier_content) {
    // Content from before must survive, which shows that the file is appended to and not started
    // afresh.
    write_file(dir.file("suspects"), "earlier\n");
    server_record r = known_record();
    write_suspect(&r);
    EXPECT_EQ(suspects_file, nullptr);   // closed again
    EXPECT_EQ(read_file(dir.file("suspects")), std::string("earlier\n") + known_block);

    // The second one: stratum 2, no reference time, a huge offset that the
    // file keeps in the fixed form.
    r.reply[1] = 2;
    const uint8_t dotted[4] = {10, 1, 2, 3};
    std::memcpy(r.reply + NTP_REFERENCE_ID, dotted, 4);
    std::memset(r.reply + NTP_REFERENCE_TS, 0, 8);
    r.offset = 1000.5;
    r.max_dev = 1200.0;
    write_suspect(&r);
    // The second block is made from the first by replacing just what changed, so every other line
    // is checked to be the same. The lengths given are those of the old text: "  +0.050" is 8
    // characters, and the 9 of "+1000.500" make the line one longer.
    std::string second = known_block;
    second.replace(second.find("Ref ID     = GPS"), 16, "Ref ID     = 10.1.2.3");
    second.replace(second.find("Stratum = 1"), 11, "Stratum = 2");
    second.replace(second.find("RefTStamp  = 3976214400.000000 seconds, Thu Jan  1 00:00:00 2026"), 64,
                   "RefTStamp  = 0.000000 seconds");
    second.replace(second.find("  +0.050"), 8, "+1000.500");
    second.replace(second.find("Max =   +0.000"), 14, "Max = +1200.000");
    EXPECT_EQ(read_file(dir.file("suspects")), std::string("earlier\n") + known_block + second);
}

// The page cuts such a name after 38 characters to fit its row. The file has no such width and
// keeps all 83.
TEST_F(suspects, the_whole_long_name_goes_into_the_file) {
    server_record r = known_record();
    std::string name(83, 'n');
    std::memcpy(r.name, name.c_str(), 84);
    write_suspect(&r);
    std::string text = read_file(dir.file("suspects"));
    EXPECT_EQ(text.rfind("***NTP Reply Packet from Server \"" + name + "\"***\n\n", 0), 0u);
}

// A link planted as suspects would have a root service append wherever it
// points, and a FIFO would block: both are refused as an open that failed,
// told on message line 0, and the file the link points to stays as it was.
// Debug output never stops the run: write_suspect returns.
TEST_F(suspects, a_planted_link_or_fifo_is_never_written_through) {
    struct planted_case {
        const char* title;
        bool fifo;
        const char* target;   // for a link: the file it points to, made first (or not)
        const char* told;
    };
    const planted_case cases[] = {
        {"link to a file", false, "elsewhere", "Unable to open suspects: a symbolic link"},
        {"dangling link", false, "not_there", "Unable to open suspects: a symbolic link"},
        {"fifo", true, nullptr, "Unable to open suspects: not a regular file"},
    };
    char told[100];
    // From here on message text lands in told, where the test can compare it, until the capture is
    // taken off at the end.
    plain_text_capture(told, sizeof told);
    for (const planted_case& c : cases) {
        screen_reset();   // every case's fault is a first one
        // Clears away the entry of the case before. For a link this removes the link itself and
        // not its target. In the first case there is nothing to remove, so the result is not
        // checked.
        std::remove(dir.file("suspects").c_str());
        if (c.fifo) {
            ASSERT_EQ(mkfifo(dir.file("suspects").c_str(), 0600), 0) << c.title;
        } else {
            // Only the first case gets a target. The dangling link must point at nothing, so that
            // a file created through it would be noticed below.
            if (std::string(c.target) == "elsewhere") write_file(dir.file("elsewhere"), "keep me\n");
            ASSERT_EQ(symlink(dir.file(c.target).c_str(), dir.file("suspects").c_str()), 0) << c.title;
        }
        server_record r = known_record();
        told[0] = '\0';
        alarm(10);   // a blocked open dies of SIGALRM, not of a hang
        write_suspect(&r);
        alarm(0);
        EXPECT_STREQ(told, c.told) << c.title;
        EXPECT_EQ(suspects_file, nullptr) << c.title;
        if (!c.fifo) {
            if (std::string(c.target) == "elsewhere") {
                EXPECT_EQ(read_file(dir.file("elsewhere")), "keep me\n") << c.title;
            } else {
                EXPECT_NE(access(dir.file(c.target).c_str(), F_OK), 0) << c.title << ": created through the link";
            }
        }
    }
    // The buffer is local, so the capture has to end before the test returns.
    plain_text_capture(nullptr, 0);
}

// A suspects file that cannot be opened is told once, however many suspect
// replies follow; once it can be written again, the blocks go in and a
// later fault is told anew.
TEST_F(suspects, a_file_that_cannot_be_opened_is_told_once_and_the_run_goes_on) {
    screen_reset();
    ASSERT_EQ(mkdir(dir.file("suspects").c_str(), 0700), 0);   // a directory is never opened for appending
    char told[100];
    plain_text_capture(told, sizeof told);
    server_record r = known_record();
    told[0] = '\0';
    write_suspect(&r);
    EXPECT_STREQ(told, "Unable to open suspects: Is a directory");
    // Emptied so that the check after the next call sees only what that call says. It then stays
    // empty up to the last fault, whose text must therefore be new.
    told[0] = '\0';
    write_suspect(&r);
    EXPECT_STREQ(told, "") << "told twice";
    ASSERT_EQ(rmdir(dir.file("suspects").c_str()), 0);
    // The successful write does two things: it stores a complete block, with nothing left over
    // from the two failed tries, and it makes the next fault count as a first one again.
    write_suspect(&r);
    EXPECT_EQ(read_file(dir.file("suspects")), known_block);
    ASSERT_EQ(std::remove(dir.file("suspects").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("suspects").c_str(), 0700), 0);
    write_suspect(&r);
    EXPECT_STREQ(told, "Unable to open suspects: Is a directory");
    plain_text_capture(nullptr, 0);
}

}  // namespace
