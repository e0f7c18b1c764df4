// The status file: written by the running instance after each cycle.
#include "control/status_file.h"

#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/correct.h"
#include "clock/state.h"
#include "ntp/server_table.h"
#include "platform/publish.h"

// Turns the summary of a polling cycle into the text of a status file, publishes it, and on the
// reading side checks such a text before it is shown. The writer formats last_cycle into a checked
// header, a "--" line and a body for people, then hands the whole string to file_publish. The
// reader goes through the same header line by line and returns the body unparsed. Header lines are
// matched by position, so format_status_file and parse_status_file must change together, along
// with the version in the first line. status_path must be set before write_status_file has any
// effect.
std::string status_path;

namespace {

// The status file is the service user's and root's only.
constexpr mode_t STATUS_MODE = 0600;

// Appends one formatted piece of at most 255 bytes; anything longer is cut silently. The format
// attribute lets the compiler check the arguments against the format string.
void add(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string* out, const char* format, ...) {
    char piece[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a cut piece must be limited to
    // the 255 bytes really in the buffer. A result of 300 appends 255; a negative one (a format
    // error) appends nothing.
    if (n > 0) out->append(piece, n < static_cast<int>(sizeof piece) ? n : sizeof piece - 1);
}

// The order of the tests matters: a missing socket outranks whatever status is stored, and a good
// reply that was not selected must be caught before the plain "ok". The last branch takes the
// status for a complemented reply length, as classify_reply_at stores it: 52 bytes become ~52 =
// -53, and 53 - 1 gives 52 again. A new status code therefore needs its own branch above it, or it
// is shown as a byte count.
void server_result(const server_summary& v, char* out, int size) {
    if (v.no_socket) std::snprintf(out, size, "no socket");
    else if (v.status == STATUS_GOOD && v.answered && !v.selected) std::snprintf(out, size, "falseticker");
    else if (v.status == STATUS_GOOD) std::snprintf(out, size, "ok");
    else if (v.status == STATUS_NO_REPLY) std::snprintf(out, size, "no reply");
    else if (v.status == STATUS_ALARM) std::snprintf(out, size, "unsynced");
    else if (status_is_bad_stamps(v.status)) std::snprintf(out, size, "bad stamp");
    else if (v.status == STATUS_ROOT_DISTANCE) std::snprintf(out, size, "bad root");
    else std::snprintf(out, size, "bad %d B", -v.status - 1);
}

void add_servers(std::string* out, const cycle_summary& s) {
    add(out, "\n%-24s %-11s %10s %10s %9s %9s %3s %8s\n", "Server", "Result", "Offset", "Mean", "Sigma", "Delay",
        "Str", "Answered");
    // The second bound keeps the index inside the array even if the configured count is larger
    // than the table.
    for (int i = 0; i < s.servers_configured && i < MAX_SERVERS; ++i) {
        const server_summary& v = s.servers[i];
        char result[24];
        server_result(v, result, sizeof result);
        // A byte of the name outside printable ASCII shows as \xHH, as
        // everywhere a name is printed. A name longer than its column has
        // a line of its own.
        char name[PRINTABLE_NAME_SIZE];
        printable_name(v.name, name, sizeof name);
        if (std::strlen(name) > 24) {
            // Appended directly, since add would cut a name of more than 255 bytes.
            out->append(name);
            add(out, "\n%-24s", "");
        } else {
            add(out, "%-24s", name);
        }
        add(out, " %-11s %+10.6f %+10.6f %9.6f %9.6f %3d %6d/%d\n", result, v.offset, v.mean, v.sigma, v.delay,
            v.stratum, v.answered_of_last, v.cycles_seen);
    }
}

}  // namespace

// With lock "/tmp/a.lock" the result is "/tmp/a.status", with "/tmp/a" it is "/tmp/a.status" too.
// A path that is nothing but ".lock" fails the strict length test and becomes ".lock.status".
// Writer and reader must both get the path from here, or --status looks in the wrong place.
std::string status_path_for_lock(const std::string& lock_path, bool system_clock) {
    if (system_clock) return SYSTEM_STATUS_PATH;
    const std::string suffix = ".lock";
    if (lock_path.size() > suffix.size() &&
        lock_path.compare(lock_path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return lock_path.substr(0, lock_path.size() - suffix.size()) + ".status";
    return lock_path + ".status";
}

std::string format_status_file(const cycle_summary& s, double written_boot, long pid) {
    std::string out;
    // had_answers wins over no_majority; the three words are the ones answers_value accepts,
    // letter for letter.
    const char* answers = s.had_answers ? "yes" : s.no_majority ? "no-majority" : "none";
    add(&out, "chronark status 2\npid %ld\nwritten %.3f\ninterval %d\nended %.3f\nanswers %s\n--\n", pid,
        written_boot, s.poll_interval, s.ended, answers);
    add(&out, "Clock            : %s\n", s.system_clock ? "system clock" : "virtual clock (the host clock is not touched)");
    add(&out, "Ensemble offset  : %+.6f s, sigma %.6f s\n", s.ensemble_offset, s.ensemble_sigma);
    if (s.no_majority)
        add(&out, "Servers used     : 0 of %d (%d answered, no majority of them agrees)\n", s.servers_configured,
            s.servers_answering);
    else
        add(&out, "Servers used     : %d of %d\n", s.servers_used, s.servers_configured);
    add(&out, "Loop filter      : %+.6f s, tau %d\n", s.loop_output, s.loop_tau);
    // Negating a frequency of 0.0 gives -0.0, which would print as "-0.000"; adding 0.0 turns it
    // into +0.0 and leaves other values alone.
    add(&out, "Frequency error  : %+.3f ppm (the clock runs corrected by %+.3f ppm)\n", s.frequency_ppm,
        -s.frequency_ppm + 0.0);
    add(&out, "Polling interval : %d s\n", s.poll_interval);
    if (s.corrected)
        add(&out, "Last correction  : %+.6f s, %s\n",
            s.result == RESULT_NOTHING ? 0.0 : s.request, result_text(s.result));
    else
        add(&out, "Last correction  : none (identifying the RTC type)\n");
    // The type number is printed only once the RTC is both in use and identified.
    if (s.rtc_unused) add(&out, "RTC type         : not used (fine discipline)\n");
    else if (!s.rtc_known) add(&out, "RTC type         : being identified\n");
    else add(&out, "RTC type         : %d (%s)\n", s.rtc_type, s.rtc_type == RTC_TYPE_AT ? "AT standard" : "restarts late");
    if (!s.system_clock)
        add(&out, "Kernel           : not told (virtual clock)\n");
    else if (s.kernel_told)
        add(&out, "Kernel           : told synchronised, maxerror %ld us, esterror %ld us\n", s.maxerror_us,
            s.esterror_us);
    else
        add(&out, "Kernel           : unsynchronised (no recent cycle with answers)\n");
    add(&out, "Cycles           : %lld (%lld clock sets, %lld corrections failed)\n",
        static_cast<long long>(s.cycles), static_cast<long long>(s.coarse_sets),
        static_cast<long long>(s.corrections_failed));
    add_servers(&out, s);
    return out;
}

// Returns 0 also when there is nothing to do: no path, or no cycle summary taken yet. The boot
// clock is read at the moment of writing, and --status computes the file's age from that stamp.
int write_status_file() {
    if (status_path.empty() || !last_cycle.taken) return 0;
    return file_publish(status_path, format_status_file(last_cycle, boot_seconds(), process_id()), STATUS_MODE);
}

namespace {

// The next line of text from *at (without its line feed); false at the end
// or when no line feed ends it.
bool next_line(const std::string& text, size_t* at, std::string* line) {
    size_t end = text.find('\n', *at);
    // On failure neither the position nor the line is changed, so a first line without its line
    // feed leaves the caller's string empty.
    if (end == std::string::npos) return false;
    *line = text.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

// "key value" with a decimal value and nothing after it.
bool header_value(const std::string& line, const char* key, double* value) {
    size_t n = std::strlen(key);
    // At least one character must follow the space, and the space itself stops a longer key that
    // merely begins with this one.
    if (line.compare(0, n, key) != 0 || line.size() <= n + 1 || line[n] != ' ') return false;
    const char* start = line.c_str() + n + 1;
    for (const char* p = start; *p; ++p)
        if (std::strchr("0123456789.-", *p) == nullptr) return false;
    // The character filter has already kept out what strtod would otherwise accept: leading
    // blanks, a plus sign, exponents, hexadecimal, "inf" and "nan".
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(start, &end);
    // The end test rejects texts that pass the filter but are no single number, such as "1-2" or
    // "1.2.3".
    return end != start && *end == '\0' && errno == 0 && std::isfinite(*value);
}

// "answers WORD": a status_answers value, or -1.
int answers_value(const std::string& line) {
    if (line == "answers yes") return ANSWERS_YES;
    if (line == "answers none") return ANSWERS_NONE;
    if (line == "answers no-majority") return ANSWERS_NO_MAJORITY;
    return -1;
}

// Text fit for a terminal: lines of UTF-8 without control characters (no
// escape sequence can reach the terminal from a planted file).
bool printable_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            ++i;
            continue;
        }
        // Number of continuation bytes the lead byte calls for. Tab, carriage return, DEL, stray
        // continuation bytes and the leads C0, C1 and F5 upward give -1 and fail the text.
        int more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        // A sequence that would run past the end is refused before its bytes are read.
        if (more < 0 || i + static_cast<size_t>(more) >= text.size()) return false;
        // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 continuation bytes.
        // For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
        unsigned code = c & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // C1 controls, overlong forms, surrogates and beyond U+10FFFF.
        if (code < 0xA0 || (more == 2 && code < 0x800) || (more == 3 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

}  // namespace

// The outputs are written only after every check has passed, so on -1 header and body are as the
// caller left them and only reason is set.
int parse_status_file(const std::string& text, status_header* header, std::string* body, std::string* reason) {
    size_t at = 0;
    std::string line;
    if (!next_line(text, &at, &line) || line != "chronark status 2") {
        // A running instance of another version (during an upgrade).
        if (line.rfind("chronark status ", 0) == 0 && line.size() < 40)
            *reason = "it is of another version of chronark: \"" + line + "\"";
        else
            *reason = "it does not begin with \"chronark status 2\"";
        return -1;
    }
    double pid = 0, written = 0, interval = 0, ended = 0;
    int answers = -1;
    // The chain relies on short-circuit evaluation: each next_line moves on to the next header
    // line, and the first failure stops it. The upper limits on pid and interval also keep the
    // later casts to long and int in range.
    if (!next_line(text, &at, &line) || !header_value(line, "pid", &pid) || pid < 1 || pid != std::floor(pid) ||
        pid > 4194304 || !next_line(text, &at, &line) || !header_value(line, "written", &written) ||
        written < 0 || !next_line(text, &at, &line) || !header_value(line, "interval", &interval) ||
        interval < 1 || interval > 1e9 || interval != std::floor(interval) || !next_line(text, &at, &line) ||
        !header_value(line, "ended", &ended) || !next_line(text, &at, &line) ||
        (answers = answers_value(line)) < 0 || !next_line(text, &at, &line) || line != "--") {
        *reason = "its header is incomplete or holds a value that is no number";
        return -1;
    }
    // The body must hold something and end in a line feed, which catches a text cut inside a line;
    // a cut exactly after a line feed passes.
    std::string rest = text.substr(at);
    if (rest.empty() || rest.back() != '\n') {
        *reason = "it ends in the middle of a line";
        return -1;
    }
    if (!printable_utf8(rest)) {
        *reason = "it holds bytes that are no printable text";
        return -1;
    }
    header->pid = static_cast<long>(pid);
    header->written = written;
    header->interval = static_cast<int>(interval);
    header->ended = ended;
    header->answers = answers;
    *body = rest;
    return 0;
}
