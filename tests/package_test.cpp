// Tests of the Debian package: built with cpack from this build tree,
// unpacked into a temporary root, its files, control fields, manual page
// and service unit checked, and the packaged program run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

std::string build_dir() {
#ifdef CHRONARK_BUILD_DIR
    return CHRONARK_BUILD_DIR;
#else
    return std::filesystem::path(CHRONARK_BINARY).parent_path().string();
#endif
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
        for (const char* tool : {"cpack", "dpkg-deb"})
            if (!have(tool)) GTEST_SKIP() << tool << " is missing";
        // The package goes to the test's own directory (-B), so parallel
        // runs and the build tree's own packages never meet.
        run_result r = run_program({"/bin/sh", "-c", "exec cpack -G DEB -B \"$0\"", dir.file("pkg")},
                                   build_dir(), {}, 90);
        ASSERT_EQ(r.status, 0) << r.output;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("pkg")))
            if (entry.path().extension() == ".deb") deb = entry.path().string();
        ASSERT_FALSE(deb.empty()) << r.output;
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
        {"Recommends", {"gnuplot-nox", "python3"}},
        {"Description", {"NTP client"}},
    };
    for (const auto& c : cases) {
        std::string value = field(c.field);
        ASSERT_FALSE(value.empty()) << c.field;
        for (const auto& part : c.parts) EXPECT_TRUE(contains(value, part)) << c.field << ": " << value;
    }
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
        {"usr/lib/systemd/system/chronark.service", false},
        {"usr/share/man/man1/chronark.1.gz", false},
    };
    for (const auto& c : cases) {
        struct stat st;
        std::string path = root + "/" + c.path;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << c.path << " is not in the package";
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
        EXPECT_EQ((st.st_mode & 0111) != 0, c.executable) << c.path;
        EXPECT_EQ(st.st_mode & 022, 0u) << c.path << " is writable by others";
    }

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
    }
}

TEST_F(package_test, manual_page_renders_without_warnings) {
    std::string page = root + "/usr/share/man/man1/chronark.1.gz";
    if (!have("groff") || !have("gzip")) GTEST_SKIP() << "groff or gzip is missing";
    // -ww: every warning; -z: no output but the warnings.
    run_result w = shell("gzip -dc \"$1\" | groff -man -Tutf8 -ww -z", {page}, dir.path);
    EXPECT_EQ(w.status, 0) << w.output;
    EXPECT_EQ(w.output, "");

    run_result text = have("man")
        ? run_program({"/bin/sh", "-c", "MANWIDTH=80 LC_ALL=C.UTF-8 exec man -l \"$0\"", page}, dir.path, {}, 30)
        : shell("gzip -dc \"$1\" | LC_ALL=C.UTF-8 groff -man -Tutf8 -P-c", {page}, dir.path);
    ASSERT_EQ(text.status, 0) << text.output;
    for (const char* part : {"NAME", "SYNOPSIS", "DESCRIPTION", "KEYS", "ENVIRONMENT", "FILES",
                             "EXIT STATUS", "SEE ALSO", "poll interval = ", "CHRONARK_CLOCK_DRIFT_PPM",
                             "CHRONARK_RTC_REGA", "CHRONARK_LOCK", "TZ", "rtc_type", "suspects", "F11",
                             "F12", "chronark-plot"})
        EXPECT_TRUE(contains(text.output, part)) << part;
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
        {"Environment=CHRONARK_LOCK=/run/chronark/chronark.lock\n", true},
        {"AmbientCapabilities=CAP_SYS_TIME\n", true},
        {"CapabilityBoundingSet=CAP_SYS_TIME\n", true},
        {"NoNewPrivileges=yes\n", true},
        {"ProtectSystem=strict\n", true},
        {"ProtectHome=yes\n", true},
        {"PrivateTmp=yes\n", true},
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
