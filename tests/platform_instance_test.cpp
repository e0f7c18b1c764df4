// The single-instance mark: two processes racing for the lock, the lock
// freed when its holder ends, the choice of the lock path and refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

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
// whatever the environment says; per-user paths on the virtual clock, never
// a file directly in a directory that others can write.
TEST(instance, lock_path_choice) {
    struct case_t {
        bool system_clock;
        const char* lock_env;
        const char* runtime_env;
        bool runtime_private;
        const char* tmp_env;
        uid_t euid;
        const char* expected;
        const char* made_dir;
    };
    const case_t cases[] = {
        {true, nullptr, nullptr, false, nullptr, 0, SYSTEM_LOCK_PATH, ""},
        {true, "/tmp/mine.lock", nullptr, false, nullptr, 0, SYSTEM_LOCK_PATH, ""},
        {true, nullptr, "/run/user/1000", true, nullptr, 1000, SYSTEM_LOCK_PATH, ""},
        {true, "/tmp/mine.lock", "/run/user/1000", true, "/var/tmp", 1000, SYSTEM_LOCK_PATH, ""},
        {false, "/tmp/mine.lock", "/run/user/1000", true, nullptr, 1000, "/tmp/mine.lock", ""},
        {false, "", "/run/user/1000", true, nullptr, 1000, "/run/user/1000/chronark.lock", ""},
        // A runtime directory that is not the user's own is passed over.
        {false, "", "/run/user/1000", false, nullptr, 1000, "/tmp/chronark-1000/chronark.lock", "/tmp/chronark-1000"},
        {false, nullptr, "relative/dir", true, nullptr, 0, "/run/chronark-0/chronark.lock", "/run/chronark-0"},
        {false, nullptr, nullptr, false, nullptr, 0, "/run/chronark-0/chronark.lock", "/run/chronark-0"},
        {false, nullptr, "", false, nullptr, 1000, "/tmp/chronark-1000/chronark.lock", "/tmp/chronark-1000"},
        {false, nullptr, nullptr, false, "/var/tmp/", 1000, "/var/tmp/chronark-1000/chronark.lock", "/var/tmp/chronark-1000"},
        {false, nullptr, nullptr, false, "relative", 1000, "/tmp/chronark-1000/chronark.lock", "/tmp/chronark-1000"},
        {false, nullptr, nullptr, false, "/", 7, "/chronark-7/chronark.lock", "/chronark-7"},
    };
    for (const auto& c : cases) {
        std::string made = "untouched";
        EXPECT_EQ(c.expected, instance_lock_path(c.system_clock, c.lock_env, c.runtime_env, c.runtime_private,
                                                 c.tmp_env, c.euid, &made))
            << "system " << c.system_clock << " CHRONARK_LOCK " << (c.lock_env ? c.lock_env : "(unset)")
            << " XDG_RUNTIME_DIR " << (c.runtime_env ? c.runtime_env : "(unset)") << " TMPDIR "
            << (c.tmp_env ? c.tmp_env : "(unset)");
        EXPECT_EQ(c.made_dir, made) << c.expected;
    }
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
    long pid = 0;
    uid_t owner = 12345;
    EXPECT_EQ(1, instance_lock_holder(lock.c_str(), &pid, &owner));
    EXPECT_EQ(pid, static_cast<long>(c.pid)) << "the holder by its pid";
    EXPECT_EQ(owner, geteuid());
    EXPECT_EQ(0, instance_lock_holder(other.c_str(), &pid, &owner));
    finish(c);
    EXPECT_EQ(0, instance_lock_listed(lock.c_str())) << "the holder ended";
    EXPECT_EQ(0, instance_lock_holder(lock.c_str(), &pid, &owner));
    EXPECT_EQ(-1, instance_lock_holder(dir.file("none.lock").c_str(), &pid, &owner));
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


// ---- another user in the way ---------------------------------------------------

// What another local user (uid 4242, through setpriv) leaves in the places a
// virtual-clock instance looks, in a directory of the test's own that, like
// /tmp, everybody may write. TMPDIR points there; there is no runtime
// directory unless the case gives one. None of it may make this user's run
// believe another instance runs; what cannot be used is refused by name.
constexpr const char* OTHER_USER = "4242";

// Run a shell command as the other user; true when it succeeded.
bool as_other_user(const std::string& command) {
    std::string line = std::string("setpriv --reuid=") + OTHER_USER + " --regid=" + OTHER_USER +
                       " --clear-groups -- sh -c '" + command + "'";
    return std::system(line.c_str()) == 0;
}

struct intrusion_case {
    const char* name;
    // Shell commands of the other user in the shared directory ($D) and in
    // its own directory ($O, the other user's, mode 0700).
    const char* other_user_does;
    const char* runtime_dir;   // XDG_RUNTIME_DIR: "", "$O" or "$M" (this user's own)
    const char* lock_env;      // CHRONARK_LOCK: "" or a name in $D
    const char* holds;         // a file the other user keeps a flock on, or ""
    int result;                // of instance_acquire
    const char* said;          // in what it said, "" for nothing
    const char* lock_in;       // where the lock file then is ("" when refused)
};

const intrusion_case intrusion_cases[] = {
    {"files_and_locks_at_the_old_places", "touch $D/chronark-0.lock $D/chronark.lock", "", "", "chronark-0.lock",
     0, "", "chronark-0/chronark.lock"},
    {"its_directory_in_the_way", "mkdir -m 700 $D/chronark-0", "", "", "", -1,
     "the lock directory $D/chronark-0 is another user's", ""},
    {"its_link_in_the_way", "ln -s $O $D/chronark-0", "", "", "", -1,
     "the lock directory $D/chronark-0 is a symbolic link", ""},
    {"its_runtime_directory_is_passed_over", "touch $O/chronark.lock", "$O", "", "other/chronark.lock", 0, "",
     "chronark-0/chronark.lock"},
    {"own_runtime_directory_is_used", "", "$M", "", "", 0, "", "mine/chronark.lock"},
    {"its_lock_file_named_by_chronark_lock", "touch $D/named.lock", "", "named.lock", "named.lock", -1,
     "the lock file $D/named.lock belongs to another user (uid 4242)", ""},
    {"its_link_named_by_chronark_lock", "ln -s $O/target $D/named.lock", "", "named.lock", "", -1,
     "$D/named.lock", ""},
};

void PrintTo(const intrusion_case& c, std::ostream* os) { *os << c.name; }

std::string with_dirs(std::string text, const std::string& shared, const std::string& other,
                      const std::string& mine) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"$D", shared}, {"$O", other}, {"$M", mine}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

