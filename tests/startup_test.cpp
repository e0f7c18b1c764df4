// Start-up: configuration readers, the state files, and the program's own
// refusals and messages when run as a whole (no terminal).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "clock/state.h"
#include "clock/state_files.h"
#include "control/startup.h"
#include "control/state.h"
#include "ntp/server_table.h"
#include "screen/screen.h"
#include "tests/test_support.h"

namespace {

using namespace std::string_literals;

struct cfg_case {
    const char* title;
    std::string content;
    int result;          // read_cfg_data's result
    int servers;         // server_count after a good read
    int interval;
    bool more;
    const char* first_name;
};

std::string servers_lines(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "192.0.2." + std::to_string(i + 1) + "\n";
    return s;
}

const cfg_case cfg_cases[] = {
    {"plain", "cfg_data\npoll interval = 16\nhost.example\n10.0.0.1\n", 0, 2, 16, false, "host.example"},
    {"marker with trailing text", "cfg_data--configuration data\npoll interval = 64\nh\n", 0, 1, 64, false, "h"},
    // Line 2 as the usage text and its sample write it, and near misses.
    {"usage sample wording", "cfg_data\npolling interval = 16\nh\n", 0, 1, 16, false, "h"},
    {"usage wording with extra blanks", "cfg_data\npolling interval =   8\nh\n", 0, 1, 8, false, "h"},
    {"usage wording without a number", "cfg_data\npolling interval = \nh\n", 2, 0, 0, false, ""},
    {"usage wording without blanks", "cfg_data\npolling interval=16\nh\n", 2, 0, 0, false, ""},
    {"capital P", "cfg_data\nPolling interval = 16\nh\n", 2, 0, 0, false, ""},
    {"two blanks inside", "cfg_data\npolling  interval = 16\nh\n", 2, 0, 0, false, ""},
    {"polled", "cfg_data\npolled interval = 16\nh\n", 2, 0, 0, false, ""},
    {"no equals sign", "cfg_data\npolling interval 16\nh\n", 2, 0, 0, false, ""},
    {"leading blank", "cfg_data\n polling interval = 16\nh\n", 2, 0, 0, false, ""},
    {"interval word alone", "cfg_data\ninterval = 16\nh\n", 2, 0, 0, false, ""},
    {"usage wording beyond 32 bits", "cfg_data\npolling interval = 4294967296\nh\n", 2, 0, 0, false, ""},
    {"extra blanks before the number", "cfg_data\npoll interval =    32\nh\n", 0, 1, 32, false, "h"},
    {"no number", "cfg_data\npoll interval = x\n", 2, 0, 0, false, ""},
    {"interval beyond 32 bits", "cfg_data\npoll interval = 99999999999\nh\n", 2, 0, 0, false, ""},
    {"missing line 2", "cfg_data\n", 2, 0, 0, false, ""},
    {"empty file", "", 1, 0, 0, false, ""},
    {"wrong marker", "cfgdata\npoll interval = 16\n", 1, 0, 0, false, ""},
    {"only headers", "cfg_data\npoll interval = 16\n", 0, 0, 16, false, ""},
    // A line without a word would be a server with no name: refused.
    {"blank server line is refused", "cfg_data\npoll interval = 16\n\nh2\n", 3, 0, 0, false, ""},
    {"blank line after servers names its line", "cfg_data\npoll interval = 16\nh1\nh2\n \t \n", 5, 0, 0, false, ""},
    {"blank last line without a line end", "cfg_data\npoll interval = 16\nh1\n   ", 4, 0, 0, false, ""},
    {"blank carriage-return line", "cfg_data\r\npoll interval = 16\r\nh1\r\n\r\n", 4, 0, 0, false, ""},
    {"leading blanks before a name", "cfg_data\npoll interval = 16\n   h3  trailing\n", 0, 1, 16, false, "h3"},
    {"22 servers", "cfg_data\npoll interval = 16\n" + servers_lines(22), 0, 22, 16, false, "192.0.2.1"},
    {"23 servers", "cfg_data\npoll interval = 16\n" + servers_lines(23), 0, 22, 16, true, "192.0.2.1"},
    {"22 servers then a blank line", "cfg_data\npoll interval = 16\n" + servers_lines(22) + "\n", 0, 22, 16, true, "192.0.2.1"},
    // An over-long line 2 would leave its tail to be read as a server.
    {"line 2 longer than 79 characters", "cfg_data\npoll interval = 16" + std::string(70, ' ') + "tailhost\nh\n", 2, 0, 0, false, ""},
    {"line 2 of 78 characters and the line end fits", "cfg_data\npoll interval = 16" + std::string(60, ' ') + "\nh\n", 0, 1, 16, false, "h"},
    {"line 2 of 79 characters and the line end is refused", "cfg_data\npoll interval = 16" + std::string(61, ' ') + "\nh\n", 2, 0, 0, false, ""},
    {"line 1 longer than 79 characters", "cfg_data" + std::string(80, 'x') + "\npoll interval = 16\n", 2, 0, 0, false, ""},
    // A server line too long for the reader would leave its tail as a server
    // nobody named: refused, with its line number.
    {"server line of 200 characters is refused", "cfg_data\npoll interval = 16\n" + std::string(200, 'a') + "\n", 3, 0, 0, false, ""},
    {"long line after good ones names its line", "cfg_data\npoll interval = 16\nh1\nh2\n" + std::string(80, 'b') + "\nh3\n", 5, 0, 0, false, ""},
    {"78 characters and the line end fit", "cfg_data\npoll interval = 16\n" + std::string(78, 'c') + "\nh\n", 0, 2, 16, false, ""},
    {"79 characters at the end of the file fit", "cfg_data\npoll interval = 16\nh\n" + std::string(79, 'd'), 0, 2, 16, false, "h"},
    // Control bytes name no host and would reach the terminal as they are.
    {"escape sequence in a name", "cfg_data\npoll interval = 16\nh\nx\x1b[2Jy\n", 4, 0, 0, false, ""},
    {"delete byte in a name", "cfg_data\npoll interval = 16\nab\x7f\n", 3, 0, 0, false, ""},
    {"tab between name and comment is a blank", "cfg_data\npoll interval = 16\nh\tcomment\n", 0, 1, 16, false, "h"},
    // A NUL byte would cut what the line says: refused by its number,
    // wherever it stands (the last line too, where nothing follows it).
    {"NUL in the last server line", "cfg_data\npoll interval = 16\nab\0cd\n"s, 3, 0, 0, false, ""},
    {"NUL in a server line before others", "cfg_data\npoll interval = 16\nh1\nab\0cd\nh3\n"s, 4, 0, 0, false, ""},
    {"NUL ending the file", "cfg_data\npoll interval = 16\nh1\0"s, 3, 0, 0, false, ""},
    {"NUL after the name and a blank", "cfg_data\npoll interval = 16\nh1 \0x\n"s, 3, 0, 0, false, ""},
    {"NUL in line 1", "cfg_data\0\npoll interval = 16\nh\n"s, 1, 0, 0, false, ""},
    {"NUL after the interval", "cfg_data\npoll interval = 16\0\nh\n"s, 2, 0, 0, false, ""},
    {"NUL inside the interval", "cfg_data\npoll interval = 1\0" "6\nh\n"s, 2, 0, 0, false, ""},
    // The interval is decimal digits, nothing else but blanks around them.
    {"interval with letters after it", "cfg_data\npoll interval = 16abc\nh\n", 2, 0, 0, false, ""},
    {"interval with an exponent", "cfg_data\npoll interval = 1e3\nh\n", 2, 0, 0, false, ""},
    {"interval in hexadecimal", "cfg_data\npoll interval = 0x10\nh\n", 2, 0, 0, false, ""},
    {"interval with a plus sign", "cfg_data\npoll interval = +16\nh\n", 2, 0, 0, false, ""},
    {"interval with a word after it", "cfg_data\npoll interval = 16 seconds\nh\n", 2, 0, 0, false, ""},
    {"interval with a decimal point", "cfg_data\npoll interval = 16.5\nh\n", 2, 0, 0, false, ""},
    {"interval above 65536", "cfg_data\npoll interval = 65537\nh\n", 2, 0, 0, false, ""},
    {"interval of 65536", "cfg_data\npoll interval = 65536\nh\n", 0, 1, 65536, false, "h"},
    {"interval with leading zeros", "cfg_data\npoll interval = 0016\nh\n", 0, 1, 16, false, "h"},
    {"interval after a tab", "cfg_data\npoll interval = \t16\nh\n", 0, 1, 16, false, "h"},
    {"interval with blanks after it", "cfg_data\npoll interval = 16 \t \nh\n", 0, 1, 16, false, "h"},
    {"interval ending the file", "cfg_data\npoll interval = 16", 0, 0, 16, false, ""},
    {"interval of a carriage-return line", "cfg_data\r\npoll interval = 32\r\nh\r\n", 0, 1, 32, false, "h"},
    // Read as a number, refused by start-up for being below 1 s.
    {"negative interval", "cfg_data\npoll interval = -5\nh\n", 0, 1, -5, false, "h"},
    // A C1 control byte names no host either, but it is printable as \xHH
    // and does not stop the file being read.
    {"C1 byte in a name is kept", "cfg_data\npoll interval = 16\nx\x9b" "31m\n", 0, 1, 16, false, "x\x9b" "31m"},
};

class cfg_data_test : public ::testing::TestWithParam<cfg_case> {};

TEST_P(cfg_data_test, reads_as_expected) {
    const cfg_case& c = GetParam();
    work_dir here;
    write_file("cfg_data", c.content);
    ntp_reset();
    int32_t interval = 0;
    bool more = false;
    EXPECT_EQ(read_cfg_data("cfg_data", &interval, &more), c.result) << c.title;
    if (c.result == 0) {
        EXPECT_EQ(server_count, c.servers);
        EXPECT_EQ(interval, c.interval);
        EXPECT_EQ(more, c.more);
        if (c.servers > 0 && c.first_name[0] != '\0') {
            EXPECT_STREQ(server_table[0].name, c.first_name);
        }
        for (int i = 0; i < server_count; i++)
            EXPECT_LT(std::string(server_table[i].name).size(), 84u);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, cfg_data_test, ::testing::ValuesIn(cfg_cases));

TEST(cfg_data, missing_file_is_reported) {
    work_dir here;
    int32_t interval = 0;
    bool more = false;
    EXPECT_EQ(read_cfg_data("cfg_data", &interval, &more), -1);
}

// A state file that is no regular file (a FIFO, a directory, a device) is
// refused at once as an unreadable one: reading a FIFO nobody writes would
// block start-up for ever. A reader still waiting after 3 s is set free by
// opening the FIFO's other end, and the case fails.
TEST(state_files, what_is_no_regular_file_is_refused_without_blocking) {
    enum kind { FIFO, DIRECTORY, DEVICE };
    struct reader_case {
        const char* title;
        const char* name;
        kind what;
        int (*read)();   // 1 when the file was taken
    };
    const reader_case cases[] = {
        {"cfg_data FIFO", "cfg_data", FIFO, [] {
             int32_t interval = 0;
             bool more = false;
             return read_cfg_data("cfg_data", &interval, &more) == -1 ? 0 : 1;
         }},
        {"rtc_type FIFO", "rtc_type", FIFO, [] { read_rtc_type_file(); return int{rtc_known}; }},
        {"drift FIFO", "drift", FIFO, [] { read_drift_file(); return int{drift_known}; }},
        {"drift directory", "drift", DIRECTORY, [] { read_drift_file(); return int{drift_known}; }},
        {"rtc_type device", "rtc_type", DEVICE, [] { read_rtc_type_file(); return int{rtc_known}; }},
    };
    for (const reader_case& c : cases) {
        work_dir here;
        ASSERT_TRUE(here.entered);
        if (c.what == FIFO) {
            ASSERT_EQ(mkfifo(c.name, 0600), 0) << c.title;
        }
        if (c.what == DIRECTORY) {
            ASSERT_EQ(mkdir(c.name, 0700), 0) << c.title;
        }
        if (c.what == DEVICE) std::filesystem::create_symlink("/dev/zero", c.name);
        rtc_known = 1;
        drift_known = 1;
        std::atomic<bool> done{false};
        std::atomic<int> taken{-1};
        std::thread reader([&] {
            taken = c.read();
            done = true;
        });
        auto t0 = std::chrono::steady_clock::now();
        while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool blocked = !done;
        if (blocked) {
            // The writer's end lets a blocked open return; closing it is the
            // end of the file.
            int fd = open(c.name, O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
        reader.join();
        EXPECT_FALSE(blocked) << c.title << ": start-up waited on it";
        EXPECT_EQ(taken.load(), 0) << c.title;
    }
}

// The polling interval of the command line and of cfg_data's line 2.
TEST(parse_poll_interval, decimal_digits_up_to_65536) {
    struct interval_case {
        const char* text;
        bool taken;
        int32_t value;
    };
    const interval_case cases[] = {
        {"16", true, 16},         {"1", true, 1},          {"65536", true, 65536}, {"0016", true, 16},
        {"0", true, 0},           {"-5", true, -5},        {"-2147483648", true, INT32_MIN},
        {"65537", false, 0},      {"99999999999", false, 0}, {"-2147483649", false, 0},
        {"16abc", false, 0},      {"1e3", false, 0},       {"0x10", false, 0},     {"+16", false, 0},
        {" 16", false, 0},        {"16 ", false, 0},       {"", false, 0},         {"-", false, 0},
        {"1 6", false, 0},        {"16\n", false, 0},      {"--16", false, 0},     {"\xd9\xa1\xd9\xa6", false, 0},
    };
    for (const auto& c : cases) {
        int32_t value = 12345;
        EXPECT_EQ(parse_poll_interval(c.text, &value), c.taken) << "\"" << c.text << "\"";
        EXPECT_EQ(value, c.taken ? c.value : 12345) << "\"" << c.text << "\"";
    }
}

TEST(poll_exponent, table) {
    const int cases[][2] = {{1, 0}, {2, 1}, {3, 1}, {16, 4}, {17, 4}, {64, 6}, {100, 6}, {256, 8}, {300, 8}};
    for (const auto& c : cases) EXPECT_EQ(compute_poll_exponent(c[0]), c[1]) << c[0];
}

// The program itself, without a terminal.
struct binary_case {
    const char* title;
    std::vector<std::string> args;
    std::string cfg;        // written as cfg_data when not empty
    int status;
    std::vector<std::string> expected;   // texts that must appear
};

class program_test : public ::testing::TestWithParam<binary_case> {};

TEST_P(program_test, prints_and_exits) {
    const binary_case& c = GetParam();
    temp_dir dir;
    if (!c.cfg.empty()) write_file(dir.file("cfg_data"), c.cfg);
    std::vector<std::string> argv{CHRONARK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result r = run_program(argv, dir.path, {"CHRONARK_LOCK=" + dir.file("lock")}, 30);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const auto& text : c.expected) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n--- output:\n" << r.output;
}

const std::string usage_first = "This program requires three arguments when used without a cfgdata file:\n";
const std::string usage_last = "Press any key to quit and try again\n";

const binary_case program_cases[] = {
    {"no cfg_data", {}, "", 1, {"Unable to open cfg_data, press a key to exit\n"}},
    {"one argument", {"127.0.0.130"}, "", 1, {usage_first, usage_last}},
    {"two arguments", {"127.0.0.130", "16"}, "", 1, {usage_first, "polling interval = 16\n"}},
    {"four arguments", {"a", "1", "2", "3"}, "", 1, {usage_first}},
    {"interval not a number", {"127.0.0.130", "x16", "1"}, "", 1, {usage_first}},
    {"count with trailing junk", {"127.0.0.130", "16", "1x"}, "", 1, {usage_first}},
    {"interval after a line feed", {"127.0.0.130", "\n16", "1"}, "", 1, {usage_first}},
    {"empty count", {"127.0.0.130", "16", ""}, "", 1, {usage_first}},
    {"interval too large for 32 bits", {"127.0.0.130", "99999999999", "1"}, "", 1, {usage_first}},
    {"interval zero", {"127.0.0.130", "0", "1"}, "", 1, {"at least 1 second"}},
    {"interval negative", {"127.0.0.130", "-5", "1"}, "", 1, {"at least 1 second"}},
    {"name of 84 characters", {std::string(84, 'a'), "16", "1"}, "", 1, {"longer than 83 characters"}},
    {"negative count runs no cycle", {"127.0.0.131", "16", "-1"}, "", 0, {"**************CHRONARK Terminating***************"}},
    {"bad line 1", {}, "cfgdata\n", 1, {"Line 1 of this file is incorrect!\n", "Press a key to exit\n"}},
    {"bad line 2", {}, "cfg_data\npolling interval 16\n", 1, {"Line 2 of this file is incorrect!\n"}},
    {"cfg_data interval zero", {}, "cfg_data\npoll interval = 0\n127.0.0.132\n", 1, {"at least 1 second"}},
    // The interval is decimal digits alone, at most 65536 s.
    {"interval with a plus sign", {"127.0.0.130", "+16", "1"}, "", 1, {usage_first, usage_last}},
    {"interval with an exponent", {"127.0.0.130", "1e3", "1"}, "", 1, {usage_first}},
    {"interval in hexadecimal", {"127.0.0.130", "0x10", "1"}, "", 1, {usage_first}},
    {"interval with letters after it", {"127.0.0.130", "16abc", "1"}, "", 1, {usage_first}},
    {"interval above 65536", {"127.0.0.130", "65537", "1"}, "", 1, {usage_first}},
    {"cfg_data interval with letters", {}, "cfg_data\npoll interval = 16abc\n127.0.0.132\n", 1,
     {"Line 2 of this file is incorrect!\n", "Press a key to exit\n"}},
    {"cfg_data interval above 65536", {}, "cfg_data\npoll interval = 70000\n127.0.0.132\n", 1,
     {"Line 2 of this file is incorrect!\n"}},
    {"cfg_data NUL in a name", {}, "cfg_data\npoll interval = 16\n127.0.0.132\n127.0.0.133\0junk\n"s, 1,
     {"Line 4 of this file is incorrect!\n", "Press a key to exit\n"}},
    // Without a server the run would ask nobody for ever.
    {"cfg_data without servers", {}, "cfg_data\npoll interval = 16\n", 1,
     {"cfg_data names no NTP server: give one per line after line 2; press a key to exit\n"}},
};

INSTANTIATE_TEST_SUITE_P(cases, program_test, ::testing::ValuesIn(program_cases),
                         [](const auto& param_info) {
                             std::string n = param_info.param.title;
                             for (auto& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Alone in a directory without cfg_data: the refusal is followed by where
// the file was looked for and where the way to run the program is told.
TEST(program, missing_cfg_data_names_the_directory_and_the_help) {
    temp_dir dir;
    run_result r = run_program({CHRONARK_BINARY}, dir.path, {"CHRONARK_LOCK=" + dir.file("lock")}, 30);
    EXPECT_EQ(r.status, 1) << r.output;
    char* resolved = realpath(dir.path.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    std::string where = resolved;
    std::free(resolved);
    const std::string expected = "Unable to open cfg_data, press a key to exit\nNo cfg_data in " + where +
                                 "\nRun \"chronark --help\" for the command line and the cfg_data format\n";
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
}

TEST(program, bad_environment_is_a_startup_error) {
    const char* cases[][2] = {
        {"CHRONARK_CLOCK=sideways", "CHRONARK_CLOCK"},
        {"CHRONARK_CLOCK_OFFSET=abc", "CHRONARK_CLOCK_OFFSET"},
        {"CHRONARK_CLOCK_DRIFT_PPM=1e999", "CHRONARK_CLOCK_DRIFT_PPM"},
        {"CHRONARK_CLOCK_DRIFT_PPM=501", "CHRONARK_CLOCK_DRIFT_PPM=501 is not valid; use a frequency error in ppm "
                                         "between -500 and 500"},
        {"CHRONARK_CLOCK_OFFSET=1e20", "CHRONARK_CLOCK_OFFSET=1e20 is not valid; use a number of seconds between "
                                       "-2145916800 and 2145916800 (68 years)"},
        // The clock that only a test moves is no clock for an installed program.
        {"CHRONARK_CLOCK=manual", "CHRONARK_CLOCK=manual is not valid; use virtual or system"},
        {"CHRONARK_RTC=quartz", "CHRONARK_RTC"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        run_result r = run_program({CHRONARK_BINARY, "127.0.0.133", "16", "1"}, dir.path,
                                   {"CHRONARK_LOCK=" + dir.file("lock"), c[0]}, 20);
        EXPECT_EQ(r.status, 1) << c[0] << "\n" << r.output;
        EXPECT_NE(r.output.find(c[1]), std::string::npos) << r.output;
    }
}

// Started with standard descriptors closed (as a careless service manager
// or "prog >&-" starts it), the program has /dev/null on each of them
// before anything of its own is opened, so neither the instance lock nor
// any other descriptor can become its standard output and take the status
// lines. Nobody answers at the address; the run is stopped by SIGTERM.
TEST(program, closed_standard_descriptors_never_receive_a_file) {
    struct closed_case {
        const char* title;
        const char* redirections;   // for the shell that starts the program
        bool closed[3];             // which of 0, 1, 2 the program gets closed
    };
    const closed_case cases[] = {
        {"stdout", ">&-", {false, true, false}},
        {"stdin and stdout", "<&- >&-", {true, true, false}},
        {"stdout and stderr", ">&- 2>&-", {false, true, true}},
        {"stderr", "2>&-", {false, false, true}},
        {"all three", "<&- >&- 2>&-", {true, true, true}},
    };
    auto target = [](int pid, const std::string& fd) {
        char buffer[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
        ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    uint32_t n = 0;
    for (const closed_case& c : cases) {
        temp_dir dir;
        const std::string address = test_address(range_startup_closed, ++n);
        int out_fd = -1;
        int pid = spawn_program({"/bin/sh", "-c", std::string("exec \"$@\" ") + c.redirections, "sh",
                                 CHRONARK_BINARY, address, "1", "0"},
                                dir.path, {"CHRONARK_LOCK=" + dir.file("lock")}, &out_fd);
        ASSERT_GT(pid, 0) << c.title;
        // Wait until the program holds its lock: it has opened its files.
        bool locked = false;
        for (int i = 0; i < 300 && !locked; ++i) {
            for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd",
                                                                         std::filesystem::directory_options::skip_permission_denied))
                if (target(pid, entry.path().filename().string()) == dir.file("lock")) locked = true;
            if (!locked) usleep(20000);
        }
        EXPECT_TRUE(locked) << c.title << ": the lock was never taken";
        for (int fd = 0; fd <= 2; ++fd) {
            std::string what = target(pid, std::to_string(fd));
            if (c.closed[fd]) {
                EXPECT_EQ(what, "/dev/null") << c.title << ": descriptor " << fd;
            } else if (fd > 0) {
                // What the test gave stays (input is /dev/null anyway).
                EXPECT_EQ(what.rfind("pipe:", 0), 0u) << c.title << ": descriptor " << fd << " is " << what;
            }
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(out_fd);
        EXPECT_EQ(exit_code_of(status), 0) << c.title;
        EXPECT_EQ(read_file(dir.file("lock")), "") << c.title << ": the lock file took what was written";
    }
}

// A byte of a name outside printable ASCII never reaches the output raw:
// 0x9B is the one-byte escape of 8-bit terminals. The run is stopped once
// the listing has been printed.
TEST(program, cfg_data_listing_shows_control_bytes_of_a_name_escaped) {
    temp_dir dir;
    write_file(dir.file("cfg_data"), "cfg_data\npoll interval = 16\nx\x9b" "2J.invalid\n127.0.0.134\xff\n");
    const std::string second = "Server  1 = 127.0.0.134\\xff\n";
    run_result r = run_program({CHRONARK_BINARY}, dir.path, {"CHRONARK_LOCK=" + dir.file("lock")}, 30, second);
    EXPECT_NE(r.output.find("There are 2 peer NTP server hosts configured:\nServer  0 = x\\x9b2J.invalid\n" + second),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find('\x9b'), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\xff'), std::string::npos) << r.output;
}

TEST(program, cfg_data_listing_numbers_servers_from_zero) {
    temp_dir dir;
    // Two servers that never answer; a count is not possible with cfg_data, so
    // the run is ended by SIGTERM from the timeout below (exit status 0 is
    // checked in the cycle tests); here only the listing matters.
    write_file(dir.file("cfg_data"), "cfg_data\npoll interval = 16\n127.0.0.134\n127.0.0.133\n");
    run_result r = run_program({CHRONARK_BINARY}, dir.path, {"CHRONARK_LOCK=" + dir.file("lock")}, 3);
    EXPECT_NE(r.output.find("There are 2 peer NTP server hosts configured:\nServer  0 = 127.0.0.134\nServer  1 = 127.0.0.133\n"),
              std::string::npos)
        << r.output;
}

}  // namespace
