// Tests of the Debian package: built once from this build tree by the
// package.build fixture (tests/CMakeLists.txt), unpacked by each test into
// a temporary root, its files, control fields, manual page and service unit
// checked, and the packaged program run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool have(const std::string& program) {
    return run_program({"/bin/sh", "-c", "command -v " + program}, "", {}, 10).status == 0;
}

// A shell command with its arguments passed as positional parameters
// (never spliced into the command text).
run_result shell(const std::string& script, const std::vector<std::string>& args,
                 const std::string& dir, double timeout_s = 60) {
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir, {}, timeout_s);
}

class package_test : public ::testing::Test {
protected:
    temp_dir dir;
    std::string deb;                       // the built package
    std::string root = dir.file("root");   // where it is unpacked

    void SetUp() override {
        if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is missing";
        // The fixture's own directory holds the one package it made (the
        // build tree's own packages never meet it).
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(CHRONARK_PACKAGE_DIR, error))
            if (entry.path().extension() == ".deb") {
                ASSERT_TRUE(deb.empty()) << "two packages: " << deb << ", " << entry.path();
                deb = entry.path().string();
            }
        ASSERT_FALSE(deb.empty()) << "no package in " << CHRONARK_PACKAGE_DIR << " (made by the package.build test)";
        run_result x = shell("exec dpkg-deb -x \"$1\" \"$2\"", {deb, root}, dir.path);
        ASSERT_EQ(x.status, 0) << x.output;
    }

    std::string field(const char* name) {
        run_result r = shell("exec dpkg-deb -f \"$1\" \"$2\"", {deb, name}, dir.path);
        return r.status == 0 ? r.output : "";
    }
};

TEST_F(package_test, control_fields_name_the_package_and_what_it_needs) {
    EXPECT_EQ(std::filesystem::path(deb).filename().string().rfind("chronark_1.2.0_", 0), 0u) << deb;
    struct case_t {
        const char* field;
        std::vector<std::string> parts;
    };
    const case_t cases[] = {
        {"Package", {"chronark"}},
        {"Version", {"1.2.0"}},
        {"Maintainer", {"CHRONARK"}},
        {"Depends", {"libc6", "libstdc++6", "libgcc-s1"}},
        {"Recommends", {"gnuplot-nox", "python3", "python3-numpy"}},
        {"Description", {"NTP client"}},
        // A time daemon as Debian's others are: installing it replaces the
        // machine's time service in one step.
        {"Provides", {"time-daemon"}},
        {"Conflicts", {"time-daemon"}},
        {"Replaces", {"time-daemon"}},
    };
    for (const auto& c : cases) {
        std::string value = field(c.field);
        ASSERT_FALSE(value.empty()) << c.field;
        for (const auto& part : c.parts) EXPECT_TRUE(contains(value, part)) << c.field << ": " << value;
    }
    // The maintainer is the project, at an address of its own.
    std::string maintainer = field("Maintainer");
    EXPECT_TRUE(contains(maintainer, "CHRONARK developers <")) << maintainer;
    for (const char* example : {"example.", "noreply"}) EXPECT_FALSE(contains(maintainer, example)) << maintainer;
    // The screen library: ncursesw itself or its terminfo half.
    std::string depends = field("Depends");
    EXPECT_TRUE(contains(depends, "libncursesw6") || contains(depends, "libtinfo6")) << depends;
    // Nothing the program does not use.
    for (const char* needless : {"gnuplot", "python", "systemd", "chrony"})
        EXPECT_FALSE(contains(depends, needless)) << depends;
}

