// What a run leaves for others to read: the status file and chronark
// --status, the metrics file (read back by a real parser of the format),
// the log started by CHRONARK_LOG=on, and the settings that ask for them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock/correct.h"
#include "clock/state.h"
#include "control/cycle_summary.h"
#include "control/metrics_file.h"
#include "control/publish_cycle.h"
#include "control/status_file.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/publish.h"
#include "screen/fatal.h"
#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

// Tests pass different numbers here (1 and 2, 3, 4, 11, 21, 31), so that two tests do not share a
// server address; a new test should take a number not yet used.
std::string address(uint32_t n) { return test_address(range_outputs, n); }

// A run in the background whose output is collected while the test waits
// for what it needs; ended with SIGTERM (then SIGKILL) when it goes.
struct background_run {
    int pid = -1;
    int out_fd = -1;
    std::string output;
    background_run(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env) {
        pid = spawn_program(argv, dir, env, &out_fd);
    }
    void drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out_fd, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    }
    // Wait up to timeout_s for done() to hold; true once it does.
    bool wait_for(const std::function<bool()>& done, double timeout_s) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        drain();
        return done();
    }
    int stop(int sig = SIGTERM) {
        if (pid < 0) return -1;
        kill(pid, sig);
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            drain();
            if (i == 999) {
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        drain();
        close(out_fd);
        pid = -1;
        return exit_code_of(status);
    }
    ~background_run() { stop(); }
};

// True for anything stat can reach, a directory included. Every failure of stat reads as absent,
// not only a missing file.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A cfg_data run of the servers named, 1 s apart, the RTC type known.
void write_config(const temp_dir& dir, const std::vector<std::string>& servers) {
    // The first line must stay "cfg_data", with the interval on the second and then one server to
    // a line, in the order given. Names are written as they are, without quoting.
    std::string cfg = "cfg_data\npoll interval = 1\n";
    for (const auto& s : servers) cfg += s + "\n";
    write_file(dir.file("cfg_data"), cfg);
    // Type 0 is the one that --status later prints as "0 (AT standard)".
    write_file(dir.file("rtc_type"), "0");
}

// Asks in a second process, started in the same directory and with the same basic environment as
// the runs, so that both agree on where the lock and the status file lie.
run_result status_of(const temp_dir& dir) {
    return run_program({CHRONARK_BINARY, "--status"}, dir.path, run_env(dir), 20);
}

// ---- chronark --status ------------------------------------------------------------

TEST(status, of_a_running_instance_is_fresh_and_shows_every_server) {
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address(1), {"--offset", "0.200"}));
    temp_dir dir;
    write_config(dir, {address(1), address(2)});   // the second never answers
    background_run run({CHRONARK_BINARY}, dir.path, run_env(dir));
    std::string status_file = dir.file("lock.status");
    ASSERT_TRUE(run.wait_for([&] { return count_of(run.output, "Ensemble \xC2\xB5") >= 2; }, 60)) << run.output;

    run_result r = status_of(dir);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* part : {"Last cycle       : ", " s ago\n", "Clock            : virtual clock",
                             "Servers used     : 1 of 2\n", "Loop filter      : ", "Frequency error  : ",
                             "Polling interval : ", "Last correction  : ", "RTC type         : 0 (AT standard)\n",
                             "Kernel           : not told (virtual clock)\n", "Cycles           : "})
        EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
    // One line per server, the silent one too, with its share of answers.
    std::istringstream lines(r.output);
    std::map<std::string, std::string> server_lines;
    for (std::string line; std::getline(lines, line);)
        for (const std::string& a : {address(1), address(2)})
            if (line.rfind(a + " ", 0) == 0) server_lines[a] = line;
    ASSERT_EQ(server_lines.size(), 2u) << r.output;
    EXPECT_NE(server_lines[address(1)].find(" ok "), std::string::npos) << r.output;
    EXPECT_NE(server_lines[address(2)].find(" no reply "), std::string::npos) << r.output;
    EXPECT_NE(server_lines[address(2)].find(" 0/"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Ensemble offset  : "), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(status_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the status is the instance's user's own";

    EXPECT_EQ(run.stop(), 0) << run.output;
    // The orderly end takes the status away.
    EXPECT_FALSE(file_exists(status_file));
    r = status_of(dir);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("no chronark is running"), std::string::npos) << r.output;
}