// instance_acquire in a child with this environment: its result and what it
// wrote on standard error.
int acquire_in_child(const std::string& runtime, const std::string& lock, const std::string& tmp, std::string* err) {
    int out[2];
    if (pipe(out) != 0) return -99;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 2);
        if (lock.empty()) unsetenv("CHRONARK_LOCK");
        else setenv("CHRONARK_LOCK", lock.c_str(), 1);
        if (runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        _exit(instance_acquire() + 1);
    }
    close(out[1]);
    err->clear();
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) err->append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) - 1 : -99;
}

class another_user : public ::testing::TestWithParam<intrusion_case> {};

TEST_P(another_user, cannot_stop_a_virtual_clock_run) {
    const intrusion_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
    temp_dir dir;
    ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
    const std::string shared = dir.file("shared"), other = dir.file("other"), mine = dir.file("mine");
    ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    ASSERT_EQ(0, chown(other.c_str(), 4242, 4242));
    ASSERT_EQ(0, mkdir(mine.c_str(), 0700));
    if (c.other_user_does[0] != '\0') {
        ASSERT_TRUE(as_other_user(with_dirs(c.other_user_does, shared, other, mine))) << c.other_user_does;
    }

    // The other user's flock, held by a child that has become that user
    // until the case ends (it reads its pipe to the end).
    pid_t holder = -1;
    int hold_pipe[2] = {-1, -1};
    if (c.holds[0] != '\0') {
        std::string held = std::string(c.holds).rfind("other/", 0) == 0 ? dir.file(c.holds) : shared + "/" + c.holds;
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(hold_pipe));
        holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(hold_pipe[1]);
            if (setgroups(0, nullptr) != 0 || setgid(4242) != 0 || setuid(4242) != 0) _exit(9);
            int fd = open(held.c_str(), O_RDWR | O_NOFOLLOW);
            char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(8);
            char scrap;
            while (read(hold_pipe[0], &scrap, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold_pipe[0]);
        char ok = 0;
        bool got = read(ready[0], &ok, 1) == 1;
        close(ready[0]);
        ASSERT_TRUE(got && ok == 1) << "the other user holds no lock on " << held;
    }

    std::string err;
    std::string lock = c.lock_env[0] != '\0' ? shared + "/" + c.lock_env : "";
    int rc = acquire_in_child(with_dirs(c.runtime_dir, shared, other, mine), lock, shared, &err);
    if (holder > 0) {
        close(hold_pipe[1]);
        waitpid(holder, nullptr, 0);
    }
    EXPECT_EQ(c.result, rc) << err;
    if (c.said[0] != '\0') {
        EXPECT_NE(err.find(with_dirs(c.said, shared, other, mine)), std::string::npos) << err;
    }
    if (c.result == 0) {
        EXPECT_EQ(err, "");
    }
    if (c.lock_in[0] != '\0') {
        std::string at = std::string(c.lock_in).rfind("mine/", 0) == 0 ? dir.file(c.lock_in) : shared + "/" + c.lock_in;
        struct stat st;
        ASSERT_EQ(0, lstat(at.c_str(), &st)) << at;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        std::string parent = at.substr(0, at.rfind('/'));
        ASSERT_EQ(0, lstat(parent.c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777u, 0700u) << parent;
        EXPECT_EQ(st.st_uid, 0u) << parent;
    }
}

INSTANTIATE_TEST_SUITE_P(instance, another_user, ::testing::ValuesIn(intrusion_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A directory of this user's own that is open to others is refused too:
// anybody could have put a file there.
TEST(instance, own_lock_directory_writable_by_others_is_refused) {
    temp_dir dir;
    std::string made = dir.file("chronark-" + std::to_string(geteuid()));
    ASSERT_EQ(0, mkdir(made.c_str(), 0700));
    ASSERT_EQ(0, chmod(made.c_str(), 0777));
    std::string err;
    EXPECT_EQ(-1, acquire_in_child("", "", dir.path, &err));
    EXPECT_NE(err.find("the lock directory " + made + " is writable by others"), std::string::npos) << err;
    // Closed again, it is used.
    ASSERT_EQ(0, chmod(made.c_str(), 0700));
    EXPECT_EQ(0, acquire_in_child("", "", dir.path, &err)) << err;
    struct stat st;
    EXPECT_EQ(0, stat((made + "/chronark.lock").c_str(), &st));
}

}  // namespace
