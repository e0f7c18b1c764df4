// The program's own file writes: a text appended whole or not at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "tests/test_support.h"

namespace {

// Rows of 60 bytes appended under a file size limit that ends inside the
// fifth: four rows go in, the fifth fails and leaves nothing of itself, and
// so does every row after it; what is there stays whole.
TEST(file_append_whole, a_size_limit_never_leaves_part_of_a_row) {
    struct limit_case {
        const char* title;
        const char* before;   // already in the file
        rlim_t limit;
        size_t rows_in;       // rows of 60 bytes that fit
    };
    const limit_case cases[] = {
        {"limit inside the fifth row", "", 250, 4},
        {"limit at the end of a row", "", 240, 4},
        {"limit inside the first row", "", 30, 0},
        {"after earlier content", "header\n", 200, 3},
    };
    const std::string row = std::string(59, 'r') + "\n";
    for (const limit_case& c : cases) {
        temp_dir dir;
        std::string path = dir.file("log");
        write_file(path, c.before);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            FILE* f = std::fopen(path.c_str(), "a");
            if (f == nullptr) _exit(4);
            size_t written = 0;
            for (int i = 0; i < 8; i++)
                if (file_append_whole(f, row.c_str()) == 0) written++;
            std::fclose(f);
            _exit(written == c.rows_in ? 0 : 10 + static_cast<int>(written));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(exit_code_of(status), 0) << c.title << " (10 + rows taken)";
        std::string expected = c.before;
        for (size_t i = 0; i < c.rows_in; i++) expected += row;
        EXPECT_EQ(read_file(path), expected) << c.title;
    }
}

}  // namespace
