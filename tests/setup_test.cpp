// Tests of the set-up: tools/setup.sh installs nothing whose installation
// removes another package (checked with apt-get's dry run of exactly what
// it installs, and with stand-ins for apt-get that report a removal), and
// the chronyd the tests and scripts run is found the same
// way by both.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/servers.h"
#include "tests/test_support.h"

namespace {

const std::string source_dir = CHRONARK_SOURCE_DIR;

run_result shell(const std::string& script, const std::vector<std::string>& args,
                 double timeout_s = 60) {
    std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, source_dir, {}, timeout_s);
}

bool installed(const std::string& package) {
    run_result r = shell("dpkg-query -W -f='${Status}' \"$1\" 2>/dev/null", {package});
    return r.output.find("install ok installed") != std::string::npos;
}

std::vector<std::string> setup_packages() {
    run_result r = shell("exec bash tools/setup.sh --list-packages", {});
    std::vector<std::string> out;
    if (r.status != 0) return out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The "Remv" lines of a dry run of installing packages, or "?" plus the
// output when apt-get itself failed.
std::string removals(const std::vector<std::string>& packages) {
    run_result r = shell("exec apt-get -s install --no-install-recommends \"$@\" 2>&1", packages, 120);
    if (r.status != 0) return "? " + r.output;
    std::string found;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Remv ", 0) == 0) found += line + "\n";
    return found;
}

class setup_packages_test : public ::testing::Test {
protected:
    std::vector<std::string> packages;
    void SetUp() override {
        if (shell("command -v apt-get && command -v dpkg-query", {}).status != 0)
            GTEST_SKIP() << "not a Debian system (no apt-get)";
        packages = setup_packages();
        ASSERT_FALSE(packages.empty()) << "tools/setup.sh --list-packages printed nothing";
    }
};

TEST_F(setup_packages_test, lists_no_time_service) {
    // Each of these is a time daemon whose installation replaces the one the
    // machine runs.
    for (const char* daemon : {"chrony", "ntp", "ntpsec", "openntpd", "systemd-timesyncd"})
        for (const std::string& p : packages) EXPECT_NE(p, daemon);
}

TEST_F(setup_packages_test, installing_them_removes_nothing) {
    // Together, as setup.sh installs them, and one at a time, so a removal
    // names the package that causes it.
    EXPECT_EQ(removals(packages), "") << "all of them together";
    for (const std::string& p : packages) EXPECT_EQ(removals({p}), "") << p;
}

TEST_F(setup_packages_test, the_dry_run_sees_a_removal) {
    // The check above is only worth something if it would see one: on a
    // machine that runs systemd-timesyncd, installing chrony removes it.
    if (!installed("systemd-timesyncd")) GTEST_SKIP() << "systemd-timesyncd is not installed here";
    if (installed("chrony")) GTEST_SKIP() << "chrony is installed here";
    std::string removed = removals({"chrony"});
    if (removed.rfind("? ", 0) == 0) GTEST_SKIP() << "apt-get knows no chrony: " << removed;
    EXPECT_NE(removed.find("Remv systemd-timesyncd"), std::string::npos) << removed;
}

// tools/setup.sh itself, run in a copy of the tree whose apt-get, dpkg-query
// and cmake are stubs: on a machine with systemd-timesyncd installed, a dry
// run that would remove anything stops it before any package is touched,
// and one that removes nothing installs exactly the missing packages.
struct setup_guard_case {
    const char* name;
    const char* installed;    // packages dpkg-query reports installed ("*": all)
    const char* dry_run;      // what "apt-get -s install" prints
    int status;
    bool installs;            // "apt-get install -y" was called
    const char* message;      // in the output, or ""
};

const setup_guard_case setup_guard_cases[] = {
    {"removes_nothing_installs_the_missing", "systemd-timesyncd g++",
     "Inst cmake (3.25.1-1 Debian:12/stable [amd64])\nConf cmake (3.25.1-1 Debian:12/stable [amd64])\n", 0, true, ""},
    {"would_remove_the_time_service", "systemd-timesyncd",
     "Remv systemd-timesyncd [252.38-1~deb12u1]\nInst chrony (4.3-2+deb12u1 Debian:12/stable [amd64])\n", 1, false,
     "Remv systemd-timesyncd"},
    {"would_remove_anything_else", "systemd-timesyncd",
     "Remv libfoo1 [1.0-1]\nInst libfoo2 (2.0-1 Debian:12/stable [amd64])\n", 1, false, "nothing was installed"},
    {"everything_there_touches_nothing", "*", "", 0, false, ""},
};

class setup_guard : public ::testing::TestWithParam<setup_guard_case> {};

TEST_P(setup_guard, never_installs_what_would_remove_a_package) {
    const setup_guard_case& c = GetParam();
    temp_dir tree;
    std::string bin = tree.file("bin");
    std::string calls = tree.file("calls");
    ASSERT_EQ(shell("mkdir -p \"$1/tools\" \"$2\" && cp tools/setup.sh tools/fresh_build_dir.sh \"$1/tools/\"", {tree.path, bin}).status, 0);
    // The stand-ins note each call; the chronyd fetch is not this test's.
    write_file(tree.file("tools/fetch_chronyd.sh"), "echo fetch >>\"$CALLS\"\n");
    write_file(tree.file("dry_run"), c.dry_run);
    auto stub = [&](const std::string& name, const std::string& body) {
        write_file(bin + "/" + name, "#!/bin/bash\n" + body);
        ::chmod((bin + "/" + name).c_str(), 0755);
    };
    stub("apt-get", "echo \"apt-get $*\" >>\"$CALLS\"\n"
                    "if [ \"$1\" = -s ]; then cat \"$DRY_RUN\"; fi\n");
    stub("dpkg-query", "p=${!#}\n"
                       "case \" $INSTALLED \" in *\" $p \"*|*\" * \"*) echo 'install ok installed';; esac\n");
    stub("cmake", "echo \"cmake $*\" >>\"$CALLS\"\n");
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "PATH=" + bin + ":/usr/bin:/bin",
                                     "CALLS=" + calls,
                                     "DRY_RUN=" + tree.file("dry_run"),
                                     std::string("INSTALLED=") + c.installed,
                                     "/bin/bash",
                                     tree.file("tools/setup.sh")};
    run_result r = run_program(argv, tree.path, {}, 60);
    std::string log = read_file(calls);
    EXPECT_EQ(r.status, c.status) << r.output << log;
    EXPECT_EQ(log.find("apt-get install -y") != std::string::npos, c.installs) << log;
    if (c.message[0] != '\0') {
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    if (c.status != 0) {
        // Stopped before the chronyd fetch and the build, too.
        EXPECT_EQ(log.find("fetch"), std::string::npos) << log;
        EXPECT_EQ(log.find("\ncmake "), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find("fetch"), std::string::npos) << log;
        // The set-up's own build is of the program alone.
        EXPECT_NE(log.find("--target chronark"), std::string::npos) << log;
    }
    if (c.installs) {
        // Exactly what is missing, and nothing it already has.
        size_t at = log.find("apt-get install -y");
        std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(" cmake"), std::string::npos) << line;
        EXPECT_EQ(line.find(" g++"), std::string::npos) << line;
        EXPECT_EQ(line.find("systemd-timesyncd"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(setup, setup_guard, ::testing::ValuesIn(setup_guard_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A tree copied with its build directory: CMake refuses a cache made for
// another source directory, so the set-up makes the copy's build directory
// afresh, and keeps the build directory of the tree it was made for. Real
// CMake on a project of one empty target; the package steps find
// everything installed.
TEST(setup_script, a_copied_tree_gets_a_build_directory_of_its_own) {
    if (shell("command -v cmake && command -v ninja", {}).status != 0) GTEST_SKIP() << "no cmake or ninja";
    temp_dir root;
    const std::string first = root.file("first"), copy = root.file("copy"), bin = root.file("bin");
    ASSERT_EQ(shell("mkdir -p \"$1/tools\" \"$2\" && cp tools/setup.sh tools/fresh_build_dir.sh \"$1/tools/\"",
                    {first, bin}).status, 0);
    write_file(first + "/tools/fetch_chronyd.sh", "true\n");
    write_file(first + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\nproject(copied NONE)\nadd_custom_target(chronark)\n");
    write_file(bin + "/dpkg-query", "#!/bin/sh\necho 'install ok installed'\n");
    ::chmod((bin + "/dpkg-query").c_str(), 0755);
    auto setup = [&](const std::string& tree) {
        return run_program({"/usr/bin/env", "PATH=" + bin + ":/usr/bin:/bin", "/bin/bash", tree + "/tools/setup.sh"},
                           tree, {}, 120);
    };
    run_result made = setup(first);
    ASSERT_EQ(made.status, 0) << made.output;
    write_file(first + "/build/kept", "");
    ASSERT_EQ(shell("cp -a \"$1\" \"$2\"", {first, copy}).status, 0);

    run_result copied = setup(copy);
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_NE(copied.output.find("making it afresh"), std::string::npos) << copied.output;
    EXPECT_NE(read_file(copy + "/build/CMakeCache.txt").find("CMAKE_HOME_DIRECTORY:INTERNAL=" + copy + "\n"),
              std::string::npos);
    EXPECT_NE(::access((copy + "/build/kept").c_str(), F_OK), 0);

    run_result again = setup(first);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.find("making it afresh"), std::string::npos) << again.output;
    EXPECT_EQ(::access((first + "/build/kept").c_str(), F_OK), 0);
}

// The commands of a shell script, its comment lines left out.
std::string script_commands(const std::string& path) {
    std::istringstream lines(read_file(path));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#') out += line + "\n";
    }
    return out;
}

TEST(setup_script, never_stops_disables_or_masks_a_service) {
    for (const char* file : {"/tools/setup.sh", "/tools/fetch_chronyd.sh"}) {
        std::string commands = script_commands(source_dir + file);
        ASSERT_FALSE(commands.empty()) << file;
        for (const char* bad : {"systemctl", "policy-rc.d", "update-rc.d", "invoke-rc.d", "service ", "kill"})
            EXPECT_EQ(commands.find(bad), std::string::npos) << file << ": " << bad;
    }
}

// The scripts' look-up (tools/chronyd.sh) and the tests' (chronyd_path)
// give the same chronyd, with and without CHRONARK_CHRONYD.
TEST(chronyd_lookup, scripts_and_tests_agree) {
    temp_dir dir;
    std::string fake = dir.file("chronyd");
    write_file(fake, "#!/bin/sh\nexit 0\n");
    ::chmod(fake.c_str(), 0755);
    struct case_t {
        const char* name;
        std::string chosen;     // CHRONARK_CHRONYD, "" for unset
        bool expect_fake;
    };
    const case_t cases[] = {
        {"unset", "", false},
        {"an executable", fake, true},
        {"a directory", dir.path, false},
        {"a missing file", dir.file("nothing"), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The child inherits this process's environment.
        if (!c.chosen.empty()) ::setenv("CHRONARK_CHRONYD", c.chosen.c_str(), 1);
        else ::unsetenv("CHRONARK_CHRONYD");
        std::string ours = chronyd_path();
        run_result r = shell(". tools/chronyd.sh; printf '%s' \"$CHRONYD\"", {});
        ::unsetenv("CHRONARK_CHRONYD");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, ours);
        if (c.expect_fake) EXPECT_EQ(ours, fake);
        else EXPECT_NE(ours, fake);
    }
}

TEST(chronyd_lookup, the_found_chronyd_runs) {
    if (!chronyd_available()) GTEST_SKIP() << "no chronyd (tools/fetch_chronyd.sh unpacks one)";
    run_result r = run_program({chronyd_path(), "-v"}, "", {}, 10);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("chronyd"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
}

}  // namespace
