// Helpers shared by the tests.
#include "tests/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

temp_dir::temp_dir() {
    char pattern[] = "/tmp/chronark-test-XXXXXX";
    char* p = mkdtemp(pattern);
    path = p ? p : "/tmp";
}

temp_dir::~temp_dir() {
    std::error_code ec;
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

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

run_result run_program(const std::vector<std::string>& argv, const std::string& dir,
                       const std::vector<std::string>& env, double timeout_s,
                       const std::string& stop_text) {
    run_result result{-1, ""};
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(pipe_fd[1], 1);
        dup2(pipe_fd[1], 2);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fd[1]);
    fcntl(pipe_fd[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    int wstatus = 0;
    bool done = false;
    bool stopped = false;
    char buffer[4096];
    while (!done) {
        ssize_t n;
        while ((n = read(pipe_fd[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
        if (!stop_text.empty() && !stopped && result.output.find(stop_text) != std::string::npos) {
            kill(pid, SIGTERM);
            stopped = true;
        }
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            done = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            done = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ssize_t n;
    while ((n = read(pipe_fd[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
    close(pipe_fd[0]);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}
