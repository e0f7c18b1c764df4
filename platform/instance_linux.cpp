// The single-instance mark: an exclusive flock on a lock file, held by an
// open descriptor for the life of the process.
#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"

namespace {

// The file itself stays when the process ends: removing it would let a
// starting instance lock a file that is about to vanish while a third one
// creates a new one. The lock, not the file, marks a running instance.
//
// The descriptor that holds the lock; it is never closed (the lock ends
// with the process, like the named semaphore it stands for). Not inherited
// by programs the process might run (O_CLOEXEC).
int lock_fd = -1;

// The system-wide lock is readable by its owner only: a file anyone could
// open could be locked by anyone, and a user without the clock privilege
// could then keep the service from starting.
constexpr mode_t USER_LOCK_MODE = 0600;
constexpr mode_t SYSTEM_DIR_MODE = 0755;
constexpr mode_t PRIVATE_DIR_MODE = 0700;

int open_lock(const std::string& path) {
    // O_NOFOLLOW: a symbolic link planted at the path (e.g. in /tmp) is
    // refused instead of creating or locking the file it points to.
    return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, USER_LOCK_MODE);
}

}  // namespace

std::string instance_lock_path(bool system_clock, const char* lock_env, const char* runtime_env,
                               bool runtime_private, const char* tmp_env, uid_t euid,
                               std::string* made_dir) {
    made_dir->clear();
    if (system_clock) return SYSTEM_LOCK_PATH;
    if (lock_env != nullptr && lock_env[0] != '\0') return lock_env;
    if (runtime_env != nullptr && runtime_env[0] == '/' && runtime_private)
        return std::string(runtime_env) + "/chronark.lock";
    // /run is root's alone; /tmp is everybody's, so there the directory is
    // checked to be this user's before it is used.
    std::string base = tmp_env != nullptr && tmp_env[0] == '/' ? tmp_env : euid == 0 ? "/run" : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    *made_dir = (base == "/" ? "" : base) + "/chronark-" + std::to_string(static_cast<unsigned long>(euid));
    return *made_dir + "/chronark.lock";
}

const char* instance_dir_problem(const char* dir, uid_t euid) {
    struct stat st;
    if (lstat(dir, &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != euid) return "another user's";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
    return nullptr;
}

namespace {

// The name a chronark process has in /proc/PID/comm.
bool process_is_chronark(long pid) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%ld/comm", pid);
    FILE* f = std::fopen(name, "r");
    if (f == nullptr) return false;
    char comm[32] = "";
    bool is = std::fgets(comm, sizeof comm, f) != nullptr && std::strcmp(comm, "chronark\n") == 0;
    std::fclose(f);
    return is;
}

// The device of the nearest ancestor of path that this process can look
// at: the lock file lies on it unless a mount point comes between.
bool nearest_visible_device(const std::string& path, dev_t* dev) {
    std::string at = path;
    for (;;) {
        size_t slash = at.find_last_of('/');
        if (slash == std::string::npos) return false;
        at = slash == 0 ? "/" : at.substr(0, slash);
        struct stat st;
        if (lstat(at.c_str(), &st) == 0) {
            *dev = st.st_dev;
            return true;
        }
        if (at == "/") return false;
    }
}

}  // namespace

namespace {

// One line of /proc/locks that is a held flock: its holder's pid and the
// file's device and inode. False for any other line.
bool flock_line(const char* line, long* pid, unsigned* major_number, unsigned* minor_number,
                unsigned long long* inode) {
    char kind[16], advisory[16], access[16];
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, advisory, access, pid, major_number,
                    minor_number, inode) != 7)
        return false;
    return std::strcmp(kind, "FLOCK") == 0;
}

