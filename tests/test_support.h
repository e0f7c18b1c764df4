// Helpers shared by the tests: temporary directories, running the program,
// starting the test responder and chronyd on loopback.
#pragma once
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/addresses.h"

// A fresh temporary directory, removed with its content on destruction.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A fresh temporary directory that is the working directory while it lives
// (the program opens its files by bare name); the old one is restored first.
struct work_dir : temp_dir {
    std::string old_cwd;
    bool entered = false;   // the change of directory worked
    work_dir();
    ~work_dir();
};

// How far one loopback measurement may be off on a busy machine: stamps cut
// to whole milliseconds, and either side woken a few milliseconds late. The
// faults these checks look for (a stale reply, a step taken twice, a tick
// lost) are 30 ms and more; accuracy itself is measured by the benchmarks.
constexpr double loopback_tolerance = 0.010;

// The host's own clock (CLOCK_REALTIME), in seconds.
double host_now();

// One reading of the process clock with the host time at the same moment:
// the host is read before and after, and the pair is kept only when the two
// host reads lie close together, so a preemption between the reads on a busy
// machine cannot show up as a clock error.
struct clock_pair {
    double host;    // midpoint of the two host reads
    double clock;   // clock_now() between them
};
clock_pair read_clock_pair();
// How far the process clock is ahead of the host, from one such reading.
double clock_lead();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Start argv in dir with extra environment entries, standard input from
// /dev/null, standard output and error into a pipe whose read end (non-
// blocking) is stored in *out_fd. The child leads its own process group.
// Returns the child's PID, or -1.
int spawn_program(const std::vector<std::string>& argv, const std::string& dir,
                  const std::vector<std::string>& env, int* out_fd);

// The scheduler state of a thread of this process ('R', 'S', 'D', ...) from
// /proc, '?' once it is gone.
char thread_state(int tid);

// Does process pid hold a lock on the file at path (as /proc/locks lists
// it)? Waits for it up to limit_s.
bool wait_until_lock_held(int pid, const std::string& path, double limit_s);

// The environment of a test run: its own instance lock in dir, and more.
std::vector<std::string> run_env(const temp_dir& dir, std::vector<std::string> more = {});

// Every value shown after "Ensemble µ = " in output, from position from on.
std::vector<double> ensemble_offsets(const std::string& output, size_t from = 0);

// How often text stands in s, from position from on.
size_t count_of(const std::string& s, const std::string& text, size_t from = 0);

// The inner cells (columns 1..78) of a row of the program's screen as text,
// trailing blanks dropped. Read under the display lock: a report thread may
// be drawing meanwhile.
std::string screen_row_text(int row);
// The text of a message line (0..2, screen rows 15..17), blanks dropped at
// both ends.
std::string message_line_text(int line);

// The key bar's labels as a run starts, F1 ... F12: what the console's key
// table gives the screen, for the tests of the screen layer, which knows no
// keys.
extern const char* const start_key_labels[12];

// A screen in memory for tests that show messages: an 80 x 25 array of
// blank cells in *cells, made the program's screen (nothing is drawn).
void use_memory_screen(std::vector<uint16_t>* cells);

// A child's end as a shell reports it: its exit status, 128 + the signal
// that killed it, or -1 for neither (from a waitpid status).
int exit_code_of(int wait_status);

// Result of running a program to its end.
struct run_result {
    int status;            // exit status, or 128 + signal
    std::string output;    // standard output and standard error together
};
// Run argv in dir with extra environment entries ("NAME=value"), standard
// input from /dev/null, killed after timeout_s seconds.
// When stop_text is given, the program gets stop_signal (SIGTERM unless
// told) once its output holds that text (and the run goes on to its end as
// the program makes it).
run_result run_program(const std::vector<std::string>& argv, const std::string& dir,
                       const std::vector<std::string>& env, double timeout_s,
                       const std::string& stop_text = "", int stop_signal = SIGTERM);
