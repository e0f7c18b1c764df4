// Tests of tools/chronark-plot on logs written by the program's own log
// writer (the F11 header and the report thread's rows).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock/correct.h"
#include "clock/state.h"
#include "console/report.h"
#include "console/state.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/terminal.h"
#include "screen/screen.h"
#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

const std::string plot_script = std::string(CHRONARK_SOURCE_DIR) + "/tools/chronark-plot";

bool python_available() { return access("/usr/bin/python3", X_OK) == 0; }

bool gnuplot_available() {
    run_result r = run_program({"/bin/sh", "-c", "command -v gnuplot"}, "", {}, 10);
    return r.status == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// Width and height from the IHDR chunk of a PNG file; false when the file
// is not a PNG.
bool png_size(const std::string& path, uint32_t* width, uint32_t* height) {
    std::string data = read_file(path);
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (data.size() < 24 || data.compare(0, 8, signature, 8) != 0 || data.compare(12, 4, "IHDR") != 0)
        return false;
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
               (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
    };
    *width = be32(16);
    *height = be32(20);
    return true;
}

// How the servers of a simulated run answer.
struct run_shape {
    double first_stamp = 3912345678.25;   // NTP seconds of row 0
    int untimed_rows = 0;                 // leading rows in which no server has answered yet
    bool undefined_ensemble = false;      // the ensemble offset is not a number in every row
    bool wild = false;                    // rows 7..9 carry +1e308, -1e308 and infinity
};

uint16_t report_cells[80 * 25];

// Writes logs the way the program does: write_log_header for F11, and the
// report thread for each cycle, on a memory-only display.
class log_writer {
public:
    explicit log_writer(const std::string& path) : path_(path) {
        video_select(DISPLAY_MEMORY);
        screen_buffer = report_cells;
        screen_width = 80;
        screen_height = 25;
    }

    void set_servers(const std::vector<std::string>& names) {
        server_count = static_cast<uint8_t>(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            std::memset(&server_table[i], 0, sizeof server_table[i]);
            std::snprintf(server_table[i].name, sizeof server_table[i].name, "%s", names[i].c_str());
            server_table[i].mean_square = server_table[i].variance = 0.00025;
        }
        answered_count = 0;
        std::memset(answered_list, 0, sizeof answered_list);
    }

    void header() {
        FILE* f = std::fopen(path_.c_str(), "a");
        ASSERT_NE(f, nullptr);
        write_log_header(f);
        std::fclose(f);
    }

    // Rows first .. first+count-1 of a run: server 1 misses every fourth
    // cycle, server 2 is silent for cycles 50..59, nobody answers in cycle
    // 120; the result codes cycle through all the kinds the row can end in.
    void rows(int first, int count, const run_shape& shape) {
        static const int codes[] = {RESULT_NOTHING, RESULT_SHIFT_DONE, RESULT_RTC_BUSY,
                                    RESULT_COARSE_DONE, RESULT_WAIT_MISSED, RESULT_COARSE_FAILED,
                                    RESULT_THREAD_TIMEOUT, RESULT_SHIFT_DONE, 99};
        for (int r = first; r < first + count; ++r) {
            double truth = -3.7 * std::exp(-r / 20.0) + 0.002 * std::sin(r);
            if (shape.wild && r >= 7 && r <= 9) truth = r == 7 ? 1e308 : r == 8 ? -1e308 : INFINITY;
            double stamp = std::fmod(shape.first_stamp + 16.0 * r, 4294967296.0);
            answered_count = 0;
            bool silent = r < shape.untimed_rows || r == 120;
            for (int i = 0; i < server_count && !silent; ++i) {
                if ((i == 1 && r % 4 == 3) || (i == 2 && r >= 50 && r < 60)) continue;
                server_record& s = server_table[i];
                s.org_stamp = stamp + 0.001 * i;
                s.offset = truth + 0.003 * std::cos(r * (i + 1));
                s.mean = 0.9 * s.mean + 0.1 * s.offset;
                s.mean_square = 0.9 * s.mean_square + 0.1 * s.offset * s.offset;
                s.variance = s.mean_square - s.mean * s.mean;
                answered_list[answered_count++] = static_cast<int8_t>(i);
            }
            ensemble_offset = shape.undefined_ensemble ? NAN : answered_count ? truth : 0.0;
            ensemble_variance = 1e-5;
            correction = 0.8 * truth;
            drift_freq = shape.wild && r == 8 ? 1e308 : -2.5e-5 + 1e-8 * r;
            int code = codes[r % (sizeof codes / sizeof codes[0])];
            shift_result = code;
            shift_block.shift_request = code == RESULT_SHIFT_DONE ? 0.046875 : correction;
            sleep_error = 3;
            report();
        }
    }

    // The report of one cycle, with logging on: the row goes to the log.
    void report() {
        log_file = std::fopen(path_.c_str(), "a");
        ASSERT_NE(log_file, nullptr);
        log_enabled = 1;
        print_thread(&shift_result);
        log_enabled = 0;
    }

private:
    std::string path_;
};

const std::vector<std::string> three_servers = {"ntp1.example.net", "192.0.2.10", "127.16.0.5"};

class plot_test : public ::testing::Test {
protected:
    temp_dir dir;
    std::string log = dir.file("e93224ce.log");

    void SetUp() override {
        if (!python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
    }

    // A log of one part: header and count rows of the simulated run.
    void write_run(int count, const run_shape& shape = {}) {
        log_writer w(log);
        w.set_servers(three_servers);
        w.header();
        w.rows(0, count, shape);
    }

    run_result plot(std::vector<std::string> args) {
        args.insert(args.begin(), plot_script);
        return run_program(args, dir.path, {}, 120);
    }
    run_result check() { return plot({"--check", log}); }

    // The charts of a log of the simulated run (its frequency is learned).
    void expect_charts(const std::string& out_dir, uint32_t width, uint32_t height, int servers) {
        std::vector<std::string> names = {"ensemble", "loop", "servers", "frequency"};
        for (int i = 0; i < servers; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "server-%02d", i);
            names.push_back(name);
        }
        size_t pngs = 0;
        for (const auto& entry : std::filesystem::directory_iterator(out_dir))
            if (entry.path().extension() == ".png") ++pngs;
        EXPECT_EQ(pngs, names.size());
        for (const auto& name : names) {
            std::string path = out_dir + "/e93224ce-" + name + ".png";
            uint32_t w = 0, h = 0;
            ASSERT_TRUE(png_size(path, &w, &h)) << path << " is missing or not a PNG";
            EXPECT_EQ(w, width) << name;
            EXPECT_EQ(h, height) << name;
        }
    }
};

TEST_F(plot_test, a_run_with_gaps_gives_every_chart_at_its_size) {
    if (!gnuplot_available()) GTEST_SKIP() << "gnuplot is missing";
    write_run(200);
    run_result c = check();
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_TRUE(contains(c.output, "parts: 1, rows: 200, plotted rows: 200, servers: 3")) << c.output;

    struct size_case {
        std::vector<std::string> extra;
        uint32_t width, height;
    };
    const size_case sizes[] = {{{}, 1024, 640}, {{"--size", "640x400"}, 640, 400}};
    int n = 0;
    for (const auto& s : sizes) {
        std::string out = dir.file("out" + std::to_string(n++));
        std::filesystem::create_directory(out);
        std::vector<std::string> args = {log, "-o", out};
        args.insert(args.end(), s.extra.begin(), s.extra.end());
        run_result r = plot(args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(contains(r.output, "warning")) << r.output;
        EXPECT_TRUE(contains(r.output, out + "/e93224ce-server-02.png")) << r.output;
        expect_charts(out, s.width, s.height, 3);
    }
}

TEST_F(plot_test, default_output_is_the_current_directory) {
    if (!gnuplot_available()) GTEST_SKIP() << "gnuplot is missing";
    write_run(20);
    run_result r = plot({"e93224ce.log"});
    ASSERT_EQ(r.status, 0) << r.output;
    expect_charts(dir.path, 1024, 640, 3);
}

// Two starts of logging within one second append a second header to the
// same file: glued onto the last row (rows end without a line feed), or
// right after the first header when no cycle came between.
TEST_F(plot_test, a_second_header_in_the_file_starts_a_second_part) {
    struct case_t {
        const char* name;
        int rows_before, rows_after;
    };
    const case_t cases[] = {{"after rows", 100, 100}, {"right after the first header", 0, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        log_writer w(log);
        w.set_servers(three_servers);
        w.header();
        w.rows(0, c.rows_before, {});
        w.header();
        w.rows(c.rows_before, c.rows_after, {});
        if (c.rows_before > 0) {
            // The glue the plotter has to undo.
            EXPECT_TRUE(contains(read_file(log), "There are 3 peer") &&
                        !contains(read_file(log), "\nThere are 3 peer NTP server hosts configured:\n\nServer  0"));
        }
        run_result r = check();
        ASSERT_EQ(r.status, 0) << r.output;
        std::string want = "parts: 2, rows: " + std::to_string(c.rows_before + c.rows_after) + ",";
        EXPECT_TRUE(contains(r.output, want)) << r.output;
    }
    if (!gnuplot_available()) return;
    std::string out = dir.file("out");
    std::filesystem::create_directory(out);
    run_result r = plot({log, "-o", out});
    ASSERT_EQ(r.status, 0) << r.output;
    // The same servers in both parts: one chart each, not two.
    expect_charts(out, 1024, 640, 3);
}

// Bad logs stop with exit status 1 and a message naming the line.
struct malformed_case {
    const char* name;
    // Changes the lines of a good log of 60 rows (line 1 = index 0; the
    // header is lines 1..8, line 9 is empty, rows are lines 10..69);
    // returns the line the message must name.
    std::function<int(std::vector<std::string>&)> spoil;
};

const malformed_case malformed_cases[] = {
    {"letter_in_a_value",
     [](std::vector<std::string>& l) {
         size_t at = l[19].rfind('.');
         l[19][at + 1] = 'x';
         return 20;
     }},
    {"row_without_one_server_group",
     [](std::vector<std::string>& l) {
         l[29].erase(14, 28);
         return 30;
     }},
    {"row_with_an_extra_field", [](std::vector<std::string>& l) { l[39] += "  +1.000"; return 40; }},
    {"empty_line_among_the_rows",
     [](std::vector<std::string>& l) {
         l.insert(l.begin() + 49, "");
         return 50;
     }},
    {"row_cut_short_in_the_middle_of_the_file",
     [](std::vector<std::string>& l) {
         l[24].resize(l[24].size() / 2);
         return 25;
     }},
    {"nul_byte_in_a_row",
     [](std::vector<std::string>& l) {
         l[14][20] = '\0';
         return 15;
     }},
    {"header_counts_more_servers_than_it_lists",
     [](std::vector<std::string>& l) {
         l[0] = "There are 4 peer NTP server hosts configured:";
         return 6;
     }},
    {"header_with_too_many_servers",
     [](std::vector<std::string>& l) {
         l[0] = "There are 23 peer NTP server hosts configured:";
         return 1;
     }},
    {"server_listed_out_of_order",
     [](std::vector<std::string>& l) {
         l[3] = "Server  7 = 192.0.2.10";
         return 4;
     }},
    {"column_titles_of_another_server_count",
     [](std::vector<std::string>& l) {
         l[7].erase(16, 28);
         return 8;
     }},
    // T1 is 32-bit NTP seconds: a larger stamp is no time of any row.
    {"time_stamp_beyond_ntp_seconds",
     [](std::vector<std::string>& l) {
         l[44] = "4294967297.000" + l[44].substr(l[44].find(' '));
         return 45;
     }},
    {"not_a_log_at_all",
     [](std::vector<std::string>& l) {
         l.insert(l.begin(), "hello");
         return 1;
     }},
};

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

class plot_malformed_test : public plot_test, public ::testing::WithParamInterface<malformed_case> {};

TEST_P(plot_malformed_test, names_the_line_and_draws_nothing) {
    write_run(60);
    std::vector<std::string> lines = split_lines(read_file(log));
    ASSERT_EQ(lines.size(), 69u);
    int line = GetParam().spoil(lines);
    write_file(log, join_lines(lines));
    for (const auto& args : {std::vector<std::string>{"--check", log}, std::vector<std::string>{log}}) {
        run_result r = plot(args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(contains(r.output, "e93224ce.log: line " + std::to_string(line) + ": ")) << r.output;
        EXPECT_FALSE(contains(r.output, "Traceback")) << r.output;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().extension(), ".png") << entry.path();
}

INSTANTIATE_TEST_SUITE_P(bad_logs, plot_malformed_test, ::testing::ValuesIn(malformed_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A log copied or left while the program was writing it ends inside its
// last row or header: the complete rows are plotted and a warning names
// the cut line.
struct cut_case {
    const char* name;
    // Where to cut the good log of 60 rows (a part of 3 servers).
    std::function<size_t(const std::string&)> at;
    int rows;              // complete rows left
    const char* warning;   // expected in the output, "" for none
};

size_t last_row_start(const std::string& text) { return text.rfind('\n') + 1; }

const cut_case cut_cases[] = {
    {"in_the_time_stamp", [](const std::string& t) { return last_row_start(t) + 5; }, 59, "line 69: the last row is incomplete"},
    {"inside_a_number", [](const std::string& t) { return last_row_start(t) + 30; }, 59, "line 69: the last row is incomplete"},
    {"between_two_fields",
     [](const std::string& t) { return t.find("   ", last_row_start(t) + 14); }, 59, "line 69: the last row is incomplete"},
    {"inside_the_frequency_exponent",
     [](const std::string& t) { return t.rfind('e') + 2; }, 59, "line 69: the last row is incomplete"},
    {"after_the_line_feed_of_the_last_row", [](const std::string& t) { return last_row_start(t); }, 59, ""},
    {"inside_an_appended_header",
     [](const std::string& t) { return t.find("Server  1", t.size() - 700); }, 60, "the file ends inside a header"},
    {"in_the_first_words_of_an_appended_header",
     [](const std::string& t) { return t.rfind("There are") + 3; }, 60, "the file ends inside a header"},
    {"in_the_first_line_of_an_appended_header",
     [](const std::string& t) { return t.rfind("peer NTP") + 6; }, 60, "the file ends inside a header"},
    {"in_a_server_name_of_an_appended_header",
     [](const std::string& t) { return t.rfind("192.0.2") + 4; }, 60, "the file ends inside a header"},
    {"in_the_column_titles_of_an_appended_header",
     [](const std::string& t) { return t.rfind("LoopFilt"); }, 60, "the file ends inside a header"},
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class plot_cut_test : public plot_test, public ::testing::WithParamInterface<cut_case> {};

TEST_P(plot_cut_test, plots_the_complete_rows) {
    write_run(60);
    if (contains(GetParam().name, "appended_header")) {
        log_writer w(log);
        w.header();
    }
    std::string text = read_file(log);
    write_file(log, text.substr(0, GetParam().at(text)));
    run_result r = check();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "rows: " + std::to_string(GetParam().rows) + ",")) << r.output;
    if (*GetParam().warning) {
        EXPECT_TRUE(contains(r.output, GetParam().warning)) << r.output;
    } else {
        EXPECT_FALSE(contains(r.output, "warning")) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(cut_logs, plot_cut_test, ::testing::ValuesIn(cut_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(plot_test, a_cut_log_still_gives_its_charts) {
    if (!gnuplot_available()) GTEST_SKIP() << "gnuplot is missing";
    write_run(40);
    std::string text = read_file(log);
    write_file(log, text.substr(0, text.size() - 17));
    run_result r = plot({log});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "warning: line 49: the last row is incomplete")) << r.output;
    expect_charts(dir.path, 1024, 640, 3);
}

TEST_F(plot_test, logs_without_a_row_to_plot_are_refused) {
    struct case_t {
        const char* name;
        std::function<void()> make;
        const char* message;
    };
    const case_t cases[] = {
        {"empty file", [&] { write_file(log, ""); }, "the file is empty"},
        {"header only", [&] { write_run(0); }, "no complete data rows"},
        {"header and a cut first row",
         [&] {
             write_run(1);
             std::string t = read_file(log);
             write_file(log, t.substr(0, t.size() - 20));
         },
         "no complete data rows"},
        {"no server ever answered", [&] { write_run(5, {3912345678.25, 5}); }, "no row has a time stamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        c.make();
        run_result r = plot({log});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    }
}

// A log of a run without servers (its header names none) says so, for the
// charts and for --check alike, whether rows follow or not; no chart, no
// report of nothing.
TEST_F(plot_test, a_log_that_names_no_servers_says_so) {
    const struct {
        const char* name;
        int parts;
        int rows;
    } cases[] = {{"header only", 1, 0}, {"header and rows", 1, 4}, {"two parts", 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        log_writer w(log);
        w.set_servers({});
        for (int p = 0; p < c.parts; ++p) {
            w.header();
            w.rows(p * c.rows, c.rows, {});
        }
        for (const auto& args : {std::vector<std::string>{log}, std::vector<std::string>{"--check", log}}) {
            run_result r = plot(args);
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_EQ(r.output, "chronark-plot: " + log + ": the log names no servers\n") << args[0];
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            EXPECT_NE(entry.path().extension(), ".png") << entry.path();
    }
}

// The time axis: NTP seconds to UTC, with NTP era 1 (from 2036-02-07) for
// stamps whose top bit is clear; rows written before any server answered
// carry the stamp 0 and have no time.
TEST_F(plot_test, time_stamps_become_utc) {
    struct case_t {
        run_shape shape;
        int rows;
        const char* expected;
    };
    const case_t cases[] = {
        {{3912345678.25, 0}, 3, "plotted rows: 3, servers: 3, first: 2023-12-23 18:41:18 UTC, last: 2023-12-23 18:41:50 UTC"},
        {{4294967000.5, 0}, 60, "first: 2036-02-07 06:23:20 UTC, last: 2036-02-07 06:39:04 UTC"},
        {{1000.0, 0}, 2, "first: 2036-02-07 06:44:56 UTC, last: 2036-02-07 06:45:12 UTC"},
        {{3912345678.25, 3}, 10, "rows: 10, plotted rows: 7, servers: 3, first: 2023-12-23 18:42:06 UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::filesystem::remove(log);
        write_run(c.rows, c.shape);
        run_result r = check();
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(r.output, c.expected)) << r.output;
        EXPECT_EQ(contains(r.output, "3 row(s) without a time stamp"), c.shape.untimed_rows == 3) << r.output;
    }
}

// A chart gnuplot cannot draw is reported by name; the other charts are
// still drawn, and the status says not all were. The gnuplot found first on
// the PATH here is the real one, except that it stumbles over the ensemble
// chart, whether it reads its programs on its input or from a file.
TEST_F(plot_test, a_chart_that_cannot_be_drawn_does_not_cost_the_others) {
    if (!gnuplot_available()) GTEST_SKIP() << "gnuplot is missing";
    std::string real = run_program({"/bin/sh", "-c", "command -v gnuplot"}, "", {}, 10).output;
    while (!real.empty() && real.back() == '\n') real.pop_back();
    std::filesystem::create_directory(dir.file("bin"));
    std::string spoil = "s|^set output .*ensemble\\.png.*$|\\0\\nthis_is_no_gnuplot_command|";
    write_file(dir.file("bin/gnuplot"),
               "#!/bin/sh\n"
               "if [ $# -gt 0 ]; then sed '" + spoil + "' \"$1\" > \"$1.x\"; exec '" + real + "' \"$1.x\"; fi\n"
               "sed -u '" + spoil + "' | '" + real + "'\n");
    std::filesystem::permissions(dir.file("bin/gnuplot"), std::filesystem::perms::owner_all);
    write_run(30);
    run_result r = run_program({plot_script, log}, dir.path,
                               {"PATH=" + dir.file("bin") + ":/usr/bin:/bin"}, 120);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "ensemble.png not drawn")) << r.output;
    EXPECT_TRUE(contains(r.output, "ensemble.png not drawn: invalid command")) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("e93224ce-ensemble.png")));
    for (const char* name : {"loop", "servers", "frequency", "server-00", "server-01", "server-02"}) {
        uint32_t w = 0, h = 0;
        EXPECT_TRUE(png_size(dir.file(std::string("e93224ce-") + name + ".png"), &w, &h)) << name;
    }
}

// A value that is not a number is no point: a log whose ensemble offset is
// undefined in every row still gives its charts, the ensemble chart saying
// it has nothing to draw.
TEST_F(plot_test, undefined_values_are_no_points) {
    run_shape shape;
    shape.undefined_ensemble = true;
    write_run(30, shape);
    ASSERT_TRUE(contains(read_file(log), "nan"));
    run_result r = plot({"--data", dir.file("data"), log});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("data/ensemble-full-offset.dat")));
    EXPECT_TRUE(contains(read_file(dir.file("data/ensemble.gp")), "no ensemble offset to draw"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("data/server-00-full-offset.dat")));
    if (!gnuplot_available()) return;
    r = plot({log});
    EXPECT_EQ(r.status, 0) << r.output;
    expect_charts(dir.path, 1024, 640, 3);
}

// ---- Hostile logs ----

// A line longer than any the program writes is refused by its number, its
// start and its length, without echoing it or keeping it; an error in a
// line before it is still the one reported.
TEST_F(plot_test, an_overlong_line_is_cut_in_the_message) {
    struct case_t {
        const char* name;
        size_t length;        // of the long line
        int before;           // rows before it (0: the long line is line 1)
        bool bad_row_first;   // line 11 is malformed too
        int line;             // the line the message names
        const char* says;
    };
    const case_t cases[] = {
        {"30 MB across many blocks", 30u << 20, 20, false, 30, "a line of 31457280 bytes"},
        {"1 MB inside one block", 1u << 20, 20, false, 30, "a line of 1048576 bytes"},
        {"as the first line", 3u << 20, 0, false, 1, "a line of 3145728 bytes"},
        {"after a bad row", 30u << 20, 20, true, 11, "field 2 (server 0 S-C)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        std::string text;
        if (c.before) {
            write_run(c.before);
            text = read_file(log);
            if (c.bad_row_first) {
                std::vector<std::string> lines = split_lines(text);
                lines[10].replace(lines[10].find_first_of("+-"), 1, "#");
                text = join_lines(lines);
            }
            text += "\n";
        }
        text += std::string(c.length, '7') + "\n3912345999.250  +0.100\n";
        write_file(log, text);
        run_result r = check();
        EXPECT_EQ(r.status, 1) << r.output.substr(0, 500);
        EXPECT_LT(r.output.size(), 400u) << r.output.substr(0, 500);
        EXPECT_TRUE(contains(r.output, "e93224ce.log: line " + std::to_string(c.line) + ": " + c.says))
            << r.output.substr(0, 500);
        EXPECT_FALSE(contains(r.output, "Traceback")) << r.output.substr(0, 500);
    }
}

// Values near the largest double (and infinities) in every column: each
// chart still has a finite range, the values beyond what it can draw sit
// on its limit and are marked.
TEST_F(plot_test, values_beyond_what_a_chart_can_draw_are_clipped_and_marked) {
    run_shape shape;
    shape.wild = true;
    write_run(30, shape);
    for (const char* wild : {"+10000000000000000109790", "-10000000000000000109790", "+inf"})
        ASSERT_TRUE(contains(read_file(log), wild)) << wild;
    std::string data = dir.file("data");
    run_result r = plot({"--data", data, log});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(contains(r.output, "Warning")) << r.output;
    for (const char* chart : {"ensemble", "loop", "servers", "frequency", "server-00"}) {
        SCOPED_TRACE(chart);
        std::string program = read_file(data + "/" + chart + ".gp");
        for (const std::string& line : split_lines(program)) {
            if (line.rfind("set yrange [", 0) != 0) continue;
            double lo = 0, hi = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "set yrange [%lf:%lf]", &lo, &hi), 2) << line;
            EXPECT_TRUE(std::isfinite(lo) && std::isfinite(hi) && lo < hi) << line;
        }
        std::string marks = read_file(data + "/" + chart + "-full-limit.dat");
        EXPECT_FALSE(marks.empty()) << "no point marked on the limit";
        EXPECT_TRUE(contains(program, "drawn on it")) << "no legend line for the marks";
    }
    std::string ensemble = read_file(data + "/ensemble-full-limit.dat");
    EXPECT_TRUE(contains(ensemble, " 1e+10") && contains(ensemble, " -1e+10")) << ensemble;
    if (!gnuplot_available()) return;
    r = plot({log});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(contains(r.output, "not drawn")) << r.output;
    expect_charts(dir.path, 1024, 640, 3);
}

// Logging started again and again within one second: every start appends
// a header, so a log of 40,000 parts of one row each (more parts than a
// 16-bit count holds). All are read, and their rows counted.
TEST_F(plot_test, a_log_of_forty_thousand_parts_is_read_whole) {
    log_writer w(log);
    w.set_servers(three_servers);
    for (int part = 0; part < 40000; ++part) {
        w.header();
        w.rows(part, 1, {});
    }
    run_result r = check();
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
    EXPECT_TRUE(contains(r.output, "parts: 40000, rows: 40000, plotted rows:")) << r.output.substr(0, 2000);
    EXPECT_TRUE(contains(r.output, "server  0 ntp1.example.net: answered in ")) << r.output.substr(0, 2000);
    EXPECT_FALSE(contains(r.output, "Traceback")) << r.output.substr(0, 2000);
}

// A server name comes from cfg_data: --check prints it with its control
// characters escaped, so it cannot drive the terminal.
TEST_F(plot_test, check_prints_control_characters_of_a_name_escaped) {
    log_writer w(log);
    w.set_servers({"evil\x1b]2;owned\x07\x1b[2J.example.net", "ok"});
    w.header();
    w.rows(0, 5, {});
    run_result r = check();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "server  0 evil\\x1b]2;owned\\x07\\x1b[2J.example.net: answered")) << r.output;
    EXPECT_FALSE(contains(r.output, "\x1b")) << r.output;
}

// ---- What the tool hands gnuplot, for small hand-made logs ----

// One cycle of a hand-made log.
struct cycle_spec {
    const char* answers;              // per server: 'x' answered, '.' did not
    int result = RESULT_NOTHING;      // what the correction step did
    double amount = 0.0;              // the amount it set or shifted (results 0, 1, 16)
    double step = 16.0;               // seconds since the cycle before; negative = the clock was set back
    bool quick = false;               // F6 was acted on in this cycle
    double shift = 0.0;               // added to every answer's offset
};

// Cycles through the program's own statistics and report thread: each
// answer folded in by update_server_stats, the ensemble by form_ensemble,
// a quick sync resetting the statistics as the loop filter does, and the
// row written by print_thread. A cycle without answers leaves the answered
// list as the last cycle left it, as the polling cycle does.
class cycle_writer {
public:
    explicit cycle_writer(const std::string& path, int servers) : log_(path) {
        std::vector<std::string> names;
        for (int i = 0; i < servers; ++i) names.push_back("ntp" + std::to_string(i) + ".example.net");
        log_.set_servers(names);
        reset_server_stats();
    }
    // The Unix time of each cycle's row, NaN for a cycle without an answer.
    std::vector<double> times;

    void header() { log_.header(); }

    void cycle(const cycle_spec& c, bool logged = true) {
        stamp_ += c.step;
        int n = static_cast<int>(std::strlen(c.answers));
        answered_count = 0;
        for (int i = 0; i < n; ++i) {
            if (c.answers[i] != 'x') continue;
            server_record& s = server_table[i];
            s.org_stamp = stamp_ + 0.001 * i;
            s.offset = 0.120 + 0.004 * i + 0.003 * std::sin(double(times.size()) * (i + 1)) + c.shift;
            update_server_stats(i);
            answered_list[answered_count++] = static_cast<int8_t>(i);
        }
        if (answered_count > 0) {
            form_ensemble(answered_count, &ensemble_offset, &ensemble_variance);
            times.push_back(server_table[answered_list[0]].org_stamp - 2208988800.0);
        } else {
            ensemble_offset = 0.0;
            times.push_back(NAN);
        }
        if (c.quick && answered_count > 0) {
            correction = ensemble_offset;
            reset_server_stats();
        } else {
            correction = 0.5 * ensemble_offset;
        }
        drift_freq = 0.0;
        shift_result = c.result;
        shift_block.shift_request = c.amount;
        sleep_error = 3;
        if (!logged) {
            times.pop_back();
            return;
        }
        log_.report();
    }

private:
    log_writer log_;
    double stamp_ = 3912345678.25;
};

// The numbers of the cycles whose times the first column of a data file
// holds: blocks (a line broken between them) joined by " | ", a time that
// is no cycle's as "?". A missing file is "".
std::string cycles_in(const std::string& path, const std::vector<double>& times, bool spans = false) {
    if (!std::filesystem::exists(path)) return "";
    auto cycle_of = [&](double t) {
        for (size_t i = 0; i < times.size(); ++i)
            if (std::fabs(times[i] - t) < 0.0005) return std::to_string(i);
        return std::string("?");
    };
    std::string out;
    bool new_block = false;
    for (const std::string& line : split_lines(read_file(path))) {
        if (line.empty()) {
            new_block = true;
            continue;
        }
        double a = 0, b = 0;
        int got = std::sscanf(line.c_str(), "%lf %lf", &a, &b);
        if (!out.empty()) out += new_block ? " | " : " ";
        new_block = false;
        out += spans && got == 2 ? cycle_of(a) + "-" + cycle_of(b) : cycle_of(a);
    }
    return out;
}

struct data_case {
    const char* name;
    int servers;
    std::vector<cycle_spec> cycles;
    // Expected cycles per data file (see cycles_in): "ensemble", "server-NN",
    // "noanswer" (spans from-to), "coarse", "failed", "quick", "back"; a
    // series not named has to be absent.
    std::vector<std::pair<std::string, std::string>> expected;
    const char* check;                // a line --check has to print
    size_t cut = 0;                   // bytes cut off the end of the log
    const char* warning = "";
};

void PrintTo(const data_case& c, std::ostream* os) { *os << c.name; }

const data_case data_cases[] = {
    {"a_silent_server_is_no_line_at_zero", 3,
     {{"xx."}, {"xx."}, {"xx."}, {"xx."}},
     {{"ensemble", "0 1 2 3"}, {"server-00", "0 1 2 3"}, {"server-01", "0 1 2 3"}},
     "server  2 ntp2.example.net: answered in 0 of 4 rows (0.0 %)"},
    {"a_missed_cycle_breaks_the_line", 3,
     {{"xxx"}, {"x.x"}, {"x.x"}, {"xxx"}, {"xxx"}},
     {{"ensemble", "0 1 2 3 4"}, {"server-00", "0 1 2 3 4"}, {"server-01", "0 | 3 4"},
      {"server-02", "0 1 2 3 4"}},
     "server  1 ntp1.example.net: answered in 3 of 5 rows (60.0 %)"},
    // The rows of cycles without an answer carry the time stamp of cycle 1
    // and the Sigma of its first server: no point for anyone, a span.
    {"rows_without_any_answer_are_a_span_not_points", 2,
     {{"xx"}, {"xx"}, {".."}, {".."}, {"xx"}, {"xx"}},
     {{"ensemble", "0 1 | 4 5"}, {"server-00", "0 1 | 4 5"}, {"server-01", "0 1 | 4 5"},
      {"noanswer", "1-4"}},
     "cycles with answers: 4, without any answer: 2"},
    {"no_answer_at_the_end", 2,
     {{"xx"}, {"xx"}, {"xx"}, {".."}},
     {{"ensemble", "0 1 2"}, {"server-00", "0 1 2"}, {"server-01", "0 1 2"}, {"noanswer", "2-?"}},
     "without any answer: 1"},
    // A quick sync resets every server's mean: the silent server's mean
    // moves, and still it did not answer.
    {"a_quick_sync_is_marked", 3,
     {{"xxx"}, {"xxx"}, {"xxx"}, {"xx.", RESULT_SHIFT_DONE, 0.046875, 16.0, true}, {"xxx"}, {"xxx"}},
     {{"ensemble", "0 1 2 3 4 5"}, {"server-00", "0 1 2 3 4 5"}, {"server-01", "0 1 2 3 4 5"},
      {"server-02", "0 1 2 | 4 5"}, {"quick", "3"}},
     "quick syncs: 1"},
    // A coarse set back makes the time stamps go backwards: a new line.
    {"coarse_sets_and_a_step_back", 2,
     {{"xx"}, {"xx", RESULT_COARSE_DONE, 1.2}, {"xx"}, {"xx", RESULT_COARSE_DONE, -30.0},
      {"xx", RESULT_NOTHING, 0.0, -14.0}, {"xx"}},
     {{"ensemble", "0 1 2 3 | 4 5"}, {"server-00", "0 1 2 3 | 4 5"}, {"server-01", "0 1 2 3 | 4 5"},
      {"coarse", "1 3"}, {"back", "4"}},
     "coarse sets: 2, corrections not possible: 0, quick syncs: 0, time stamp steps back: 1"},
    {"corrections_that_could_not_be_made", 1,
     {{"x"}, {"x", RESULT_RTC_BUSY}, {"x", RESULT_WAIT_MISSED}, {"x", RESULT_COARSE_FAILED, 0.7},
      {"x", RESULT_THREAD_TIMEOUT}, {"x", RESULT_SHIFT_DONE, 0.046875}, {"x", 99}},
     {{"ensemble", "0 1 2 3 4 5 6"}, {"server-00", "0 1 2 3 4 5 6"}, {"failed", "1 2 3 4"}},
     "corrections not possible: 4, quick syncs: 0, time stamp steps back: 0, corrections applied: 1"},
    {"a_cut_last_line_is_left_out", 2,
     {{"xx"}, {"xx"}, {"xx"}, {"xx"}},
     {{"ensemble", "0 1 2"}, {"server-00", "0 1 2"}, {"server-01", "0 1 2"}},
     "rows: 3,", 30, "line 12: the last row is incomplete"},
    {"a_log_of_one_row", 2,
     {{"x."}},
     {{"ensemble", "0"}, {"server-00", "0"}},
     "rows: 1, plotted rows: 1"},
};

class plot_data_test : public plot_test, public ::testing::WithParamInterface<data_case> {};

TEST_P(plot_data_test, points_gaps_and_marks) {
    const data_case& c = GetParam();
    cycle_writer w(log, c.servers);
    w.header();
    for (const auto& cycle : c.cycles) w.cycle(cycle);
    if (c.cut) {
        std::string text = read_file(log);
        write_file(log, text.substr(0, text.size() - c.cut));
    }
    std::string data = dir.file("data");
    run_result r = plot({"--data", data, log});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(contains(r.output, "Traceback")) << r.output;
    EXPECT_TRUE(contains(r.output, c.warning)) << r.output;
    std::vector<std::pair<std::string, std::string>> files = {
        {"ensemble", "ensemble-full-offset.dat"}, {"noanswer", "noanswer.dat"},
        {"coarse", "events-coarse.dat"},          {"failed", "events-failed.dat"},
        {"quick", "events-quick.dat"},            {"back", "events-back.dat"}};
    for (int i = 0; i < c.servers; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "server-%02d", i);
        files.push_back({name, std::string(name) + "-full-offset.dat"});
    }
    for (const auto& [series, file] : files) {
        std::string want;
        for (const auto& e : c.expected)
            if (e.first == series) want = e.second;
        EXPECT_EQ(cycles_in(data + "/" + file, w.times, series == "noanswer"), want) << series;
    }
    // No chart draws a frequency that was never learned.
    EXPECT_FALSE(std::filesystem::exists(data + "/frequency.gp"));
    EXPECT_TRUE(contains(r.output, "no frequency chart: the log holds no learned frequency")) << r.output;
    run_result k = check();
    ASSERT_EQ(k.status, 0) << k.output;
    EXPECT_TRUE(contains(k.output, c.check)) << k.output;
}

