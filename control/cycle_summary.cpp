// The summary of the last cycle, and each server's answer history.
#include "control/cycle_summary.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock/correct.h"
#include "clock/fine.h"
#include "clock/loop_filter.h"
#include "clock/state.h"
#include "control/publish_cycle.h"
#include "control/state.h"
#include "ntp/packet.h"
#include "ntp/select.h"
#include "platform/clock.h"
#include "platform/kernel_time.h"

// Condenses the program's globals at the end of a cycle into one record, last_cycle, which the
// status and metrics writers then read. cycle_summary_take overwrites most fields, but the
// counters and each server's history build on the values already there, so it must run exactly
// once per cycle. Server entries are matched by table index alone. cycle_summary_reset clears
// everything, history included.
cycle_summary last_cycle;

void cycle_summary_reset() { last_cycle = cycle_summary{}; }

namespace {

// A variance that is negative or NaN fails the comparison and gives 0, so the square root never
// yields NaN from it.
double sigma_of(double variance) { return std::sqrt(variance > 0.0 ? variance : 0.0); }

bool used_in_cycle(int index) {
    int n = 0;
    const int8_t* used = used_servers(&n);
    for (int j = 0; j < n; ++j)
        if (used[j] == index) return true;
    return false;
}

bool answered_in_cycle(int index) {
    for (int j = 0; j < answered_count && j < MAX_SERVERS; ++j)
        if (answered_list[j] == index) return true;
    return false;
}

// Each round clears the lowest set bit: 0b10110 becomes 0b10100, 0b10000, then 0, giving 3.
int bits_set(uint8_t v) {
    int n = 0;
    for (; v != 0; v &= static_cast<uint8_t>(v - 1)) ++n;
    return n;
}

}  // namespace

const char* result_text(int result) {
    switch (result) {
        case RESULT_COARSE_DONE: return "clock set";
        case RESULT_SHIFT_DONE: return "shift done";
        case RESULT_RTC_BUSY: return "RTC busy";
        case RESULT_WAIT_MISSED: return "shift interrupted";
        case RESULT_NOTHING: return "none needed";
        case RESULT_COARSE_FAILED: return "clock set failed";
        case RESULT_THREAD_TIMEOUT: return "shift thread timed out";
        case RESULT_STEP_HELD: return "held (a step too large to trust)";
        default: return "unknown result";
    }
}

void cycle_summary_take(bool corrected, int result, bool told, long maxerror_us, long esterror_us) {
    cycle_summary& s = last_cycle;
    s.taken = true;
    s.cycles++;
    if (corrected && result == RESULT_COARSE_DONE) s.coarse_sets++;
    if (corrected && (result == RESULT_COARSE_FAILED || result == RESULT_STEP_HELD || (result & retryable_results) != 0))
        s.corrections_failed++;
    s.ended = clock_now();
    s.servers_configured = server_count;
    s.servers_answering = answered_count;
    used_servers(&s.servers_used);
    s.ensemble_offset = ensemble_offset;
    s.ensemble_sigma = sigma_of(ensemble_variance);
    s.loop_output = correction;
    s.loop_tau = std::fabs(loop_tau) < 2.0e9 ? static_cast<int>(loop_tau) / 8 : 0;
    // What the clock runs at now, not what was learned for the drift file
    // (which stays 0 until the loop locks): the fine discipline's clock
    // runs at what it was handed, the classic loop at what its last step
    // integrated.
    double running = discipline_fine() ? fine_frequency_handed() : loop_frequency_applied();
    s.frequency_ppm = -running * 1e6 + 0.0;   // never -0
    s.poll_interval = poll_interval;
    s.corrected = corrected;
    s.result = result;
    s.request = shift_block.shift_request.load();
    s.rtc_known = rtc_known != 0;
    s.rtc_unused = discipline_fine();
    s.rtc_type = shift_block.rtc_type_value.load();
    s.system_clock = clock_current_backend() == CLOCK_SYSTEM;
    s.no_majority = cycle_no_majority;
    s.had_answers = answered_count > 0 && !cycle_no_majority;
    s.kernel_told = kernel_time_told();   // only ever told where the kernel is told (tests: a fake)
    // Where the kernel is told (the system clock), it must hold the clock
    // synchronised as well: answers that put the clock beyond any bound
    // took that back.
    s.synchronised = s.had_answers && (!tell_kernel || s.kernel_told);
    if (!s.kernel_told) {
        s.maxerror_us = 0;
        s.esterror_us = 0;
    } else if (told) {
        s.maxerror_us = maxerror_us;
        s.esterror_us = esterror_us;
    }
    for (int i = 0; i < server_count && i < MAX_SERVERS; ++i) {
        const server_record& r = server_table[i];
        server_summary& v = s.servers[i];
        static_assert(sizeof v.name == sizeof r.name, "the name is copied whole");
        std::memcpy(v.name, r.name, sizeof v.name);
        v.name[sizeof v.name - 1] = '\0';
        v.status = r.status;
        v.no_socket = r.sock < 0;
        v.answered = answered_in_cycle(i);
        v.selected = v.answered && used_in_cycle(i);
        v.offset = r.offset;
        v.mean = r.mean;
        v.sigma = sigma_of(r.variance);
        v.delay = 2.0 * r.half_delay;
        v.stratum = r.reply[NTP_STRATUM];
        v.history = static_cast<uint8_t>((v.history << 1) | (v.answered ? 1 : 0));
        if (v.cycles_seen < ANSWER_HISTORY) v.cycles_seen++;
        v.answered_of_last = bits_set(v.history);
    }
}
