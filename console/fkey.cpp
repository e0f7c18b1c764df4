// The function-key thread and the About panel.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock/state.h"
#include "console/fkey.h"
#include "console/report.h"
#include "console/state.h"
#include "ntp/ntp_time.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "screen/fatal.h"
#include "screen/file_notice.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

const char no_replies[] = "No Server Replies Received Yet!";

void show_page() {
    int index = answered_list[page_cursor];
    if (index < 0 || index >= server_count) return;
    show_reply_packet(&server_table[index]);
}

void next_packet(int) {
    if (answered_count <= 0) {
        show_message(no_replies, screen_buffer, 0, ALIGN_CENTRE);
        return;
    }
    if (page_cursor < answered_count - 1 && page_cursor >= 0) ++page_cursor;
    else page_cursor = 0;
    show_page();
}

void previous_packet(int) {
    if (answered_count <= 0) {
        show_message(no_replies, screen_buffer, 0, ALIGN_CENTRE);
        return;
    }
    // After a cycle with fewer answers the cursor may lie past the end of
    // the list; F2 then goes to the last current entry rather than show a
    // reply left over from an earlier cycle.
    if (page_cursor > answered_count - 1) page_cursor = answered_count - 1;
    else if (page_cursor > 0) --page_cursor;
    else page_cursor = answered_count - 1;
    show_page();
}

// Shorten a peer line to at most max characters. A cut line ends in "..",
// which no host name holds, so a shortened name never passes for the name
// of another host.
void fit_peer_line(char* line, int max) {
    if (static_cast<int>(std::strlen(line)) <= max) return;
    line[max - 2] = '.';
    line[max - 1] = '.';
    line[max] = '\0';
}

void show_peers(int) {
    if (answered_count <= 0) {
        show_message(no_replies, screen_buffer, 0, ALIGN_CENTRE);
        return;
    }
    show_text("***Current NTP Peers***", screen_buffer, 2, ALIGN_CENTRE);
    for (int row = 3; row <= 14; ++row) show_text("", screen_buffer, row, ALIGN_CENTRE);
    // Servers k and k + 11 share a row. A left-half line runs whole up to
    // the right border (78 characters) unless the right half of its row
    // lists a peer; then it stops at column 38, cut and marked, so a blank
    // column parts it from that peer and no part of either is overwritten.
    bool right_taken[11] = {};
    for (int j = 0; j < answered_count && j < MAX_SERVERS; ++j) {
        int k = answered_list[j];
        if (k > 10 && k < server_count) right_taken[k - 11] = true;
    }
    for (int j = 0; j < answered_count && j < MAX_SERVERS; ++j) {
        int k = answered_list[j];
        if (k < 0 || k >= server_count) continue;
        // Room for the longest name, so the cut below is the only one.
        char line[PRINTABLE_NAME_SIZE + 16];
        char name[PRINTABLE_NAME_SIZE];
        if (std::snprintf(line, sizeof line, "Peer %2d: %s", k, printable_name(server_table[k].name, name, sizeof name)) < 0)
            continue;
        if (k <= 10) {
            fit_peer_line(line, right_taken[k] ? 38 : 78);
            show_text(line, screen_buffer, k + 4, ALIGN_LEFT);
        } else {
            // From column 40 to the right border: 39 characters.
            fit_peer_line(line, 39);
            show_text(line, screen_buffer, k - 7, ALIGN_RIGHT_HALF);
        }
    }
    show_rows(1, 1, screen_width, screen_height, screen_buffer);
}

// The place of the key with this scan code in the table, or -1.
int key_index(int scan_code) {
    for (int k = 0; k < 12; ++k)
        if (function_keys[k].scan_code == scan_code) return k;
    return -1;
}

// A switch key's label: its alternate, highlighted, while the switch is on.
void show_switch(int k, bool on) {
    const function_key& key = function_keys[k];
    set_key_label(k, on ? key.alternate : key.label, screen_buffer, on ? HIGHLIGHT : 0);
}

void request_quick_sync(int k) {
    quick_sync.store(1);
    show_switch(k, true);
}

void switch_debug(int k) {
    if (debug_enabled.load() == 0) {
        debug_enabled.store(1);
        show_switch(k, true);
    } else {
        debug_enabled.store(0);
        show_switch(k, false);
    }
}

// A new log file with its header; logging is then on (log_lock held).
// 0, or -1 (errno says why) when the file cannot be opened: logging stays
// off.
int open_new_log() {
    ntp_time now;
    ntp_now(&now);
    std::snprintf(log_name, sizeof log_name, "%x.log", static_cast<unsigned>(now.seconds));
    log_file = file_open_append(log_name);
    if (log_file == nullptr) return -1;
    for (int i = 0; i < server_count; ++i) {
        server_table[i].max_dev = 0.0;
        server_table[i].min_dev = 0.0;
    }
    write_log_header(log_file);
    std::fclose(log_file);
    log_file = nullptr;
    log_enabled = 1;
    show_switch(key_index(SCAN_F11), true);
    // Which file it is, so the user can find it (a run may start several).
    char line[81];
    std::snprintf(line, sizeof line, "Logging to %.60s", log_name);
    show_message(line, screen_buffer, 0, ALIGN_CENTRE);
    return 0;
}