TEST_F(package_test, holds_the_program_its_tools_and_files) {
    struct case_t {
        const char* path;
        bool executable;
    };
    const case_t cases[] = {
        {"usr/bin/chronark", true},
        {"usr/bin/chronark-plot", true},
        // The plot script's package, where the script looks for it (every
        // module of it: see below).
        {"usr/share/chronark/chronark_plot/__init__.py", false},
        {"usr/lib/systemd/system/chronark.service", false},
        {"usr/share/man/man1/chronark.1.gz", false},
        {"usr/share/man/man1/chronark-plot.1.gz", false},
        {"usr/share/doc/chronark/copyright", false},
        {"usr/share/doc/chronark/changelog.gz", false},
    };
    for (const auto& c : cases) {
        struct stat st;
        std::string path = root + "/" + c.path;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << c.path << " is not in the package";
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
        EXPECT_EQ((st.st_mode & 0111) != 0, c.executable) << c.path;
        EXPECT_EQ(st.st_mode & 022, 0u) << c.path << " is writable by others";
    }

    // Every module of the plot package in the source tree is installed,
    // the same bytes (the install rules list them by name).
    int modules = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(CHRONARK_SOURCE_DIR) + "/tools/chronark_plot")) {
        if (entry.path().extension() != ".py") continue;
        ++modules;
        std::string installed = root + "/usr/share/chronark/chronark_plot/" + entry.path().filename().string();
        EXPECT_EQ(read_file(installed), read_file(entry.path().string())) << installed;
    }
    EXPECT_GE(modules, 5);

    // No byte code of a run from the source tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        EXPECT_NE(entry.path().filename(), "__pycache__") << entry.path();

    // The packaged program runs: two arguments give the usage text, exit 1.
    temp_dir run_dir;
    run_result r = run_program({root + "/usr/bin/chronark", "ntp1.example.net", "16"}, run_dir.path,
                               {"CHRONARK_LOCK=" + run_dir.file("chronark.lock")}, 30);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "This program requires three arguments when used without a cfgdata file:"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "Press any key to quit and try again")) << r.output;

    if (access("/usr/bin/python3", X_OK) == 0) {
        run_result p = run_program({root + "/usr/bin/chronark-plot", "--help"}, run_dir.path, {}, 30);
        EXPECT_EQ(p.status, 0) << p.output;
        EXPECT_TRUE(contains(p.output, "usage: chronark-plot LOGFILE")) << p.output;
        // It reads a log through its installed package.
        if (run_program({"/usr/bin/python3", "-c", "import numpy"}, run_dir.path, {}, 30).status == 0) {
            write_file(run_dir.file("e93224ce.log"),
                       "There are 1 peer NTP server hosts configured:\n\nServer  0 = a\n\n" +
                           std::string(16, ' ') + "          #  0              \n   TimeStamp      S-C     Mean"
                           "     Sigma    Ensemb.   Sigma    LoopFilt    FreqOffset     Corr.\n\n"
                           "3912345678.250    +0.100   +0.100    0.010    +0.100    0.003     +0.080   +0.000e+00"
                           "        0");
            run_result c = run_program({root + "/usr/bin/chronark-plot", "--check", "e93224ce.log"}, run_dir.path,
                                       {}, 30);
            EXPECT_EQ(c.status, 0) << c.output;
            EXPECT_TRUE(contains(c.output, "parts: 1, rows: 1, plotted rows: 1")) << c.output;
        }
    }
}

// A manual page of the package as text, as man shows it on 80 columns.
run_result rendered_page(const std::string& page, const std::string& dir) {
    if (have("man"))
        return run_program({"/bin/sh", "-c", "MANWIDTH=80 LC_ALL=C.UTF-8 exec man -l \"$0\"", page}, dir, {}, 30);
    return shell("gzip -dc \"$1\" | LC_ALL=C.UTF-8 groff -man -Tutf8 -P-c", {page}, dir);
}

TEST_F(package_test, manual_pages_render_without_warnings_and_say_what_they_must) {
    if (!have("groff") || !have("gzip")) GTEST_SKIP() << "groff or gzip is missing";
    struct page_case {
        const char* page;
        std::vector<std::string> parts;
    };
    const page_case pages[] = {
        {"chronark.1.gz",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "KEYS", "ENVIRONMENT", "FILES", "EXIT STATUS", "SEE ALSO",
          "poll interval = ", "polling interval = ", "CHRONARK_CLOCK_DRIFT_PPM", "CHRONARK_RTC_REGA",
          "CHRONARK_LOCK", "CHRONARK_LOG", "CHRONARK_METRICS", "--status", "/run/chronark/status", "TZ", "rtc_type",
          "suspects", "F11", "F12", "chronark-plot(1)",
          "odd multiple of 1/64 s", "+17/64 s (+0.27 s)",
          "\"Unable to Set the Requested Video Mode, press a key to exit\"", "time-sync.target",
          "/usr/lib/systemd/system/chronark.service"}},
        {"chronark-plot.1.gz",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO", "--check", "--size",
          "chronark(1)", "gnuplot(1)"}},
    };
    for (const page_case& c : pages) {
        SCOPED_TRACE(c.page);
        std::string page = root + "/usr/share/man/man1/" + c.page;
        // -ww: every warning; -z: no output but the warnings.
        run_result w = shell("gzip -dc \"$1\" | groff -man -Tutf8 -ww -z", {page}, dir.path);
        EXPECT_EQ(w.status, 0) << w.output;
        EXPECT_EQ(w.output, "");
        run_result text = rendered_page(page, dir.path);
        ASSERT_EQ(text.status, 0) << text.output;
        // Rendered lines are joined, so a phrase may run across a line end.
        std::string flat;
        for (char ch : text.output) {
            if (ch == '\n') ch = ' ';
            if (ch != ' ' || flat.empty() || flat.back() != ' ') flat += ch;
        }
        for (const std::string& part : c.parts) EXPECT_TRUE(contains(flat, part)) << part;
        // The old figures must not come back.
        for (const char* wrong : {"1/32 s", "+0.25 s", "2025"}) EXPECT_FALSE(contains(flat, wrong)) << wrong;
        // Every unit path it names is where the package puts the unit.
        const std::string unit = "/lib/systemd/system/chronark.service";
        EXPECT_EQ(count_of(flat, unit), count_of(flat, "/usr" + unit)) << flat;
    }
}

