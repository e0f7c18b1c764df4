// The CHRONARK_* settings: valid values select the clock and the RTC model,
// anything else is refused with a message naming the setting and its valid
// values.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/settings.h"
#include "tests/test_support.h"

namespace {

// Names the fixture removes from the environment before and after each test. A setting missing
// here could leak in from the caller's shell or from an earlier test, so a new one has to be added
// to this list.
const char* const all_settings[] = {"CHRONARK_CLOCK", "CHRONARK_CLOCK_OFFSET",
                                    "CHRONARK_CLOCK_DRIFT_PPM", "CHRONARK_RTC",
                                    "CHRONARK_RTC_REGA", "CHRONARK_START", "CHRONARK_DISCIPLINE",
                                    "CHRONARK_SELECT"};

// One variable to set before settings_apply() runs. The value must not be null, as it goes
// straight to setenv(); an empty string leaves the variable present but empty, which is a case of
// its own.
struct env_entry {
    const char* name;
    const char* value;
};

// One row of the table: the environment to build, the exact return code of settings_apply(), and
// the text to look for on stderr. Settings not named in env stay unset.
struct settings_case {
    const char* name;
    std::vector<env_entry> env;
    int result;
    const char* message;   // expected on stderr (substring); "" = nothing
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// settings_case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const settings_case& c, std::ostream* os) { *os << c.name; }

// Limits are tested from both sides: drift 500 passes and 500.001 fails. The offset limit is 68 *
// 365.25 * 86400 = 2145916800 seconds, so 2145916801 is the first whole number refused. A message
// given up to its newline checks the wording to the end of the line; a shorter one checks just the
// setting, its value or the range.
const settings_case settings_cases[] = {
    {"nothing_set", {}, 0, ""},
    {"empty_values_are_unset", {{"CHRONARK_CLOCK", ""}, {"CHRONARK_RTC", ""}}, 0, ""},
    {"virtual", {{"CHRONARK_CLOCK", "virtual"}}, 0, ""},
    {"manual_for_tests", {{"CHRONARK_CLOCK", "manual"}}, 0, ""},
    {"unknown_clock",
     {{"CHRONARK_CLOCK", "foo"}},
     -1,
     "chronark: CHRONARK_CLOCK=foo is not valid; use virtual or system\n"},
    {"clock_case_matters", {{"CHRONARK_CLOCK", "Virtual"}}, -1, "CHRONARK_CLOCK=Virtual is not valid"},
    {"negative_offset", {{"CHRONARK_CLOCK_OFFSET", "-3.7"}}, 0, ""},
    {"offset_with_exponent", {{"CHRONARK_CLOCK_OFFSET", "1.5e1"}}, 0, ""},
    {"offset_trailing_junk", {{"CHRONARK_CLOCK_OFFSET", "1.5s"}}, -1, "CHRONARK_CLOCK_OFFSET=1.5s is not valid; use"},
    {"offset_words", {{"CHRONARK_CLOCK_OFFSET", "abc"}}, -1, "CHRONARK_CLOCK_OFFSET=abc is not valid"},
    {"offset_nan", {{"CHRONARK_CLOCK_OFFSET", "nan"}}, -1, "CHRONARK_CLOCK_OFFSET=nan is not valid"},
    {"offset_inf", {{"CHRONARK_CLOCK_OFFSET", "inf"}}, -1, "CHRONARK_CLOCK_OFFSET=inf is not valid"},
    {"offset_hex_float", {{"CHRONARK_CLOCK_OFFSET", "0x10"}}, -1, "CHRONARK_CLOCK_OFFSET=0x10 is not valid"},
    {"offset_overflow", {{"CHRONARK_CLOCK_OFFSET", "1e400"}}, -1, "CHRONARK_CLOCK_OFFSET=1e400 is not valid"},
    {"offset_leading_space", {{"CHRONARK_CLOCK_OFFSET", " 1"}}, -1, "CHRONARK_CLOCK_OFFSET= 1 is not valid"},
    {"drift", {{"CHRONARK_CLOCK_DRIFT_PPM", "25"}}, 0, ""},
    {"negative_drift", {{"CHRONARK_CLOCK_DRIFT_PPM", "-12.5"}}, 0, ""},
    {"drift_junk", {{"CHRONARK_CLOCK_DRIFT_PPM", "25ppm"}}, -1, "CHRONARK_CLOCK_DRIFT_PPM=25ppm is not valid"},
    {"drift_absurd", {{"CHRONARK_CLOCK_DRIFT_PPM", "1e9"}}, -1, "CHRONARK_CLOCK_DRIFT_PPM=1e9 is not valid"},
    // No quartz clock is off by more than 500 ppm, nor a clock by a century.
    {"drift_at_limit", {{"CHRONARK_CLOCK_DRIFT_PPM", "500"}}, 0, ""},
    {"drift_at_negative_limit", {{"CHRONARK_CLOCK_DRIFT_PPM", "-500"}}, 0, ""},
    {"drift_past_limit",
     {{"CHRONARK_CLOCK_DRIFT_PPM", "500.001"}},
     -1,
     "chronark: CHRONARK_CLOCK_DRIFT_PPM=500.001 is not valid; use a frequency error in ppm between -500 and 500, "
     "e.g. 25\n"},
    {"drift_3_percent", {{"CHRONARK_CLOCK_DRIFT_PPM", "-30000"}}, -1, "between -500 and 500"},
    // The era arithmetic measures across 68 years, no further.
    {"offset_68_years", {{"CHRONARK_CLOCK_OFFSET", "2145916800"}}, 0, ""},
    {"offset_68_years_back", {{"CHRONARK_CLOCK_OFFSET", "-2145916800"}}, 0, ""},
    {"offset_past_68_years",
     {{"CHRONARK_CLOCK_OFFSET", "2145916801"}},
     -1,
     "chronark: CHRONARK_CLOCK_OFFSET=2145916801 is not valid; use a number of seconds between -2145916800 and "
     "2145916800 (68 years), e.g. -3.7\n"},
    {"offset_a_century", {{"CHRONARK_CLOCK_OFFSET", "3155760000"}}, -1, "between -2145916800 and 2145916800"},
    {"offset_a_century_back", {{"CHRONARK_CLOCK_OFFSET", "-3155760000"}}, -1, "between -2145916800 and 2145916800"},
    {"offset_1e20", {{"CHRONARK_CLOCK_OFFSET", "1e20"}}, -1, "CHRONARK_CLOCK_OFFSET=1e20 is not valid"},
    {"offset_minus_1e20", {{"CHRONARK_CLOCK_OFFSET", "-1e20"}}, -1, "CHRONARK_CLOCK_OFFSET=-1e20 is not valid"},
    {"rtc_at", {{"CHRONARK_RTC", "at"}}, 0, ""},
    {"rtc_late", {{"CHRONARK_RTC", "late"}}, 0, ""},
    {"rtc_unknown", {{"CHRONARK_RTC", "AT"}}, -1, "chronark: CHRONARK_RTC=AT is not valid; use at or late\n"},
    {"start_loop", {{"CHRONARK_START", "loop"}}, 0, ""},
    {"start_quick", {{"CHRONARK_START", "quick"}}, 0, ""},
    {"start_unknown", {{"CHRONARK_START", "Quick"}}, -1, "chronark: CHRONARK_START=Quick is not valid; use loop or quick\n"},
    {"discipline_classic", {{"CHRONARK_DISCIPLINE", "classic"}}, 0, ""},
    {"discipline_fine", {{"CHRONARK_DISCIPLINE", "fine"}}, 0, ""},
    {"discipline_unknown", {{"CHRONARK_DISCIPLINE", "fast"}}, -1,
     "chronark: CHRONARK_DISCIPLINE=fast is not valid; use classic or fine\n"},
    {"select_all", {{"CHRONARK_SELECT", "all"}}, 0, ""},
    {"select_agree", {{"CHRONARK_SELECT", "agree"}}, 0, ""},
    {"select_unknown", {{"CHRONARK_SELECT", "majority"}}, -1,
     "chronark: CHRONARK_SELECT=majority is not valid; use all or agree\n"},
    {"rega_hex", {{"CHRONARK_RTC_REGA", "0x26"}}, 0, ""},
    {"rega_decimal", {{"CHRONARK_RTC_REGA", "43"}}, 0, ""},
    {"rega_fastest_rate", {{"CHRONARK_RTC_REGA", "0x21"}}, 0, ""},
    {"rega_slowest_rate", {{"CHRONARK_RTC_REGA", "0x2F"}}, 0, ""},
    // Values that stop the modelled clock: no divider, no periodic rate, the
    // chain held in reset, the update flag.
    {"rega_zero", {{"CHRONARK_RTC_REGA", "0"}}, -1,
     "chronark: CHRONARK_RTC_REGA=0 is not valid; use 0x21..0x2F (33..47: divider 010, rate select 1..15; "
     "the others stop the clock), decimal or 0x hexadecimal, e.g. 0x2B\n"},
    {"rega_no_rate", {{"CHRONARK_RTC_REGA", "0x20"}}, -1, "CHRONARK_RTC_REGA=0x20 is not valid; use 0x21..0x2F"},
    {"rega_other_divider", {{"CHRONARK_RTC_REGA", "0x1B"}}, -1, "CHRONARK_RTC_REGA=0x1B is not valid"},
    {"rega_divider_in_reset", {{"CHRONARK_RTC_REGA", "0x70"}}, -1, "CHRONARK_RTC_REGA=0x70 is not valid"},
    {"rega_divider_held", {{"CHRONARK_RTC_REGA", "0x6B"}}, -1, "CHRONARK_RTC_REGA=0x6B is not valid"},
    {"rega_update_flag", {{"CHRONARK_RTC_REGA", "0xAB"}}, -1, "CHRONARK_RTC_REGA=0xAB is not valid"},
    {"rega_max", {{"CHRONARK_RTC_REGA", "255"}}, -1, "CHRONARK_RTC_REGA=255 is not valid"},
    {"rega_too_big", {{"CHRONARK_RTC_REGA", "256"}}, -1, "CHRONARK_RTC_REGA=256 is not valid; use 0x21..0x2F"},
    {"rega_negative", {{"CHRONARK_RTC_REGA", "-1"}}, -1, "CHRONARK_RTC_REGA=-1 is not valid"},
    {"rega_bare_0x", {{"CHRONARK_RTC_REGA", "0x"}}, -1, "CHRONARK_RTC_REGA=0x is not valid"},
    {"rega_bad_hex", {{"CHRONARK_RTC_REGA", "0x1G"}}, -1, "CHRONARK_RTC_REGA=0x1G is not valid"},
    {"rega_junk", {{"CHRONARK_RTC_REGA", "12a"}}, -1, "CHRONARK_RTC_REGA=12a is not valid"},
    {"rega_huge", {{"CHRONARK_RTC_REGA", "99999999999999999999"}}, -1, "CHRONARK_RTC_REGA=99999999999999999999 is not valid"},
};

// Serves both the table (TEST_P) and the single tests (TEST_F) below. The TEST_F ones have no
// parameter, so they must not call GetParam().
class settings : public ::testing::TestWithParam<settings_case> {
  protected:
    // Puts the process-wide state (environment, time zone, clock, RTC model) at a known start,
    // since settings_apply() changes the clock and the model for the whole process.
    void SetUp() override {
        for (const char* n : all_settings) unsetenv(n);
        // Changing TZ alone need not reach the C library's time zone data; tzset() makes it read
        // the variable again.
        setenv("TZ", "UTC", 1);
        tzset();
        // Has to be on for the rows and tests that set CHRONARK_CLOCK=manual, which are refused
        // otherwise.
        settings_allow_manual_clock(true);
        // 777.0 is a marker no host clock would show, so a refused setting that still touched the
        // clock is noticed. If this fails, the test body is not run.
        ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 777.0, 0));
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
    }
    // The clock is left as the test had it, because SetUp() selects it anew each time; the
    // environment and the RTC model are put back for whatever runs next in this process.
    void TearDown() override {
        for (const char* n : all_settings) unsetenv(n);
        rtc_model_configure(RTC_CHIP_AT, 0x2B);
    }
};