INSTANTIATE_TEST_SUITE_P(hand_made_logs, plot_data_test, ::testing::ValuesIn(data_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The event marks have a strip of their own under each panel, so no mark
// lies on a point; corrections up and down are series of their own.
TEST_F(plot_test, marks_stand_clear_of_the_data_and_corrections_show_their_direction) {
    cycle_writer w(log, 2);
    w.header();
    const cycle_spec cycles[] = {{"xx", RESULT_SHIFT_DONE, 0.046875}, {"xx", RESULT_SHIFT_DONE, -0.046875},
                                 {"xx", RESULT_COARSE_DONE, 1.2},     {"xx"},
                                 {"xx", RESULT_SHIFT_DONE, -0.015625}, {"xx", RESULT_RTC_BUSY},
                                 {"xx"},                              {"xx", RESULT_SHIFT_DONE, 0.015625}};
    for (const auto& c : cycles) w.cycle(c);
    std::string data = dir.file("data");
    run_result r = plot({"--data", data, log});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* panel : {"full", "zoom"}) {
        SCOPED_TRACE(panel);
        std::string up = data + "/ensemble-" + panel + "-corrections-up.dat";
        std::string down = data + "/ensemble-" + panel + "-corrections-down.dat";
        EXPECT_EQ(cycles_in(up, w.times), std::string(panel) == "full" ? "0 | 2 | 7" : "2 | 7");
        EXPECT_EQ(cycles_in(down, w.times), std::string(panel) == "full" ? "1 | 4" : "4");
    }
    for (const char* chart : {"ensemble", "loop", "servers", "server-00"}) {
        SCOPED_TRACE(chart);
        // Each plot command with the margins it is drawn in.
        struct plot_cmd {
            std::string text;
            double bottom, top;
        };
        std::vector<plot_cmd> plots;
        double bottom = -1, top = -1;
        bool in_plot = false;
        for (const std::string& line : split_lines(read_file(data + "/" + chart + ".gp"))) {
            std::sscanf(line.c_str(), "set bmargin at screen %lf", &bottom);
            std::sscanf(line.c_str(), "set tmargin at screen %lf", &top);
            if (line.rfind("plot ", 0) == 0) {
                plots.push_back({line, bottom, top});
                in_plot = !line.empty() && line.back() == '\\';
            } else if (in_plot) {
                plots.back().text += line;
                in_plot = !line.empty() && line.back() == '\\';
            }
        }
        int strips = 0;
        for (size_t i = 0; i < plots.size(); ++i) {
            const plot_cmd& p = plots[i];
            if (!contains(p.text, "events-")) continue;
            ++strips;
            EXPECT_FALSE(contains(p.text, "-offset.dat") || contains(p.text, "corrections")) << p.text;
            // The strip lies under the data plot drawn just before it.
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(contains(plots[i - 1].text, "-full-") || contains(plots[i - 1].text, "-zoom-"));
            EXPECT_LT(p.top, plots[i - 1].bottom) << p.text;
            EXPECT_GT(p.bottom, 0.0);
        }
        EXPECT_EQ(strips, 2) << "one strip of marks under each panel";
    }
}

// A log denser than the chart's pixels: each column keeps its smallest and
// largest value, so a one-cycle spike stays; a silence of many columns
// breaks the line, a single missed cycle (far below a column) does not.
TEST_F(plot_test, a_dense_log_is_thinned_to_the_pixels_and_keeps_its_spikes) {
    cycle_writer w(log, 2);
    w.header();
    for (int i = 0; i < 3000; ++i) {
        cycle_spec c{i >= 2000 && i < 2100 ? ".." : i == 500 ? "x." : "xx"};
        if (i == 1500) c.shift = 2.0;
        w.cycle(c);
    }
    std::string data = dir.file("data");
    run_result r = plot({"--data", data, "--size", "200x200", log});
    ASSERT_EQ(r.status, 0) << r.output;
    struct series {
        std::vector<std::vector<double>> blocks;  // times
        double max = -1e9;
        size_t points = 0;
    };
    auto read_series = [](const std::string& path) {
        series out;
        out.blocks.emplace_back();
        for (const std::string& line : split_lines(read_file(path))) {
            if (line.empty()) {
                if (!out.blocks.back().empty()) out.blocks.emplace_back();
                continue;
            }
            double t = 0, v = 0;
            if (std::sscanf(line.c_str(), "%lf %lf", &t, &v) != 2) continue;
            out.blocks.back().push_back(t);
            out.max = std::max(out.max, v);
            ++out.points;
        }
        if (out.blocks.back().empty()) out.blocks.pop_back();
        return out;
    };
    for (const char* file : {"ensemble-full-offset.dat", "server-00-full-offset.dat", "server-01-full-offset.dat"}) {
        SCOPED_TRACE(file);
        series s = read_series(data + "/" + file);
        EXPECT_GT(s.max, 2.0);
        EXPECT_LE(s.points, 2u * 200u);
        EXPECT_GE(s.points, 200u);
        // Broken once, at the silence: before cycle 2000, after cycle 2099.
        ASSERT_EQ(s.blocks.size(), 2u);
        EXPECT_LT(s.blocks[0].back(), w.times[1999] + 0.5);
        EXPECT_GT(s.blocks[1].front(), w.times[2100] - 0.5);
    }
    EXPECT_EQ(cycles_in(data + "/noanswer.dat", w.times, true), "1999-2100");
}

// A log of several megabytes is checked and converted by worker processes,
// batch by batch: the rows still come in the order of the file, and a bad
// row or a cut last row is still named by its line.
TEST_F(plot_test, a_long_log_read_by_workers_keeps_its_order_and_line_numbers) {
    cycle_writer w(log, 22);
    w.header();
    std::string all(22, 'x');
    // More batches than the workers have in hand at once (4096 rows each).
    for (int i = 0; i < 25000; ++i) w.cycle({all.c_str(), RESULT_NOTHING, 0.0, i == 20000 ? -100.0 : 16.0});
    std::string good = read_file(log);
    // The workers take over from 4 MiB on.
    ASSERT_GT(good.size(), 5u << 20) << "too short to be read by the workers";
    // Row k stands on line 29 + k (a header of 27 lines, then an empty one).
    run_result k = check();
    ASSERT_EQ(k.status, 0) << k.output;
    EXPECT_TRUE(contains(k.output, "rows: 25000,")) << k.output;
    EXPECT_TRUE(contains(k.output, "time stamp steps back: 1")) << k.output;
    EXPECT_TRUE(contains(k.output, "(line 20029)")) << k.output;

    std::vector<std::string> lines = split_lines(good);
    lines[28 + 15000].insert(30, "x");
    write_file(log, join_lines(lines));
    k = check();
    EXPECT_EQ(k.status, 1) << k.output;
    EXPECT_TRUE(contains(k.output, "e93224ce.log: line 15029: ")) << k.output;

    write_file(log, good.substr(0, good.size() - 40));
    k = check();
    EXPECT_EQ(k.status, 0) << k.output;
    EXPECT_TRUE(contains(k.output, "rows: 24999,")) << k.output;
    EXPECT_TRUE(contains(k.output, "line 25028: the last row is incomplete")) << k.output;
}

// Twenty-two servers, none of which answers once the log is started: every
// row carries the time stamp of the last answer before it, so there is no
// time to draw on; a clear message, and --check still reports.
TEST_F(plot_test, twenty_two_silent_servers_give_a_message) {
    cycle_writer w(log, 22);
    std::string all(22, 'x'), none(22, '.');
    w.cycle({all.c_str()}, false);
    w.header();
    for (int i = 0; i < 5; ++i) w.cycle({none.c_str()});
    run_result r = plot({log});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "no server answered in any of the 5 rows")) << r.output;
    EXPECT_FALSE(contains(r.output, "Traceback")) << r.output;
    run_result k = check();
    EXPECT_EQ(k.status, 0) << k.output;
    EXPECT_TRUE(contains(k.output, "without any answer: 5")) << k.output;
    EXPECT_TRUE(contains(k.output, "server 21 ntp21.example.net: answered in 0 of 5 rows")) << k.output;
}

