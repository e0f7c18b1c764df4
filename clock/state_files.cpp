// The two state files of the discipline, read at start-up and rewritten as
// the program learns: "rtc_type" (the RTC type, a decimal integer, 0 or 500)
// and "drift" ("%u,%lf\n": NTP seconds and the negated frequency error).
#include "clock/state_files.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

void read_rtc_type_file() {
    rtc_known = 0;
    FILE* f = file_open_read("rtc_type");
    if (f == nullptr) return;
    // Scanned wide: the low 16 bits are the type, for any number written.
    long long value = 0;
    if (std::fscanf(f, "%lld", &value) == 1) {
        shift_block.rtc_type_value = static_cast<int16_t>(value);
        int16_t type = shift_block.rtc_type_value;
        rtc_known = (type == RTC_TYPE_AT || type == RTC_TYPE_LATE) ? 1 : 0;
    }
    std::fclose(f);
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
