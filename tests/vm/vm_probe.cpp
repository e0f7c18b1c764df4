// vm_probe: the guest-side tools of the VM check. Written on its own, from
// the NTP wire format and the kernel's clock calls, so that what it measures
// does not share a line of code with the program it checks.
//
//   vm_probe set-clock OFFSET PPM      step CLOCK_REALTIME by OFFSET seconds and set
//                                      the kernel frequency to PPM
//   vm_probe watch SERVER FROM SECONDS one exchange with SERVER:123 from address
//                                      FROM every SECONDS, until SIGTERM; prints
//                                      "RAW OFFSET HALF_DELAY" per exchange
//   vm_probe raw                       prints CLOCK_MONOTONIC_RAW (s)
//   vm_probe rate                      prints the kernel clock's "TICK FREQ" (adjtimex)
//   vm_probe monotone                  reads CLOCK_REALTIME in a loop (every 200 us)
//                                      until SIGTERM; prints "BACK RAW SECONDS" for
//                                      every reading earlier than the one before
//                                      it, then "READS N BACKS M"
//   vm_probe stamp                     copies standard input to standard output,
//                                      each line prefixed with "RAW "
//   vm_probe as-user UID [--cap-sys-time] PROGRAM ARGS...
//                                      runs PROGRAM as UID (group UID, no
//                                      supplementary groups), with CAP_SYS_TIME
//                                      as an ambient capability if asked
//   vm_probe without-sys-time PROGRAM ARGS...
//                                      runs PROGRAM as root without CAP_SYS_TIME
//                                      (gone from every set and the bounding set),
//                                      as a container's root may be
//
// RAW is CLOCK_MONOTONIC_RAW in seconds: the one time base that the clock
// under test cannot move, shared with the responder's request log.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <grp.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr double NTP_UNIX = 2208988800.0;

double read_clock(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

bool parse_number(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

int usage() {
    std::fputs("usage: vm_probe set-clock OFFSET PPM | watch SERVER FROM SECONDS | raw | rate | monotone | stamp |\n"
               "       as-user UID [--cap-sys-time] PROGRAM ARGS... | without-sys-time PROGRAM ARGS...\n",
               stderr);
    return 2;
}

int set_clock(double offset, double ppm) {
    timex tx{};
    tx.modes = ADJ_SETOFFSET | ADJ_NANO;
    double whole = std::floor(offset);
    tx.time.tv_sec = static_cast<time_t>(whole);
    tx.time.tv_usec = static_cast<long>(std::lround((offset - whole) * 1e9));   // ns with ADJ_NANO
    if (tx.time.tv_usec >= 1000000000) {
        tx.time.tv_sec += 1;
        tx.time.tv_usec -= 1000000000;
    }
    if (clock_adjtime(CLOCK_REALTIME, &tx) < 0) {
        std::perror("vm_probe: clock_adjtime(ADJ_SETOFFSET)");
        return 1;
    }
    timex fx{};
    fx.modes = ADJ_FREQUENCY;
    fx.freq = std::lround(ppm * 65536.0);   // ppm with a 16-bit fraction
    if (clock_adjtime(CLOCK_REALTIME, &fx) < 0) {
        std::perror("vm_probe: clock_adjtime(ADJ_FREQUENCY)");
        return 1;
    }
    timex now{};
    clock_adjtime(CLOCK_REALTIME, &now);
    std::printf("kernel frequency %+.3f ppm\n", now.freq / 65536.0);
    return 0;
}

volatile sig_atomic_t stopping = 0;
void on_term(int) { stopping = 1; }

int print_rate() {
    timex now{};
    if (adjtimex(&now) < 0) {
        std::perror("vm_probe: adjtimex");
        return 1;
    }
    std::printf("%ld %ld\n", static_cast<long>(now.tick), static_cast<long>(now.freq));
    return 0;
}

// Every program on the machine reads the clock this way: a reading that is
// earlier than the last is the clock going back.
int monotone() {
    signal(SIGTERM, on_term);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    timespec last{};
    clock_gettime(CLOCK_REALTIME, &last);
    long long reads = 0, backs = 0;
    const timespec pause{0, 200000};
    while (!stopping) {
        nanosleep(&pause, nullptr);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        reads++;
        if (now.tv_sec < last.tv_sec || (now.tv_sec == last.tv_sec && now.tv_nsec < last.tv_nsec)) {
            backs++;
            double back = (last.tv_sec - now.tv_sec) + (last.tv_nsec - now.tv_nsec) * 1e-9;
            std::printf("BACK %.6f %.9f\n", read_clock(CLOCK_MONOTONIC_RAW), back);
        }
        last = now;
    }
    std::printf("READS %lld BACKS %lld\n", reads, backs);
    return 0;
}

double wire_seconds(const uint8_t* p) {
    uint32_t s, f;
    std::memcpy(&s, p, 4);
    std::memcpy(&f, p + 4, 4);
    return ntohl(s) - NTP_UNIX + ntohl(f) / 4294967296.0;
}

void put_wire(uint8_t* p, double unix_seconds) {
    double ntp = unix_seconds + NTP_UNIX;
    double whole = std::floor(ntp);
    uint32_t s = htonl(static_cast<uint32_t>(whole));
    uint32_t f = htonl(static_cast<uint32_t>((ntp - whole) * 4294967296.0));
    std::memcpy(p, &s, 4);
    std::memcpy(p + 4, &f, 4);
}

// One exchange with nanosecond stamps on both sides. false without a good
// reply (none within 2 s, or one that does not echo our transmit stamp).
bool exchange(int sock, const sockaddr_in& server, double* raw_mid, double* offset, double* half_delay) {
    uint8_t request[48] = {0x1B};   // version 3, client mode
    double raw1 = read_clock(CLOCK_MONOTONIC_RAW);
    double t1 = read_clock(CLOCK_REALTIME);
    put_wire(request + 40, t1);
    if (sendto(sock, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
        48)
        return false;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        uint8_t reply[128];
        ssize_t n = recv(sock, reply, sizeof reply, 0);
        double t4 = read_clock(CLOCK_REALTIME);
        double raw4 = read_clock(CLOCK_MONOTONIC_RAW);
        if (n < 48 || std::memcmp(reply + 24, request + 40, 8) != 0) continue;   // not ours
        double t2 = wire_seconds(reply + 32), t3 = wire_seconds(reply + 40);
        *offset = ((t2 - t1) + (t3 - t4)) / 2;
        *half_delay = ((t4 - t1) - (t3 - t2)) / 2;
        *raw_mid = (raw1 + raw4) / 2;
        return true;
    }
}

int watch(const char* server_text, const char* from_text, double every) {
    sockaddr_in server{}, local{};
    server.sin_family = local.sin_family = AF_INET;
    server.sin_port = htons(123);
    if (inet_pton(AF_INET, server_text, &server.sin_addr) != 1 || inet_pton(AF_INET, from_text, &local.sin_addr) != 1)
        return usage();
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("vm_probe: socket");
        return 1;
    }
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    double next = read_clock(CLOCK_MONOTONIC_RAW);
    while (!stopping) {
        double raw, offset, half;
        if (exchange(sock, server, &raw, &offset, &half))
            std::printf("%.6f %+.6f %.6f\n", raw, offset, half);
        else
            std::printf("%.6f no-reply\n", read_clock(CLOCK_MONOTONIC_RAW));
        next += every;
        double left = next - read_clock(CLOCK_MONOTONIC_RAW);
        if (left > 0) {
            timespec t;
            t.tv_sec = static_cast<time_t>(left);
            t.tv_nsec = static_cast<long>((left - t.tv_sec) * 1e9);
            nanosleep(&t, nullptr);   // a signal ends it early, and the loop
        }
    }
    close(sock);
    return 0;
}

int stamp() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        std::printf("%.6f %s\n", read_clock(CLOCK_MONOTONIC_RAW), line.c_str());
        line.clear();
    }
    if (!line.empty()) std::printf("%.6f %s\n", read_clock(CLOCK_MONOTONIC_RAW), line.c_str());
    return 0;
}

