// The single-instance mark: two processes racing for the lock, the lock
// freed when its holder ends, the choice of the lock path and refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/instance.h"
#include "tests/test_support.h"

namespace {

// Run instance_acquire in a child with the given environment changes; the
// child reports its result on `report` and, when told to by `hold`, ends.
struct contender {
    pid_t pid = -1;
    int report = -1;   // read end: one byte, the result + 1
    int hold = -1;     // write end: closing it lets the child end
};

contender start_contender(const std::string& lock, const char* xdg = nullptr, const char* comm = nullptr) {
    int rep[2], hold[2];
    contender c;
    if (pipe(rep) != 0 || pipe(hold) != 0) return c;
    pid_t pid = fork();
    if (pid == 0) {
        // Keep only this child's own pipe ends: an inherited end of another
        // contender's pipe would keep that one waiting.
        for (int fd = 3; fd < 1024; fd++)
            if (fd != rep[1] && fd != hold[0]) close(fd);
        if (lock.empty()) unsetenv("CHRONARK_LOCK");
        else setenv("CHRONARK_LOCK", lock.c_str(), 1);
        if (xdg != nullptr) setenv("XDG_RUNTIME_DIR", xdg, 1);
        if (comm != nullptr) prctl(PR_SET_NAME, comm);
        int fd_null = open("/dev/null", O_WRONLY);
        dup2(fd_null, 2);
        char result = static_cast<char>(instance_acquire() + 1);
        if (write(rep[1], &result, 1) != 1) _exit(2);
        char scrap;
        while (read(hold[0], &scrap, 1) > 0) {
        }
        _exit(0);
    }
    close(rep[1]);
    close(hold[0]);
    c.pid = pid;
    c.report = rep[0];
    c.hold = hold[1];
    return c;
}

int result_of(contender& c) {
    char r = 0;
    if (read(c.report, &r, 1) != 1) return -99;
    return r - 1;
}

void finish(contender& c) {
    close(c.hold);
    close(c.report);
    int status;
    waitpid(c.pid, &status, 0);
}

TEST(instance, two_processes_race_exactly_one_wins_then_lock_is_free) {
    temp_dir dir;
    std::string lock = dir.file("chronark.lock");
    for (int round = 0; round < 5; round++) {
        contender a = start_contender(lock), b = start_contender(lock);
        ASSERT_GT(a.pid, 0);
        ASSERT_GT(b.pid, 0);
        int ra = result_of(a), rb = result_of(b);
        EXPECT_TRUE((ra == 0 && rb == 1) || (ra == 1 && rb == 0)) << ra << " " << rb;
        finish(a);
        finish(b);
        // Both ended: a newcomer gets the lock.
        contender c = start_contender(lock);
        EXPECT_EQ(0, result_of(c));
        finish(c);
    }
}

TEST(instance, file_is_created_private) {
    temp_dir dir;
    std::string lock = dir.file("new.lock");
    contender c = start_contender(lock);
    EXPECT_EQ(0, result_of(c));
    struct stat st;
    ASSERT_EQ(0, stat(lock.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    finish(c);
}

TEST(instance, runtime_dir_is_used_without_chronark_lock) {
    temp_dir dir;
    contender c = start_contender("", dir.path.c_str());
    EXPECT_EQ(0, result_of(c));
    struct stat st;
    EXPECT_EQ(0, stat(dir.file("chronark.lock").c_str(), &st));
    contender second = start_contender("", dir.path.c_str());
    EXPECT_EQ(1, result_of(second));
    finish(second);
    finish(c);
}

// One acquire with CHRONARK_LOCK set to lock; its result, and what it said
// on standard error in *err.
int acquire_at(const std::string& lock, std::string* err) {
    setenv("CHRONARK_LOCK", lock.c_str(), 1);
    ::testing::internal::CaptureStderr();
    int rc = instance_acquire();
    *err = ::testing::internal::GetCapturedStderr();
    unsetenv("CHRONARK_LOCK");
    return rc;
}

TEST(instance, symbolic_link_is_not_followed) {
    temp_dir dir;
    std::string target = dir.file("target");
    std::string lock = dir.file("link.lock");
    ASSERT_EQ(0, symlink(target.c_str(), lock.c_str()));
    std::string err;
    EXPECT_EQ(-1, acquire_at(lock, &err));
    EXPECT_NE(std::string::npos, err.find(lock)) << err;
    struct stat st;
    EXPECT_NE(0, stat(target.c_str(), &st)) << "the link target must not be created";
}

TEST(instance, unopenable_path_is_refused_with_its_name) {
    temp_dir dir;
    std::string lock = dir.file("no/such/dir/chronark.lock");
    std::string err;
    EXPECT_EQ(-1, acquire_at(lock, &err));
    EXPECT_NE(std::string::npos, err.find(lock)) << err;
}

TEST(instance, directory_at_the_path_is_refused) {
    temp_dir dir;
    std::string err;
    EXPECT_EQ(-1, acquire_at(dir.path, &err));
    EXPECT_NE(std::string::npos, err.find(dir.path)) << err;
}

// The lock path: one fixed path whenever the system clock is disciplined,
// whatever the environment says; per-user paths on the virtual clock.
TEST(instance, lock_path_choice) {
    struct case_t {
        bool system_clock;
        const char* lock_env;
        const char* runtime_env;
        uid_t euid, uid;
        const char* expected;
    };
    const case_t cases[] = {
        {true, nullptr, nullptr, 0, 0, SYSTEM_LOCK_PATH},
        {true, "/tmp/mine.lock", nullptr, 0, 0, SYSTEM_LOCK_PATH},
        {true, nullptr, "/run/user/1000", 1000, 1000, SYSTEM_LOCK_PATH},
        {true, "/tmp/mine.lock", "/run/user/1000", 1000, 1000, SYSTEM_LOCK_PATH},
        {false, "/tmp/mine.lock", "/run/user/1000", 1000, 1000, "/tmp/mine.lock"},
        {false, "", "/run/user/1000", 1000, 1000, "/run/user/1000/chronark.lock"},
        {false, nullptr, "relative/dir", 0, 0, "/run/lock/chronark.lock"},
        {false, nullptr, nullptr, 0, 1000, "/run/lock/chronark.lock"},
        {false, nullptr, "", 1000, 1000, "/tmp/chronark-1000.lock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, instance_lock_path(c.system_clock, c.lock_env, c.runtime_env, c.euid, c.uid))
            << "system " << c.system_clock << " CHRONARK_LOCK " << (c.lock_env ? c.lock_env : "(unset)")
            << " XDG_RUNTIME_DIR " << (c.runtime_env ? c.runtime_env : "(unset)");
    EXPECT_EQ(std::string("/run/chronark/chronark.lock"), SYSTEM_LOCK_PATH) << "dist/chronark.service names it";
}

// Another user's lock, which this process could not open, is told from a
// file left behind through /proc/locks.
TEST(instance, lock_held_by_another_process_is_listed) {
    temp_dir dir;
    std::string lock = dir.file("held.lock");
    EXPECT_EQ(-1, instance_lock_listed(lock.c_str())) << "no file yet";
    contender c = start_contender(lock);
    ASSERT_EQ(0, result_of(c));
    EXPECT_EQ(1, instance_lock_listed(lock.c_str()));
    std::string other = dir.file("other.lock");
    write_file(other, "");
    EXPECT_EQ(0, instance_lock_listed(other.c_str())) << "an unlocked file beside it";
    finish(c);
    EXPECT_EQ(0, instance_lock_listed(lock.c_str())) << "the holder ended";
}

// The service of a dynamic user keeps its runtime directory below a
// directory of root's alone (/run/private/chronark, reached through the
// link /run/chronark): another user cannot even look the lock file up, and
// a lock that a chronark process holds on that device is taken as the
// running instance. Run as root, the lookup is made by a child that has
// become nobody.
TEST(instance, lock_behind_a_closed_directory_counts_when_chronark_holds_it) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the lookup to another user";
    temp_dir dir;
    ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
    // A tmpfs of its own, as /run is: no other test's chronark holds a lock
    // on it.
    const std::string run = dir.file("run");
    ASSERT_EQ(0, mkdir(run.c_str(), 0755));
    if (mount("tmpfs", run.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{run};
    std::string closed = run + "/private";
    ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
    ASSERT_EQ(0, symlink(closed.c_str(), (run + "/chronark").c_str()));
    const std::string lock = run + "/chronark/chronark.lock";
    // As nobody: 1 listed, 0 not, -1 no answer; 9 the child could not switch.
    auto listed_as_nobody = [&lock]() {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(9);
            _exit(instance_lock_listed(lock.c_str()) + 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) - 1 : -99;
    };
    struct {
        const char* holder;   // the holder's process name, or none
        int expected;
    } cases[] = {
        {nullptr, 0},            // nobody holds a lock there
        {"chronark", 1},         // the service's instance
        {"other-program", 0},    // some other program's flock on that disk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder == nullptr ? "no holder" : c.holder);
        contender holder;
        if (c.holder != nullptr) {
            holder = start_contender(lock, nullptr, c.holder);
            ASSERT_EQ(0, result_of(holder));
        }
        EXPECT_EQ(c.expected, listed_as_nobody());
        if (c.holder != nullptr) finish(holder);
        unlink((closed + "/chronark.lock").c_str());
    }
}

}  // namespace