// A fine-discipline run makes no identification: its first cycle corrects,
// the status says the RTC type is not used and no rtc_type is written.
TEST(status, of_a_fine_run_uses_no_rtc_type) {
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address(3), {"--offset", "0.200"}));
    temp_dir dir;
    write_file(dir.file("cfg_data"), "cfg_data\npoll interval = 1\n" + address(3) + "\n");
    background_run run({CHRONARK_BINARY}, dir.path, run_env(dir, {"CHRONARK_DISCIPLINE=fine"}));
    ASSERT_TRUE(run.wait_for([&] { return count_of(run.output, "Local Clock Adjusted by") >= 1; }, 60)) << run.output;
    // The correction's line does not prove that the status file is already written, so --status is
    // run again and again until it shows an RTC line of some kind; the exact text is checked
    // afterwards.
    ASSERT_TRUE(run.wait_for([&] { return status_of(dir).output.find("RTC type") != std::string::npos; }, 30));
    run_result r = status_of(dir);
    EXPECT_NE(r.output.find("RTC type         : not used (fine discipline)\n"), std::string::npos) << r.output;
    EXPECT_EQ(run.stop(), 0) << run.output;
    // Searched only after stop(), when the output is complete, so that absence covers the entire
    // run.
    EXPECT_EQ(run.output.find("Identifying Real Time Clock type"), std::string::npos) << run.output;
    EXPECT_FALSE(file_exists(dir.file("rtc_type")));
}

// A lock held the way a running instance holds it, by this test.
struct held_lock {
    // -1 when the lock is not held, whether the open or the flock failed; the caller has to check
    // it.
    int fd = -1;
    // flock belongs to the open file, so the lock lasts as long as this object. LOCK_NB makes a
    // lock held elsewhere a failure at once instead of a hang, and O_CLOEXEC keeps the programs
    // the test starts from inheriting the descriptor and with it the lock.
    explicit held_lock(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
    }
    // Closing the only descriptor releases the lock; the file itself remains.
    ~held_lock() {
        if (fd >= 0) close(fd);
    }
};

// A status file as a running instance writes it (pid: this process, which
// holds the lock in these cases).
std::string status_text(double written_boot, int interval, const std::string& body, const char* answers = "yes",
                        long pid = static_cast<long>(getpid())) {
    char head[200];
    std::snprintf(head, sizeof head,
                  "chronark status 2\npid %ld\nwritten %.3f\ninterval %d\nended 1798000000.5\nanswers %s\n--\n", pid,
                  written_boot, interval, answers);
    return head + body;
}

// The header of a file whose body is what a case tests.
const std::string head = "chronark status 2\npid 1\nwritten 1\ninterval 16\nended 1\nanswers yes\n--\n";

struct status_case {
    const char* name;
    bool running;                 // the lock is held
    int kind;                     // 0 none, 1 file with text, 2 a directory in its place
    std::string text;             // the file, when kind 1; "@age N" writes a good file N s old
    int status;
    const char* says;
    const char* answers = "yes";  // of an "@age" file
    long pid = 0;                 // of an "@age" file; 0: the lock's holder, this process
    int owner = -1;               // of the file (needs root); -1: this user
};

const status_case status_cases[] = {
    {"absent_no_instance", false, 0, "", 1, "no chronark is running (neither on the system clock nor with the lock "},
    {"running_before_its_first_cycle", true, 0, "", 1, "has not finished a cycle yet"},
    {"fresh_written_just_now", true, 1, "@age 1", 0, "Servers used"},
    {"stale_three_intervals_old", true, 1, "@age 48", 1,
     "the last cycle ended 48 s ago, more than two polling intervals (2 x 16 s)"},
    {"from_before_the_machine_started", true, 1, "@age -100000", 1, "before this machine last started"},
    // Fresh, but nobody kept the clock in that cycle: the status, then why.
    {"no_server_answered", true, 1, "@age 1", 1, "Servers used     : 1 of 1\nno server answered in the last cycle\n",
     "none"},
    {"no_majority_agreed", true, 1, "@age 1", 1, "Servers used     : 1 of 1\nno majority of servers agrees\n",
     "no-majority"},
    // Planted: a file whose pid does not hold the lock, or that another
    // user wrote (a shared sticky directory).
    {"planted_with_a_pid_that_holds_no_lock", true, 1, "@age 1", 1,
     "is not the running instance's (pid 4242 does not hold the lock ", "yes", 4242},
    {"planted_by_another_user", true, 1, "@age 1", 1, "is not the running instance's (owner 1001, lock owner ", "yes", 0,
     1001},
    {"unreadable_a_directory", true, 2, "", 1, "cannot read the status file "},
    {"damaged_no_header", true, 1, "Servers used : 1 of 1\n", 1, "is damaged (it does not begin with"},
    {"of_the_version_before", true, 1, "chronark status 1\npid 1\nwritten 1\ninterval 16\nended 1\n--\nx\n", 1,
     "is damaged (it is of another version of chronark: \"chronark status 1\")"},
    {"damaged_a_word_for_a_number", true, 1, "chronark status 2\npid 1\nwritten soon\ninterval 16\nended 1\nanswers yes\n--\nx\n", 1,
     "is damaged (its header"},
    {"damaged_no_word_for_the_answers", true, 1,
     "chronark status 2\npid 1\nwritten 1\ninterval 16\nended 1\nanswers maybe\n--\nx\n", 1, "is damaged (its header"},
    {"damaged_cut_in_a_line", true, 1, head + "Servers", 1, "is damaged (it ends in the middle of a line)"},
    {"damaged_an_escape_sequence", true, 1, head + "\x1b]0;owned\x07\x1b[2J\n", 1,
     "is damaged (it holds bytes that are no printable text)"},
    {"damaged_a_c1_control_in_utf8", true, 1, head + "\xc2\x9b" "2J\n", 1, "no printable text"},
    {"damaged_larger_than_any_status", true, 1, "@big", 1, "is damaged (larger than any status)"},
};

