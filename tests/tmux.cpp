// The tmux driver of the terminal tests.
#include "tests/tmux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// Run tmux with the session's socket and arguments; its standard output.
bool run_tmux(tmux_session* s, const std::vector<std::string>& args, std::string* out) {
    // With no config yet, /dev/null stands in, so the user's own tmux configuration never shapes a
    // test.
    std::vector<std::string> argv = {"tmux", "-u", "-L", s->socket, "-f",
                                     s->config.empty() ? "/dev/null" : s->config};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(pipe_fd[1], 1);
        dup2(null_fd, 2);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        // Both changes are made after the fork, so the test's own environment stays as it was.
        // TMUX would be set when the tests themselves run inside a tmux pane.
        setenv("LC_ALL", "C.UTF-8", 1);
        unsetenv("TMUX");
        std::vector<char*> c;
        for (auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
        c.push_back(nullptr);
        execvp("tmux", c.data());
        // _exit skips the exit handlers and stdio buffers copied from the test; 127 turns a failed
        // exec into a false result.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see end of file.
    close(pipe_fd[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fd[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(pipe_fd[0]);
    int status = 0;
    // Reaped only after the pipe is drained: waiting first could hang on output larger than the
    // pipe holds.
    waitpid(pid, &status, 0);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The watcher: waits, with every descriptor but its own /dev/null closed,
// for the signal the kernel sends when the thread that forked it ends, then
// kills the session's server by its socket name.
int start_watcher(const tmux_session* s) {
    // Built before the fork, so the child allocates nothing: a lock held by another thread at the
    // fork would stay held in it.
    std::vector<std::string> argv = {"tmux", "-L", s->socket, "kill-server"};
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Blocked before the signal is requested, so an early SIGTERM stays pending for sigwait
    // instead of ending the watcher before it reaches kill-server.
    sigprocmask(SIG_BLOCK, &term, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    // An inherited copy of the test's output pipe would keep whoever reads it from seeing end of
    // file.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // The test may have ended between the fork and the prctl.
    if (getppid() == parent) {
        int signal_number = 0;
        sigwait(&term, &signal_number);
    }
    execvp("tmux", c.data());
    _exit(127);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

tmux_session::~tmux_session() { tmux_kill(this); }

// The thread that calls this must live as long as the session, since its end triggers the watcher.
// Name must differ between live sessions of one process: "menu" in process 4242 gives the socket
// "menu-4242". On failure started stays false and tmux_kill does nothing.
bool tmux_start(tmux_session* s, const std::string& name, const std::string& dir,
                const std::vector<std::string>& env, const std::vector<std::string>& argv,
                int width, int height) {
    s->socket = name + "-" + std::to_string(getpid());
    s->config = dir + "/tmux-" + name + ".conf";
    {
        // The inner scope closes the file, so its text is written out before tmux reads it.
        std::ofstream conf(s->config);
        // With the status line off the pane gets the full height, and the history limit caps
        // tmux_capture_history at 100 scrolled-off lines.
        conf << "set -g default-terminal tmux-256color\n"
                "set -g remain-on-exit on\n"
                "set -g status off\n"
                "set -g history-limit 100\n"
                "set -g escape-time 10\n";
    }
    std::vector<std::string> args = {"new-session", "-d", "-s", "main", "-x", std::to_string(width),
                                     "-y", std::to_string(height), "-c", dir};
    for (const auto& e : env) {
        args.push_back("-e");
        args.push_back(e);
    }
    // The wrapper reports how the command left the terminal, then stays.
    args.push_back("/bin/sh");
    args.push_back("-c");
    // The status is saved first because the stty pipeline overwrites $?. The modes are split one
    // per line, and grep -x takes whole words, so echoe does not pass for echo. A program that
    // exits 3 in raw mode gives "[exit 3] [tty -icanon -echo ]".
    args.push_back(
        "\"$@\"; s=$?; m=$(stty -a | tr ' ;' '\\n\\n' | grep -x -E -- '-?(icanon|echo)' | tr '\\n' ' ');"
        " printf '\\n[exit %d] [tty %s]\\n' \"$s\" \"$m\"; exec sleep 3600");
    // Becomes $0 of the wrapper; without it the program's name would be taken for $0 and be
    // missing from "$@".
    args.push_back("sh");
    args.insert(args.end(), argv.begin(), argv.end());
    s->started = run_tmux(s, args, nullptr);
    if (s->started) s->watcher = start_watcher(s);
    return s->started;
}

// True means that tmux took the keys, not that the program has acted on them; wait for the effect
// with tmux_wait_for.
bool tmux_send_keys(tmux_session* s, const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "main"};
    args.insert(args.end(), keys.begin(), keys.end());
    return run_tmux(s, args, nullptr);
}

bool tmux_resize(tmux_session* s, int width, int height) {
    return run_tmux(s, {"resize-window", "-t", "main", "-x", std::to_string(width), "-y",
                        std::to_string(height)},
                    nullptr);
}

std::string tmux_capture(tmux_session* s, bool escapes) {
    std::string out;
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "main"};
    if (escapes) args.push_back("-e");
    run_tmux(s, args, &out);
    return out;
}

std::string tmux_capture_history(tmux_session* s) {
    std::string out;
    run_tmux(s, {"capture-pane", "-p", "-J", "-S", "-", "-t", "main"}, &out);
    return out;
}

std::string tmux_capture_line(tmux_session* s, int row) {
    std::string all = tmux_capture(s);
    size_t start = 0;
    // Each pass skips one newline. For "a\nb\n" and row 1, start becomes 2 and the newline at 3
    // ends the result "b".
    for (int r = 0; r < row; ++r) {
        size_t next = all.find('\n', start);
        if (next == std::string::npos) return "";
        start = next + 1;
    }
    size_t end = all.find('\n', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool tmux_wait_for(tmux_session* s, const std::string& text, double timeout_s) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Checked before the deadline, so even a zero timeout gets one look at the screen.
        if (tmux_capture(s).find(text) != std::string::npos) return true;
        if (seconds_since(start) > timeout_s) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool tmux_wait_gone(tmux_session* s, const std::string& text, double timeout_s) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (tmux_capture(s).find(text) == std::string::npos) return true;
        if (seconds_since(start) > timeout_s) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string tmux_format(tmux_session* s, const std::string& format) {
    std::string out;
    run_tmux(s, {"display-message", "-p", "-t", "main", format}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

int tmux_wait_exit(tmux_session* s, double timeout_s) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::string screen = tmux_capture(s);
        size_t at = screen.find("[exit ");
        // 6 is the length of "[exit ", and atoi stops at the bracket: "[exit 3]" gives 3. The
        // first match counts, so a program that prints this marker itself would be read instead.
        if (at != std::string::npos) return std::atoi(screen.c_str() + at + 6);
        if (seconds_since(start) > timeout_s) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The pane's process is the wrapper shell, so the command is read as its first child from /proc.
// Once the wrapper has become sleep there is no child, and the result is -1.
int tmux_command_pid(tmux_session* s) {
    std::string shell = tmux_format(s, "#{pane_pid}");
    if (shell.empty()) return -1;
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    int pid = -1;
    if (!(children >> pid)) return -1;
    return pid;
}

// Call it after tmux_wait_exit, as the modes are printed only when the command ends. The space
// before the bracket comes from the wrapper's last tr and must match.
bool tmux_terminal_restored(tmux_session* s) {
    if (tmux_format(s, "#{alternate_on} #{cursor_flag}") != "0 1") return false;
    return tmux_capture(s).find("[tty icanon echo ]") != std::string::npos;
}

void tmux_kill(tmux_session* s) {
    if (!s->started) return;
    run_tmux(s, {"kill-server"}, nullptr);
    s->started = false;
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    // SIGKILL is needed because the watcher blocks SIGTERM.
    if (s->watcher > 0) {
        kill(s->watcher, SIGKILL);
        waitpid(s->watcher, nullptr, 0);
        s->watcher = -1;
    }
    // tmux leaves its socket file behind when its server is killed; a
    // suite run would leave one per session in the user's tmux directory.
    const char* tmpdir = std::getenv("TMUX_TMPDIR");
    // For user 1000 with TMUX_TMPDIR unset or empty, the path is like /tmp/tmux-1000/menu-4242.
    std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    unlink((base + "/tmux-" + std::to_string(getuid()) + "/" + s->socket).c_str());
}
