// Start-up: single-instance check, configuration from the command line or
// cfg_data, the restored clock state, the locks and events, the screen, the
// About panel and the function-key thread.
#include "control/startup.h"

#include <cerrno>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock/fine.h"
#include "clock/quick_start.h"
#include "clock/state.h"
#include "clock/state_files.h"
#include "console/fkey.h"
#include "console/state.h"
#include "control/clock_notice.h"
#include "control/publish_cycle.h"
#include "control/query_command.h"
#include "control/state.h"
#include "control/status_command.h"
#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/select.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/keys.h"
#include "platform/net.h"
#include "platform/output_settings.h"
#include "platform/settings.h"
#include "platform/signals.h"
#include "platform/slew.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "screen/fatal.h"
#include "screen/screen.h"

namespace {

const char* const usage_lines[] = {
    "This program requires three arguments when used without a cfgdata file:\n",
    "1)  The NTP Server Host (name or dotted decimal)\n",
    "2)  The Client Polling Interval (integer power of two seconds)\n",
    "3)  The number of NTP requests to send, integer; 0 means indefinite\n\n",
    "If the file \"cfg_data\" is present in the current directory,\n",
    "invoke the program with no arguments to use the data from that file.\n\n",
    "The \"cfg_data\" file format is:\n\n",
    "Line 1:cfg_data--configuration data\n",
    "Line 2:polling interval = X   (X is an integer number of seconds)\n",
    "Lines 3-24:S (S is either the NTP server name or its dotted decimal address)\n\n",
    "A Sample File:\n\n",
    "cfg_data\n",
    "polling interval = 16\n",
    "pool.ntp.org\n",
    "129.6.15.28\n",
    "time.nist.gov\n\n",
};
// Only the text of a bad command line ends by waiting for a key.
const char* const usage_last_line = "Press any key to quit and try again\n";

const char* const option_lines[] = {
    "Options (each instead of the arguments above):\n",
    "  --help            print this text and exit\n",
    "  --version         print the version and exit\n",
    "  --query HOST...   ask each host (a name, IPv4 or IPv6 address) once; print\n",
    "                    its offset and delay (ms), stratum and reference id; no\n",
    "                    clock or file is touched; exit 0 when every host\n",
    "                    answered well, else 1\n",
    "  --query --json HOST...  the same as one JSON object a host (host, address,\n",
    "                    offset and delay in s, stratum, reference_id, leap, result)\n",
    "  --status          show the running chronark's last cycle, loop, kernel state\n",
    "                    and servers; exit 0 when at most two polling intervals old\n",
};

const char* const setting_lines[] = {
    "\nSettings (environment; see chronark(1)):\n",
    "  CHRONARK_CLOCK=virtual|system  the clock disciplined (default virtual)\n",
    "  CHRONARK_START=loop|quick      begin with the loop alone (default) or with\n",
    "                                 a quick sync, as the service does\n",
    "  CHRONARK_DISCIPLINE=classic|fine  the loop's corrections as steps and RTC\n",
    "                                 shifts (default), or its frequency handed\n",
    "                                 to the clock and corrections made exactly\n",
    "  CHRONARK_SELECT=all|agree      every answer forms the ensemble (default), or\n",
    "                                 only the majority that agrees (the service)\n",
    "  CHRONARK_LOG=on                start the log file at start-up, as F11 does\n",
    "  CHRONARK_METRICS=FILE          replace FILE after every cycle with the\n",
    "                                 figures in the Prometheus text format\n",
    "  CHRONARK_CLOCK_OFFSET, CHRONARK_CLOCK_DRIFT_PPM, CHRONARK_RTC,\n",
    "  CHRONARK_RTC_REGA, CHRONARK_LOCK, TZ\n",
};

[[noreturn]] void show_usage() {
    video_leave();
    for (const char* line : usage_lines) video_print_text(line);
    video_print_text(usage_last_line);
    key_wait_any();
    end_program(1);
}

// --help, --version and --query: they need no instance lock, no state file
// and no screen, and end at once. Returns only when argv holds none of them.
void run_options(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "--", 2) != 0) return;
    const char* option = argv[1];
    if (std::strcmp(option, "--help") == 0 && argc == 2) {
        for (const char* line : usage_lines) std::fputs(line, stdout);
        for (const char* line : option_lines) std::fputs(line, stdout);
        for (const char* line : setting_lines) std::fputs(line, stdout);
        std::fputs("\n", stdout);
        std::fputs(clock_notice_help_line, stdout);
        end_program(0);
    }
    if (std::strcmp(option, "--version") == 0 && argc == 2) {
        std::printf("chronark %s\n", CHRONARK_VERSION_TEXT);
        end_program(0);
    }
    if (std::strcmp(option, "--status") == 0 && argc == 2) end_program(run_status_command());
    if (std::strcmp(option, "--query") == 0 && argc >= 3) {
        // A bad CHRONARK_* value is refused as for a run; the clock is only
        // read.
        if (settings_apply_read_only() != 0) end_program(1);
        end_program(run_query_command(argc - 2, argv + 2));
    }
    // Any other option, or one with the wrong arguments: the usage text, as
    // for any bad command line.
}

