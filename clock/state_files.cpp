// The two state files of the discipline, read at start-up and rewritten as
// the program learns: "rtc_type" (the RTC type, a decimal integer, 0 or 500)
// and "drift" ("%u,%lf\n": NTP seconds and the negated frequency error).
#include "clock/state_files.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/state.h"
#include "platform/files.h"
#include "screen/file_notice.h"

int replace_state_file(const char* name, const char* text) {
    int rc = file_replace(name, text);
    int error = errno;
    if (rc == 0) {
        file_fault_clear(name);
        return 0;
    }
    // The clock is kept all the same: the state is what a later start
    // learns from, so the run says so once and goes on.
    file_fault_tell(rc == -2 ? "Unable to open" : "Unable to write", name, error);
    return -1;
}

void write_drift() {
    // A frequency that is not a number or infinite would poison the next
    // start; the old file stays.
    double stored = -drift_freq;
    if (!std::isfinite(stored)) return;
    char line[64];
    std::snprintf(line, sizeof line, "%u,%lf\n", static_cast<unsigned>(drift_stamp), stored);
    // A failed write keeps the old file and is not fatal: the file is
    // rewritten at the next filter step anyway, and the clock keeps being
    // disciplined meanwhile.
    replace_state_file("drift", line);
}

void write_rtc_type(int16_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", type);
    replace_state_file("rtc_type", text);
}

int read_rtc_type_file() {
    rtc_known = 0;
    // An unknown type is learned from the AT-standard candidate, as on a
    // machine's first start.
    shift_block.rtc_type_value = RTC_TYPE_AT;
    FILE* f = file_open_read("rtc_type");
    if (f == nullptr) return RTC_TYPE_FILE_NONE;
    // The file holds "0" or "500"; anything longer than a few characters
    // is no type this program wrote.
    char text[RTC_TYPE_TEXT_LIMIT + 1];
    size_t length = std::fread(text, 1, RTC_TYPE_TEXT_LIMIT, f);
    bool failed = std::ferror(f) != 0 || std::fgetc(f) != EOF;
    std::fclose(f);
    text[length] = '\0';
    // Only exactly one of the two types counts, as a decimal number with
    // nothing but white space around it. Any other value (1000, -1, 250, a
    // number beyond 16 bits, a NUL, junk) would move every shift's target
    // moment and so every correction; such a file is damaged and the type
    // is identified again, which writes the file anew.
    if (failed || std::strlen(text) != length) return RTC_TYPE_FILE_DAMAGED;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno != 0) return RTC_TYPE_FILE_DAMAGED;
    while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) end++;
    if (*end != '\0' || (value != RTC_TYPE_AT && value != RTC_TYPE_LATE)) return RTC_TYPE_FILE_DAMAGED;
    shift_block.rtc_type_value = static_cast<int16_t>(value);
    rtc_known = 1;
    return RTC_TYPE_FILE_READ;
}

void read_drift_file() {
    drift_known = 0;
    drift_stamp = 0;
    drift_freq = 0.0;
    FILE* f = file_open_read("drift");
    if (f == nullptr) return;
    // "%u,%lf" in two steps: the frequency must be written in decimal (a
    // hexadecimal float, "inf" or "nan" is no value this program writes).
    unsigned stamp = 0;
    int comma = -1;
    char token[64] = "";
    bool read = std::fscanf(f, "%u,%n", &stamp, &comma) == 1 && comma > 0 &&
                std::fscanf(f, " %63[-+.0-9eE]", token) == 1;
    int next = read ? std::fgetc(f) : EOF;
    std::fclose(f);
    if (!read || (next != EOF && next != 0 && std::strchr("xXpP-+.0123456789eE", next) != nullptr)) return;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(token, &end);
    // A value that is not a finite number would poison the loop filter for
    // the whole run, and one beyond any real clock's error would move the
    // clock by its share of every interval: such a file counts as
    // unreadable.
    if (end == token || *end != '\0' || !std::isfinite(value) || std::fabs(value) > DRIFT_FREQ_LIMIT) return;
    drift_stamp = stamp;
    drift_freq = value * -1.0;
    drift_known = 1;
}
