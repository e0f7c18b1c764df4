// The program's files on Linux: opens that never block and never follow a
// planted link where they write, and the state-file replacement.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The descriptor as a stream, when it is a regular file; closed otherwise.
// O_NONBLOCK, which kept the open itself from waiting on a FIFO, is cleared
// again: a regular file never blocks anyway.
FILE* regular_stream(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    struct stat st;
    int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : FILE_ERROR_NOT_REGULAR;
    if (error != 0) {
        close(fd);
        errno = error;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

// The reason an open for writing without following links failed, in the
// terms of file_error_text: with O_NOFOLLOW, ELOOP means the name is a
// link; with O_NONBLOCK, ENXIO a FIFO nobody reads (or a device without
// its unit). Returns -1 with errno set, for the caller to pass on.
int refused_write_open(int fd) {
    if (fd >= 0) return fd;
    if (errno == ELOOP) errno = FILE_ERROR_LINK;
    else if (errno == ENXIO) errno = FILE_ERROR_NOT_REGULAR;
    return -1;
}

// Write all of text at the start of fd, cut the file to its length and put
// it on disk. 0 or -1.
int write_whole(int fd, const char* text) {
    size_t length = std::strlen(text), done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, text + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) return -1;
    return fsync(fd) == 0 ? 0 : -1;
}

}  // namespace

namespace {

// Set when a closed standard descriptor could not be given /dev/null.
bool standard_descriptors_failed = false;

void guard_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd >= 0) close(null_fd);
            standard_descriptors_failed = true;
            return;
        }
    }
}

// Run before the initialisers of every other file (a priority below the
// default's): some open descriptors of their own before main starts.
__attribute__((constructor(101))) void guard_standard_descriptors_at_load() { guard_standard_descriptors(); }

}  // namespace

int file_guard_standard_descriptors() {
    guard_standard_descriptors();
    return standard_descriptors_failed ? -1 : 0;
}

int file_append_whole(FILE* f, const char* text) {
    if (std::fflush(f) != 0) return -1;
    int fd = fileno(f);
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // The file is opened for appending and written by this process alone
    // (under the log lock), so its size is where the text begins.
    size_t length = std::strlen(text), done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (done > 0 && ftruncate(fd, st.st_size) != 0) return -1;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

const char* file_error_text(int error) {
    if (error == FILE_ERROR_NOT_REGULAR) return "not a regular file";
    if (error == FILE_ERROR_LINK) return "a symbolic link";
    return std::strerror(error);
}

FILE* file_open_read(const char* name) {
    return regular_stream(open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC), "r");
}

FILE* file_open_append(const char* name) {
    return regular_stream(
        refused_write_open(open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)),
        "a");
}

long file_length(FILE* f) {
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

int file_replace(const char* name, const char* text) {
    // The process id makes the temporary's name one no other running
    // instance uses; something left under it (a crash of an earlier process
    // with the same id, or a planted link) is removed first, and O_EXCL with
    // O_NOFOLLOW then refuses whatever is put there in the meantime.
    char tmp[300];
    int n = std::snprintf(tmp, sizeof tmp, "%s.%ld.tmp", name, static_cast<long>(getpid()));
    int fd = -1;
    if (n > 0 && static_cast<size_t>(n) < sizeof tmp) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        fd = open(tmp, flags, 0666);
        if (fd < 0 && errno == EEXIST && unlink(tmp) == 0) fd = open(tmp, flags, 0666);
    }
    // Each failure keeps its errno through the clean-up after it, so the
    // caller can say why.
    int error = 0;
    if (fd >= 0) {
        if (write_whole(fd, text) != 0) error = errno;
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && rename(tmp, name) == 0) return 0;
        if (error == 0) error = errno;
        unlink(tmp);
        errno = error;
        return -1;
    }
    // No temporary: rewrite the file itself. Not atomic, but it keeps the
    // state going where the only other way is to stop.
    fd = refused_write_open(open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd < 0) return -2;
    struct stat st;
    error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : FILE_ERROR_NOT_REGULAR;
    if (error != 0) {
        close(fd);
        errno = error;
        return -2;
    }
    if (write_whole(fd, text) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    errno = error;
    return error == 0 ? 0 : -1;
}

int file_current_directory(char* out, int size) {
    if (out == nullptr || size < 2) return -1;
    if (getcwd(out, static_cast<size_t>(size)) == nullptr) {
        std::strcpy(out, "?");
        return -1;
    }
    for (char* p = out; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
    return 0;
}
