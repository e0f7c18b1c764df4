// The polling cycle: ask every server once, form the ensemble, adapt the
// polling interval, identify the RTC or filter and correct, start the
// report, sleep until the next cycle; and the shutdown after the last one.
#include "control/cycle.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock/correct.h"
#include "clock/discipline_step.h"
#include "clock/fine.h"
#include "clock/identify.h"
#include "clock/loop_filter.h"
#include "clock/quick_start.h"
#include "clock/state.h"
#include "clock/step_guard.h"
#include "console/report.h"
#include "console/state.h"
#include "control/publish_cycle.h"
#include "control/state.h"
#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/select.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/slew.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "screen/fatal.h"
#include "screen/file_notice.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

const char terminating_banner[] = "**************CHRONARK Terminating***************";

// The pause after a server that could not be asked or did not answer well,
// the time an exchange would have taken.
constexpr int SERVER_FAILURE_PAUSE_MS = 625;
// A cycle of the identification waits this long instead of the interval.
constexpr int IDENTIFY_PAUSE_MS = 2000;
// The cycle's sleep is taken in parts, so a stop request is seen meanwhile.
constexpr int SLEEP_PART_MS = 60000;
// How long a report is given to finish before the next one starts.
constexpr int REPORT_WAIT_MS = 1000;
// The shutdown banner runs down every row, one each 125 ms; the threads
// killed then get up to 100 looks 10 ms apart to end; the last screen
// stays a second.
constexpr int BANNER_ROWS = 25;
constexpr int BANNER_HEADLESS_ROW = 13;   // the middle row, where a headless run shows it once
constexpr int BANNER_STEP_MS = 125;
constexpr int THREAD_END_POLLS = 100;
constexpr int THREAD_END_POLL_MS = 10;
constexpr int LAST_SCREEN_MS = 1000;

char message_line[81];

void open_cycle_log() {
    if (mutex_request(&log_lock) != 0) return;
    if (log_enabled) {
        if (log_file != nullptr) {
            std::fclose(log_file);
            log_file = nullptr;
        }
        // A log that cannot be opened again (moved to a full disk, replaced
        // by a FIFO, a directory made read-only) never stops the clock's
        // keeping: it is told once, this cycle's row is lost, and the next
        // cycle tries again; the first that works says so.
        log_file = file_open_append(log_name);
        if (log_file == nullptr) {
            file_fault_tell("Unable to open log file", log_name, errno);
        } else {
            // Made anew under its name (the old one moved or removed): it
            // gets the header first, so it reads as a log by itself.
            if (file_length(log_file) == 0) write_log_header(log_file);
            if (file_fault_clear(log_name)) {
                char line[81];
                std::snprintf(line, sizeof line, "Logging to %.60s again", log_name);
                show_message(line, screen_buffer, 0, ALIGN_CENTRE);
            }
        }
    }
    mutex_release(&log_lock);
}

void ask_server(int i) {
    server_record* record = &server_table[i];
    record->sock = open_server_socket(record->name, "123", "udp");
    if (record->sock < 0) {
        dos_sleep(SERVER_FAILURE_PAUSE_MS);
        return;
    }
    record->status = STATUS_NO_REPLY;
    query_server(record, discipline_fine() ? STAMPS_FULL : STAMPS_MILLISECONDS);
    int status = record->status;
    if (status == STATUS_GOOD) {
        if (mutex_request(&data_lock) == 0) {
            // A skipped reset at the cycle start (a failed lock request)
            // must not let the list run past its 22 places.
            if (answered_count < MAX_SERVERS) {
                answered_list[answered_count] = static_cast<int8_t>(i);
                answered_count++;
            }
            update_server_stats(i);
            mutex_release(&data_lock);
        }
    } else {
        if (status == STATUS_NO_REPLY) {
            format_server_message(message_line, sizeof message_line,
                                  "***Timed Out Waiting on Reply from Server %s***", record->name, 0);
        } else if (status == STATUS_ALARM) {
            format_server_message(message_line, sizeof message_line,
                                  "***LI Bits in Alarm State from Server %s***", record->name, 0);
        } else if (status_is_bad_stamps(status)) {
            format_server_message(message_line, sizeof message_line,
                                  "***Impossible Time Stamps Received from Server %s***", record->name, 0);
        } else if (status == STATUS_ROOT_DISTANCE) {
            format_server_message(message_line, sizeof message_line,
                                  "***Root Distance Too Large from Server %s***", record->name, 0);
        } else {
            format_server_message(message_line, sizeof message_line,
                                  "***Bad Packet, Length = %d Received from Server %s***",
                                  record->name, -status - 1);
        }
        show_message(message_line, screen_buffer, 0, ALIGN_LEFT);
        dos_sleep(SERVER_FAILURE_PAUSE_MS);
    }
    soclose(record->sock);
}

