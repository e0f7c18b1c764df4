// Real NTP peers for the tests: the test responder and chronyd on loopback.
#include "tests/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

// mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern. The
// directory is open to its owner only. An empty string means it could not be made, which the
// callers test for.
std::string make_temp_dir(const char* tag) {
    std::string pattern = std::string("/tmp/chronark-") + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* p = mkdtemp(buffer.data());
    return p ? std::string(p) : std::string();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Has the child ended already? Reaps it if so.
bool child_ended(server_process* p) {
    int status;
    // WNOHANG makes waitpid return 0 while the child still runs. The test of pid matters as well,
    // because waitpid with -1 would reap any child of the test process.
    if (p->pid > 0 && waitpid(p->pid, &status, WNOHANG) == p->pid) {
        // Once reaped, the number may be given to another process, so it is forgotten here and
        // stop can no longer signal it.
        p->pid = -1;
        return true;
    }
    return false;
}

// Returns the child's pid, or -1 if the fork failed. A program that cannot be executed is not
// reported here: the child exits with 127, and the start functions notice that through
// child_ended.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path) {
    // The argument list is made before the fork: tests start servers from
    // several threads at once, and a child that allocated could wait for
    // ever on an allocator lock another thread held at the fork.
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the call; execv does not change them
    // despite its type.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* log = log_path.empty() ? nullptr : log_path.c_str();
    pid_t pid = fork();
    // Both the parent and a failed fork leave here; everything below runs in the child alone.
    if (pid != 0) return pid;
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    int log_fd = log == nullptr ? null_fd : open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log_fd < 0) log_fd = null_fd;
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(args[0], args.data());
    // _exit rather than exit, so that the child neither runs the parent's exit handlers nor
    // flushes its copied output buffers a second time.
    _exit(127);
}

// One NTP client request to address:123; true when any reply of 48 bytes
// or more comes back within timeout_ms.
bool answers(const std::string& address, int timeout_ms) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(123);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    bool ok = false;
    // Connecting a UDP socket sends nothing, but it limits recv to datagrams from this address and
    // lets a refused port come back as an error. Then poll returns early, recv gives -1 and the
    // answer is false.
    if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        uint8_t request[48] = {0x23};   // VN 4, client
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // NTP counts seconds from 1900 and Unix from 1970, 2208988800 seconds apart. The sum is
        // cut to 32 bits as the format wants, and goes into the transmit timestamp at byte 40 with
        // its fraction left at zero.
        uint32_t s = htonl(static_cast<uint32_t>(now.tv_sec + 2208988800ll));
        std::memcpy(request + 40, &s, 4);
        if (send(sock, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) > 0) {
                uint8_t reply[128];
                ok = recv(sock, reply, sizeof reply, 0) >= 48;
            }
        }
    }
    close(sock);
    return ok;
}

}  // namespace

server_process::~server_process() { stop(); }

// May be called again at any time: with pid at -1 and dir empty it does nothing. The start
// functions call it first, so an object can be reused without losing track of its old process.
void server_process::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        auto deadline = steady::now() + std::chrono::seconds(2);
        while (!child_ended(this) && steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // child_ended sets pid to -1 when it reaps, so a positive pid here means the process
        // outlasted the 2 seconds. SIGKILL cannot be ignored, so the blocking wait is meant to be
        // short.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Removed only after the process is gone, since it keeps its log and other files in there. The
    // error code form does not throw on a failed removal, which matters because the destructor
    // comes through here.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        dir.clear();
    }
}

// A log that does not exist yet gives an empty list, so waiting may begin before the first
// request. Reading ends at the first text that is not a number.
std::vector<double> request_times(const std::string& request_log) {
    std::vector<double> out;
    std::ifstream in(request_log);
    double t;
    while (in >> t) out.push_back(t);
    return out;
}

size_t request_count(const std::string& request_log) { return request_times(request_log).size(); }

// The log is read once before the clock is looked at, so a limit of 0 still gives the current
// count. The result may be below count after a timeout, or above it, and the caller has to
// compare.
size_t wait_for_requests(const std::string& request_log, size_t count, double limit_s) {
    auto deadline = steady::now() + std::chrono::milliseconds(static_cast<long>(limit_s * 1000));
    size_t seen = request_count(request_log);
    while (seen < count && steady::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = request_count(request_log);
    }
    return seen;
}

