// What one polling cycle did, taken once at its end for those who read it
// from outside: the status file (chronark --status), the metrics file and
// the kernel. The main thread takes it and alone reads it.
#pragma once
#include <cstdint>

#include "ntp/server_table.h"

// The cycles a server's answer history covers ("answered 5 of the last 8").
constexpr int ANSWER_HISTORY = 8;

struct server_summary {
    char name[SERVER_NAME_SIZE];
    int32_t status;          // of its last exchange (STATUS_*, or a bad length)
    bool no_socket;          // its socket could not be opened in this cycle
    bool answered;           // answered well in this cycle
    bool selected;           // its answer formed the ensemble (false: not
                             // answered, or outvoted as a falseticker)
    double offset;           // s, of its last good answer
    double mean, sigma;      // s, running statistics
    double delay;            // s, round trip of its last answer
    int stratum;             // of its last answer
    uint8_t history;         // bit 0 this cycle, bit 1 the one before, ...
    int answered_of_last;    // set bits of history
    int cycles_seen;         // cycles in history (at most ANSWER_HISTORY)
};

struct cycle_summary {
    bool taken;                  // false until the first cycle has ended
    int64_t cycles;              // cycles ended in this run
    int64_t coarse_sets;         // cycles whose correction set the clock
    int64_t corrections_failed;  // cycles whose correction could not be made
    double ended;                // local clock, s since 1970
    int servers_configured;
    int servers_answering;
    int servers_used;            // whose answers formed the ensemble
    double ensemble_offset;      // s
    double ensemble_sigma;       // s
    double loop_output;          // s, the loop filter's output of this cycle
    int loop_tau;                // as the status line shows it (units of 8 s)
    double frequency_ppm;        // the clock's frequency error, ppm: minus the
                                 // frequency the discipline corrects it by now
    int poll_interval;           // s, until the next cycle
    bool corrected;              // a correction step ran (the RTC type known)
    int result;                  // its result code (RESULT_*)
    double request;              // s, what it set or shifted, or tried to
    bool rtc_known;
    bool rtc_unused;             // the fine discipline: no RTC model, no identification
    int rtc_type;                // RTC_TYPE_AT or RTC_TYPE_LATE
    bool system_clock;           // the system clock is disciplined
    bool no_majority;            // the answers had no majority that agrees
    bool had_answers;            // a server answered (and no_majority is false)
    bool kernel_told;            // system clock: the kernel holds it synchronised
    bool synchronised;           // had_answers, and where the kernel is told, kernel_told
    long maxerror_us, esterror_us;   // last told (system clock, while kernel_told)
    server_summary servers[MAX_SERVERS];
};

extern cycle_summary last_cycle;

// Back to no cycle, no history.
void cycle_summary_reset();

// Take the cycle that just ended from the program's state. corrected and
// result: whether a correction step ran and its result; the kernel's part
// is taken from kernel_time_told(), with the bounds given when told says
// this cycle told them (else those told before stay).
void cycle_summary_take(bool corrected, int result, bool told, long maxerror_us, long esterror_us);

// Text of a correction result for a person ("shift done", "RTC busy", ...).
const char* result_text(int result);