// The report reads this cycle's values without a lock, relying on finishing
// within the cycle's sleep. When the sleep is short or none (a cycle that
// took its whole interval), the next cycle, and the shutdown, first give
// the running report up to 1000 ms to finish, so it never shows the next
// cycle's half-made values or is killed before it has shown anything.
void let_report_finish() {
    if (print_thread_id != 0 && !print_thread_killed) event_wait(&print_done_event, REPORT_WAIT_MS);
}

// The answers that were not used, on message line 0 like the other
// per-server messages; answers without a majority say so once.
void show_falsetickers(bool majority) {
    if (select_mode != SELECT_AGREE || answered_count < 1) return;
    if (!majority) {
        show_message("***No Majority of Servers Agrees: Clock Held***", screen_buffer, 0, ALIGN_LEFT);
        return;
    }
    for (int i = 0; i < answered_count && i < MAX_SERVERS; i++) {
        int index = answered_list[i];
        if (index < 0 || index >= MAX_SERVERS || server_selected[index]) continue;
        format_server_message(message_line, sizeof message_line, "***Falseticker Reply from Server %s***",
                              server_table[index].name, 0);
        show_message(message_line, screen_buffer, 0, ALIGN_LEFT);
    }
}

// Whole seconds of the steady clock, for the cycle's own length: a coarse
// set made by the cycle moves the local clock, and would make the cycle
// look as long as the set (and the next one start at once), or, set back,
// sleep longer than the interval.
uint32_t steady_seconds() { return static_cast<uint32_t>(static_cast<int64_t>(std::floor(clock_steady_now()))); }

void run_one_cycle() {
    let_report_finish();
    // A slew of the last correction ends before this cycle measures.
    clock_slew_wait();
    open_cycle_log();
    if (mutex_request(&data_lock) == 0) {
        answered_count = 0;
        mutex_release(&data_lock);
    }
    uint32_t start = steady_seconds();
    double cycle_started = clock_now();

    for (int i = 0; i < server_count; i++) {
        if (stop_requested()) return;
        ask_server(i);
    }
    if (stop_requested()) return;

    int used_count = 0;
    const int8_t* used = cycle_select(&used_count);

    bool corrected = discipline_step(used, used_count, cycle_started, &poll_interval, &poll_exponent, nullptr, nullptr);
    request_template[NTP_POLL] = static_cast<uint8_t>(poll_exponent);
    if (corrected) {
        publish_cycle(true, shift_result);
        start_cycle_report();
        int32_t s = cycle_sleep_seconds(poll_interval, start, steady_seconds());
        // In 64 bits: an interval of many days must not overflow the pause.
        for (int64_t left = static_cast<int64_t>(s) * 1000; left > 0 && !stop_requested();) {
            int part = left > SLEEP_PART_MS ? SLEEP_PART_MS : static_cast<int>(left);
            dos_sleep(part);
            left -= part;
        }
    } else {
        publish_cycle(false, 0);
        dos_sleep(IDENTIFY_PAUSE_MS);
    }
}

