// Published files on Linux: write, fchmod and rename in one directory.
#include "platform/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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

int file_read_bounded(const std::string& path, size_t max_bytes, std::string* text, uid_t* owner) {
    text->clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? EINVAL : errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    if (owner != nullptr) *owner = st.st_uid;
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

namespace {

// Two slots: the main thread fills the one not in use and then makes it the
// one in use, so a handler that runs meanwhile (a crash in another thread)
// always finds a whole one.
constexpr size_t END_TEXT_MAX = 64 * 1024;   // 22 servers need some 15 KiB
struct end_slot {
    char metrics[PATH_MAX];
    char metrics_tmp[PATH_MAX + 32];
    char status[PATH_MAX];
    char text[END_TEXT_MAX];
    size_t length;
    mode_t mode;
};
end_slot end_slots[2];
std::atomic<int> end_in_use{-1};
std::atomic<bool> end_done{false};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

bool copy_path(char* out, size_t size, const std::string& path) {
    if (path.size() >= size) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

int write_all_in_signal(int fd, const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

void publish_end_prepare(const std::string& metrics_path, const std::string& metrics_text, mode_t mode,
                         const std::string& status_path) {
    int in_use = end_in_use.load();
    end_slot& slot = end_slots[in_use == 0 ? 1 : 0];
    slot.metrics[0] = slot.metrics_tmp[0] = slot.status[0] = '\0';
    slot.length = 0;
    slot.mode = mode;
    // The temporary of file_publish, so a leftover is the same one.
    std::string tmp = metrics_path + "." + std::to_string(static_cast<long>(getpid())) + ".tmp";
    if (!metrics_path.empty() && metrics_text.size() <= END_TEXT_MAX && copy_path(slot.metrics, sizeof slot.metrics, metrics_path) &&
        copy_path(slot.metrics_tmp, sizeof slot.metrics_tmp, tmp)) {
        std::memcpy(slot.text, metrics_text.data(), metrics_text.size());
        slot.length = metrics_text.size();
    } else {
        slot.metrics[0] = '\0';
    }
    if (!copy_path(slot.status, sizeof slot.status, status_path)) slot.status[0] = '\0';
    end_in_use.store(&slot == &end_slots[0] ? 0 : 1);
    end_done.store(false);
}

void publish_end() {
    if (end_done.exchange(true)) return;
    int in_use = end_in_use.load();
    if (in_use < 0) return;
    int saved = errno;
    const end_slot& slot = end_slots[in_use];
    if (slot.metrics[0] != '\0') {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = open(slot.metrics_tmp, flags, 0600);
        if (fd < 0 && errno == EEXIST && unlink(slot.metrics_tmp) == 0) fd = open(slot.metrics_tmp, flags, 0600);
        if (fd >= 0) {
            bool ok = write_all_in_signal(fd, slot.text, slot.length) == 0 && fchmod(fd, slot.mode) == 0;
            ok = close(fd) == 0 && ok;
            if (!ok || rename(slot.metrics_tmp, slot.metrics) != 0) unlink(slot.metrics_tmp);
        }
    }
    if (slot.status[0] != '\0') unlink(slot.status);
    errno = saved;
}
