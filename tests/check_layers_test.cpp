// The layer check (tools/check_layers.sh) on a small tree of its own: one
// clean file per layer, then one include planted in one folder. Every form
// it must refuse is refused, with the file and line named; the forms that
// are allowed pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs a copy of the real script in a temporary tree and judges it by exit status and output.
// SetUp builds the tree, check starts the script there, and each row of include_cases becomes one
// test that adds a single header before the run. The test of the unplanted tree shows that the
// base passes, so a refusal in the other tests comes from the planted line.
const char* const layers[] = {"platform", "screen", "ntp", "clock", "console", "control"};

// name becomes part of the test's name, so googletest requires it to be unique and made of
// letters, digits and underscores.
struct include_case {
    const char* name;
    const char* folder;
    const char* line;
    bool refused;
};

// The same header can appear on both sides: termios.h passes in platform and is refused in
// control. A layer's header in angle brackets is refused whichever way it points, even within its
// own folder.
const include_case include_cases[] = {
    {"downward", "console", "#include \"screen/screen.h\"", false},
    {"own_folder", "clock", "#include \"clock/state.h\"", false},
    {"standard_header", "clock", "#include <cmath>", false},
    {"termios_in_platform", "platform", "#include <termios.h>", false},
    {"sockets_in_platform", "platform", "#include <sys/socket.h>", false},
    {"curses_in_platform", "platform", "#include <ncursesw/curses.h>", false},
    {"upward", "screen", "#include \"console/console.h\"", true},
    {"upward_with_blanks", "screen", "  #  include \"control/state.h\"", true},
    {"no_folder", "ntp", "#include \"stats.h\"", true},
    {"layer_in_angle_brackets_above", "screen", "#include <console/state.h>", true},
    {"layer_in_angle_brackets_below", "control", "#include <platform/clock.h>", true},
    {"layer_in_angle_brackets_own", "platform", "#include <platform/clock.h>", true},
    {"curses", "console", "#include <curses.h>", true},
    {"ncursesw", "screen", "#include <ncursesw/curses.h>", true},
    {"terminfo", "screen", "#include <term.h>", true},
    {"termios", "control", "#include <termios.h>", true},
    {"ioctl", "console", "#include <sys/ioctl.h>", true},
    {"socket", "ntp", "#include <sys/socket.h>", true},
    {"internet_addresses", "ntp", "#include <netinet/in.h>", true},
    {"address_text", "control", "#include <arpa/inet.h>", true},
    {"name_lookup", "ntp", "#include <netdb.h>", true},
    {"include_by_macro", "clock", "#include CLOCK_HEADER", true},
};

class layer_check : public ::testing::TestWithParam<include_case> {
protected:
    temp_dir tree;

    // Only clean.cpp is written, not the clean.h it includes, so the script has to pass a tree
    // whose included headers do not exist.
    void SetUp() override {
        fs::create_directories(tree.file("tools"));
        fs::copy_file(std::string(CHRONARK_SOURCE_DIR) + "/tools/check_layers.sh", tree.file("tools/check_layers.sh"));
        for (const char* layer : layers) {
            fs::create_directories(tree.file(layer));
            write_file(tree.file(std::string(layer) + "/clean.cpp"),
                       std::string("// A clean file.\n#include \"") + layer + "/clean.h\"\n#include <cstdio>\n");
        }
    }
    run_result check() const {
        return run_program({"/bin/bash", tree.file("tools/check_layers.sh")}, tree.path, {}, 60);
    }
};

// TEST_F runs this once, outside the table, so GetParam must not be called here.
TEST_F(layer_check, a_clean_tree_passes) {
    run_result r = check();
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_P(layer_check, refuses_exactly_the_forms_it_must) {
    const include_case& c = GetParam();
    std::string file = std::string(c.folder) + "/planted.h";
    write_file(tree.file(file), std::string("#pragma once\n#include <cstdint>\n") + c.line + "\n");
    run_result r = check();
    if (c.refused) {
        // Exactly 1, not just nonzero: bash itself ends with 127 when it cannot find the script,
        // and that must not count as a refusal.
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(file + ":3:"), std::string::npos) << r.output;
    } else {
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(includes, layer_check, ::testing::ValuesIn(include_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