void shut_down() {
    // From here on a stop (SIGINT, SIGTERM) no longer cuts the pauses short:
    // the end after a signal draws the terminating banner at the same pace
    // as the end of a counted run.
    stop_acknowledge();
    let_report_finish();
    if (print_thread_id != 0) thread_kill(print_thread_id);
    if (fkey_thread_id > 0) thread_kill(fkey_thread_id);
    if (video_headless()) {
        // The banner rolling down the rows is a screen effect; a journal
        // or a pipe gets it once.
        show_text(terminating_banner, screen_buffer, BANNER_HEADLESS_ROW, ALIGN_CENTRE);
    } else {
        for (int r = 1; r <= BANNER_ROWS; r++) {
            show_text(terminating_banner, screen_buffer, r, ALIGN_CENTRE);
            show_rows(1, 1, screen_width, screen_height, screen_buffer);
            dos_sleep(BANNER_STEP_MS);
        }
    }
    // A killed thread ends at its next blocking point; the screen is freed
    // only once both are gone (bounded, so a shutdown never hangs).
    for (int i = 0; i < THREAD_END_POLLS && (thread_alive(print_thread_id) || thread_alive(fkey_thread_id)); i++)
        dos_sleep(THREAD_END_POLL_MS);
    delete[] screen_buffer;
    screen_buffer = nullptr;
    // The pause lets a viewer read the banner before the screen goes;
    // headless there is nothing to read it on, so a service stops at once.
    if (!video_headless()) dos_sleep(LAST_SCREEN_MS);
    clear_screen();
}

}  // namespace

const int8_t* cycle_select(int* used_count) {
    // The servers whose answers form the ensemble: all that answered, or
    // (CHRONARK_SELECT=agree) the majority that agrees. Answers without a
    // majority are no measurement.
    bool majority = true;
    selected_count = 0;
    if (answered_count > 0 && mutex_request(&data_lock) == 0) {
        majority = select_servers() == 0;
        mutex_release(&data_lock);
    }
    cycle_no_majority = !majority;
    show_falsetickers(majority);
    return used_servers(used_count);
}

int32_t cycle_sleep_seconds(int32_t interval, uint32_t start_seconds, uint32_t after_seconds) {
    // Signed 32-bit arithmetic of the two readings' whole seconds. A cycle
    // that took its whole interval or more starts the next one at once; a
    // reading that went back (elapsed negative) sleeps one interval.
    int32_t s = static_cast<int32_t>(static_cast<uint32_t>(interval) + start_seconds - after_seconds);
    if (s > interval) s = interval;
    if (s < 0) s = 0;
    return s;
}

char* format_server_message(char* out, int size, const char* format, const char* name, int length) {
    // The format holds the name's %s and, before it, may hold a %d for the
    // length: the text around the name is made first, then the one cut of
    // every message line places the name between.
    const char* at = std::strstr(format, "%s");
    if (at == nullptr) at = format + std::strlen(format);
    char before[LINE_VISIBLE + 2];
    int before_len = static_cast<int>(at - format);
    if (before_len > LINE_VISIBLE) before_len = LINE_VISIBLE;
    std::snprintf(before, sizeof before, "%.*s", before_len, format);
    char prefix[LINE_VISIBLE + 16];
    if (std::strstr(before, "%d") != nullptr)
        std::snprintf(prefix, sizeof prefix, before, length);
    else
        std::snprintf(prefix, sizeof prefix, "%s", before);
    // A control character of the name shows as \xHH, as everywhere a name
    // is printed.
    char shown[PRINTABLE_NAME_SIZE];
    return cut_name_to_fit(out, size, prefix, printable_name(name, shown, sizeof shown), *at != '\0' ? at + 2 : "");
}

int start_cycle_report() {
    int rc = event_wait(&print_done_event, REPORT_WAIT_MS);
    // A report killed after an earlier time-out never posts; once that thread
    // is gone, a fresh report may start, so one stuck report does not
    // silence every later cycle.
    if (rc != 0 && print_thread_killed && !thread_alive(print_thread_id)) rc = 0;
    if (rc == 0) {
        event_reset(&print_done_event);
        print_thread_killed = false;
        int id = thread_start(print_thread, THREAD_STACK, &shift_result);
        if (id == -1) fatal_stop("Could not start print_thread, press a key to exit");
        print_thread_id = id;
        return 1;
    }
    thread_kill(print_thread_id);
    print_thread_killed = true;
    return 0;
}

void run_cycle() { run_one_cycle(); }

void cycle_report_finish() { let_report_finish(); }

int run_cycles() {
    cycle_index = 0;
    while (cycle_index < cycle_limit && !stop_requested()) {
        run_one_cycle();
        cycle_index += cycle_step;
    }
    shut_down();
    return 0;
}
