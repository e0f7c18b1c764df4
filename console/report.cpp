// The status report thread: the ensemble and loop-filter lines, the result
// of the correction, the log row; and the log file header. The log is
// written through stdio streams; every report closes the file, which
// flushes the row.
#include <cmath>
#include <cstdarg>
#include <string>
#include <cstdio>

#include "clock/correct.h"
#include "clock/state.h"
#include "clock/step_guard.h"
#include "console/report.h"
#include "console/state.h"
#include "ntp/select.h"
#include "ntp/server_table.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

constexpr double FIXED_LIMIT = 999.999;

// A sigma shown or logged: rounding can leave a variance slightly below 0.
double sigma_of(double variance) { return std::sqrt(variance > 0.0 ? variance : 0.0); }

// The frequency as shown and logged: -drift_freq, with a zero (which the
// negation makes -0.0) shown as +0.0, never as a negative zero.
double shown_frequency() {
    double f = -drift_freq;
    return f == 0.0 ? 0.0 : f;
}

bool valid_server(int index) { return index >= 0 && index < server_count && index < MAX_SERVERS; }

// Appends printf-style text to a row being built, whole: a value near the
// largest double takes some 310 characters in "%+8.3f", and a row cut
// there would be no row a reader could take.
void append(std::string* row, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string* row, const char* format, ...) {
    char piece[128];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n > 0 && n < static_cast<int>(sizeof piece)) {
        row->append(piece, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string whole(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(whole.data(), whole.size(), format, again);
        row->append(whole.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

void row_start(std::string* row) {
    int first = answered_list[0];
    double stamp = valid_server(first) ? server_table[first].org_stamp : 0.0;
    append(row, "\n%.3f", stamp);
    int j = 0;
    for (int i = 0; i < server_count; ++i) {
        const server_record& s = server_table[i];
        double sigma = 0.0;
        if (i == answered_list[j]) {
            sigma = sigma_of(s.variance);
            if (j < answered_count - 1) ++j;
        }
        append(row, "  %+8.3f %+8.3f %8.3f", s.offset, s.mean, sigma);
    }
    append(row, "  %+8.3f %8.3f   %+8.3f   %+.3e", ensemble_offset, sigma_of(ensemble_variance), correction,
           shown_frequency());
}

}  // namespace

void format_ensemble_line(char out[81]) {
    double sigma = sigma_of(ensemble_variance);
    // NaN compares false, so it keeps the fixed format.
    bool exponent = std::fabs(ensemble_offset) > FIXED_LIMIT || sigma > FIXED_LIMIT;
    const char* format =
        exponent ? "(Server-Client) Ensemble \xE6 = %+.1e, \xE5 = %8.1e seconds using %2d servers"
                 : "(Server-Client) Ensemble \xE6 = %+8.3f, \xE5 = %8.3f seconds using %2d servers";
    // The servers whose answers formed it: every answer, or with selection
    // by agreement the majority.
    int used = 0;
    used_servers(&used);
    if (std::snprintf(out, 81, format, ensemble_offset, sigma, used) < 0)
        out[0] = '\0';
}

void format_loop_line(char out[81]) {
    // The time constant is shown in whole units of 8 s; a value beyond the
    // range of an int (or not a number) shows as 0 rather than overflow.
    int tau = 0;
    if (std::fabs(loop_tau) < 2.0e9) tau = static_cast<int>(loop_tau) / 8;
    double ppm = shown_frequency() * 1000000.0;
    bool exponent = std::fabs(correction) > FIXED_LIMIT;
    const char* format =
        exponent ? "Loop Filter Output = %+.1e, Loop \xE7 = %5d, Local Clock \xEB" "f/f = %+.1e PPM"
                 : "Loop Filter Output = %+8.3f, Loop \xE7 = %5d, Local Clock \xEB" "f/f = %+.1e PPM";
    if (std::snprintf(out, 81, format, correction, tau, ppm) < 0) out[0] = '\0';
}

void write_log_header(FILE* f) {
    std::fprintf(f, "There are %d peer NTP server hosts configured:\n\n", static_cast<int>(server_count));
    char name[PRINTABLE_NAME_SIZE];
    for (int i = 0; i < server_count; ++i)
        std::fprintf(f, "Server %2d = %s\n", i, printable_name(server_table[i].name, name, sizeof name));
    std::fputs("\n                ", f);
    for (int i = 0; i < server_count; ++i) std::fprintf(f, "          # %2d              ", i);
    std::fputs("\n   TimeStamp    ", f);
    for (int i = 0; i < server_count; ++i) std::fputs("  S-C     Mean     Sigma    ", f);
    std::fputs("Ensemb.   Sigma    LoopFilt    FreqOffset     Corr.\n", f);
}

void print_thread(void* result) {
    char line[81];
    format_ensemble_line(line);
    show_message(line, screen_buffer, 0, ALIGN_CENTRE);
    format_loop_line(line);
    show_message(line, screen_buffer, 1, ALIGN_CENTRE);

    bool locked = mutex_request(&log_lock) == 0;
    bool logging = locked && log_enabled && log_file != nullptr;
    // The row is built first and written whole after the messages, so a
    // report killed while it draws never leaves half a row in the file.
    std::string row;
    if (logging) row_start(&row);

    int code = static_cast<std::atomic<int32_t>*>(result)->load();
    double request = shift_block.shift_request.load();
    bool known = true;
    switch (code) {
        case RESULT_NOTHING:
            show_message("No Local Clock Correction Necessary", screen_buffer, 2, ALIGN_CENTRE);
            if (logging) append(&row, "  %6d", 0);
            break;
        case RESULT_RTC_BUSY:
            show_message("Unable to perform Clock Adjustment now, RTC busy", screen_buffer, 2, ALIGN_CENTRE);
            break;
        case RESULT_WAIT_MISSED:
            (void)std::snprintf(line, sizeof line,
                          "Unable to perform Clock Adjustment now, interrupted--Sleep Error = %d",
                          static_cast<int>(sleep_error.load()));
            show_message(line, screen_buffer, 2, ALIGN_CENTRE);
            break;
        case RESULT_THREAD_TIMEOUT:
            show_message("Unable to perform Clock Adjustment now, Thread Timed Out", screen_buffer, 2,
                         ALIGN_CENTRE);
            break;
        case RESULT_COARSE_FAILED:
            (void)std::snprintf(line, sizeof line, "Unable to Coarse Adjust Local Clock by %+8.3f seconds", request);
            show_message(line, screen_buffer, 2, ALIGN_CENTRE);
            break;
        case RESULT_COARSE_DONE:
        case RESULT_SHIFT_DONE:
            (void)std::snprintf(line, sizeof line, "Local Clock Adjusted by %+8.3f seconds", request);
            show_message(line, screen_buffer, 2, ALIGN_CENTRE);
            if (logging) append(&row, "  %+8.3f", request);
            account_correction(code, request);
            break;
        case RESULT_STEP_HELD:
            // The offset waits for the cycles that confirm it (clock/step_guard.h).
            (void)std::snprintf(line, sizeof line, "Local Clock Not Stepped by %+.3f seconds: %d of %d Cycles agree",
                                ensemble_offset, step_guard_count, static_cast<int>(STEP_GUARD_CYCLES));
            show_message(line, screen_buffer, 2, ALIGN_CENTRE);
            break;
        default: known = false; break;
    }
    if (logging && known && code != RESULT_NOTHING && code != RESULT_COARSE_DONE &&
        code != RESULT_SHIFT_DONE)
        append(&row, "  %+8.3f", 0.0);

    // The log state belongs to the lock: when the request failed the file
    // is left alone (the next cycle closes a file that is still open).
    // Written whole or not at all: a full disk or a file size limit never
    // leaves half a row for the next one to be glued to.
    if (logging) file_append_whole(log_file, row.c_str());
    if (locked) {
        if (log_file != nullptr) {
            std::fclose(log_file);
            log_file = nullptr;
        }
        mutex_release(&log_lock);
    }
    event_post(&print_done_event);
}
