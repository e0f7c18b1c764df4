// chronark --status: read the running instance's status file and show it.
// It takes no lock and changes nothing.
#include "control/status_command.h"

#include "control/status_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/calendar.h"
#include "platform/instance.h"
#include "platform/publish.h"

namespace {

std::string utc_text(double seconds) {
    char text[64] = "?";
    // A stamp beyond any calendar (the file is checked, but never trusted)
    // stays "?" rather than overflow the conversion.
    if (std::isfinite(seconds) && std::fabs(seconds) < 9.0e15)
        calendar_utc_text(static_cast<int64_t>(std::floor(seconds)), text, sizeof text);
    return text;
}

int refuse(const char* format, const std::string& a, const std::string& b = "") {
    std::printf(format, a.c_str(), b.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int run_status_command() {
    // The system clock's instance first, whatever the environment names:
    // there is one per machine, and it is the one a user asks about.
    bool system_clock = instance_lock_listed(SYSTEM_LOCK_PATH) == 1;
    std::string lock = system_clock ? SYSTEM_LOCK_PATH : instance_lock_path_of_environment(false);
    bool running = system_clock || instance_lock_listed(lock.c_str()) == 1;
    std::string path = status_path_for_lock(lock, system_clock);

    std::string text;
    uid_t file_owner = 0;
    int rc = file_read_bounded(path, STATUS_FILE_MAX, &text, &file_owner);
    if (!running) {
        if (rc == 0)
            return refuse("no chronark is running (neither on the system clock nor with the lock %s); "
                          "%s is left from a run that ended\n", lock, path);
        return refuse("no chronark is running (neither on the system clock nor with the lock %s)\n%s", lock);
    }
    if (rc == ENOENT)
        return refuse("chronark is running (lock %s) but has not finished a cycle yet: no %s\n", lock, path);
    if (rc == EFBIG) return refuse("the status file %s is damaged (larger than any status); not shown\n", path);
    if (rc != 0) {
        std::printf("cannot read the status file %s: %s\n", path.c_str(),
                    rc == EINVAL ? "not a regular file" : std::strerror(rc));
        std::fflush(stdout);
        return 1;
    }
    status_header header{};
    std::string body, reason;
    if (parse_status_file(text, &header, &body, &reason) != 0)
        return refuse("the status file %s is damaged (%s); not shown\n", path, reason);
    // Only the running instance's own file is shown: its owner is the lock
    // file's, and the pid it names holds the lock. Anything else was put
    // there by someone else (a shared directory) or left by another run.
    long holder = 0;
    uid_t lock_owner = 0;
    int held = instance_lock_holder(lock.c_str(), &holder, &lock_owner);
    if (held < 0)
        return refuse("cannot tell whether the status file %s is the running instance's: the lock %s cannot be "
                      "looked at; not shown\n", path, lock);
    if (file_owner != lock_owner) {
        std::printf("the status file %s is not the running instance's (owner %lu, lock owner %lu); not shown\n",
                    path.c_str(), static_cast<unsigned long>(file_owner), static_cast<unsigned long>(lock_owner));
        std::fflush(stdout);
        return 1;
    }
    if (held == 0 || holder != header.pid) {
        std::printf("the status file %s is not the running instance's (pid %ld does not hold the lock %s", path.c_str(),
                    header.pid, lock.c_str());
        if (held == 1) std::printf(", pid %ld does", holder);
        std::printf("); not shown\n");
        std::fflush(stdout);
        return 1;
    }

    double age = boot_seconds() - header.written;
    std::printf("chronark, pid %ld, status from %s\n", header.pid, path.c_str());
    std::printf("Last cycle       : %s", utc_text(header.ended).c_str());
    if (age >= -1.0) std::printf(", %.0f s ago\n", age < 0 ? 0.0 : age);
    else std::printf(", before this machine last started\n");
    std::fputs(body.c_str(), stdout);
    // Fresh: the next cycle is due one interval after the last; two
    // intervals leave room for a cycle that took long.
    if (age < -1.0) {
        std::printf("the status was written before this machine last started: it is not the running "
                    "instance's\n");
        std::fflush(stdout);
        return 1;
    }
    if (age > 2.0 * header.interval) {
        std::printf("the last cycle ended %.0f s ago, more than two polling intervals (2 x %d s): "
                    "chronark is not keeping up or is stuck\n", age, header.interval);
        std::fflush(stdout);
        return 1;
    }
    // Fresh, but the clock was kept by nobody in that cycle.
    if (header.answers != ANSWERS_YES) {
        std::printf("%s\n", header.answers == ANSWERS_NO_MAJORITY ? "no majority of servers agrees"
                                                                   : "no server answered in the last cycle");
        std::fflush(stdout);
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
