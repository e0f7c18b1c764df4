// Helpers shared by the tests.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/terminal.h"
#include "screen/screen.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// mkdtemp replaces the X's in pattern in place and creates the directory. If it fails, path falls
// back to the shared /tmp, which the destructor must then leave alone.
temp_dir::temp_dir() {
    char pattern[] = "/tmp/chronark-test-XXXXXX";
    char* p = mkdtemp(pattern);
    path = p ? p : "/tmp";
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters in a destructor.
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

work_dir::work_dir() {
    // The old directory has to be read before chdir, since getcwd would afterwards return the new
    // one.
    char buffer[4096];
    old_cwd = getcwd(buffer, sizeof buffer) ? buffer : "/";
    entered = chdir(path.c_str()) == 0;
    if (!entered) ADD_FAILURE() << "cannot enter " << path;
}

work_dir::~work_dir() {
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd;
}

double host_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Brackets each clock_now reading between two host readings and keeps the pair with the narrowest
// bracket. The host time is taken as the midpoint, so with a 40 µs bracket it is at most 20 µs
// off. The loop ends at the first bracket of 50 µs or less, or after 1000 tries with the best one
// found.
clock_pair read_clock_pair() {
    clock_pair best{0, 0};
    double best_gap = 1e9;
    for (int i = 0; i < 1000 && best_gap > 50e-6; ++i) {
        double h0 = host_now();
        double c = clock_now();
        double h1 = host_now();
        if (h1 - h0 < best_gap) {
            best_gap = h1 - h0;
            best = {(h0 + h1) / 2, c};
        }
    }
    return best;
}

// Positive when clock_now runs ahead of the host clock, in seconds.
double clock_lead() {
    clock_pair p = read_clock_pair();
    return p.clock - p.host;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Returns the child's pid, or -1 with *out_fd untouched if the pipe or the fork fails. On success
// the caller must close *out_fd and reap the child.
int spawn_program(const std::vector<std::string>& argv, const std::string& dir,
                  const std::vector<std::string>& env, int* out_fd) {
    // Everything the child needs is made before the fork: a test forks from
    // several threads at once, and a child that allocated (putenv, strdup,
    // a vector) could wait for ever on an allocator lock another thread
    // held at the fork. The child only makes system calls.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto& entry : env) {
        // "NAME=value" sets NAME; a bare "NAME" takes it out, as putenv does.
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        // Comparing with the "=" included keeps longer names apart: setting TZ removes "TZ=UTC"
        // but not "TZDIR=/x". Removing old entries first also lets a later entry in env win over
        // an earlier one.
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; }),
                          environment.end());
        if (eq != std::string::npos) environment.push_back(entry);
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, so it must not change from here on:
    // growing the vector could move them.
    for (auto& v : environment) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* where = dir.empty() ? nullptr : dir.c_str();

    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        return -1;
    }
    if (pid == 0) {
        // The child leads its own process group, so run_program can kill it together with its
        // descendants through the negative pid.
        setpgid(0, 0);
        // _exit skips the exit handlers and stdio buffers copied from the parent. A failed chdir
        // and a failed execve both show up as exit code 127.
        if (where != nullptr && chdir(where) != 0) _exit(127);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(pipe_fd[1], 1);
        dup2(pipe_fd[1], 2);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write end, or reading the pipe would never reach end of file.
    close(pipe_fd[1]);
    // Non-blocking reads let run_program empty the pipe and go on to check the child and its
    // deadline.
    fcntl(pipe_fd[0], F_SETFL, O_NONBLOCK);
    *out_fd = pipe_fd[0];
    return pid;
}

char thread_state(int tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain ")", so the last one is the
    // real end. In "17 (a) b) S 1" the state is S, two characters after it.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return '?';
    return text[close + 2];
}