// The doc files: the changelog as Debian keeps it (gzip -9n, so the package
// is reproducible), its top entry the package's version, and the manual
// pages dated by that entry, not by the day they were built.
TEST_F(package_test, changelog_and_copyright_are_there_and_date_the_manual_pages) {
    if (!have("gzip")) GTEST_SKIP() << "gzip is missing";
    std::string doc = root + "/usr/share/doc/chronark/";
    std::string changelog_gz = read_file(doc + "changelog.gz");
    ASSERT_GE(changelog_gz.size(), 10u);
    // Magic, deflate, no flags (no file name), a modification time of zero.
    EXPECT_EQ(changelog_gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(changelog_gz.substr(3, 5), std::string(5, '\0')) << "a name or a time stamp in changelog.gz";
    run_result changelog = shell("exec gzip -dc \"$1\"", {doc + "changelog.gz"}, dir.path);
    ASSERT_EQ(changelog.status, 0) << changelog.output;
    EXPECT_EQ(changelog.output, read_file(std::string(CHRONARK_SOURCE_DIR) + "/dist/changelog"));
    std::string version = field("Version");
    while (!version.empty() && version.back() == '\n') version.pop_back();
    EXPECT_EQ(changelog.output.rfind("chronark (" + version + ") ", 0), 0u) << changelog.output;
    std::smatch date;
    ASSERT_TRUE(std::regex_search(changelog.output, date,
                                  std::regex("\n -- .+ <.+>  [A-Z][a-z]{2}, ([0-9]{1,2}) ([A-Z][a-z]{2}) "
                                             "([0-9]{4}) [0-9:]{8} [-+][0-9]{4}\n")))
        << changelog.output;
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char iso[48];
    std::snprintf(iso, sizeof iso, "%s-%02zu-%02d", date[3].str().c_str(), months.find(date[2].str()) / 3 + 1,
                  std::stoi(date[1].str()));

    std::string copyright = read_file(doc + "copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
              0u)
        << copyright;
    for (const char* part : {"\nUpstream-Name: chronark\n", "\nFiles: *\n", "\nCopyright: 2026 the CHRONARK developers\n",
                             "\nLicense: ISC\n", "\n Permission to use, copy, modify, and/or distribute this software",
                             "DISCLAIMS ALL WARRANTIES"})
        EXPECT_TRUE(contains(copyright, part)) << part;

    for (const char* page : {"chronark.1.gz", "chronark-plot.1.gz"}) {
        run_result source = shell("exec gzip -dc \"$1\"", {root + "/usr/share/man/man1/" + page}, dir.path);
        ASSERT_EQ(source.status, 0) << page;
        std::string th = source.output.substr(0, source.output.find('\n'));
        EXPECT_TRUE(contains(th, std::string(" \"") + iso + "\" ")) << page << ": " << th << ", released " << iso;
        EXPECT_TRUE(contains(th, "\"chronark " + version + "\"")) << page << ": " << th;
    }
}

// lintian, Debian's package checker: no error and no warning.
TEST_F(package_test, lintian_finds_no_error_and_no_warning) {
    if (!have("lintian")) GTEST_SKIP() << "lintian is missing (tools/setup.sh installs it)";
    run_result r = run_program({"/usr/bin/env", "lintian", "--tag-display-limit", "0", deb}, dir.path, {}, 170);
    ASSERT_NE(r.status, -1) << r.output;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    }
    // Status 2 is lintian's own failure (not a verdict on the package).
    EXPECT_NE(r.status, 2) << r.output;
}

