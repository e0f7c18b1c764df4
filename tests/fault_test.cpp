// Fault injection on whole runs: peers that stop, come back, answer twice,
// answer stale or flood the client; a full disk and a read-only working
// directory, a disk without a free inode and FIFOs under the state files;
// stop signals at random moments; second instances. Headless, on the virtual
// clock, loopback 127.0.0.230-254, 127.0.4.x and 127.17.2.x, every run
// bounded in time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock/correct.h"
#include "clock/loop_filter.h"
#include "clock/state.h"
#include "console/report.h"
#include "console/state.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "screen/screen.h"
#include "tests/servers.h"
#include "tests/test_support.h"
#include "tests/tmux.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint32_t UNIX_TO_NTP = 2208988800u;

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

// A run of the program that the test watches while it runs: its output is
// read as it comes, signals can be sent, and it is killed when the object
// goes (a test that fails never leaves it behind).
struct live_run {
    pid_t pid = -1;
    int out_fd = -1;
    std::string output;
    int status = -1;   // exit status, 128 + signal, or -1 while running

    live_run() = default;
    live_run(const live_run&) = delete;
    live_run& operator=(const live_run&) = delete;
    ~live_run() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) close(out_fd);
    }

    bool start(const std::vector<std::string>& argv, const std::string& dir,
               const std::vector<std::string>& env) {
        pid = spawn_program(argv, dir, env, &out_fd);
        return pid > 0;
    }

    // Read what is there, waiting at most wait_ms for something.
    void pump(int wait_ms) {
        if (out_fd < 0) return;
        pollfd p{out_fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return;
        char buffer[8192];
        ssize_t n;
        while ((n = read(out_fd, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
        if (n == 0) {
            close(out_fd);
            out_fd = -1;
        }
    }

    bool ended() {
        if (pid <= 0) return true;
        int w = 0;
        if (waitpid(pid, &w, WNOHANG) == pid) {
            pid = -1;
            status = exit_code_of(w);
            return true;
        }
        return false;
    }

    // Wait until text appears at or after position from; returns its
    // position, or npos after timeout_s or when the program ended without it.
    size_t wait_for(const std::string& text, double timeout_s, size_t from = 0) {
        auto t0 = steady::now();
        for (;;) {
            size_t at = output.find(text, from);
            if (at != std::string::npos) return at;
            if (seconds_since(t0) > timeout_s) return std::string::npos;
            if (out_fd < 0 && ended()) return std::string::npos;
            pump(50);
        }
    }

    void send(int sig) {
        if (pid > 0) kill(pid, sig);
    }

    // Wait for the end; the status, or -1 after timeout_s (then killed).
    int wait_exit(double timeout_s) {
        auto t0 = steady::now();
        while (!ended()) {
            if (seconds_since(t0) > timeout_s) {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                status = -1;
                break;
            }
            pump(20);
        }
        for (int i = 0; i < 20 && out_fd >= 0; i++) pump(20);
        return status;
    }
};

// Nothing a sanitizer or a crash would print.
void expect_clean(const std::string& output) {
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:",
                            "Segmentation fault", "core dumped"})
        EXPECT_EQ(output.find(bad), std::string::npos) << bad << "\n" << output;
}

uint32_t ntp_seconds_now() { return static_cast<uint32_t>(time(nullptr)) + UNIX_TO_NTP; }

// A drift file written just now, so a holdover adds almost nothing.
std::string fresh_drift() { return std::to_string(ntp_seconds_now()) + ",-0.000015\n"; }

// State files must be absent or whole, never empty or cut, and no
// temporary may be left beside them.
std::string state_file_problem(const std::string& dir) {
    std::string rtc = dir + "/rtc_type", drift = dir + "/drift";
    struct stat st;
    // Only a regular file is read: reading a FIFO would wait for ever.
    for (const std::string& name : {rtc, drift})
        if (lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return name + " is no regular file";
    if (stat(rtc.c_str(), &st) == 0) {
        std::string text = read_file(rtc);
        int value = -1;
        if (std::sscanf(text.c_str(), "%d", &value) != 1 || (value != 0 && value != 500))
            return "rtc_type holds \"" + text + "\"";
    }
    if (stat(drift.c_str(), &st) == 0) {
        std::string text = read_file(drift);
        unsigned stamp = 0;
        double value = 0;
        if (std::sscanf(text.c_str(), "%u,%lf", &stamp, &value) != 2 || !std::isfinite(value) ||
            text.empty() || text.back() != '\n')
            return "drift holds \"" + text + "\"";
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) return "left behind: " + name;
    }
    return "";
}

// ---------------------------------------------------------------------------
// Peers that misbehave over time.

const std::string TIMED_OUT = "***Timed Out Waiting on Reply from Server ";
const std::string ONE_SERVER = "using  1 servers";
const std::string NO_SERVER = "using  0 servers";

TEST(fault, server_that_stops_answering_and_comes_back) {
    const std::string address = "127.0.0.230";
    server_process first;
    // It answers the first cycle only and then ends by itself.
    ASSERT_TRUE(start_responder(&first, address, {}, 1.5));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    live_run run;
    ASSERT_TRUE(run.start({CHRONARK_BINARY, address, "1", "0"}, dir.path, run_env(dir)));

    size_t good = run.wait_for(ONE_SERVER, 15);
    ASSERT_NE(good, std::string::npos) << run.output;
    size_t lost = run.wait_for(TIMED_OUT + address + "***", 15, good);
    ASSERT_NE(lost, std::string::npos) << run.output;
    size_t none = run.wait_for(NO_SERVER, 10, lost);
    ASSERT_NE(none, std::string::npos) << "a cycle without answers must still report\n" << run.output;
    // A cycle without answers reports an offset of exactly zero, not the
    // last one seen.
    std::vector<double> after_loss = ensemble_offsets(run.output, lost);
    ASSERT_FALSE(after_loss.empty());
    EXPECT_EQ(after_loss[0], 0.0) << run.output;

    // The server is back on the same address: the next cycle uses it again.
    server_process second;
    ASSERT_TRUE(start_responder(&second, address, {}, 30));
    size_t back = run.wait_for(ONE_SERVER, 25, none);
    EXPECT_NE(back, std::string::npos) << "the returning server was not used again\n" << run.output;
    for (double o : ensemble_offsets(run.output, back)) EXPECT_LT(std::fabs(o), loopback_tolerance) << run.output;

    run.send(SIGTERM);
    EXPECT_EQ(run.wait_exit(10), 0) << run.output;
    expect_clean(run.output);
    EXPECT_EQ(state_file_problem(dir.path), "");
}

// Once the clock was in step, a cycle in which the only answer says the
// server is six years ahead corrects nothing: the run says it held the
// step, and the next cycle measures the clock where it was.
TEST(fault, one_lying_cycle_after_the_clock_was_in_step_moves_nothing) {
    const std::string address = test_address(range_fault_runs, 200);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, {"--lie-at", "2", "195865468"}, 60));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    run_result r = run_program({CHRONARK_BINARY, address, "1", "3"}, dir.path, run_env(dir), 60);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count_of(r.output, "Local Clock Not Stepped by +195865468."), 1u)
        << r.output;
    std::vector<double> offsets = ensemble_offsets(r.output);
    ASSERT_EQ(offsets.size(), 3u) << r.output;
    EXPECT_LT(std::fabs(offsets[0]), loopback_tolerance) << r.output;
    EXPECT_GT(offsets[1], 1.9e8) << r.output;
    EXPECT_LT(std::fabs(offsets[2]), loopback_tolerance) << "the clock moved\n" << r.output;
    // Every correction made was a small one.
    const std::string adjusted = "Local Clock Adjusted by ";
    for (size_t at = r.output.find(adjusted); at != std::string::npos; at = r.output.find(adjusted, at + 1))
        EXPECT_LT(std::fabs(std::strtod(r.output.c_str() + at + adjusted.size(), nullptr)), 1.0) << r.output;
    expect_clean(r.output);
}

