// The status file: what the running instance knows after each cycle, for
// chronark --status. It lies beside the instance lock and is replaced
// whole after every cycle.
//
// The file is a short header a reader checks, a line "--", then the text
// shown to a person:
//   chronark status 2
//   pid 1234
//   written 5123.250        boot clock (s) when it was written
//   interval 16             polling interval until the next cycle (s)
//   ended 1798000000.125    end of the cycle, local clock (s since 1970)
//   answers yes             yes, none (no server answered) or no-majority
//   --
//   ...
// (Version 1 had no "answers" line.)
#pragma once
#include <string>

#include "control/cycle_summary.h"

// The system clock's instance writes here (the service's runtime directory).
#define SYSTEM_STATUS_PATH "/run/chronark/status"
// Largest status file a reader takes (22 servers need about 3 KiB).
constexpr size_t STATUS_FILE_MAX = 64 * 1024;

// Where the instance with this lock writes its status: SYSTEM_STATUS_PATH
// for the system clock; beside a virtual clock's lock, its name with
// ".status" for a final ".lock" (or after it when there is none).
std::string status_path_for_lock(const std::string& lock_path, bool system_clock);

// The status file of this run (empty: none is written). Set at start-up.
extern std::string status_path;

// The whole file for summary s, written at boot clock written_boot by pid.
std::string format_status_file(const cycle_summary& s, double written_boot, long pid);
// Replace the status file of this run from last_cycle. 0, or an errno value.
int write_status_file();

enum status_answers { ANSWERS_YES = 0, ANSWERS_NONE = 1, ANSWERS_NO_MAJORITY = 2 };

struct status_header {
    long pid;
    double written;    // boot clock, s
    int interval;      // s
    double ended;      // local clock, s since 1970
    int answers;       // status_answers of the last cycle
};
// Check and split a status file. 0 with *header and *body filled, or -1
// with *reason saying what is wrong (the text is then not to be shown).
int parse_status_file(const std::string& text, status_header* header, std::string* body, std::string* reason);
