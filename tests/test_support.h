// Helpers shared by the tests: temporary directories, running the program,
// starting the test responder and chronyd on loopback.
#pragma once
#include <string>
#include <vector>

// A fresh temporary directory, removed with its content on destruction.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Result of running a program to its end.
struct run_result {
    int status;            // exit status, or 128 + signal
    std::string output;    // standard output and standard error together
};
// Run argv in dir with extra environment entries ("NAME=value"), standard
// input from /dev/null, killed after timeout_s seconds.
// When stop_text is given, the program gets SIGTERM once its output holds
// that text (and the run goes on to its end as the program makes it).
run_result run_program(const std::vector<std::string>& argv, const std::string& dir,
                       const std::vector<std::string>& env, double timeout_s,
                       const std::string& stop_text = "");