struct echo_case {
    const char* name;
    const char* address;
    std::vector<std::string> args;
};

void PrintTo(const echo_case& c, std::ostream* os) { *os << c.name; }

class extra_datagrams : public ::testing::TestWithParam<echo_case> {};

// A reply sent twice, or preceded by replies to older requests, still makes
// one good measurement per cycle: a stale reply would carry an originate
// stamp a second or more older and show as an offset of half a second and
// more.
TEST_P(extra_datagrams, count_once_and_never_skew_the_offset) {
    const echo_case& c = GetParam();
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, c.address, c.args, 40));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    live_run run;
    ASSERT_TRUE(run.start({CHRONARK_BINARY, c.address, "1", "0"}, dir.path, run_env(dir)));
    size_t at = 0;
    for (int cycle = 0; cycle < 3; cycle++) {
        at = run.wait_for(ONE_SERVER, 15, at);
        ASSERT_NE(at, std::string::npos) << "cycle " << cycle << "\n" << run.output;
        at++;
    }
    run.send(SIGTERM);
    EXPECT_EQ(run.wait_exit(10), 0) << run.output;
    std::vector<double> offsets = ensemble_offsets(run.output);
    ASSERT_GE(offsets.size(), 3u) << run.output;
    for (double o : offsets) EXPECT_LT(std::fabs(o), loopback_tolerance) << run.output;
    EXPECT_EQ(count_of(run.output, NO_SERVER), 0u) << run.output;
    EXPECT_EQ(count_of(run.output, TIMED_OUT), 0u) << run.output;
    EXPECT_EQ(count_of(run.output, "Bad Packet"), 0u) << run.output;
    expect_clean(run.output);
}

const echo_case echo_cases[] = {
    {"twice", "127.0.0.231", {"--twice"}},
    {"stale_three_first", "127.0.0.232", {"--stale", "3"}},
    {"stale_and_twice_60_bytes", "127.0.0.233", {"--stale", "2", "--twice", "--length", "60"}},
};