int capabilities(bool sys_time) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    if (sys_time) {
        uint32_t bit = 1u << (CAP_SYS_TIME % 32);
        data[CAP_SYS_TIME / 32].permitted = bit;
        data[CAP_SYS_TIME / 32].effective = bit;
        data[CAP_SYS_TIME / 32].inheritable = bit;
    }
    return static_cast<int>(syscall(SYS_capset, &header, data));
}

int as_user(int argc, char** argv) {
    double uid_number;
    if (argc < 2 || !parse_number(argv[0], &uid_number) || uid_number < 1 || uid_number > 65534) return usage();
    uid_t uid = static_cast<uid_t>(uid_number);
    bool sys_time = std::strcmp(argv[1], "--cap-sys-time") == 0;
    char** program = argv + (sys_time ? 2 : 1);
    if (program[0] == nullptr) return usage();
    // Keep the permitted set across the change of user, then cut it down to
    // CAP_SYS_TIME (or nothing) and make that ambient, so it survives exec
    // of a program without file capabilities: what systemd's
    // AmbientCapabilities= does for a service.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
        std::perror("vm_probe: change of user");
        return 1;
    }
    if (capabilities(sys_time) != 0) {
        std::perror("vm_probe: capset");
        return 1;
    }
    if (sys_time && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_TIME, 0, 0) != 0) {
        std::perror("vm_probe: ambient CAP_SYS_TIME");
        return 1;
    }
    execv(program[0], program);
    std::perror("vm_probe: exec");
    return 127;
}

// Root keeps every capability but CAP_SYS_TIME: dropped from the bounding
// set first, so the exec cannot give it back, then from the sets it holds.
int without_sys_time(char** program) {
    if (program[0] == nullptr) return usage();
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) {
        std::perror("vm_probe: bounding set");
        return 1;
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        std::perror("vm_probe: capget");
        return 1;
    }
    uint32_t bit = 1u << (CAP_SYS_TIME % 32);
    data[CAP_SYS_TIME / 32].permitted &= ~bit;
    data[CAP_SYS_TIME / 32].effective &= ~bit;
    data[CAP_SYS_TIME / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) {
        std::perror("vm_probe: capset");
        return 1;
    }
    execv(program[0], program);
    std::perror("vm_probe: exec");
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "set-clock" && argc == 4) {
        double offset, ppm;
        if (!parse_number(argv[2], &offset) || !parse_number(argv[3], &ppm) || std::fabs(ppm) > 500) return usage();
        return set_clock(offset, ppm);
    }
    if (command == "watch" && argc == 5) {
        double every;
        if (!parse_number(argv[4], &every) || every < 0.05 || every > 60) return usage();
        return watch(argv[2], argv[3], every);
    }
    if (command == "stamp" && argc == 2) return stamp();
    if (command == "rate" && argc == 2) return print_rate();
    if (command == "monotone" && argc == 2) return monotone();
    if (command == "raw" && argc == 2) {
        std::printf("%.6f\n", read_clock(CLOCK_MONOTONIC_RAW));
        return 0;
    }
    if (command == "as-user") return as_user(argc - 2, argv + 2);
    if (command == "without-sys-time" && argc > 2) return without_sys_time(argv + 2);
    return usage();
}
