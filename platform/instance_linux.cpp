// The single-instance mark: an exclusive flock on a lock file, held by an
// open descriptor for the life of the process.
#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The file itself stays when the process ends: removing it would let a
// starting instance lock a file that is about to vanish while a third one
// creates a new one. The lock, not the file, marks a running instance.
//
// The descriptor that holds the lock; it is never closed (the lock ends
// with the process, like the named semaphore it stands for). Not inherited
// by programs the process might run (O_CLOEXEC).
int lock_fd = -1;

std::string lock_path() {
    const char* explicit_path = std::getenv("CHRONARK_LOCK");
    if (explicit_path != nullptr && explicit_path[0] != '\0') return explicit_path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/chronark.lock";
    if (geteuid() == 0) return "/run/lock/chronark.lock";
    return "/tmp/chronark-" + std::to_string(static_cast<unsigned long>(getuid())) + ".lock";
}

}  // namespace

int instance_acquire() {
    if (lock_fd >= 0) return 0;   // this process holds it already
    std::string path = lock_path();
    // O_NOFOLLOW: a symbolic link planted at the path (e.g. in /tmp) is
    // refused instead of creating or locking the file it points to.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "chronark: cannot open the lock file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    // Only a regular file is a lock file (not a device or a FIFO planted there).
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "chronark: the lock file %s is not a regular file\n", path.c_str());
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