// A whole decimal integer that fits in 32 bits, nothing before or after it
// but the optional sign.
bool parse_int32(const char* text, int32_t* out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    if (std::isspace(static_cast<unsigned char>(text[0]))) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Started without arguments where there is no cfg_data: say where it was
// looked for and where the way to run it is explained.
[[noreturn]] void report_missing_cfg_data() {
    char directory[4096];
    file_current_directory(directory, sizeof directory);
    char note[4300];
    // The pointer to --help on a line of its own, so that a long directory
    // name never breaks it in an 80-column window.
    std::snprintf(note, sizeof note,
                  "No cfg_data in %s\nRun \"chronark --help\" for the command line and the cfg_data format\n",
                  directory);
    report_open_failure_note("cfg_data", note);
}

[[noreturn]] void refuse_interval(int32_t interval) {
    // Below one second the cycle would send requests in a tight loop.
    char text[160];
    std::snprintf(text, sizeof text,
                  "The polling interval must be at least 1 second, not %d; press a key to exit\n",
                  interval);
    print_and_exit(text, 1);
}

// One line of cfg_data as fgets reads it: at most size - 1 bytes, up to
// and including a line feed. Unlike fgets it counts what it took, so a NUL
// byte inside the line is seen rather than taken for the line's end.
// Returns the count; 0 at the end of the file.
int read_line(FILE* f, char* line, int size) {
    int n = 0;
    while (n < size - 1) {
        int c = std::fgetc(f);
        if (c == EOF) break;
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

// Did the last read take the whole line: its line end, or the end of the
// file? Otherwise the line was longer than the buffer.
bool line_ends_here(const char* line, int length, FILE* f) {
    if (length > 0 && line[length - 1] == '\n') return true;
    int c = std::fgetc(f);
    if (c == EOF) return true;
    std::ungetc(c, f);
    return false;
}

bool holds_nul(const char* line, int length) { return std::memchr(line, '\0', static_cast<size_t>(length)) != nullptr; }

// Line 2 of cfg_data: one of the two prefixes, exactly, then blanks, the
// interval (see parse_poll_interval) and nothing but blanks to the line's
// end.
bool scan_interval_line(const char* line, int32_t* value) {
    static const char* const prefixes[] = {"poll interval = ", "polling interval = "};
    for (const char* prefix : prefixes) {
        size_t length = std::strlen(prefix);
        if (std::strncmp(line, prefix, length) != 0) continue;
        const char* number = line + length;
        while (*number == ' ' || *number == '\t') ++number;
        const char* end = number + std::strlen(number);
        while (end > number && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
        char text[80];
        std::snprintf(text, sizeof text, "%.*s", static_cast<int>(end - number), number);
        return parse_poll_interval(text, value);
    }
    return false;
}

void clear_console() { video_clear_console(); }

}  // namespace

int compute_poll_exponent(int32_t interval) {
    int exponent = 0;
    int32_t copy = interval / 2;
    while (copy != 0) {
        exponent++;
        copy /= 2;
    }
    return exponent;
}

bool parse_poll_interval(const char* text, int32_t* out) {
    // Decimal digits alone: a sign, a blank, an exponent or a base prefix
    // would let a text say something other than what it reads as. A minus
    // is taken so that a negative interval is refused for what it is (at
    // least 1 second), not as a bad text.
    if (text == nullptr) return false;
    bool negative = *text == '-';
    const char* digits = negative ? text + 1 : text;
    if (*digits == '\0') return false;
    int64_t value = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        // Past the longest interval (or, negative, past 32 bits) the text
        // is refused as it stands; no digit string can wrap around.
        if (value > (negative ? -static_cast<int64_t>(INT32_MIN) : static_cast<int64_t>(POLL_INTERVAL_MAX)))
            return false;
    }
    *out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

int read_cfg_data(const char* path, int32_t* interval, bool* more_than_22) {
    *more_than_22 = false;
    // A FIFO or a device under the name would block start-up or read for
    // ever: only a regular file is read, anything else counts as missing.
    FILE* f = file_open_read(path);
    if (f == nullptr) return -1;
    // One read takes at most 79 characters; the rest of a longer line is
    // read as a line of its own. A NUL byte makes any line bad: it would
    // silently cut what the line says.
    char line[80];
    int length = read_line(f, line, sizeof line);
    if (length == 0 || holds_nul(line, length) || std::strncmp(line, "cfg_data", std::strlen("cfg_data")) != 0) {
        std::fclose(f);
        return 1;
    }
    // Line 2 begins with "poll interval = ", or with "polling interval = "
    // as the usage text and its sample write it; then the number.
    // A line 2 longer than the buffer is bad too: its tail would be read as
    // a server nobody named.
    int32_t value = 0;
    length = read_line(f, line, sizeof line);
    if (length == 0 || holds_nul(line, length) || !scan_interval_line(line, &value) ||
        !line_ends_here(line, length, f)) {
        std::fclose(f);
        return 2;
    }
    *interval = value;
    server_count = 0;
    int line_number = 2;
    while ((length = read_line(f, line, sizeof line)) > 0) {
        line_number++;
        if (server_count == MAX_SERVERS) {
            *more_than_22 = true;
            break;
        }
        // A server line longer than the buffer would leave its tail to be
        // read as one more server (a host nobody named), and a name with
        // control bytes can name no host but would reach the terminal and
        // the journal as it stands: both are bad lines.
        if (!line_ends_here(line, length, f) || holds_nul(line, length)) {
            std::fclose(f);
            return line_number;
        }
        server_record* record = &server_table[server_count];
        record->name[0] = '\0';
        std::sscanf(line, "%83s", record->name);
        // A line without a word would be a server with no name, asked in
        // vain every cycle: a bad line like the others.
        if (record->name[0] == '\0') {
            std::fclose(f);
            return line_number;
        }
        for (const char* c = record->name; *c != '\0'; ++c) {
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
                record->name[0] = '\0';
                std::fclose(f);
                return line_number;
            }
        }
        server_count++;
    }
    std::fclose(f);
    return 0;
}

int start_up(int argc, char** argv) {
    run_options(argc, argv);

    // The clock and RTC settings come first: a bad value or a missing
    // capability stops the program before anything else happens.
    if (settings_apply() != 0) end_program(1);
    discipline_start = settings_quick_start() ? START_QUICK : START_LOOP;
    discipline_mode = settings_fine_discipline() ? DISCIPLINE_FINE : DISCIPLINE_CLASSIC;
    select_mode = settings_agree_select() ? SELECT_AGREE : SELECT_ALL;
    output_settings outputs;
    if (output_settings_read(&outputs) != 0) end_program(1);
    signals_install();

    // 1. Clear the console.
    clear_console();

    // 2. Single-instance check.
    int instance = instance_acquire();
    if (instance == 1) {
        print_and_exit("CHRONARK is already running on this system!!!\nPress a Key to Exit\n", 1);
    }
    if (instance != 0) print_and_exit("Press a Key to Exit\n", 1);
    // With the lock held no other instance slews: a slew of ours that a
    // kill cut short has its rate put back before anything else.
    if (clock_current_backend() == CLOCK_SYSTEM) clock_slew_recover();
    publish_cycle_setup(outputs.metrics_path);

    // 3. Argument count.
    if (argc != 1 && argc != 4) show_usage();
    // A headless run says first that it keeps no clock but its own.
    clock_notice_print();

    if (argc == 4) {
        // 4. Server, interval and count from the command line.
        if (std::strlen(argv[1]) > MAX_SERVER_NAME) {
            // Never cut silently: a cut name would query another host.
            char text[200];
            std::snprintf(text, sizeof text,
                          "The server name is longer than %d characters, press a key to exit\n",
                          MAX_SERVER_NAME);
            print_and_exit(text, 1);
        }
        int32_t interval = 0, count = 0;
        if (!parse_poll_interval(argv[2], &interval) || !parse_int32(argv[3], &count)) show_usage();
        if (interval < 1) refuse_interval(interval);
        std::snprintf(server_table[0].name, sizeof server_table[0].name, "%s", argv[1]);
        poll_interval = interval;
        if (count == 0) {
            cycle_step = 0;
            cycle_limit = 1;
        } else {
            cycle_step = 1;
            cycle_limit = count;
        }
        server_count = 1;
    } else {
        // 5. cfg_data.
        int32_t interval = 0;
        bool more = false;
        int rc = read_cfg_data("cfg_data", &interval, &more);
        if (rc == -1) report_missing_cfg_data();
        if (rc > 0) report_bad_cfg_line(rc);
        if (more) video_print_text("Can only use the first 22 NTP peers\n");
        if (interval < 1) refuse_interval(interval);
        // A run without a server would ask nobody for ever and keep no time.
        if (server_count == 0)
            print_and_exit("cfg_data names no NTP server: give one per line after line 2; press a key to exit\n", 1);
        poll_interval = interval;
        char line[40 + PRINTABLE_NAME_SIZE];
        std::snprintf(line, sizeof line, "There are %d peer NTP server hosts configured:\n", server_count);
        video_print_text(line);
        for (int i = 0; i < server_count; i++) {
            // Bytes of a name outside printable ASCII (a C1 control such as
            // 0x9B, the one-byte escape of 8-bit terminals) show as \xHH.
            char shown[PRINTABLE_NAME_SIZE];
            std::snprintf(line, sizeof line, "Server %2d = %s\n", i,
                          printable_name(server_table[i].name, shown, sizeof shown));
            video_print_text(line);
            dos_sleep(500);
            if (stop_requested()) end_program(0);
        }
        cycle_limit = 1;
        cycle_step = 0;
    }

    // 6. Poll exponent.
    poll_exponent = static_cast<int8_t>(compute_poll_exponent(poll_interval));
    request_template[NTP_POLL] = static_cast<uint8_t>(poll_exponent);

    // 7. and 8. The clock state of earlier runs.
    // A damaged rtc_type is said once; the fine discipline has no use for
    // the type and makes no identification.
    if (read_rtc_type_file() == RTC_TYPE_FILE_DAMAGED && !discipline_fine())
        video_print_text("rtc_type holds no Real Time Clock type (0 or 500), the type is identified again\n");
    read_drift_file();
    // The fine discipline's clock takes a learned frequency at once.
    fine_start();

    // 9. Statistics start values.
    reset_server_stats();

    // 10. Time zone; 11. sockets; 12. priority.
    calendar_set_zone();
    sock_init();
    set_priority(PRTYS_PROCESS, PRTYC_REGULAR, 31);

    // 13. Locks and events.
    event_create(&shift_done_event, false);
    event_create(&print_done_event, true);

    // 14. The screen.
    screen_buffer = init_screen(&video_mode_record, function_key_labels());

    // 15. The About panel; 16. the key thread.
    show_about();
    clock_notice_show();
    if (outputs.log_at_start) start_log_at_start_up();
    if (fkey_start() == -1) fatal_stop("Could not start fkey_interface_thread, press a key to exit");
    return 0;
}