TEST_P(settings, result_and_message) {
    const settings_case& c = GetParam();
    // The last argument makes setenv() overwrite, so if a row named a variable twice the later
    // value would win.
    for (const env_entry& e : c.env) setenv(e.name, e.value, 1);
    ::testing::internal::CaptureStderr();
    int rc = settings_apply();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.result, rc);
    // Silence needs its own comparison: find("") succeeds on every string, so the substring check
    // below would pass whatever was printed.
    if (c.message[0] == '\0') {
        EXPECT_EQ("", err);
    } else {
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
    if (rc != 0) {
        // A refusal changes nothing: the clock is still the one set up.
        EXPECT_EQ(CLOCK_MANUAL, clock_current_backend());
        // An exact comparison works because the manual clock does not advance between SetUp() and
        // here.
        EXPECT_DOUBLE_EQ(777.0, clock_now());
    }
}

// The row's name becomes the end of the test name, as in
// env/settings.result_and_message/rega_zero. Names must therefore be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(env, settings, ::testing::ValuesIn(settings_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The two-word settings are what start-up reads, and unset or empty each
// is its default.
TEST_F(settings, two_word_settings_are_on_only_when_asked) {
    // Each setting gets four rows: unset, empty, its default word and the word that turns it on.
    // The last member is the function that reports that setting after settings_apply().
    const struct {
        const char* name;
        const char* value;   // nullptr: unset
        bool on;
        bool (*read)();
    } cases[] = {
        {"CHRONARK_START", nullptr, false, settings_quick_start},
        {"CHRONARK_START", "", false, settings_quick_start},
        {"CHRONARK_START", "loop", false, settings_quick_start},
        {"CHRONARK_START", "quick", true, settings_quick_start},
        {"CHRONARK_DISCIPLINE", nullptr, false, settings_fine_discipline},
        {"CHRONARK_DISCIPLINE", "", false, settings_fine_discipline},
        {"CHRONARK_DISCIPLINE", "classic", false, settings_fine_discipline},
        {"CHRONARK_DISCIPLINE", "fine", true, settings_fine_discipline},
        {"CHRONARK_SELECT", nullptr, false, settings_agree_select},
        {"CHRONARK_SELECT", "", false, settings_agree_select},
        {"CHRONARK_SELECT", "all", false, settings_agree_select},
        {"CHRONARK_SELECT", "agree", true, settings_agree_select},
    };
    for (const auto& c : cases) {
        // Clears what the row before left behind. Without it "quick" from the fourth row would
        // still be set while the CHRONARK_DISCIPLINE rows run, and the nullptr rows would not
        // really be unset.
        for (const char* name : {"CHRONARK_START", "CHRONARK_DISCIPLINE", "CHRONARK_SELECT"}) unsetenv(name);
        if (c.value != nullptr) setenv(c.name, c.value, 1);
        // The loop has no parameterized test name to tell rows apart, so the message carries the
        // setting and its value. A refused row ends the test, as its reader would then prove
        // nothing.
        ASSERT_EQ(0, settings_apply()) << c.name << "=" << (c.value ? c.value : "unset");
        EXPECT_EQ(c.on, c.read()) << c.name << "=" << (c.value ? c.value : "unset");
    }
}

