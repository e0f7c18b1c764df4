// Through the end of NTP era 0 (2036-02-07 06:28:16 UTC, when the 32-bit
// seconds wrap to 0): the exchange's offset and delay, the coarse set it
// leads to, the drift holdover and the reply page's dates on the manual
// clock, and one whole run against the test responder just after the wrap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "clock/correct.h"
#include "clock/loop_filter.h"
#include "clock/state.h"
#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "screen/screen.h"
#include "tests/addresses.h"
#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

// 2036-02-07 06:28:16 UTC in seconds since 1970: NTP seconds 0 of era 1.
constexpr double ROLLOVER = 2085978496.0;
// 2040-01-01 00:00:00 UTC.
constexpr double YEAR_2040 = 2208988800.0;

// Path of the request and the answer on a simulated network: out, the
// server's own time, back.
constexpr double LEG = 0.010;       // s each way
constexpr double TURNAROUND = 0.001;   // s between the server's receive and transmit

// A time (seconds since 1970) as the two words of an NTP time stamp.
void stamp_words(double unix_time, uint32_t* seconds, uint32_t* fraction) {
    double whole = std::floor(unix_time);
    *seconds = unix_to_ntp_seconds(static_cast<int64_t>(whole));
    *fraction = static_cast<uint32_t>(std::llround((unix_time - whole) * 4294967296.0) & 0xFFFFFFFFll);
}

void put_stamp(uint8_t* at, double unix_time) {
    uint32_t s, f;
    stamp_words(unix_time, &s, &f);
    put_be32(at, s);
    put_be32(at + 4, f);
}

// The client reads its clock a fifth of a millisecond after each nominal
// moment, so the millisecond readings are the nominal times exactly
// (R - 0.015 as a double may lie a hair below its millisecond).
constexpr double READ_LATE = 0.0002;

// One exchange on the manual clock: the client's clock reads client_time
// when it sends, the server's clock is server_time at that moment; the
// reply is built as a server would (echoing the request's random transmit
// stamp) and goes through classify_reply.
int simulated_exchange(double client_time, double server_time, server_record* record) {
    clock_select(CLOCK_MANUAL, client_time + READ_LATE, 0);
    ntp_time sent{};
    ntp_now(&sent);
    const uint32_t sent_seconds = 0x6A09E667u, sent_fraction = 0xBB67AE85u;

    uint8_t reply[NTP_REPLY_MAX] = {};
    reply[NTP_LI_VN_MODE] = 0x1C;   // LI 0, VN 3, server
    reply[NTP_STRATUM] = 2;
    reply[NTP_POLL] = 6;
    reply[NTP_PRECISION] = 0xEC;
    reply[NTP_REFERENCE_ID] = 127;
    reply[NTP_REFERENCE_ID + 3] = 1;
    put_stamp(reply + NTP_REFERENCE_TS, server_time - 64.0);
    put_be32(reply + NTP_ORIGINATE_TS, sent_seconds);
    put_be32(reply + NTP_ORIGINATE_TS + 4, sent_fraction);
    put_stamp(reply + NTP_RECEIVE_TS, server_time + LEG);
    put_stamp(reply + NTP_TRANSMIT_TS, server_time + LEG + TURNAROUND);

    clock_select(CLOCK_MANUAL, client_time + LEG + TURNAROUND + LEG + READ_LATE, 0);
    ntp_time arrival{};
    ntp_now(&arrival);
    return classify_reply(reply, NTP_REQUEST_LENGTH, sent_seconds, sent_fraction, reading_to_seconds(&sent),
                          reading_to_seconds(&arrival), record);
}

