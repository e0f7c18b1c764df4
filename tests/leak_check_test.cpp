// The program ends through end_program, with _Exit, which skips
// LeakSanitizer's own check at exit; the sanitizer build makes that check
// in end_program instead. A child that loses a block and then ends must be
// reported, and one that loses nothing must end as asked.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "screen/fatal.h"

namespace {

#ifdef CHRONARK_LEAK_CHECK
// A block whose only pointer was on a thread's stack: once the thread is
// gone no register or stack slot of a running thread can still hold it.
void lose_a_block() {
    std::thread([] {
        void* volatile block = std::malloc(4096);
        std::memset(block, 0x5a, 4096);
    }).join();
}

// Ended by the report: the exit code or, with abort_on_error, SIGABRT.
bool ended_by_a_report(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }
#endif

struct end_case {
    const char* name;
    bool leak;
    int status;
};

class end_program_leaks : public ::testing::TestWithParam<end_case> {};

TEST_P(end_program_leaks, are_reported_before_the_exit) {
#ifndef CHRONARK_LEAK_CHECK
    GTEST_SKIP() << "only the address sanitizer build checks for leaks";
#else
    const end_case& c = GetParam();
    if (c.leak) {
        EXPECT_EXIT(
            {
                lose_a_block();
                end_program(c.status);
            },
            ended_by_a_report, "LeakSanitizer: detected memory leaks");
    } else {
        EXPECT_EXIT(
            {
                // Still reachable at the end, as the program's own state is.
                static void* kept = std::malloc(4096);
                (void)kept;
                end_program(c.status);
            },
            ::testing::ExitedWithCode(c.status), "");
    }
#endif
}

const end_case end_cases[] = {
    {"lost_block_normal_end", true, 0},
    {"lost_block_fatal_stop", true, 1},
    {"nothing_lost_normal_end", false, 0},
    {"nothing_lost_fatal_stop", false, 1},
};

INSTANTIATE_TEST_SUITE_P(leaks, end_program_leaks, ::testing::ValuesIn(end_cases),
                         [](const ::testing::TestParamInfo<end_case>& param_info) { return std::string(param_info.param.name); });

}  // namespace