// The settings reach the clock and the model.
TEST_F(settings, offset_and_backend_reach_the_clock) {
    // CHRONARK_CLOCK stays unset here, so the change from the manual clock of SetUp() to
    // CLOCK_VIRTUAL also shows which backend is the default.
    setenv("CHRONARK_CLOCK_OFFSET", "-3.7", 1);
    ASSERT_EQ(0, settings_apply());
    EXPECT_EQ(CLOCK_VIRTUAL, clock_current_backend());
    EXPECT_NEAR(-3.7, clock_lead(), 0.001);

    setenv("CHRONARK_CLOCK", "manual", 1);
    setenv("CHRONARK_CLOCK_OFFSET", "100", 1);
    // The manual clock stands still from the moment it is chosen: it shows
    // the host time of some moment between these two reads, plus 100 s.
    double before = host_now();
    // Must stay between the two host reads. If they gave 5000.000 and 5000.020, the frozen clock
    // would have to show 5099.999 to 5100.021, the extra millisecond at each end being tolerance.
    ASSERT_EQ(0, settings_apply());
    EXPECT_EQ(CLOCK_MANUAL, clock_current_backend());
    double frozen = clock_now();
    double after = host_now();
    EXPECT_GE(frozen, before + 100.0 - 0.001);
    EXPECT_LE(frozen, after + 100.0 + 0.001);
}

