// The program's own file writes: a text appended whole or not at all; the
// log's open, which takes a regular file only and never waits; the reasons
// a failed replace gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// What can stand under a log's name when a cycle opens it again. Each open
// runs in a child that reports on a pipe, so one that waited (a FIFO opened
// without O_NONBLOCK) shows as no answer within 10 s instead of a hung test.
enum log_target { TARGET_MISSING, TARGET_REGULAR, TARGET_FIFO, TARGET_FIFO_WITH_READER, TARGET_LINK,
                  TARGET_DANGLING_LINK, TARGET_DIRECTORY };

struct open_case {
    const char* title;
    log_target target;
    int error;   // 0: opened; else the errno the refusal gives
};

class log_open : public ::testing::TestWithParam<open_case> {};

// "opened" or "refused N", written by the child after its open.
std::string open_in_child(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(fds[0]);
        alarm(20);
        FILE* f = file_open_append(path.c_str());
        char line[64];
        if (f != nullptr) {
            bool appended = file_append_whole(f, "row\n") == 0;
            std::fclose(f);
            std::snprintf(line, sizeof line, appended ? "opened" : "opened, not written");
        } else {
            std::snprintf(line, sizeof line, "refused %d", errno);
        }
        if (write(fds[1], line, std::strlen(line)) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string answer;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
        char buffer[64];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
    } else {
        answer = "no answer: the open waited";
    }
    close(fds[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return answer;
}

TEST_P(log_open, takes_only_a_regular_file_and_never_waits) {
    const open_case& c = GetParam();
    temp_dir dir;
    const std::string path = dir.file("6a1b2c3d.log"), elsewhere = dir.file("elsewhere");
    int reader = -1;
    switch (c.target) {
    case TARGET_MISSING: break;
    case TARGET_REGULAR: write_file(path, "header\n"); break;
    case TARGET_FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case TARGET_FIFO_WITH_READER:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        break;
    case TARGET_LINK:
        write_file(elsewhere, "keep me\n");
        ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        break;
    case TARGET_DANGLING_LINK: ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); break;
    case TARGET_DIRECTORY: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
    }
    std::string expected = c.error == 0 ? "opened" : "refused " + std::to_string(c.error);
    EXPECT_EQ(open_in_child(path), expected) << c.title;
    if (reader >= 0) close(reader);
    if (c.target == TARGET_MISSING || c.target == TARGET_REGULAR) {
        EXPECT_EQ(read_file(path), std::string(c.target == TARGET_REGULAR ? "header\n" : "") + "row\n");
    }
    if (c.target == TARGET_LINK) {
        EXPECT_EQ(read_file(elsewhere), "keep me\n");
    }
    if (c.target == TARGET_DANGLING_LINK) {
        EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "made through the link";
    }
    struct stat st;
    if (c.target == TARGET_FIFO || c.target == TARGET_FIFO_WITH_READER) {
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

const open_case open_cases[] = {
    {"missing", TARGET_MISSING, 0},
    {"regular", TARGET_REGULAR, 0},
    {"fifo", TARGET_FIFO, FILE_ERROR_NOT_REGULAR},
    {"fifo_with_reader", TARGET_FIFO_WITH_READER, FILE_ERROR_NOT_REGULAR},
    {"link", TARGET_LINK, FILE_ERROR_LINK},
    {"dangling_link", TARGET_DANGLING_LINK, FILE_ERROR_LINK},
    {"directory", TARGET_DIRECTORY, EISDIR},
};

INSTANTIATE_TEST_SUITE_P(files, log_open, ::testing::ValuesIn(open_cases),
                         [](const ::testing::TestParamInfo<open_case>& param_info) { return std::string(param_info.param.title); });

TEST(file_error_text, names_the_refusals_and_passes_errno_on) {
    EXPECT_STREQ(file_error_text(FILE_ERROR_NOT_REGULAR), "not a regular file");
    EXPECT_STREQ(file_error_text(FILE_ERROR_LINK), "a symbolic link");
    EXPECT_STREQ(file_error_text(ENOSPC), std::strerror(ENOSPC));
}

// A replace that fails says why in errno, through its clean-up: the caller
// tells the user that reason.
TEST(file_replace, a_failure_keeps_its_reason) {
    struct replace_case {
        const char* title;
        bool block_temporary;   // a directory with content under the temporary's name
        const char* under_name; // "dir", "link" or "" (nothing)
        int rc;
        int error;
    };
    const replace_case cases[] = {
        {"rename over a directory", false, "dir", -1, EISDIR},
        {"in place, a link", true, "link", -2, FILE_ERROR_LINK},
        {"in place, a directory", true, "dir", -2, EISDIR},
    };
    for (const replace_case& c : cases) {
        temp_dir dir;
        const std::string name = dir.file("drift");
        const std::string tmp = name + "." + std::to_string(getpid()) + ".tmp";
        if (c.block_temporary) {
            ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
            write_file(tmp + "/inside", "x");
        }
        if (std::string(c.under_name) == "dir") {
            ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
            write_file(name + "/inside", "x");
        }
        if (std::string(c.under_name) == "link") {
            ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), name.c_str()), 0);
        }
        errno = 0;
        EXPECT_EQ(file_replace(name.c_str(), "9,0.000002\n"), c.rc) << c.title;
        EXPECT_EQ(errno, c.error) << c.title << ": " << file_error_text(errno);
        EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere"))) << c.title;
        if (!c.block_temporary) {
            EXPECT_FALSE(std::filesystem::exists(tmp)) << c.title << ": temporary left";
        }
    }
}

}  // namespace