class rollover : public ::testing::Test {
protected:
    std::vector<uint16_t> cells;
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        use_memory_screen(&cells);
    }
    void TearDown() override {
        screen_buffer = nullptr;
        clock_select(CLOCK_VIRTUAL, 0, 0);
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// ---- offset and delay --------------------------------------------------------------

struct exchange_case {
    const char* name;
    double client;   // the client's clock at the send, s since 1970
    double server;   // the server's clock at that moment
};

const exchange_case exchange_cases[] = {
    {"client_before_server_after", ROLLOVER - 1.0, ROLLOVER + 0.5},
    {"both_after", ROLLOVER + 100.0, ROLLOVER + 100.3},
    {"client_two_before_server_four_after", ROLLOVER - 2.0, ROLLOVER + 4.0},
    {"client_after_server_before", ROLLOVER + 0.5, ROLLOVER - 1.0},
    // The reply leaves the server before the wrap and reaches the client
    // after it.
    {"reply_arrives_after_the_wrap", ROLLOVER - 0.015, ROLLOVER - 0.015},
    {"year_2040_against_2040", YEAR_2040 + 0.25, YEAR_2040 + 0.75},
    {"year_2040_server_behind", YEAR_2040 + 30.0, YEAR_2040 + 27.125},
    // A clock a year behind a server after the wrap still measures it.
    {"client_a_year_behind", ROLLOVER - 365 * 86400.0, ROLLOVER + 3600.0},
};

class exchange_table : public rollover, public ::testing::WithParamInterface<exchange_case> {};

TEST_P(exchange_table, measures_the_true_offset_and_delay) {
    const exchange_case& c = GetParam();
    server_record r{};
    ASSERT_EQ(simulated_exchange(c.client, c.server, &r), REPLY_STORED);
    EXPECT_EQ(r.status, STATUS_GOOD);
    // Both legs are LEG long, so the offset is exact but for the client's
    // millisecond stamps and the 2^-32 s of the server's.
    EXPECT_NEAR(r.offset, c.server - c.client, 1e-6);
    EXPECT_NEAR(r.half_delay, LEG, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(rollover, exchange_table, ::testing::ValuesIn(exchange_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Stamps already held as doubles (a record's T1..T4) give the same answer.
TEST(rollover_doubles, delay_and_offset_of_stored_stamps) {
    struct {
        double t1, t2, t3, t4, half_delay, offset;
    } const cases[] = {
        {4294967295.000, 0.510, 0.511, 4294967295.021, 0.010, 1.5},
        {4294967294.000, 4.010, 4.011, 4294967294.021, 0.010, 6.0},
        {0.500, 4294967295.010, 4294967295.011, 0.521, 0.010, -1.5},
    };
    for (const auto& c : cases) {
        double half_delay = -1, offset = -1;
        compute_delay_offset(c.t1, c.t2, c.t3, c.t4, &half_delay, &offset);
        EXPECT_NEAR(half_delay, c.half_delay, 1e-6) << c.t1;
        EXPECT_NEAR(offset, c.offset, 1e-6) << c.t1;
    }
}

// The originate check stays exact: a reply that echoes a stamp of the other
// side of the wrap is not the answer to this request, however near it is.
TEST_F(rollover, originate_check_compares_the_exact_stamp) {
    uint8_t reply[NTP_REPLY_MAX] = {};
    reply[NTP_LI_VN_MODE] = 0x1C;
    reply[NTP_STRATUM] = 2;
    put_stamp(reply + NTP_RECEIVE_TS, ROLLOVER + 0.5);
    put_stamp(reply + NTP_TRANSMIT_TS, ROLLOVER + 0.5);
    const uint32_t sent_seconds = 0xFFFFFFFFu, sent_fraction = 0x80000000u;
    struct {
        uint32_t seconds, fraction;
        int verdict;
    } const echoes[] = {
        {0xFFFFFFFFu, 0x80000000u, REPLY_STORED},
        {0x00000000u, 0x80000000u, REPLY_DROPPED},   // one second on, in era 1
        {0xFFFFFFFFu, 0x80000001u, REPLY_DROPPED},
    };
    for (const auto& e : echoes) {
        put_be32(reply + NTP_ORIGINATE_TS, e.seconds);
        put_be32(reply + NTP_ORIGINATE_TS + 4, e.fraction);
        server_record r{};
        EXPECT_EQ(classify_reply(reply, NTP_REQUEST_LENGTH, sent_seconds, sent_fraction, 4294967295.5,
                                 4294967295.52, &r),
                  e.verdict)
            << e.seconds << "." << e.fraction;
    }
}

// ---- the coarse set --------------------------------------------------------------

// The measured offset, handed to the correction, sets the clock to where
// the server is (to the whole second the coarse set lands on), in era 1.
TEST_F(rollover, coarse_set_from_an_exchange_lands_where_the_server_is) {
    server_record r{};
    ASSERT_EQ(simulated_exchange(ROLLOVER - 1.0, ROLLOVER + 0.5, &r), REPLY_STORED);
    ASSERT_NEAR(r.offset, 1.5, 1e-6);
    double server_now = clock_now() + 1.5;
    double v = r.offset;
    ASSERT_EQ(correct_clock(&v), RESULT_COARSE_DONE);
    EXPECT_DOUBLE_EQ(clock_now(), ROLLOVER + 1.0);
    EXPECT_LE(std::fabs(clock_now() - server_now), 0.5);
    ntp_time now{};
    ntp_now(&now);
    EXPECT_EQ(now.seconds, 1u);
    date_time local{};
    ASSERT_EQ(datetime_get(&local), 0);
    EXPECT_EQ(local.year, 2036);
    EXPECT_EQ(local.month, 2);
    EXPECT_EQ(local.day, 7);
    EXPECT_EQ(local.hours, 6);
    EXPECT_EQ(local.minutes, 28);
    EXPECT_EQ(local.seconds, 17);
}

// ---- the drift holdover --------------------------------------------------------------

struct holdover_case {
    const char* name;
    double now;              // the clock at the cycle without answers
    uint32_t stamp;          // drift_stamp before it
    double elapsed;          // what the holdover counts
    const char* file;        // drift afterwards
};

const holdover_case holdover_cases[] = {
    // Stamped 6 s before the wrap, now 3 s after it: 9 s, not 2^32 - 9.
    {"stamp_before_now_after", ROLLOVER + 3.0, 4294967290u, 9.0, "3,-0.000020\n"},
    {"both_after", ROLLOVER + 200.0, 100u, 100.0, "200,-0.000020\n"},
    // A clock set back across the wrap counts no time at all.
    {"clock_set_back_across_the_wrap", ROLLOVER - 10.0, 5u, 0.0, "4294967286,-0.000020\n"},
};

class holdover_table : public rollover, public ::testing::WithParamInterface<holdover_case> {
protected:
    work_dir dir;
};

TEST_P(holdover_table, counts_the_seconds_between) {
    const holdover_case& c = GetParam();
    ASSERT_TRUE(dir.entered);
    clock_select(CLOCK_MANUAL, c.now, 0);
    drift_known = 1;
    drift_freq = 2e-5;
    drift_stamp = c.stamp;
    quick_sync.store(0);
    double v = 0.01;
    loop_filter(&v, 0.0, 128);
    EXPECT_NEAR(v, 0.01 + c.elapsed * 2e-5, 1e-12);
    EXPECT_EQ(read_file(dir.file("drift")), c.file);
    drift_known = 0;
    drift_freq = 0.0;
    drift_stamp = 0;
}

INSTANTIATE_TEST_SUITE_P(rollover, holdover_table, ::testing::ValuesIn(holdover_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the reply page's dates --------------------------------------------------------------

struct page_case {
    const char* name;
    double client, server;
    const char* zone;
    const char* rows[5];   // rows 8..12 of the screen: Ref, Org, Rx, Tx, Recv
    const char* statistics;
};

const page_case page_cases[] = {
    {"year_2036",
     ROLLOVER - 1.0,
     ROLLOVER + 0.5,
     "UTC",
     {"RefTStamp  = 4294967232.500000 seconds, Thu Feb  7 06:27:12 2036",
      "OrgTStamp  = 4294967295.000000 seconds, Thu Feb  7 06:28:15 2036",
      "RxTStamp   = 0.510000 seconds, Thu Feb  7 06:28:16 2036",
      "TxTStamp   = 0.511000 seconds, Thu Feb  7 06:28:16 2036",
      "RecvTStamp = 4294967295.021000 seconds, Thu Feb  7 06:28:15 2036"},
     "(Server - Client) =   +1.500, \xE5 =    0.016, Max =   +0.000, Min =   +0.000"},
    // A zone that goes to summer time at the wrap itself.
    {"year_2036_zone_change_at_the_wrap",
     ROLLOVER - 1.0,
     ROLLOVER + 0.5,
     "STD0DST,J38/6:28:16,J300",
     {"RefTStamp  = 4294967232.500000 seconds, Thu Feb  7 06:27:12 2036",
      "OrgTStamp  = 4294967295.000000 seconds, Thu Feb  7 06:28:15 2036",
      "RxTStamp   = 0.510000 seconds, Thu Feb  7 07:28:16 2036",
      "TxTStamp   = 0.511000 seconds, Thu Feb  7 07:28:16 2036",
      "RecvTStamp = 4294967295.021000 seconds, Thu Feb  7 06:28:15 2036"},
     "(Server - Client) =   +1.500, \xE5 =    0.016, Max =   +0.000, Min =   +0.000"},
    {"year_2040",
     YEAR_2040 + 0.25,
     YEAR_2040 + 0.75,
     "UTC",
     {"RefTStamp  = 123010240.750000 seconds, Sat Dec 31 23:58:56 2039",
      "OrgTStamp  = 123010304.250000 seconds, Sun Jan  1 00:00:00 2040",
      "RxTStamp   = 123010304.760000 seconds, Sun Jan  1 00:00:00 2040",
      "TxTStamp   = 123010304.761000 seconds, Sun Jan  1 00:00:00 2040",
      "RecvTStamp = 123010304.271000 seconds, Sun Jan  1 00:00:00 2040"},
     "(Server - Client) =   +0.500, \xE5 =    0.016, Max =   +0.000, Min =   +0.000"},
};

class page_table : public rollover, public ::testing::WithParamInterface<page_case> {
protected:
    work_dir dir;
};

TEST_P(page_table, shows_the_dates_of_the_era_after_the_wrap) {
    const page_case& c = GetParam();
    ASSERT_TRUE(dir.entered);
    setenv("TZ", c.zone, 1);
    tzset();
    server_record r{};
    std::snprintf(r.name, sizeof r.name, "%s", test_address(range_rollover, 1).c_str());
    ASSERT_EQ(simulated_exchange(c.client, c.server, &r), REPLY_STORED);
    r.variance = 0.00025;
    char rows[13][81];
    format_reply_page(&r, rows);
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(rows[6 + i], c.rows[i]) << "screen row " << 8 + i;
    EXPECT_STREQ(rows[12], c.statistics);

    // The suspects file carries the same dates, each line ending with its
    // newline.
    write_suspect(&r);
    std::string block = read_file(dir.file("suspects"));
    for (const char* row : c.rows) EXPECT_NE(block.find(std::string(row) + "\n"), std::string::npos) << row;
}

INSTANTIATE_TEST_SUITE_P(rollover, page_table, ::testing::ValuesIn(page_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An all-zero reference time stamp (a server that never synchronised) still
// shows no date, though NTP seconds 0 are a second of 2036 now.
TEST_F(rollover, unset_reference_stamp_has_no_date) {
    server_record r{};
    ASSERT_EQ(simulated_exchange(ROLLOVER + 10.0, ROLLOVER + 10.0, &r), REPLY_STORED);
    std::memset(r.reply + NTP_REFERENCE_TS, 0, 8);
    char rows[13][81];
    format_reply_page(&r, rows);
    EXPECT_STREQ(rows[6], "RefTStamp  = 0.000000 seconds");
    EXPECT_STREQ(rows[7], "OrgTStamp  = 10.000000 seconds, Thu Feb  7 06:28:26 2036");
}

// ---- one whole run across the wrap ------------------------------------------------

// Every number that follows key in output.
std::vector<double> values_after(const std::string& output, const std::string& key) {
    std::vector<double> values;
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1))
        values.push_back(std::strtod(output.c_str() + at + key.size(), nullptr));
    return values;
}

// The program on the virtual clock one second before the wrap, against the
// test responder half a second after it: it measures +1.5 s and moves its
// clock toward the server, by a second or so, never by years. Once in UTC
// and once in a zone that goes to summer time at the wrap itself, so the
// coarse set goes through a local time that jumps by an hour there.
struct run_case {
    const char* name;
    const char* zone;
    int address;   // host number in the range
};

const run_case run_cases[] = {
    {"utc", "UTC", 0},
    {"zone_change_at_the_wrap", "STD0DST,J38/6:28:16,J300", 2},
};

class rollover_run : public ::testing::TestWithParam<run_case> {};

TEST_P(rollover_run, corrects_toward_a_server_after_the_wrap) {
    const run_case& c = GetParam();
    const std::string address = test_address(range_rollover, c.address);
    // Both start errors from one reading of the host clock, so the server
    // is exactly 1.5 s ahead of the program's clock, however long the
    // start-up takes.
    double lead = ROLLOVER - host_now();
    char server_offset[64], client_offset[64];
    std::snprintf(server_offset, sizeof server_offset, "%.3f", lead + 0.5);
    std::snprintf(client_offset, sizeof client_offset, "%.3f", lead - 1.0);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, {"--offset", server_offset}));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");   // correct from the first cycle
    run_result r = run_program({CHRONARK_BINARY, address, "1", "3"}, dir.path,
                               run_env(dir, {std::string("CHRONARK_CLOCK_OFFSET=") + client_offset,
                                             std::string("TZ=") + c.zone}),
                               60);
    EXPECT_EQ(r.status, 0) << r.output;

    std::vector<double> offsets = ensemble_offsets(r.output);
    ASSERT_EQ(offsets.size(), 3u) << r.output;
    EXPECT_NEAR(offsets[0], 1.5, loopback_tolerance) << r.output;
    // The first correction is a coarse set forward, which lands on a whole
    // second: it leaves at most a second of the 1.5 s, and the loop goes on
    // from there.
    for (size_t i = 1; i < offsets.size(); ++i) EXPECT_LT(std::fabs(offsets[i]), 1.1) << r.output;

    std::vector<double> steps = values_after(r.output, "Local Clock Adjusted by ");
    ASSERT_FALSE(steps.empty()) << r.output;
    EXPECT_GT(steps[0], 0.5) << r.output;   // a coarse set forward
    for (double s : steps) EXPECT_LT(std::fabs(s), 2.0) << r.output;
    std::vector<double> outputs = values_after(r.output, "Loop Filter Output = ");
    ASSERT_EQ(outputs.size(), 3u) << r.output;
    for (double o : outputs) EXPECT_LT(std::fabs(o), 2.0) << r.output;

    // The status lines carry the clock's own UTC time: 2036, never 1900.
    EXPECT_NE(r.output.find("2036-02-07T06:28:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("1900-"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("2106-"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(rollover, rollover_run, ::testing::ValuesIn(run_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