// The manual clock stands still unless a test moves it: a program that has
// not asked for it (every installed one) refuses it like an unknown clock.
TEST_F(settings, manual_clock_only_when_the_program_asks_for_it) {
    // Undoes the permission given by SetUp(), which puts this process in the position of an
    // ordinary program.
    settings_allow_manual_clock(false);
    setenv("CHRONARK_CLOCK", "manual", 1);
    ::testing::internal::CaptureStderr();
    int rc = settings_apply();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Given back before the checks, so the permission is restored whatever they find.
    settings_allow_manual_clock(true);
    EXPECT_EQ(-1, rc);
    // Compares all of stderr, not a part of it: the refusal has the same wording as for an unknown
    // word and does not offer "manual" as a choice.
    EXPECT_EQ("chronark: CHRONARK_CLOCK=manual is not valid; use virtual or system\n", err);
    EXPECT_EQ(CLOCK_MANUAL, clock_current_backend());
    EXPECT_DOUBLE_EQ(777.0, clock_now());
}

// Sets all three at once, then looks at the model through its I/O ports, as a program using the
// chip would.
TEST_F(settings, register_a_and_chip_reach_the_model) {
    setenv("CHRONARK_CLOCK", "manual", 1);
    setenv("CHRONARK_RTC", "late", 1);
    setenv("CHRONARK_RTC_REGA", "0x26", 1);
    ASSERT_EQ(0, settings_apply());
    // settings_apply() left the manual clock at the host's time. Pinning it to 1000.25 gives a
    // known fraction of a second for the step computed below.
    ASSERT_EQ(0, clock_select(CLOCK_MANUAL, 1000.25, 0));
    // Port 0x70 takes the register number and port 0x71 then reads or writes that register.
    // SetUp() configured 0x2B, so reading 0x26 shows that the value came from the setting.
    outp(0x70, 0x0A);
    EXPECT_EQ(0x26, inp(0x71));
    // A late chip: the release steps by 1 - 1.0 - 1/2048 - 0.25.
    outp(0x70, 0x0A);
    // 0x66 keeps the rate select at 6 but sets the divider bits to 110, which holds the chain in
    // reset. Writing 0x26 brings back divider 010, and this release is what moves the clock.
    outp(0x71, 0x66);
    outp(0x70, 0x0A);
    outp(0x71, 0x26);
    // The step is -0.25 - 0.00048828125, so the clock should go from 1000.25 to 999.99951171875.
    // The tolerance of 1e-6 is far below 1/2048 s, so losing that small term would fail the test.
    EXPECT_NEAR(1000.25 + (1 - 1.0 - 1.0 / 2048 - 0.25), clock_now(), 1e-6);
}

}  // namespace