INSTANTIATE_TEST_SUITE_P(fault, extra_datagrams, ::testing::ValuesIn(echo_cases),
                         [](const ::testing::TestParamInfo<echo_case>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A flood of junk while an exchange waits. The flooder is the server itself
// (the client's socket is connected, so only the server's address and port
// reach it): after a request it sends 10,000 junk datagrams to the client.

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void ntp_stamp_now(uint32_t* s, uint32_t* f) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *s = static_cast<uint32_t>(ts.tv_sec) + UNIX_TO_NTP;
    *f = static_cast<uint32_t>(ts.tv_nsec * 4.294967296);
}

enum flood_kind {
    FLOOD_ANY_LENGTH,   // random lengths 0..200 and random bytes; the first request only
    FLOOD_FULL_LENGTH,  // 48- and 60-byte junk that echoes nothing, then the real reply
};

struct flooder {
    int sock = -1;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::atomic<int> junk_sent{0};

    ~flooder() {
        stop = true;
        if (worker.joinable()) worker.join();
        if (sock >= 0) close(sock);
    }

    bool start(const std::string& address, flood_kind kind, uint32_t seed) {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        if (sock < 0) return false;
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int big = 1 << 20;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(123);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        worker = std::thread([this, kind, seed] { serve(kind, seed); });
        return true;
    }

    // An honest reply: T2 is when the request arrived, T3 is now.
    void reply_to(const uint8_t* request, const sockaddr_in& peer, uint32_t rx_s, uint32_t rx_f) {
        uint8_t reply[48] = {0x1C, 2, 6, 0xEC};
        std::memcpy(reply + 12, "LOCL", 4);
        put32(reply + 16, rx_s - 16);
        std::memcpy(reply + 24, request + 40, 8);
        put32(reply + 32, rx_s);
        put32(reply + 36, rx_f);
        uint32_t s, f;
        ntp_stamp_now(&s, &f);
        put32(reply + 40, s);
        put32(reply + 44, f);
        sendto(sock, reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }

    void serve(flood_kind kind, uint32_t seed) {
        std::mt19937 random(seed);
        while (!stop) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t request[256];
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            ssize_t n = recvfrom(sock, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
            if (n < 48) continue;
            uint32_t rx_s, rx_f;
            ntp_stamp_now(&rx_s, &rx_f);
            int index = requests++;
            if (kind == FLOOD_ANY_LENGTH && index > 0) {
                reply_to(request, peer, rx_s, rx_f);   // later cycles get an honest answer
                continue;
            }
            auto t0 = steady::now();
            uint8_t junk[200];
            for (int i = 0; i < 10000; i++) {
                // The real reply must still come inside the client's 0.625 s.
                if (kind == FLOOD_FULL_LENGTH && seconds_since(t0) > 0.35) break;
                size_t length = kind == FLOOD_FULL_LENGTH ? (random() % 2 ? 48 : 60) : random() % 201;
                for (size_t k = 0; k < length; k++) junk[k] = static_cast<uint8_t>(random());
                if (kind == FLOOD_FULL_LENGTH && length >= 48) {
                    // A transmit stamp of its own, an originate stamp that is not ours.
                    std::memcpy(junk + 24, request + 40, 8);
                    junk[31] ^= static_cast<uint8_t>(1 + random() % 255);
                }
                if (sendto(sock, junk, length, 0, reinterpret_cast<sockaddr*>(&peer), peer_len) >= 0) junk_sent++;
            }
            if (kind == FLOOD_FULL_LENGTH) {
                for (int i = 0; i < 3; i++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    reply_to(request, peer, rx_s, rx_f);
                }
            }
        }
    }
};

TEST(fault, flood_of_junk_of_any_length_is_never_measured) {
    const std::string address = "127.0.0.234";
    flooder peer;
    ASSERT_TRUE(peer.start(address, FLOOD_ANY_LENGTH, 234));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    live_run run;
    ASSERT_TRUE(run.start({CHRONARK_BINARY, address, "1", "0"}, dir.path, run_env(dir)));
    // The first exchange is flooded: it ends as a bad packet (or a time-out
    // when the junk that got through was all 48 or 60 bytes long) and no
    // server counts.
    size_t first = run.wait_for("Ensemble", 15);
    ASSERT_NE(first, std::string::npos) << run.output;
    size_t first_end = run.output.find('\n', first);
    std::string before_first = run.output.substr(0, first_end);
    EXPECT_TRUE(before_first.find("Bad Packet, Length = ") != std::string::npos ||
                before_first.find(TIMED_OUT) != std::string::npos)
        << run.output;
    EXPECT_NE(before_first.find(NO_SERVER), std::string::npos) << run.output;
    // The next cycle gets an honest answer and measures it.
    size_t next = run.wait_for(ONE_SERVER, 15, first);
    EXPECT_NE(next, std::string::npos) << run.output;
    run.send(SIGTERM);
    EXPECT_EQ(run.wait_exit(10), 0) << run.output;
    EXPECT_GE(peer.junk_sent.load(), 10000) << "the flood did not go out";
    std::vector<double> offsets = ensemble_offsets(run.output);
    ASSERT_GE(offsets.size(), 2u) << run.output;
    EXPECT_EQ(offsets[0], 0.0) << run.output;
    EXPECT_LT(std::fabs(offsets[1]), loopback_tolerance) << run.output;
    expect_clean(run.output);
}

TEST(fault, flood_of_full_length_junk_leaves_the_real_reply_measured) {
    const std::string address = "127.0.0.235";
    flooder peer;
    ASSERT_TRUE(peer.start(address, FLOOD_FULL_LENGTH, 235));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    live_run run;
    auto t0 = steady::now();
    ASSERT_TRUE(run.start({CHRONARK_BINARY, address, "1", "1"}, dir.path, run_env(dir)));
    // A counted run of one cycle ends by itself: the wait for the reply is
    // bounded whatever arrives meanwhile.
    EXPECT_EQ(run.wait_exit(30), 0) << run.output;
    EXPECT_LT(seconds_since(t0), 30.0);
    EXPECT_GT(peer.junk_sent.load(), 100) << "the flood did not go out";
    std::vector<double> offsets = ensemble_offsets(run.output);
    ASSERT_EQ(offsets.size(), 1u) << run.output;
    // Junk never reaches the statistics: either the real reply was measured
    // (the usual case) or, had the kernel dropped all three copies of it
    // under the flood, the cycle timed out; never a junk offset.
    if (run.output.find(ONE_SERVER) != std::string::npos) {
        EXPECT_LT(std::fabs(offsets[0]), loopback_tolerance) << run.output;
    } else {
        EXPECT_NE(run.output.find(TIMED_OUT), std::string::npos) << run.output;
        EXPECT_EQ(offsets[0], 0.0) << run.output;
    }
    EXPECT_EQ(count_of(run.output, "Bad Packet"), 0u) << run.output;
    expect_clean(run.output);
}

// ---------------------------------------------------------------------------
// A coarse set that cannot be made, run through the real loop filter,
// correction dispatch, coarse set and report on the manual clock.

TEST(fault, refused_coarse_set_does_not_poison_the_following_cycles) {
    work_dir dir;   // the loop filter may write drift
    ASSERT_TRUE(dir.entered);
    std::vector<uint16_t> cells;
    use_memory_screen(&cells);
    setenv("TZ", "UTC", 1);
    tzset();
    clock_select(CLOCK_MANUAL, 1767268800.0, 0);   // 2026-01-01 12:00 UTC
    rtc_model_configure(RTC_CHIP_AT, 0x2B);
    event_create(&shift_done_event, false);
    event_create(&print_done_event, true);
    clock_reset();
    shift_block.rtc_type_value.store(RTC_TYPE_AT);

    // One polling cycle of the discipline, as the main thread runs it.
    const int poll = 16;
    auto cycle = [&](double offset) {
        loop_filter(&correction, offset, poll);
        int result = correct_clock(&correction);
        shift_result = result;
        print_thread(&shift_result);
        clock_manual_advance(poll);
        return result;
    };

    // One wild answer asks for a date some 2,500 years back, which no
    // clock takes; the servers then agree with the clock to 0.6 ms.
    EXPECT_EQ(cycle(-7.9e10), RESULT_COARSE_FAILED);
    EXPECT_NE(message_line_text(2).find("Unable to Coarse Adjust Local Clock by"), std::string::npos)
        << message_line_text(2);
    for (int i = 0; i < 12; ++i) {
        int result = cycle(0.0006);
        EXPECT_NE(result, RESULT_COARSE_FAILED) << "cycle " << i << ": " << message_line_text(2);
        EXPECT_LT(std::fabs(correction), 0.5) << "cycle " << i;
    }
    EXPECT_LT(std::fabs(loop_freq), 1e-4) << "the frequency learned from the wild answer stayed";
    screen_reset();
}

// ---------------------------------------------------------------------------
// A full disk and a read-only working directory under the state files.

// A small tmpfs mounted on a fresh directory, unmounted when it goes.
struct small_mount {
    temp_dir holder;
    std::string path;
    std::string options;
    bool mounted = false;
    explicit small_mount(const char* mount_options = "size=64k,mode=0755")
        : path(holder.file("wd")), options(mount_options) {
        mkdir(path.c_str(), 0755);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~small_mount() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    // Fill every free block, so the next write fails with no space left.
    bool fill() {
        FILE* f = std::fopen((path + "/filler").c_str(), "w");
        if (f == nullptr) return false;
        std::vector<char> block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        // Single bytes for what a partial block left.
        int fd = open((path + "/filler2").c_str(), O_WRONLY | O_CREAT, 0644);
        while (fd >= 0 && write(fd, "f", 1) == 1) {
        }
        if (fd >= 0) close(fd);
        return true;
    }
    bool make_read_only() {
        return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options.c_str()) == 0;
    }
    // Take every free inode with empty files, so no new file can be made
    // while the blocks stay free.
    bool use_up_inodes() {
        for (int i = 0; i < 100000; i++) {
            int fd = open((path + "/inode" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return errno == ENOSPC;
            close(fd);
        }
        return false;
    }
};

// A tmpfs of a few inodes: the mount's root and the state files take some,
// use_up_inodes() the rest.
const char* const few_inodes = "size=64k,nr_inodes=16,mode=0755";

enum disk_fault { DISK_FULL, DISK_READ_ONLY, DISK_NO_INODES };

// No fault of a state file ends the run: it is told once (the message
// names the file and the reason), and the clock is kept. A run that
// identifies the clock type is a counted run from 0.4 s behind that ends by
// itself with status 0 after more corrections; a holdover run is ended by
// SIGTERM after two more cycles.
struct disk_case {
    const char* name;
    std::string address;
    disk_fault fault;
    bool rtc_known;                  // start with rtc_type 0 and a fresh drift, server silent
    const char* expected_message;    // must appear exactly once, or nullptr: no "Unable to" at all
    bool drift_rewritten = false;    // drift is rewritten (in place), else left as it was
};

// Cycles of the counted identification runs: two identify, the rest correct.
constexpr int IDENTIFY_RUN_CYCLES = 7;
const std::string ADJUSTED = "Local Clock Adjusted by";

void PrintTo(const disk_case& c, std::ostream* os) { *os << c.name; }

class state_files_on_a_bad_disk : public ::testing::TestWithParam<disk_case> {};

TEST_P(state_files_on_a_bad_disk, survive_whole_and_the_run_says_so) {
    const disk_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    small_mount disk(c.fault == DISK_NO_INODES ? few_inodes : "size=64k,mode=0755");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    temp_dir lock_dir;   // the lock file lives outside the bad disk

    std::string drift_text = fresh_drift();
    server_process responder;
    if (c.rtc_known) {
        write_file(disk.path + "/rtc_type", "0\n");
        write_file(disk.path + "/drift", drift_text);
        // Nobody answers, so every cycle is a holdover that rewrites drift.
        ASSERT_TRUE(start_responder(&responder, c.address, {"--silent"}, 40));
    } else {
        // An answering server: the first cycles identify the clock type and
        // then store it in rtc_type.
        ASSERT_TRUE(start_responder(&responder, c.address, {}, 40));
    }
    if (c.fault == DISK_FULL) {
        ASSERT_TRUE(disk.fill());
    }
    if (c.fault == DISK_NO_INODES) {
        ASSERT_TRUE(disk.use_up_inodes());
        ASSERT_LT(open((disk.path + "/drift.probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
        ASSERT_EQ(errno, ENOSPC);
    }
    if (c.fault == DISK_READ_ONLY && !disk.make_read_only()) GTEST_SKIP() << "cannot remount read-only";
    std::string rtc_before = read_file(disk.path + "/rtc_type");
    struct stat drift_before {};
    if (c.rtc_known) {
        ASSERT_EQ(stat((disk.path + "/drift").c_str(), &drift_before), 0);
    }

    live_run run;
    const std::string cycles = c.rtc_known ? "0" : std::to_string(IDENTIFY_RUN_CYCLES);
    ASSERT_TRUE(run.start({CHRONARK_BINARY, c.address, "1", cycles}, disk.path,
                          run_env(lock_dir, {"CHRONARK_CLOCK_OFFSET=-0.4"})));
    const char* wait_text = c.expected_message != nullptr ? c.expected_message : "Ensemble";
    size_t at = run.wait_for(wait_text, 30);
    ASSERT_NE(at, std::string::npos) << run.output;
    if (c.rtc_known) {
        // Two more cycles after the failed write: the run goes on.
        at = run.wait_for("Ensemble", 20, at + 1);
        ASSERT_NE(at, std::string::npos) << run.output;
        ASSERT_NE(run.wait_for("Ensemble", 20, at + 1), std::string::npos) << run.output;
        run.send(SIGTERM);
        EXPECT_EQ(run.wait_exit(15), 0) << run.output;
    } else {
        // The type is known all the same, the clock corrected after it, and
        // the run ends at its count.
        EXPECT_EQ(run.wait_exit(90), 0) << run.output;
        EXPECT_NE(run.output.find("Real Time Clock Identified is IBM AT-Standard", at), std::string::npos)
            << run.output;
        EXPECT_GE(count_of(run.output, ADJUSTED, at), 2u) << run.output;
        EXPECT_NE(run.output.find("CHRONARK Terminating", at), std::string::npos) << run.output;
    }
    if (c.expected_message) EXPECT_EQ(count_of(run.output, c.expected_message), 1u) << run.output;
    else EXPECT_EQ(run.output.find("Unable to"), std::string::npos) << run.output;
    expect_clean(run.output);

    // The old state files are there, whole and unchanged; nothing new or
    // half-written appeared beside them.
    EXPECT_EQ(state_file_problem(disk.path), "");
    if (c.rtc_known && c.drift_rewritten) {
        // Rewritten where it is: the same inode, a later change, whole.
        struct stat after {};
        ASSERT_EQ(stat((disk.path + "/drift").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, drift_before.st_ino);
        EXPECT_TRUE(after.st_mtim.tv_sec > drift_before.st_mtim.tv_sec ||
                    (after.st_mtim.tv_sec == drift_before.st_mtim.tv_sec &&
                     after.st_mtim.tv_nsec > drift_before.st_mtim.tv_nsec))
            << "drift was not rewritten";
        EXPECT_EQ(read_file(disk.path + "/rtc_type"), rtc_before);
    } else if (c.rtc_known) {
        EXPECT_EQ(read_file(disk.path + "/drift"), drift_text);
        EXPECT_EQ(read_file(disk.path + "/rtc_type"), rtc_before);
    } else {
        struct stat st;
        EXPECT_NE(stat((disk.path + "/rtc_type").c_str(), &st), 0) << "rtc_type appeared on a disk that takes no data";
    }
}

const disk_case disk_cases[] = {
    {"full_disk_holdover_rewrites_drift", "127.0.0.236", DISK_FULL, true,
     "Unable to write drift: No space left on device"},
    {"full_disk_identification_stores_rtc_type", "127.0.0.237", DISK_FULL, false,
     "Unable to write rtc_type: No space left on device"},
    {"read_only_holdover_rewrites_drift", "127.0.0.238", DISK_READ_ONLY, true,
     "Unable to open drift: Read-only file system"},
    {"read_only_identification_stores_rtc_type", "127.0.0.239", DISK_READ_ONLY, false,
     "Unable to open rtc_type: Read-only file system"},
    // No free inode: drift cannot get a temporary and is rewritten in place,
    // the run goes on; a missing rtc_type cannot be made at all.
    {"no_free_inode_holdover_rewrites_drift_in_place", test_address(range_fault_disks, 10), DISK_NO_INODES,
     true, nullptr, true},
    {"no_free_inode_identification_stores_rtc_type", test_address(range_fault_disks, 11), DISK_NO_INODES,
     false, "Unable to open rtc_type: No space left on device"},
};

INSTANTIATE_TEST_SUITE_P(fault, state_files_on_a_bad_disk, ::testing::ValuesIn(disk_cases),
                         [](const ::testing::TestParamInfo<disk_case>& param_info) { return std::string(param_info.param.name); });

// A FIFO planted under a state file's name. Nobody writes to it, so a read
// that waited on it would hold start-up for ever: each is taken as the
// missing file it stands for, at once, and a state file written later
// replaces the FIFO with a regular file.
struct fifo_case {
    const char* name;
    uint32_t address;            // in range_fault_disks
    const char* fifo;            // the state file that is a FIFO
    bool with_servers;           // servers on the command line, else cfg_data is read
    const char* wait_text;       // what the run shows once it is past the file
    int expected_status;         // after SIGTERM, or by itself for a refusal
    const char* rtc_type_after;  // rtc_type's content at the end, nullptr: not checked
};

void PrintTo(const fifo_case& c, std::ostream* os) { *os << c.name; }

class state_file_is_a_fifo : public ::testing::TestWithParam<fifo_case> {};

TEST_P(state_file_is_a_fifo, is_taken_as_missing_without_waiting) {
    const fifo_case& c = GetParam();
    const std::string address = test_address(range_fault_disks, c.address);
    temp_dir dir;
    if (std::strcmp(c.fifo, "rtc_type") != 0) write_file(dir.file("rtc_type"), "0\n");
    ASSERT_EQ(mkfifo(dir.file(c.fifo).c_str(), 0600), 0);
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, {}, 40));
    std::vector<std::string> argv = {CHRONARK_BINARY};
    if (c.with_servers) argv = {CHRONARK_BINARY, address, "1", "0"};
    live_run run;
    ASSERT_TRUE(run.start(argv, dir.path, run_env(dir)));
    size_t at = run.wait_for(c.wait_text, 30);
    EXPECT_NE(at, std::string::npos) << "still waiting on the FIFO?\n" << run.output;
    if (c.expected_status == 0 && at != std::string::npos) {
        EXPECT_NE(run.wait_for(ONE_SERVER, 20, at + 1), std::string::npos) << run.output;
        run.send(SIGTERM);
    }
    EXPECT_EQ(run.wait_exit(15), c.expected_status) << run.output;
    expect_clean(run.output);
    // The FIFO may still be there when nothing was written under its name.
    struct stat st;
    if (lstat(dir.file(c.fifo).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) unlink(dir.file(c.fifo).c_str());
    EXPECT_EQ(state_file_problem(dir.path), "");
    if (c.rtc_type_after != nullptr) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("rtc_type")));
        EXPECT_EQ(read_file(dir.file("rtc_type")), c.rtc_type_after);
    }
}

const fifo_case fifo_cases[] = {
    {"cfg_data", 20, "cfg_data", false, "Unable to open cfg_data", 1, "0\n"},
    {"drift", 21, "drift", true, "using  1 servers", 0, "0\n"},
    // An unknown type is identified and stored over the FIFO.
    {"rtc_type", 22, "rtc_type", true, "Real Time Clock Identified is IBM AT-Standard", 0, "0"},
};

INSTANTIATE_TEST_SUITE_P(fault, state_file_is_a_fifo, ::testing::ValuesIn(fifo_cases),
                         [](const ::testing::TestParamInfo<fifo_case>& param_info) { return std::string(param_info.param.name); });

// The log is opened again at every cycle's start. Replaced by a FIFO
// mid-run (nobody reads it, so an open that waited would hold the cycle for
// ever), it is refused at once and told once; the clock is still corrected
// every cycle, and once the FIFO is gone the log is made anew, with its
// header, and that is told once too. The counted run ends by itself with
// status 0. The server's offset flips by ±50 ms, so every cycle corrects
// and the interval stays at 1 s.
TEST(fault, log_replaced_by_a_fifo_mid_run_is_told_once_and_the_run_goes_on) {
    const std::string address = test_address(range_fault_disks, 30);
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, {"--alternate", "--offset", "0.05"}, 90));
    live_run run;
    ASSERT_TRUE(run.start({CHRONARK_BINARY, address, "1", "14"}, dir.path, run_env(dir, {"CHRONARK_LOG=on"})));
    size_t at = run.wait_for("Logging to ", 20);
    ASSERT_NE(at, std::string::npos) << run.output;
    size_t end = run.wait_for(".log", 5, at);
    ASSERT_NE(end, std::string::npos) << run.output;
    const std::string name = run.output.substr(at + 11, end + 4 - (at + 11));
    const std::string log = dir.file(name);
    at = run.wait_for(ADJUSTED, 20, at);
    ASSERT_NE(at, std::string::npos) << run.output;

    // The log is kept under another name and the FIFO renamed over it, in
    // one step: the cycle may be opening the log at any moment.
    ASSERT_EQ(link(log.c_str(), dir.file("moved.log").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(std::rename(dir.file("fifo").c_str(), log.c_str()), 0);
    const std::string refused = "Unable to open log file " + name + ": not a regular file";
    at = run.wait_for(refused, 20, at);
    ASSERT_NE(at, std::string::npos) << "held up by the FIFO?\n" << run.output;
    // Two more cycles with a correction each while the log is refused.
    at = run.wait_for(ADJUSTED, 20, at);
    ASSERT_NE(at, std::string::npos) << run.output;
    at = run.wait_for(ADJUSTED, 20, at + 1);
    ASSERT_NE(at, std::string::npos) << run.output;

    ASSERT_EQ(unlink(log.c_str()), 0);
    const std::string again = "Logging to " + name + " again";
    at = run.wait_for(again, 20, at);
    ASSERT_NE(at, std::string::npos) << run.output;
    ASSERT_NE(run.wait_for(ADJUSTED, 20, at), std::string::npos) << run.output;

    EXPECT_EQ(run.wait_exit(60), 0) << run.output;
    EXPECT_NE(run.output.find("CHRONARK Terminating"), std::string::npos) << run.output;
    EXPECT_EQ(count_of(run.output, refused), 1u) << run.output;
    EXPECT_EQ(count_of(run.output, again), 1u) << run.output;
    expect_clean(run.output);
    // The moved log keeps what it had; the new one is a log of its own: the
    // header, then the rows of the cycles after the FIFO went.
    const std::string header = "There are 1 peer NTP server hosts configured:";
    EXPECT_EQ(read_file(dir.file("moved.log")).rfind(header, 0), 0u);
    std::string fresh = read_file(log);
    EXPECT_EQ(fresh.rfind(header, 0), 0u) << fresh;
    EXPECT_EQ(count_of(fresh, header), 1u) << fresh;
    EXPECT_GE(count_of(fresh, "\n"), 7u) << "no row after the header\n" << fresh;
}

// The log file, started with F11 in a real terminal, on a bad disk.
class log_on_a_bad_disk : public ::testing::Test {
protected:
    small_mount disk;
    temp_dir lock_dir;
    server_process responder;
    tmux_session tmux;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
        write_file(disk.path + "/rtc_type", "0\n");
    }
    void start(const std::string& address, const std::vector<std::string>& responder_args = {}) {
        ASSERT_TRUE(start_responder(&responder, address, responder_args, 120));
        std::string name = std::string("chronark-fault-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // tmux keeps its configuration in the directory it is given, so it
        // gets a writable one and the program is moved into the bad disk by
        // a shell that then becomes the program (exec: same process).
        ASSERT_TRUE(tmux_start(&tmux, name, lock_dir.path, {"CHRONARK_LOCK=" + lock_dir.file("lock")},
                               {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", disk.path,
                                CHRONARK_BINARY, address, "1", "0"}));
        ASSERT_TRUE(tmux_wait_for(&tmux, "Open LogFile", 15)) << tmux_capture(&tmux);
        ASSERT_TRUE(tmux_wait_for(&tmux, "using  1 servers", 15)) << tmux_capture(&tmux);
    }
};

// F11 in a read-only directory: the log cannot be made. The key says why
// on message line 0, logging stays off, and the clock is kept: the server
// is asked again, and SIGTERM ends the run with status 0.
TEST_F(log_on_a_bad_disk, read_only_directory_tells_why_and_the_run_goes_on) {
    ASSERT_TRUE(disk.make_read_only());
    const std::string requests = lock_dir.file("requests");
    start("127.0.0.241", {"--request-log", requests});
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F11"}));
    ASSERT_TRUE(tmux_wait_for(&tmux, ".log: Read-only file system", 10)) << tmux_capture(&tmux);
    std::string screen = tmux_capture(&tmux);
    EXPECT_NE(screen.find("Unable to open log file "), std::string::npos) << screen;
    EXPECT_NE(screen.find("Open LogFile"), std::string::npos) << "logging is not off\n" << screen;
    const size_t heard = request_count(requests);
    EXPECT_GE(wait_for_requests(requests, heard + 2, 45), heard + 2)
        << "no more requests after F11 in a read-only directory\n" << tmux_capture(&tmux);
    int pid = tmux_command_pid(&tmux);
    ASSERT_GT(pid, 0) << tmux_capture(&tmux);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(tmux_wait_exit(&tmux, 15), 0) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
    EXPECT_EQ(read_file(disk.path + "/rtc_type"), "0\n");
    EXPECT_EQ(state_file_problem(disk.path), "");
}

TEST_F(log_on_a_bad_disk, full_disk_keeps_the_run_and_the_state_files) {
    ASSERT_TRUE(disk.fill());
    // The responder notes every request it hears, off the full disk.
    const std::string requests = lock_dir.file("requests");
    start("127.0.0.242", {"--request-log", requests});
    ASSERT_TRUE(tmux_send_keys(&tmux, {"F11"}));
    ASSERT_TRUE(tmux_wait_for(&tmux, "CloseLogFile", 10)) << tmux_capture(&tmux);
    // The next cycles write (or fail to write) their log rows; the run goes
    // on: the cycle after F11 asks the server and tries its row, and the one
    // after it asks again. The report line on the screen cannot tell: it is
    // the one from before F11 until a new one replaces it with the same
    // text. The polling interval doubles from 1 s while the offsets stay
    // small, so the second request may come some 10 s later.
    const size_t heard = count_of(read_file(requests), "\n");
    auto deadline = steady::now() + std::chrono::seconds(45);
    while (count_of(read_file(requests), "\n") < heard + 2 && steady::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(count_of(read_file(requests), "\n"), heard + 2)
        << "no more requests after F11 on a full disk\n" << tmux_capture(&tmux);
    EXPECT_NE(tmux_capture(&tmux).find("using  1 servers"), std::string::npos) << tmux_capture(&tmux);
    int pid = tmux_command_pid(&tmux);
    ASSERT_GT(pid, 0) << tmux_capture(&tmux);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(tmux_wait_exit(&tmux, 15), 0) << tmux_capture(&tmux);
    EXPECT_TRUE(tmux_terminal_restored(&tmux)) << tmux_capture(&tmux);
    EXPECT_EQ(read_file(disk.path + "/rtc_type"), "0\n");
    EXPECT_EQ(state_file_problem(disk.path), "");
}

// ---------------------------------------------------------------------------
// SIGTERM and SIGINT at random moments, including inside the trial shift of
// the clock identification and around the drift rewrite of a holdover.

std::string one_signal_run(int index, std::mt19937* random, std::mutex* random_lock) {
    int sig;
    bool identify;
    bool inside_shift;
    int delay_ms;
    {
        std::lock_guard<std::mutex> guard(*random_lock);
        sig = (*random)() % 2 ? SIGTERM : SIGINT;
        identify = index % 2 == 0;
        inside_shift = identify && (*random)() % 2;
        // Inside the trial shift: the shift thread waits up to a second for
        // its moment, so 0..900 ms after the identification starts; else
        // anywhere in the first cycles, 0..4.5 s after the screen is up.
        delay_ms = inside_shift ? static_cast<int>((*random)() % 900) : static_cast<int>((*random)() % 4500);
    }
    std::string address = test_address(range_fault_runs, index + 1);
    char what[160];
    std::snprintf(what, sizeof what, "run %d (%s, %s, %s %d ms): ", index, sig == SIGTERM ? "SIGTERM" : "SIGINT",
                  identify ? "identifying" : "holdover", inside_shift ? "into the trial shift" : "after start-up",
                  delay_ms);

    server_process responder;
    if (!start_responder(&responder, address, identify ? std::vector<std::string>{} : std::vector<std::string>{"--silent"}, 40))
        return std::string(what) + "responder did not start";
    temp_dir dir;
    if (!identify) {
        write_file(dir.file("rtc_type"), "0\n");
        write_file(dir.file("drift"), fresh_drift());
    }
    live_run run;
    if (!run.start({CHRONARK_BINARY, address, "1", "0"}, dir.path, run_env(dir)))
        return std::string(what) + "cannot start";
    // Signals are handled from the end of the settings step on; the About
    // panel comes later, so a signal after it always meets the handler.
    const char* mark = inside_shift ? "Identifying Real Time Clock type" : "Network Time Protocol Client";
    if (run.wait_for(mark, 30) == std::string::npos) return std::string(what) + "no \"" + mark + "\"\n" + run.output;
    auto t0 = steady::now();
    while (seconds_since(t0) * 1000 < delay_ms) run.pump(5);
    run.send(sig);
    auto t_signal = steady::now();
    int status = run.wait_exit(20);
    double stop_time = seconds_since(t_signal);
    if (status != 0) return std::string(what) + "exit status " + std::to_string(status) + "\n" + run.output;
    // An ordered stop: no banner rows drawn for seconds, no wait for keys
    // (the bound leaves room for a loaded machine under ThreadSanitizer).
    if (stop_time > 10.0) return std::string(what) + "took " + std::to_string(stop_time) + " s to stop";
    for (const char* bad : {"AddressSanitizer", "ThreadSanitizer", "runtime error:"})
        if (run.output.find(bad) != std::string::npos) return std::string(what) + bad + "\n" + run.output;
    std::string files = state_file_problem(dir.path);
    if (!files.empty()) return std::string(what) + files;
    return "";
}

TEST(fault, stop_signals_at_twenty_random_moments) {
    uint32_t seed = static_cast<uint32_t>(time(nullptr));
    if (const char* s = std::getenv("CHRONARK_FAULT_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    std::printf("signal moments seed: %u (set CHRONARK_FAULT_SEED to repeat)\n", seed);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    std::mutex random_lock;
    constexpr int RUNS = 20, PARALLEL = 5;
    std::vector<std::string> problems(RUNS);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < PARALLEL; w++) {
        workers.emplace_back([&] {
            for (int i = next++; i < RUNS; i = next++) problems[i] = one_signal_run(i, &random, &random_lock);
        });
    }
    for (auto& t : workers) t.join();
    for (int i = 0; i < RUNS; i++) EXPECT_EQ(problems[i], "") << "seed " << seed;
}

// ---------------------------------------------------------------------------
// Second instances while one runs.

TEST(fault, second_instance_refused_twenty_times_first_unaffected) {
    const std::string address = "127.0.0.240";
    server_process responder;
    ASSERT_TRUE(start_responder(&responder, address, {}, 60));
    temp_dir dir;
    write_file(dir.file("rtc_type"), "0");
    live_run first;
    ASSERT_TRUE(first.start({CHRONARK_BINARY, address, "1", "0"}, dir.path, run_env(dir)));
    size_t report = first.wait_for(ONE_SERVER, 15);
    ASSERT_NE(report, std::string::npos) << first.output;

    for (int i = 0; i < 20; i++) {
        temp_dir other;   // its own working directory, the same lock
        std::vector<std::string> argv = {CHRONARK_BINARY, address, "1", "0"};
        if (i % 2) argv = {CHRONARK_BINARY};   // a cfg_data run is refused just the same
        write_file(other.file("cfg_data"), "cfg_data\npoll interval = 16\n" + address + "\n");
        run_result r = run_program(argv, other.path, run_env(dir), 10);
        EXPECT_EQ(r.status, 1) << "attempt " << i << "\n" << r.output;
        EXPECT_NE(r.output.find("CHRONARK is already running on this system!!!"), std::string::npos)
            << "attempt " << i << "\n" << r.output;
        // Refused before doing anything: no cycle, no state file.
        EXPECT_EQ(r.output.find("Ensemble"), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(other.file("rtc_type")));
        first.pump(0);
    }

    // The first instance goes on measuring and stops in order.
    EXPECT_NE(first.wait_for(ONE_SERVER, 20, report + 1), std::string::npos) << first.output;
    EXPECT_TRUE(first.pid > 0 && !first.ended()) << first.output;
    first.send(SIGTERM);
    EXPECT_EQ(first.wait_exit(10), 0) << first.output;
    EXPECT_EQ(count_of(first.output, "already running"), 0u) << first.output;
    EXPECT_EQ(read_file(dir.file("rtc_type")), "0");
    expect_clean(first.output);

    // Once it has ended, the next start is accepted.
    run_result r = run_program({CHRONARK_BINARY, address, "1", "1"}, dir.path, run_env(dir), 30);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("already running"), std::string::npos) << r.output;
}

}  // namespace