// Server names come from cfg_data and output directories from the command
// line: neither may turn into gnuplot commands.
TEST_F(plot_test, names_and_paths_cannot_steer_gnuplot) {
    if (!gnuplot_available()) GTEST_SKIP() << "gnuplot is missing";
    log_writer w(log);
    w.set_servers({"a'.system('touch pwned1').'b", "x\";system(\"touch pwned2\");\"y",
                   "`touch pwned3`@{^_}&{}\\"});
    w.header();
    w.rows(0, 20, {});
    std::string out = dir.file("o'ut \"dir\" `touch pwned4`");
    std::filesystem::create_directory(out);
    run_result r = plot({log, "-o", out});
    ASSERT_EQ(r.status, 0) << r.output;
    expect_charts(out, 1024, 640, 3);
    for (const char* bad : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
        EXPECT_FALSE(std::filesystem::exists(dir.file(bad))) << bad;
        EXPECT_FALSE(std::filesystem::exists(out + "/" + bad)) << bad;
    }
}

TEST(plot_command_line, bad_use_gives_status_1_and_a_reason) {
    if (!python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
    temp_dir dir;
    write_file(dir.file("x.log"), "There are 0 peer NTP server hosts configured:\n\n");
    struct case_t {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const case_t cases[] = {
        {{}, 1, "chronark-plot: name a log file\nusage: chronark-plot LOGFILE"},
        {{"a.log", "b.log"}, 1, "chronark-plot: one log file at a time: a.log and b.log\nusage: chronark-plot LOGFILE"},
        {{"a.log", "plots"}, 1, "chronark-plot: one log file at a time: a.log and plots\nusage: chronark-plot LOGFILE"},
        {{"-x", "a.log"}, 1, "chronark-plot: unknown option -x\nusage: chronark-plot LOGFILE"},
        {{"x.log", "-o"}, 1, "chronark-plot: -o needs a value\nusage: chronark-plot LOGFILE"},
        {{"x.log", "--size", "12"}, 1, "--size wants WIDTHxHEIGHT"},
        {{"x.log", "--size", "99999x100"}, 1, "--size wants WIDTHxHEIGHT"},
        {{"missing.log"}, 1, "cannot read missing.log: No such file or directory"},
        {{"-h"}, 0, "usage: chronark-plot LOGFILE"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {plot_script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_program(argv, dir.path, {}, 30);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    }
}

// The script without its package (copied alone) says what is missing.
TEST(plot_command_line, a_script_without_its_package_says_so) {
    if (!python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
    temp_dir dir;
    std::filesystem::copy_file(plot_script, dir.file("chronark-plot"));
    run_result r = run_program({dir.file("chronark-plot"), "--help"}, dir.path, {}, 30);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "chronark-plot: its chronark_plot package is missing")) << r.output;
    EXPECT_FALSE(contains(r.output, "Traceback")) << r.output;
}

TEST(plot_command_line, output_directory_is_made_and_a_file_refused) {
    if (!python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
    if (!gnuplot_available()) GTEST_SKIP() << "gnuplot is missing";
    temp_dir dir;
    log_writer w(dir.file("a.log"));
    w.set_servers({"one"});
    w.header();
    w.rows(0, 3, {});
    // A missing directory is made, parents and all.
    run_result made = run_program({plot_script, "a.log", "-o", "new/charts"}, dir.path, {}, 60);
    EXPECT_EQ(made.status, 0) << made.output;
    EXPECT_TRUE(std::filesystem::exists(dir.file("new/charts/a-ensemble.png"))) << made.output;
    // A path that is something else is refused, and left as it was.
    write_file(dir.file("plain"), "x");
    run_result file = run_program({plot_script, "a.log", "-o", "plain"}, dir.path, {}, 30);
    EXPECT_EQ(file.status, 1) << file.output;
    EXPECT_TRUE(contains(file.output, "plain is not a directory")) << file.output;
    EXPECT_EQ(read_file(dir.file("plain")), "x");
    // One that cannot be made says why.
    run_result cannot = run_program({plot_script, "a.log", "-o", "plain/sub"}, dir.path, {}, 30);
    EXPECT_EQ(cannot.status, 1) << cannot.output;
    EXPECT_TRUE(contains(cannot.output, "cannot make plain/sub")) << cannot.output;
}

// The whole road: chronark on a real terminal, polling the test responder,
// a jittery one, chronyd and a silent one, logs after F11, and F6 asks for
// a quick sync halfway; the log it wrote is charted.
TEST(plot_real_log, a_log_written_by_a_real_run_is_charted) {
    if (!python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
    if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
    temp_dir dir;
    server_process responder, jittery, chronyd, silent;
    const std::string a = test_address(range_plot, 1), b = test_address(range_plot, 2),
                      c = test_address(range_plot, 3), d = test_address(range_plot, 4);
    // Both responders' clocks run 3 % fast: the clock that follows them is
    // more than 16 ms off at every one-second cycle, so the interval stays
    // at 1 s and every cycle corrects and reports (chronyd, which keeps the
    // host's time, is left behind).
    ASSERT_TRUE(start_responder(&responder, a, {"--jitter", "0.002", "--drift-ppm", "30000"}, 120));
    ASSERT_TRUE(start_responder(&jittery, b, {"--jitter", "0.05", "--seed", "7", "--drift-ppm", "30000"}, 120));
    ASSERT_TRUE(start_chronyd(&chronyd, c));
    ASSERT_TRUE(start_responder(&silent, d, {"--silent"}, 120));
    write_file(dir.file("cfg_data"), "cfg_data\npoll interval = 1\n" + a + "\n" + b + "\n" + c + "\n" + d + "\n");
    write_file(dir.file("rtc_type"), "0\n");
    tmux_session tmux;
    ASSERT_TRUE(tmux_start(&tmux, "chronark-plot-real", dir.path,
                           {"CHRONARK_LOCK=" + dir.file("lock"), "CHRONARK_CLOCK_OFFSET=-0.4"},
                           {CHRONARK_BINARY}));
    ASSERT_TRUE(tmux_wait_for(&tmux, "Open LogFile", 20)) << tmux_capture(&tmux);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F11"}));
    ASSERT_TRUE(tmux_wait_for(&tmux, "CloseLogFile", 10)) << tmux_capture(&tmux);
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().extension() == ".log") log = entry.path().string();
    ASSERT_FALSE(log.empty());
    // Header (10 lines for four servers), the empty line, then one line per row.
    auto wait_rows = [&](size_t rows) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (split_lines(read_file(log)).size() < 11 + rows && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return split_lines(read_file(log)).size() >= 11 + rows;
    };
    ASSERT_TRUE(wait_rows(5)) << read_file(log);
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F6"}));
    ASSERT_TRUE(wait_rows(12)) << read_file(log);
    int pid = tmux_command_pid(&tmux);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(tmux_wait_exit(&tmux, 20), 0) << tmux_capture(&tmux);

    run_result k = run_program({plot_script, "--check", log}, dir.path, {}, 60);
    ASSERT_EQ(k.status, 0) << k.output << "\n" << read_file(log);
    EXPECT_TRUE(contains(k.output, "parts: 1, rows: ")) << k.output;
    EXPECT_TRUE(contains(k.output, "servers: 4, first: 20")) << k.output;
    EXPECT_TRUE(contains(k.output, "server  3 " + d + ": answered in 0 of ")) << k.output;
    EXPECT_TRUE(contains(k.output, "quick syncs: 1,")) << k.output << "\n" << read_file(log);
    EXPECT_FALSE(contains(k.output, "warning")) << k.output;
    EXPECT_FALSE(contains(k.output, "server  0 " + a + ": answered in 0 of ")) << k.output;

    // The silent server is no point anywhere; the others are.
    run_result data = run_program({plot_script, "--data", "data", log}, dir.path, {}, 60);
    ASSERT_EQ(data.status, 0) << data.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("data/server-03-full-offset.dat")));
    for (const char* name : {"ensemble-full-offset", "server-00-full-offset", "server-01-full-offset",
                             "server-02-full-offset", "events-quick"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("data/") + name + ".dat"))) << name;
    if (!gnuplot_available()) return;
    run_result r = run_program({plot_script, log, "--size", "800x480"}, dir.path, {}, 60);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string stem = std::filesystem::path(log).stem().string();
    // The drift is not learned in a run this short: no frequency chart.
    EXPECT_FALSE(std::filesystem::exists(dir.file(stem + "-frequency.png")));
    for (const char* name : {"ensemble", "loop", "servers", "server-00", "server-01", "server-02", "server-03"}) {
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(png_size(dir.file(stem + "-" + name + ".png"), &w, &h)) << name;
        EXPECT_EQ(w, 800u);
        EXPECT_EQ(h, 480u);
    }
}

}  // namespace