void switch_log(int k) {
    bool locked = mutex_request(&log_lock) == 0;
    if (!locked || log_enabled) {
        log_enabled = 0;
        // The file is only touched with the lock held; without it the next
        // report closes a file left open (it closes whatever is open).
        if (locked && log_file != nullptr) {
            std::fclose(log_file);
            log_file = nullptr;
        }
        // A fault of the ended log is no longer news.
        if (locked) file_fault_clear(log_name);
        show_switch(k, false);
    } else if (open_new_log() != 0) {
        // A log asked for while the clock is kept never stops the keeping:
        // the key says why and logging stays off, to be asked for again.
        int error = errno;
        char line[81];
        std::snprintf(line, sizeof line, "Unable to open log file %.20s: %s", log_name, file_error_text(error));
        show_message(line, screen_buffer, 0, ALIGN_CENTRE);
    }
    if (locked) mutex_release(&log_lock);
}

void about(int) { show_about(); }

// A stop that waits for a key ends the key thread first, unless it is the
// one that stops.
void end_key_thread() {
    if (fkey_thread_id > 0 && thread_current_id() != fkey_thread_id) thread_kill(fkey_thread_id);
}

}  // namespace

const function_key function_keys[12] = {
    {SCAN_F1, "Show Nxt Pkt", nullptr, next_packet},
    {SCAN_F2, "Show Prv Pkt", nullptr, previous_packet},
    {SCAN_F3, "----", nullptr, nullptr},
    {SCAN_F4, "----", nullptr, nullptr},
    {SCAN_F5, "----", nullptr, nullptr},
    {SCAN_F6, "Quick Sync", "Quick Sync", request_quick_sync},
    {SCAN_F7, "Show Peers", nullptr, show_peers},
    {SCAN_F8, "----", nullptr, nullptr},
    {SCAN_F9, "----", nullptr, nullptr},
    {SCAN_F10, "Enable Debug", "DisableDebug", switch_debug},
    {SCAN_F11, "Open LogFile", "CloseLogFile", switch_log},
    {SCAN_F12, "About", nullptr, about},
};

const char* const* function_key_labels() {
    static const char* const* labels = [] {
        static const char* table[12];
        for (int k = 0; k < 12; ++k) table[k] = function_keys[k].label;
        return table;
    }();
    return labels;
}

void fkey_show_quick_sync(bool pending) {
    int k = key_index(SCAN_F6);
    if (k >= 0) show_switch(k, pending);
}

int fkey_start() {
    fatal_set_before_key_wait(end_key_thread);
    quick_sync_set_listener(fkey_show_quick_sync);
    fkey_thread_id = thread_start(fkey_interface_thread, THREAD_STACK, nullptr);
    return fkey_thread_id;
}

void start_log_at_start_up() {
    // The same locks in the same order as the F11 command.
    if (mutex_request(&data_lock) != 0) return;
    if (mutex_request(&log_lock) == 0) {
        // At start-up a log asked for and impossible is a refusal, as
        // every start-up file fault is.
        if (!log_enabled && open_new_log() != 0) report_open_failure("log");
        mutex_release(&log_lock);
    }
    mutex_release(&data_lock);
}

void run_key_command(int scan_code) {
    int k = key_index(scan_code);
    // Keys without a command (and scan codes of no key) do nothing.
    if (k >= 0 && function_keys[k].command != nullptr) function_keys[k].command(k);
}

void fkey_interface_thread(void*) {
    set_priority(PRTYS_THREAD, PRTYC_REGULAR, 8);
    page_cursor = 0;
    for (;;) {
        // The wait is on standard input itself: while no key comes the
        // thread sleeps, rather than look four times a second.
        if (key_next() != 0) continue;   // ordinary keys are dropped
        int scan_code = key_next();
        if (mutex_request(&data_lock) != 0) continue;
        run_key_command(scan_code);
        mutex_release(&data_lock);
    }
}

// When this program was built, in UTC (see console/CMakeLists.txt).
#ifdef CHRONARK_BUILD_STAMP
const char build_stamp[] = CHRONARK_BUILD_STAMP;
#else
const char build_stamp[] = __DATE__ " @ " __TIME__;
#endif

void show_about() {
    char banner[80];
    std::snprintf(banner, sizeof banner, "%s%s UTC", "CHRONARK V1.2--Network Time Protocol Client, ", build_stamp);
    // The three information lines (rows 6, 12 and 14): who made it, what it
    // does, and which keys it serves.
    const char* const rows[13] = {
        banner, "", "by", "", "the CHRONARK developers",
        "", "", "", "", "", "Keeps this clock in step with up to 22 NTP servers", "",
        "F1/F2 reply pages, F6 quick sync, F7 peers, F10 debug, F11 log, F12 About"};
    for (int i = 0; i < 13; ++i) show_text(rows[i], screen_buffer, i + 2, ALIGN_CENTRE);
    show_rows(1, 1, screen_width, screen_height, screen_buffer);
}