// Polls every 10 ms and looks at least once, even with a limit of zero. The file may not exist
// yet, so a failed stat just means another round.
bool wait_until_lock_held(int pid, const std::string& path, double limit_s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(limit_s * 1000));
    for (;;) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            // "1: FLOCK  ADVISORY  WRITE 4242 08:01:123456 0 EOF"; a waiter's
            // line carries "->" and holds nothing.
            std::istringstream locks(read_file("/proc/locks"));
            std::string line;
            while (std::getline(locks, line)) {
                if (line.find("->") != std::string::npos) continue;
                std::istringstream fields(line);
                std::string number, kind, advisory, mode, device;
                long holder = 0;
                if (!(fields >> number >> kind >> advisory >> mode >> holder >> device)) continue;
                // The inode is the decimal number after the last colon: 123456 in "08:01:123456".
                size_t colon = device.rfind(':');
                if (holder == pid && colon != std::string::npos &&
                    std::strtoull(device.c_str() + colon + 1, nullptr, 10) == st.st_ino)
                    return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> run_env(const temp_dir& dir, std::vector<std::string> more) {
    // The default comes first, so a CHRONARK_LOCK entry in more replaces it when spawn_program
    // applies the list in order.
    std::vector<std::string> env{"CHRONARK_LOCK=" + dir.file("lock")};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

std::vector<double> ensemble_offsets(const std::string& output, size_t from) {
    std::vector<double> values;
    // The two escaped bytes are the UTF-8 form of the micro sign.
    const std::string key = "Ensemble \xC2\xB5 = ";
    for (size_t at = output.find(key, from); at != std::string::npos; at = output.find(key, at + 1))
        values.push_back(std::strtod(output.c_str() + at + key.size(), nullptr));
    return values;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string& s, const std::string& text, size_t from) {
    size_t n = 0;
    for (size_t at = s.find(text, from); at != std::string::npos; at = s.find(text, at + 1)) n++;
    return n;
}

std::string screen_row_text(int row) {
    display_lock();
    std::string s;
    const uint16_t* cells = screen_buffer + row * 80;
    // Columns 0 and 79 are left out, and only the low byte of a cell, its character, is kept.
    for (int x = 1; x <= 78; ++x) s += static_cast<char>(cells[x] & 0xFF);
    display_unlock();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string message_line_text(int line) {
    std::string s = screen_row_text(15 + line);
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first);
}

const char* const start_key_labels[12] = {
    "Show Nxt Pkt", "Show Prv Pkt", "----", "----", "----", "Quick Sync",
    "Show Peers",   "----",         "----", "Enable Debug", "Open LogFile", "About"};

void use_memory_screen(std::vector<uint16_t>* cells) {
    video_select(DISPLAY_MEMORY);
    cells->assign(80 * 25, BLANK_CELL);
    // Taken after assign, which may reallocate. The caller's vector must outlive the use of
    // screen_buffer and must not be resized meanwhile.
    screen_buffer = cells->data();
    screen_width = 80;
    screen_height = 25;
}

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Runs the program to its end or to the timeout, collecting stdout and stderr together. If it
// cannot be spawned, the status is -1 and the output empty.
run_result run_program(const std::vector<std::string>& argv, const std::string& dir,
                       const std::vector<std::string>& env, double timeout_s,
                       const std::string& stop_text, int stop_signal) {
    run_result result{-1, ""};
    int out_fd = -1;
    pid_t pid = spawn_program(argv, dir, env, &out_fd);
    if (pid < 0) return result;

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    int wstatus = 0;
    bool done = false;
    bool stopped = false;
    char buffer[4096];
    while (!done) {
        ssize_t n;
        while ((n = read(out_fd, buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
        // Searching all the output so far finds stop_text even when it was split across two reads.
        // The signal is sent once, and the loop then keeps waiting for the exit.
        if (!stop_text.empty() && !stopped && result.output.find(stop_text) != std::string::npos) {
            kill(pid, stop_signal);
            stopped = true;
        }
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            done = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The whole group is killed, so descendants do not outlive the timeout. The blocking
            // waitpid then reaps the child and fills wstatus.
            kill(-pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            done = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child may have written more between the last read and its exit, so the pipe is drained
    // again. Being non-blocking, this cannot hang on a descendant that still holds the write end
    // open.
    ssize_t n;
    while ((n = read(out_fd, buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
    close(out_fd);
    result.status = exit_code_of(wstatus);
    return result;
}