// The unit is a time provider: it pulls in time-sync.target and is ordered
// before it, so whatever waits for synchronised time waits for it; and it
// is never ordered after the target it provides (an ordering loop).
TEST_F(package_test, service_unit_is_ordered_as_a_time_provider) {
    std::string unit = read_file(root + "/usr/lib/systemd/system/chronark.service");
    // The words of each ordering key of [Unit], repeated keys together.
    std::map<std::string, std::vector<std::string>> keys;
    std::istringstream lines(unit);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        size_t eq = line.find('=');
        if (section != "[Unit]" || eq == std::string::npos) continue;
        std::istringstream words(line.substr(eq + 1));
        for (std::string w; words >> w;) keys[line.substr(0, eq)].push_back(w);
    }
    auto has = [&](const char* key, const char* unit_name) {
        const auto& v = keys[key];
        return std::find(v.begin(), v.end(), unit_name) != v.end();
    };
    struct order_case {
        const char* key;
        const char* unit;
        bool present;
    };
    const order_case cases[] = {
        {"Before", "time-sync.target", true},
        {"Wants", "time-sync.target", true},
        {"After", "time-sync.target", false},
        {"Requires", "time-sync.target", false},
        {"After", "network-online.target", true},
        {"Wants", "network-online.target", true},
        {"Conflicts", "systemd-timesyncd.service", true},
    };
    for (const order_case& c : cases) EXPECT_EQ(has(c.key, c.unit), c.present) << c.key << "=" << c.unit;
}

// systemd-analyze checks the unit offline: every key known, the program
// there, and the sandbox as tight as a clock-setting service can have it.
TEST_F(package_test, service_unit_verifies_and_keeps_only_the_clock_privilege) {
    std::string unit_path = root + "/usr/lib/systemd/system/chronark.service";
    std::string unit = read_file(unit_path);
    struct directive {
        const char* line;
        bool present;
    };
    const directive directives[] = {
        {"ExecStart=/usr/bin/chronark\n", true},
        {"WorkingDirectory=/var/lib/chronark\n", true},
        {"StateDirectory=chronark\n", true},
        {"RuntimeDirectory=chronark\n", true},
        {"Environment=CHRONARK_CLOCK=system\n", true},
        {"RuntimeDirectoryPreserve=yes\n", true},
        // The system clock's lock path is fixed in the program.
        {"CHRONARK_LOCK", false},
        {"AmbientCapabilities=CAP_SYS_TIME\n", true},
        {"CapabilityBoundingSet=CAP_SYS_TIME\n", true},
        {"NoNewPrivileges=yes\n", true},
        {"ProtectSystem=strict\n", true},
        {"ProtectHome=yes\n", true},
        {"PrivateTmp=yes\n", true},
        {"ProtectProc=invisible\n", true},
        {"RestrictRealtime=yes\n", true},
        {"StandardInput=null\n", true},
        {"Restart=on-failure\n", true},
        // Would forbid the one thing the service is for.
        {"ProtectClock=yes", false},
        {"User=root", false},
    };
    for (const auto& d : directives) EXPECT_EQ(contains(unit, d.line), d.present) << d.line;

    if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
    // Point ExecStart at the unpacked program, which verify wants to find;
    // --man=no: the page is checked above, not in the host's man path.
    std::string copy = dir.file("chronark.service");
    std::string text = unit;
    size_t at = text.find("ExecStart=/usr/bin/chronark");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 27, "ExecStart=" + root + "/usr/bin/chronark");
    write_file(copy, text);
    run_result v = run_program({"/usr/bin/env", "systemd-analyze", "verify", "--man=no", copy}, dir.path, {}, 60);
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_EQ(v.output, "") << "warnings about the unit";

    run_result s = run_program({"/usr/bin/env", "systemd-analyze", "security", "--offline=yes", "--no-pager",
                                "--threshold=30", copy},
                               dir.path, {"SYSTEMD_COLORS=0"}, 60);
    if (!contains(s.output, "Overall exposure level")) GTEST_SKIP() << "no offline security check here";
    EXPECT_EQ(s.status, 0) << "exposure above 3.0:\n" << s.output;
}

}  // namespace
