// Published files on Linux: write, fchmod and rename in one directory.
#include "platform/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int file_publish(const std::string& path, const std::string& text, mode_t mode) {
    // The process id keeps two instances' temporaries apart; O_EXCL with
    // O_NOFOLLOW refuses whatever was planted under the name (a link in a
    // shared directory), and a leftover of a dead process with this id is
    // removed once.
    std::string tmp = path + "." + std::to_string(static_cast<long>(getpid())) + ".tmp";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0) fd = open(tmp.c_str(), flags, 0600);
    if (fd < 0) return errno;
    int rc = write_all(fd, text);
    // The mode is set on the file itself, whatever the umask (a service's
    // UMask=0077 would keep a collector from reading it).
    if (rc == 0 && fchmod(fd, mode) != 0) rc = errno;
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) unlink(tmp.c_str());
    return rc;
}

int file_withdraw(const std::string& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int file_read_bounded(const std::string& path, size_t max_bytes, std::string* text) {
    text->clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? EINVAL : errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    // One byte more than allowed is read, so a file that grew since the
    // fstat is still found too large.
    char buffer[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > max_bytes) {
            rc = EFBIG;
            break;
        }
    }
    close(fd);
    if (rc != 0) text->clear();
    return rc;
}

double boot_seconds() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

long process_id() { return static_cast<long>(getpid()); }