class status_cases_test : public ::testing::TestWithParam<status_case> {};

TEST_P(status_cases_test, answers) {
    const status_case& c = GetParam();
    if (c.owner >= 0 && geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
    temp_dir dir;
    std::string path = dir.file("lock.status");
    held_lock lock(c.running ? dir.file("lock") : dir.file("unheld"));
    if (c.running) {
        ASSERT_GE(lock.fd, 0);
    }
    std::string text = c.text;
    if (c.kind == 1) {
        if (text.rfind("@age ", 0) == 0)
            text = status_text(boot_seconds() - std::stod(text.substr(5)), 16, "Servers used     : 1 of 1\n", c.answers,
                               c.pid != 0 ? c.pid : static_cast<long>(getpid()));
        else if (text == "@big")
            text = status_text(boot_seconds(), 16, std::string(STATUS_FILE_MAX, 'x') + "\n");
        write_file(path, text);
        if (c.owner >= 0) {
            ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(c.owner)), 0);
        }
    } else if (c.kind == 2) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    run_result r = status_of(dir);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    // Nothing of a refused file reaches the terminal, and the status is
    // only ever read.
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
    if (c.pid != 0 || c.owner >= 0) {
        EXPECT_EQ(r.output.find("Servers used"), std::string::npos) << "refused, not shown\n" << r.output;
    }
    if (c.kind == 1) {
        EXPECT_EQ(read_file(path), text);
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, status_cases_test, ::testing::ValuesIn(status_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A status file that a run which ended moments ago left (a restart) is
// never shown as the new run's: the new run takes it away as it starts.
TEST(status, left_by_an_ended_run_is_not_the_new_runs) {
    temp_dir dir;
    write_config(dir, {address(4)});   // never answers: the first cycle takes its time
    write_file(dir.file("lock.status"), status_text(boot_seconds(), 16, "Servers used     : 1 of 1\n", "yes", 4242));
    ASSERT_NE(status_of(dir).output.find("is left from a run that ended"), std::string::npos);
    background_run run({CHRONARK_BINARY}, dir.path, run_env(dir));
    ASSERT_TRUE(run.wait_for([&] { return run.output.find("Virtual clock: ") != std::string::npos; }, 30))
        << run.output;
    run_result r = status_of(dir);
    EXPECT_EQ(r.output.find("pid 4242"), std::string::npos) << r.output;
    bool not_yet = r.output.find("has not finished a cycle yet") != std::string::npos;
    bool own = r.output.find("pid " + std::to_string(run.pid) + ",") != std::string::npos;
    EXPECT_TRUE(not_yet || own) << r.output;
    EXPECT_EQ(run.stop(), 0) << run.output;
}

TEST(status, file_written_is_the_file_read_back) {
    cycle_summary s{};
    s.taken = true;
    s.cycles = 7;
    s.poll_interval = 64;
    s.ended = 1798000000.25;
    s.servers_configured = 3;
    s.corrected = true;
    // Every byte of a name outside printable ASCII is written as \xHH, as
    // wherever a name is printed: a C1 control (0x9B, the one-byte escape
    // of 8-bit terminals) would otherwise make the whole file one that
    // --status refuses, and so would a byte that is no UTF-8.
    std::snprintf(s.servers[0].name, sizeof s.servers[0].name, "ntp\xc3\xa9.example");
    std::snprintf(s.servers[1].name, sizeof s.servers[1].name, "x\x9b" "2J.example");
    std::snprintf(s.servers[2].name, sizeof s.servers[2].name, "%s", std::string(MAX_SERVER_NAME, '\xff').c_str());
    std::string file = format_status_file(s, 123.5, 99);
    status_header h{};
    std::string body, reason;
    ASSERT_EQ(parse_status_file(file, &h, &body, &reason), 0) << reason;
    EXPECT_EQ(h.pid, 99);
    EXPECT_DOUBLE_EQ(h.written, 123.5);
    EXPECT_EQ(h.interval, 64);
    EXPECT_DOUBLE_EQ(h.ended, 1798000000.25);
    EXPECT_NE(body.find("\nntp\\xc3\\xa9.example  "), std::string::npos) << body;
    EXPECT_NE(body.find("\nx\\x9b2J.example" + std::string(24 - 15, ' ') + " "), std::string::npos) << body;
    // The longest name, four times its length escaped, is whole on its line.
    std::string longest;
    for (int i = 0; i < MAX_SERVER_NAME; ++i) longest += "\\xff";
    EXPECT_NE(body.find("\n" + longest + "\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Cycles           : 7 "), std::string::npos) << body;
    EXPECT_EQ(h.answers, ANSWERS_NONE);
    // What the last cycle's answers were comes back as written.
    const struct {
        bool had_answers, no_majority;
        int answers;
    } states[] = {{true, false, ANSWERS_YES}, {false, false, ANSWERS_NONE}, {false, true, ANSWERS_NO_MAJORITY}};
    for (const auto& st : states) {
        s.had_answers = st.had_answers;
        s.no_majority = st.no_majority;
        ASSERT_EQ(parse_status_file(format_status_file(s, 1.0, 1), &h, &body, &reason), 0) << reason;
        EXPECT_EQ(h.answers, st.answers);
    }
}

// Each outcome of a server's last exchange has its word in the file.
TEST(status, each_outcome_of_an_exchange_is_named) {
    const struct {
        int32_t status;
        bool no_socket;
        const char* word;
    } cases[] = {
        {STATUS_GOOD, false, " ok "},           {STATUS_NO_REPLY, false, " no reply "},
        {STATUS_ALARM, false, " unsynced "},    {~47, false, " bad 47 B "},
        {STATUS_RECEIVE_UNSET, false, " bad stamp "}, {STATUS_ROUND_TRIP, false, " bad stamp "},
        {STATUS_ROOT_DISTANCE, false, " bad root "},  {STATUS_GOOD, true, " no socket "},
    };
    for (const auto& c : cases) {
        cycle_summary s{};
        s.taken = true;
        s.servers_configured = 1;
        std::snprintf(s.servers[0].name, sizeof s.servers[0].name, "host.example");
        s.servers[0].status = c.status;
        s.servers[0].no_socket = c.no_socket;
        std::string file = format_status_file(s, 1.0, 1);
        EXPECT_NE(file.find("host.example" + std::string(12, ' ') + c.word), std::string::npos) << c.word << "\n" << file;
    }
}

// An ending ".lock" is replaced by ".status", while a name without it, such as "lock", gets
// ".status" added; hence the "lock.status" that the tests above read. With the second argument
// true the path is fixed and the lock's path plays no part.
TEST(status, path_lies_beside_the_lock) {
    EXPECT_EQ(status_path_for_lock("/run/user/1000/chronark.lock", false), "/run/user/1000/chronark.status");
    EXPECT_EQ(status_path_for_lock("/tmp/x/lock", false), "/tmp/x/lock.status");
    EXPECT_EQ(status_path_for_lock("/tmp/chronark-7.lock", false), "/tmp/chronark-7.status");
    EXPECT_EQ(status_path_for_lock("/anything", true), "/run/chronark/status");
}

// ---- the metrics file ----------------------------------------------------------------

TEST(metrics, label_values_are_escaped_as_the_format_says) {
    // Backslash, double quote and newline each become two characters. The last pair guards against
    // escaping twice: a backslash and a quote must give four characters, and the backslash put
    // before the quote must not be doubled in its turn.
    const std::pair<const char*, const char*> cases[] = {
        {"ntp1.example", "ntp1.example"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"\\\"", "\\\\\\\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_label_value(c.first), c.second) << c.first;
}

// Only tries the import. The test that needs the parser is skipped, not failed, where it is
// missing.
bool have_prometheus_parser() {
    // Debian's python3, where the package installs the parser.
    return run_program({"/usr/bin/python3", "-c", "import prometheus_client.parser"}, "/", {}, 30).status == 0;
}

// The real parser of the format turns the file into one line per sample:
// "family type name label=value ... = value", and "help family text".
const char parse_script[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("help", f.name, f.documentation)
    for s in f.samples:
        labels = " ".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print("sample", f.type, s.name, labels, "=", repr(s.value))
)";

// A name's bytes outside printable ASCII reach the file as \xHH: a label
// value is UTF-8 text, and one raw byte that is none would make the whole
// file unreadable to its collector.
TEST(metrics, names_outside_printable_ascii_are_escaped_and_the_file_parses) {
    if (!have_prometheus_parser()) GTEST_SKIP() << "python3-prometheus-client is missing (tools/setup.sh installs it)";
    cycle_summary s{};
    s.taken = true;
    s.servers_configured = 3;
    std::snprintf(s.servers[0].name, sizeof s.servers[0].name, "x\x9b" "2J.example");
    std::snprintf(s.servers[1].name, sizeof s.servers[1].name, "bad\xff\\q\"");
    std::snprintf(s.servers[2].name, sizeof s.servers[2].name, "ntp\xc3\xa9.example");
    temp_dir dir;
    write_file(dir.file("m.prom"), format_metrics(s));
    write_file(dir.file("parse.py"), parse_script);
    run_result parsed = run_program({"/usr/bin/python3", dir.file("parse.py"), dir.file("m.prom")}, dir.path, {}, 30);
    ASSERT_EQ(parsed.status, 0) << parsed.output << read_file(dir.file("m.prom"));
    for (const char* label : {"server=x\\x9b2J.example =", "server=bad\\xff\\q\" =", "server=ntp\\xc3\\xa9.example ="})
        EXPECT_NE(parsed.output.find(std::string("sample gauge chronark_server_answered ") + label), std::string::npos)
            << label << "\n" << parsed.output;
}

// The metrics file read by the real parser into *values ("name labels" ->
// value) and *types (name -> type); the parser's run (its output the
// parsed lines, its status 0 when the file parsed).
run_result parse_metrics(const temp_dir& dir, const std::string& metrics, std::map<std::string, double>* values,
                         std::map<std::string, std::string>* types = nullptr) {
    write_file(dir.file("parse.py"), parse_script);
    run_result parsed = run_program({"/usr/bin/python3", dir.file("parse.py"), metrics}, dir.path, {}, 30);
    std::istringstream lines(parsed.output);
    for (std::string line; parsed.status == 0 && std::getline(lines, line);) {
        std::istringstream words(line);
        std::string what, type, name;
        words >> what;
        if (what != "sample") continue;
        words >> type >> name;
        std::string rest;
        std::getline(words, rest);
        size_t eq = rest.rfind(" = ");
        if (eq == std::string::npos) {
            parsed.status = -1;
            break;
        }
        std::string labels = rest.substr(0, eq);
        while (!labels.empty() && labels.front() == ' ') labels.erase(0, 1);
        (*values)[name + (labels.empty() ? "" : " " + labels)] = std::stod(rest.substr(eq + 3));
        if (types != nullptr) (*types)[name] = type;
    }
    return parsed;
}

TEST(metrics, every_family_parses_and_matches_the_cycle) {
    if (!have_prometheus_parser()) GTEST_SKIP() << "python3-prometheus-client is missing (tools/setup.sh installs it)";
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address(11), {"--offset", "-0.300"}));
    temp_dir dir;
    // A name with quotes and a backslash resolves to no host, and still has
    // its samples, its label escaped.
    const std::string odd = "odd\"na\\me";
    write_config(dir, {address(11), odd});
    std::string metrics = dir.file("chronark.prom");
    run_result run = run_program({CHRONARK_BINARY}, dir.path, run_env(dir, {"CHRONARK_METRICS=" + metrics}), 90,
                                 "seconds using  1 servers");
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat st;
    ASSERT_EQ(stat(metrics.c_str(), &st), 0) << run.output;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a collector of another user reads it";

    std::map<std::string, double> values;   // "name labels" -> value
    std::map<std::string, std::string> types;
    run_result parsed = parse_metrics(dir, metrics, &values, &types);
    ASSERT_EQ(parsed.status, 0) << parsed.output << read_file(metrics);
    for (const char* gauge : {"chronark_ensemble_offset_seconds", "chronark_ensemble_sigma_seconds",
                              "chronark_loop_output_seconds", "chronark_frequency_ppm", "chronark_poll_interval_seconds",
                              "chronark_servers_configured", "chronark_servers_answering", "chronark_synchronized",
                              "chronark_last_cycle_timestamp_seconds"}) {
        EXPECT_EQ(values.count(gauge), 1u) << gauge << "\n" << parsed.output;
        EXPECT_EQ(types[gauge], "gauge") << gauge;
    }
    for (const char* counter : {"chronark_cycles_total", "chronark_coarse_sets_total", "chronark_corrections_failed_total"}) {
        EXPECT_EQ(values.count(counter), 1u) << counter << "\n" << parsed.output;
        EXPECT_EQ(types[counter], "counter") << counter;
    }
    for (const char* family : {"chronark_server_offset_seconds", "chronark_server_delay_seconds", "chronark_server_answered",
                               "chronark_server_selected"}) {
        EXPECT_EQ(values.count(std::string(family) + " server=" + address(11)), 1u) << family << "\n" << parsed.output;
        EXPECT_EQ(values.count(std::string(family) + " server=" + odd), 1u) << family << "\n" << parsed.output;
    }
    // Every family has its help.
    EXPECT_EQ(count_of(parsed.output, "help chronark_"), 16u) << parsed.output;

    // Against the cycle's own lines: the file is that of the last cycle shown.
    std::vector<double> offsets = ensemble_offsets(run.output);
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(values["chronark_cycles_total"], static_cast<double>(offsets.size())) << run.output;
    EXPECT_NEAR(values["chronark_ensemble_offset_seconds"], offsets.back(), 0.0005);
    EXPECT_EQ(values["chronark_servers_configured"], 2);
    EXPECT_EQ(values["chronark_servers_answering"], 1);
    // Read after the run: its end says so (the last cycle's figures stay).
    EXPECT_EQ(values["chronark_synchronized"], 0) << "the run has ended";
    EXPECT_EQ(values["chronark_server_answered server=" + address(11)], 1);
    EXPECT_EQ(values["chronark_server_answered server=" + odd], 0);
    EXPECT_EQ(values["chronark_server_selected server=" + address(11)], 1) << "every answer is used by default";
    EXPECT_EQ(values["chronark_server_selected server=" + odd], 0);
    EXPECT_NEAR(values["chronark_server_offset_seconds server=" + address(11)], -0.300, 0.3) << "the first answers see it";
    EXPECT_NEAR(values["chronark_last_cycle_timestamp_seconds"], host_now(), 60);
    // The first cycle's -0.3 s is a shift, not a clock set: nothing failed.
    EXPECT_EQ(values["chronark_coarse_sets_total"], 0);
    EXPECT_EQ(values["chronark_corrections_failed_total"], 0);
}

// ---- what a run leaves when its answers stop, and when it ends ----------------------

// The metrics file's synchronized sample as written (no parser: the tests
// wait on it; what they conclude is read back by the parser).
bool metrics_say(const std::string& path, const std::string& line) {
    return read_file(path).find("\n" + line + "\n") != std::string::npos;
}

struct leave_case {
    const char* name;
    int end_signal;        // 0: the run goes on, its server falls silent
    int exit_status;       // of the run (128 + signal for a crash)
    uint32_t server;       // its address in the range
};
const leave_case leave_cases[] = {
    {"a_cycle_without_answers", 0, 0, 41},
    {"an_orderly_end", SIGTERM, 0, 42},
    {"a_hang_up", SIGHUP, 0, 43},
    {"a_crash", SIGSEGV, 128 + SIGSEGV, 44},
    {"a_signal_whose_default_ends_it", SIGUSR1, 128 + SIGUSR1, 45},
};

class what_a_run_leaves : public ::testing::TestWithParam<leave_case> {};

TEST_P(what_a_run_leaves, says_unsynchronised) {
    if (!have_prometheus_parser()) GTEST_SKIP() << "python3-prometheus-client is missing (tools/setup.sh installs it)";
    const leave_case& c = GetParam();
    server_process responder;
    std::string server = address(c.server);
    ASSERT_TRUE(start_responder(&responder, server, {"--offset", "0.020"}));
    temp_dir dir;
    write_config(dir, {server});
    std::string metrics = dir.file("chronark.prom");
    std::string status_file = dir.file("lock.status");
    background_run run({CHRONARK_BINARY}, dir.path, run_env(dir, {"CHRONARK_METRICS=" + metrics}));
    ASSERT_TRUE(run.wait_for([&] { return metrics_say(metrics, "chronark_synchronized 1"); }, 60)) << run.output;
    ASSERT_TRUE(run.wait_for([&] { return status_of(dir).status == 0; }, 30)) << status_of(dir).output;

    if (c.end_signal == 0) {
        responder.stop();
        ASSERT_TRUE(run.wait_for([&] { return metrics_say(metrics, "chronark_synchronized 0"); }, 60)) << run.output;
        // The status is shown, then why it does not count.
        run_result r = status_of(dir);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("Servers used     : 0 of 1\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nno server answered in the last cycle\n"), std::string::npos) << r.output;
        EXPECT_TRUE(file_exists(status_file));
    } else {
        EXPECT_EQ(run.stop(c.end_signal), c.exit_status) << run.output;
        EXPECT_FALSE(file_exists(status_file)) << "the status of an ended run is taken away";
        EXPECT_EQ(status_of(dir).status, 1);
    }
    std::map<std::string, double> values;
    run_result parsed = parse_metrics(dir, metrics, &values);
    ASSERT_EQ(parsed.status, 0) << parsed.output << read_file(metrics);
    EXPECT_EQ(values.count("chronark_synchronized"), 1u) << parsed.output;
    EXPECT_EQ(values["chronark_synchronized"], 0) << read_file(metrics);
    EXPECT_GE(values["chronark_cycles_total"], 1) << "the last cycle's figures stay";
    EXPECT_EQ(values["chronark_servers_configured"], 1);
}

INSTANTIATE_TEST_SUITE_P(cases, what_a_run_leaves, ::testing::ValuesIn(leave_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A fatal stop (here the report thread that cannot start) leaves the same
// as an orderly end, before it waits for its key: a child takes one cycle
// with answers and then stops.
TEST(what_a_fatal_stop_leaves, metrics_unsynchronised_and_no_status) {
    if (!have_prometheus_parser()) GTEST_SKIP() << "python3-prometheus-client is missing (tools/setup.sh installs it)";
    temp_dir dir;
    std::string metrics = dir.file("chronark.prom");
    std::string status_file = dir.file("lock.status");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        clock_select(CLOCK_MANUAL, 1700000000.0, 0);
        ntp_reset();
        clock_reset();
        cycle_summary_reset();
        publish_cycle_reset();
        server_count = 1;
        std::snprintf(server_table[0].name, sizeof server_table[0].name, "server.example");
        answered_list[0] = 0;
        answered_count = 1;
        ensemble_offset = 0.001;
        status_path = status_file;
        metrics_path = metrics;
        publish_cycle(true, RESULT_NOTHING);
        write_file(dir.file("live.prom"), read_file(metrics));
        write_file(dir.file("live.status"), read_file(status_file));
        fatal_stop("Could not start print_thread, press a key to exit");
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    EXPECT_EQ(exit_code_of(wait_status), 1);
    EXPECT_NE(read_file(dir.file("live.status")).find("answers yes"), std::string::npos) << "there was a status";
    EXPECT_FALSE(file_exists(status_file));
    std::map<std::string, double> live, ended;
    ASSERT_EQ(parse_metrics(dir, dir.file("live.prom"), &live).status, 0);
    ASSERT_EQ(parse_metrics(dir, metrics, &ended).status, 0) << read_file(metrics);
    EXPECT_EQ(live["chronark_synchronized"], 1);
    EXPECT_EQ(ended["chronark_synchronized"], 0) << read_file(metrics);
    EXPECT_EQ(ended["chronark_cycles_total"], 1);
}

// ---- CHRONARK_LOG=on ---------------------------------------------------------------------

TEST(log_at_start, a_headless_run_logs_every_cycle_as_f11_would) {
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address(21), {"--offset", "0.100"}));
    temp_dir dir;
    write_config(dir, {address(21)});
    run_result run = run_program({CHRONARK_BINARY}, dir.path, run_env(dir, {"CHRONARK_LOG=on"}), 90,
                                 "Loop Filter Output");
    ASSERT_EQ(run.status, 0) << run.output;
    size_t at = run.output.find("Logging to ");
    ASSERT_NE(at, std::string::npos) << run.output;
    // "Logging to " has 11 characters, so the name runs from there to the end of the line.
    std::string name = run.output.substr(at + 11, run.output.find('\n', at) - at - 11);
    ASSERT_EQ(name.size(), 12u) << name;   // eight hexadecimal digits and ".log"
    std::string log = read_file(dir.file(name));
    EXPECT_EQ(log.rfind("There are 1 peer NTP server hosts configured:\n\nServer  0 = " + address(21) + "\n", 0), 0u)
        << log;
    size_t rows = count_of(log, "\n4");   // rows begin with the NTP seconds of the cycle
    // One row for each cycle printed: logging has to be on before the first cycle ends, and no
    // cycle may be written twice.
    EXPECT_EQ(rows, ensemble_offsets(run.output).size()) << log;
    // The project's own plotting tool reads the log in its checking mode, which ties the log's
    // format to what that tool accepts.
    run_result check = run_program({std::string(CHRONARK_SOURCE_DIR) + "/tools/chronark-plot", "--check", dir.file(name)},
                                   dir.path, {}, 60);
    EXPECT_EQ(check.status, 0) << check.output;
}

// ---- the settings --------------------------------------------------------------------------

struct setting_case {
    const char* name;
    std::string setting;
    const char* says;
};
// The second case relies on /nonexistent-dir being absent, the third on /tmp being a directory.
const setting_case setting_cases[] = {
    {"log_neither_on_nor_off", "CHRONARK_LOG=yes", "CHRONARK_LOG=yes is not valid; use on or off"},
    {"metrics_in_a_missing_directory", "CHRONARK_METRICS=/nonexistent-dir/chronark.prom", "the directory /nonexistent-dir does not exist"},
    {"metrics_naming_a_directory", "CHRONARK_METRICS=/tmp", "is a directory; name the file to write"},
};

class settings_refused : public ::testing::TestWithParam<setting_case> {};

TEST_P(settings_refused, at_start_up) {
    temp_dir dir;
    // The configuration is a valid one, which leaves the setting as the only ground for refusal.
    // No server is started at the address, as the run has to end before it would need one.
    write_config(dir, {address(31)});
    run_result r = run_program({CHRONARK_BINARY}, dir.path, run_env(dir, {GetParam().setting}), 30);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
    // The refusal comes before a status file is written, so a failed start leaves nothing that
    // --status could take for a run.
    EXPECT_FALSE(file_exists(dir.file("lock.status")));
}

INSTANTIATE_TEST_SUITE_P(cases, settings_refused, ::testing::ValuesIn(setting_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- one server against the others, whole runs ----------------------------------

// Attacks of one server among honest ones, each a whole run with the
// service's settings against responders on loopback: what the run shows,
// --status and the metrics say of the liar, and where the clock ends.
struct attack_case {
    const char* name;
    std::vector<std::vector<std::string>> servers;   // each server's responder options
    int liar;                                        // its index, or -1
    bool outvoted;                                   // the liar is a falseticker every cycle
    const char* awaited;                             // a line the run must show
    int awaited_count;
    const char* status_line;                         // --status's last line, or nullptr for exit 0
    uint32_t first;                                  // the first server's address (of the file's range)
};

void PrintTo(const attack_case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> honest = {"--jitter", "0.002"};

const attack_case attack_cases[] = {
    // Its answers, to a random transmit stamp, are wild: as wild as its σ,
    // so its interval may take the others in, with a weight next to none.
    {"a_client_following_liar_never_moves_the_clock", {honest, honest, honest, {"--follow-client", "0.4"}}, 3, false,
     "Ensemble \xC2\xB5", 8, nullptr, 40},
    {"a_steady_liar_of_0_4_s_is_outvoted", {honest, honest, honest, {"--offset", "0.4"}}, 3, true,
     "***Falseticker Reply from Server ", 4, nullptr, 45},
    {"a_steady_liar_of_30_ms_is_outvoted", {honest, honest, honest, {"--offset", "0.030"}}, 3, true,
     "***Falseticker Reply from Server ", 4, nullptr, 50},
    {"two_that_disagree_hold_the_clock", {honest, {"--offset", "0.4"}}, -1, false,
     "***No Majority of Servers Agrees: Clock Held***", 3, "no majority of servers agrees\n", 55},
    {"a_jump_of_999_s_is_held_twice_then_set_once", {{"--step-at", "4", "999"}}, -1, false,
     "Local Clock Adjusted by +999.", 1, nullptr, 60},
};

class attack_run : public ::testing::TestWithParam<attack_case> {};

TEST_P(attack_run, under_the_service_settings) {
    const attack_case& c = GetParam();
    const uint32_t first = c.first;
    std::vector<server_process> responders(c.servers.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < c.servers.size(); ++i) {
        names.push_back(address(first + static_cast<uint32_t>(i)));
        ASSERT_TRUE(start_responder(&responders[i], names.back(), c.servers[i], 90));
    }
    temp_dir dir;
    write_config(dir, names);
    std::string metrics = dir.file("chronark.prom");
    background_run run({CHRONARK_BINARY}, dir.path,
                       run_env(dir, {"CHRONARK_START=quick", "CHRONARK_DISCIPLINE=fine", "CHRONARK_SELECT=agree",
                                     "CHRONARK_METRICS=" + metrics}));
    ASSERT_TRUE(run.wait_for([&] { return count_of(run.output, c.awaited) >= static_cast<size_t>(c.awaited_count); }, 60))
        << run.output;
    // One cycle more, so the status and the metrics are of a cycle like it.
    size_t cycles = count_of(run.output, "Ensemble \xC2\xB5");
    ASSERT_TRUE(run.wait_for([&] { return count_of(run.output, "Ensemble \xC2\xB5") > cycles; }, 30)) << run.output;
    run_result status = status_of(dir);
    std::string prom = read_file(metrics);
    if (c.liar >= 0) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (static_cast<int>(i) == c.liar) continue;
            EXPECT_EQ(count_of(run.output, "***Falseticker Reply from Server " + names[i] + "***"), 0u)
                << names[i] << " is honest\n" << run.output;
        }
        EXPECT_EQ(status.status, 0) << status.output;
        EXPECT_NE(prom.find("chronark_server_selected{server=\"" + names[0] + "\"} 1\n"), std::string::npos) << prom;
        EXPECT_NE(prom.find("chronark_synchronized 1\n"), std::string::npos) << prom;
        // The clock stays with the honest ones.
        std::vector<double> offsets = ensemble_offsets(run.output);
        ASSERT_FALSE(offsets.empty());
        EXPECT_LT(std::fabs(offsets.back()), 0.020) << run.output;
    }
    if (c.outvoted) {
        const std::string& liar = names[static_cast<size_t>(c.liar)];
        EXPECT_NE(run.output.find("***Falseticker Reply from Server " + liar + "***"), std::string::npos) << run.output;
        std::istringstream lines(status.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(liar + " ", 0) == 0) {
                EXPECT_NE(line.find(" falseticker "), std::string::npos) << line;
            }
        }
        EXPECT_NE(status.output.find("Servers used     : 3 of 4\n"), std::string::npos) << status.output;
        EXPECT_NE(prom.find("chronark_server_selected{server=\"" + liar + "\"} 0\n"), std::string::npos) << prom;
    }
    if (c.status_line != nullptr) {
        EXPECT_EQ(status.status, 1) << status.output;
        EXPECT_NE(status.output.find(c.status_line), std::string::npos) << status.output;
        EXPECT_NE(prom.find("chronark_synchronized 0\n"), std::string::npos) << prom;
        EXPECT_EQ(count_of(run.output, "Local Clock Adjusted by"), 0u) << "nothing was corrected\n" << run.output;
    }
    if (std::string(c.name).find("999") != std::string::npos) {
        EXPECT_EQ(count_of(run.output, "Local Clock Not Stepped by +999."), 2u) << run.output;
        EXPECT_EQ(count_of(run.output, "Local Clock Adjusted by +999."), 1u) << run.output;
    }
    EXPECT_EQ(run.stop(), 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(cases, attack_run, ::testing::ValuesIn(attack_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