// Is a flock held on a file of device that match(pid, inode) accepts, as
// /proc/locks lists them? 1 with its holder's pid in *holder, 0 when none,
// -1 when the list cannot be read.
template <typename Match>
int first_flock(dev_t device, Match match, long* holder) {
    FILE* f = std::fopen("/proc/locks", "r");
    if (f == nullptr) return -1;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": major and minor in
    // hexadecimal, the inode in decimal. Waiters ("1: -> FLOCK ...") hold
    // nothing and are not counted.
    char line[256];
    int found = 0;
    while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        long pid;
        unsigned major_number, minor_number;
        unsigned long long inode;
        if (!flock_line(line, &pid, &major_number, &minor_number, &inode)) continue;
        if (major_number != major(device) || minor_number != minor(device)) continue;
        if (match(pid, inode)) {
            *holder = pid;
            found = 1;
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

int instance_lock_listed(const char* path) {
    // The file itself when it can be looked up; when a directory on the way
    // is closed to this user (the service's runtime directory of a dynamic
    // user lies below /run/private, root's alone), a lock that a chronark
    // process holds on the same device stands for it.
    struct stat st;
    bool by_inode = stat(path, &st) == 0;
    dev_t device = 0;
    if (by_inode) device = st.st_dev;
    else if (errno != EACCES || !nearest_visible_device(path, &device)) return -1;
    long holder = 0;
    return first_flock(device, [&](long pid, unsigned long long inode) {
        return by_inode ? inode == static_cast<unsigned long long>(st.st_ino) : process_is_chronark(pid);
    }, &holder);
}

int instance_lock_holder(const char* path, long* pid, uid_t* owner) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    *owner = st.st_uid;
    // Only the holder of the file's own flock counts.
    return first_flock(st.st_dev, [&](long, unsigned long long inode) {
        return inode == static_cast<unsigned long long>(st.st_ino);
    }, pid);
}

int instance_acquire() {
    if (lock_fd >= 0) return 0;   // this process holds it already
    bool system_clock = clock_current_backend() == CLOCK_SYSTEM;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    bool runtime_private = runtime != nullptr && runtime[0] == '/' && instance_dir_problem(runtime, geteuid()) == nullptr;
    std::string made_dir;
    std::string path = instance_lock_path(system_clock, std::getenv("CHRONARK_LOCK"), runtime, runtime_private,
                                          std::getenv("TMPDIR"), geteuid(), &made_dir);
    if (!made_dir.empty()) {
        // Made private; one that is there already must be this user's own,
        // a directory and not a link, that nobody else can write into.
        if (mkdir(made_dir.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "chronark: cannot make the lock directory %s: %s\n", made_dir.c_str(),
                         std::strerror(errno));
            return -1;
        }
        const char* problem = instance_dir_problem(made_dir.c_str(), geteuid());
        if (problem != nullptr) {
            std::fprintf(stderr,
                         "chronark: the lock directory %s is %s, not this user's own; remove it, or set "
                         "XDG_RUNTIME_DIR or CHRONARK_LOCK\n",
                         made_dir.c_str(), problem);
            return -1;
        }
    }
    // The service's runtime directory exists while it runs; outside the
    // service the first instance makes it (as root: /run is root's).
    if (system_clock && mkdir(SYSTEM_LOCK_DIR, SYSTEM_DIR_MODE) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "chronark: cannot make the lock directory %s: %s\n", SYSTEM_LOCK_DIR,
                     std::strerror(errno));
        return -1;
    }
    int fd = open_lock(path);
    if (fd < 0) {
        int err = errno;
        // Another user's instance holds the system-wide lock, which this
        // user may not open: it still runs, and this one must not.
        if (system_clock && err == EACCES && instance_lock_listed(path.c_str()) == 1) return 1;
        std::fprintf(stderr, "chronark: cannot open the lock file %s: %s\n", path.c_str(), std::strerror(err));
        return -1;
    }
    // Only a regular file is a lock file (not a device or a FIFO planted there).
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "chronark: the lock file %s is not a regular file\n", path.c_str());
        close(fd);
        return -1;
    }
    // A per-user lock that another user made (and may hold) says nothing
    // about this user's instances. The system-wide one is the service's.
    if (!system_clock && st.st_uid != geteuid()) {
        std::fprintf(stderr, "chronark: the lock file %s belongs to another user (uid %lu), not to this one\n",
                     path.c_str(), static_cast<unsigned long>(st.st_uid));
        close(fd);
        return -1;
    }
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return 1;
        std::fprintf(stderr, "chronark: cannot lock %s: %s\n", path.c_str(), std::strerror(err));
        return -1;
    }
    lock_fd = fd;
    return 0;
}

std::string instance_lock_path_of_environment(bool system_clock) {
    // The rules of instance_acquire, without making anything.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    bool runtime_private = runtime != nullptr && runtime[0] == '/' && instance_dir_problem(runtime, geteuid()) == nullptr;
    std::string made_dir;
    return instance_lock_path(system_clock, std::getenv("CHRONARK_LOCK"), runtime, runtime_private,
                              std::getenv("TMPDIR"), geteuid(), &made_dir);
}