bool start_responder(server_process* p, const std::string& address,
                     const std::vector<std::string>& args, double lifetime_s) {
#ifndef CHRONARK_RESPONDER
    (void)p; (void)address; (void)args; (void)lifetime_s;
    return false;
#else
    p->stop();
    p->address = address;
    p->dir = make_temp_dir("responder");
    if (p->dir.empty()) return false;
    std::string ready = p->dir + "/ready";
    char lifetime[32];
    std::snprintf(lifetime, sizeof lifetime, "%g", lifetime_s);
    std::vector<std::string> argv = {CHRONARK_RESPONDER, "--address", address, "--lifetime", lifetime,
                                     "--ready-file", ready};
    // The extra arguments follow the fixed ones.
    argv.insert(argv.end(), args.begin(), args.end());
    p->pid = spawn(argv, p->dir + "/log");
    if (p->pid < 0) return false;
    auto deadline = steady::now() + std::chrono::seconds(5);
    while (steady::now() < deadline) {
        if (file_exists(ready)) return true;
        // An early exit, such as from a bad argument, ends the wait at once. The child is reaped
        // by then, and its directory stays until stop or the destructor removes it.
        if (child_ended(p)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    p->stop();
    return false;
#endif
}

std::string chronyd_path() {
    const char* chosen = std::getenv("CHRONARK_CHRONYD");
    std::vector<std::string> candidates;
    if (chosen && *chosen) candidates.push_back(chosen);
    candidates.push_back(CHRONARK_BUNDLED_CHRONYD);
    candidates.push_back("/usr/sbin/chronyd");
    for (const std::string& c : candidates) {
        struct stat st;
        // The check for a regular file is needed because a directory can pass X_OK too. A
        // candidate that fails is skipped, so an unusable CHRONARK_CHRONYD falls through to the
        // next path.
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0)
            return c;
    }
    return "";
}

bool chronyd_available() { return !chronyd_path().empty(); }

bool start_chronyd(server_process* p, const std::string& address) {
    std::string chronyd = chronyd_path();
    // Comes before stop, so without a chronyd a server already held by p keeps running.
    if (chronyd.empty()) return false;
    p->stop();
    p->address = address;
    p->dir = make_temp_dir("chronyd");
    if (p->dir.empty()) return false;
    // No server lines: with local stratum 8 chronyd answers as its own
    // reference. -x leaves the host clock alone; -u root keeps it from
    // dropping to the _chrony user, which could not write into our private
    // directory; its command socket goes there too, so parallel instances
    // never share /run/chrony.
    {
        // The inner block closes the stream, which writes the file out before chronyd is started
        // to read it.
        std::ofstream conf(p->dir + "/chrony.conf");
        conf << "bindaddress " << address << "\n"
             << "port 123\n"
             << "allow 127.0.0.0/8\n"
             << "local stratum 8\n"
             << "cmdport 0\n"
             << "bindcmdaddress " << p->dir << "/chronyd.sock\n"
             << "pidfile " << p->dir << "/chronyd.pid\n"
             << "driftfile " << p->dir << "/drift\n";
    }
    std::vector<std::string> argv = {chronyd, "-x", "-d", "-u", "root", "-f",
                                     p->dir + "/chrony.conf"};
    // With -d chronyd stays in the foreground, so this pid is the server's own and stop reaches
    // it; its messages go to the log file.
    p->pid = spawn(argv, p->dir + "/log");
    if (p->pid < 0) return false;
    auto deadline = steady::now() + std::chrono::seconds(10);
    while (steady::now() < deadline) {
        // Looked at before each probe, so a chronyd that gave up on its configuration or port is
        // reported without using up the 10 seconds.
        if (child_ended(p)) return false;
        if (answers(address, 200)) return true;
    }
    p->stop();
    return false;
}

::testing::AssertionResult offset_within_delay(const server_record& r, double truth) {
    constexpr double stamp_cuts = 0.002;
    double error = r.offset - truth;
    if (r.half_delay < -stamp_cuts)
        return ::testing::AssertionFailure() << "negative half delay " << r.half_delay;
    // With a half delay of 0.010 s and a true offset of 0.030 s, offsets from about 0.018 to 0.042
    // s pass. The first test lets a half delay of -0.001 s through but not one of -0.003 s.
    if (std::fabs(error) > r.half_delay + stamp_cuts)
        return ::testing::AssertionFailure() << "offset " << r.offset << " for a true " << truth
                                             << ", more than half the delay (" << r.half_delay
                                             << " s) off";
    return ::testing::AssertionSuccess();
}
