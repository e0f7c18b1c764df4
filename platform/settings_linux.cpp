// The CHRONARK_* settings of the environment, read once at start-up: the
// clock backend with its start error and drift, and the modelled RTC.
#include "platform/settings.h"
#include "platform/clock.h"
#include "platform/ports.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* setting(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// A whole decimal number with nothing after it, finite.
bool parse_decimal(const char* text, double* out) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    // strtod also takes hexadecimal floats, "inf" and "nan"; only plain
    // decimal numbers are settings.
    for (const char* p = text; *p; p++)
        if (std::strchr("0123456789+-.eE", *p) == nullptr) return false;
    *out = v;
    return true;
}

// 0..255, decimal or 0x hexadecimal.
bool parse_byte(const char* text, int* out) {
    const char* digits = text;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        digits = text + 2;
        base = 16;
    }
    if (*digits == '\0') return false;
    for (const char* p = digits; *p; p++) {
        bool ok = base == 10 ? (*p >= '0' && *p <= '9')
                             : std::strchr("0123456789abcdefABCDEF", *p) != nullptr;
        if (!ok) return false;
    }
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(digits, &end, base);
    if (errno == ERANGE || *end != '\0' || v < 0 || v > 255) return false;
    *out = static_cast<int>(v);
    return true;
}

// Set by a test program that drives the manual clock through the settings;
// an installed program never sets it, so no environment reaches that clock.
bool manual_clock_allowed = false;

// The offset and delay of an exchange are taken modulo 2^32 s, so they are
// right while the local clock lies within 68 years (2^31 s, a little more)
// of its servers: a virtual clock started further off would be corrected
// the wrong way. No quartz clock is off by more than 500 ppm, the kernel's
// own frequency limit.
constexpr double OFFSET_LIMIT_S = 68 * 365.25 * 86400.0;   // 2,145,916,800 s
constexpr double DRIFT_LIMIT_PPM = 500.0;
// Register A values that run the modelled clock: the divider at 010 (the
// 32.768 kHz time base running) and a periodic rate (rate select 1..15).
// Any other divider holds or stops the chain, rate select 0 gives no
// periodic interrupt, and bit 7 (update in progress) cannot be written:
// with those every sub-second correction would fail.
constexpr int REGA_FIRST_RUNNING = 0x21;
constexpr int REGA_LAST_RUNNING = 0x2F;

int refuse(const char* name, const char* value, const char* valid) {
    std::fprintf(stderr, "chronark: %s=%s is not valid; use %s\n", name, value, valid);
    return -1;
}

// A setting of two words: unset or the first is the default (false), the
// second turns it on; anything else is refused with both named.
int apply_two_way(const char* name, const char* off, const char* on, bool* out) {
    *out = false;
    const char* value = setting(name);
    if (value == nullptr || std::strcmp(value, off) == 0) return 0;
    if (std::strcmp(value, on) == 0) {
        *out = true;
        return 0;
    }
    std::string valid = std::string(off) + " or " + on;
    return refuse(name, value, valid.c_str());
}

// CHRONARK_START: how the discipline begins a run (loop or quick).
bool quick_start_setting = false;
// CHRONARK_DISCIPLINE: how the loop's output reaches the clock (classic or
// fine).
bool fine_discipline_setting = false;
// CHRONARK_SELECT: which answers form the ensemble (all, or those that
// agree).
bool agree_select_setting = false;

int apply(bool read_only) {
    if (apply_two_way("CHRONARK_START", "loop", "quick", &quick_start_setting) != 0) return -1;
    if (apply_two_way("CHRONARK_DISCIPLINE", "classic", "fine", &fine_discipline_setting) != 0) return -1;
    if (apply_two_way("CHRONARK_SELECT", "all", "agree", &agree_select_setting) != 0) return -1;
    clock_backend backend = CLOCK_VIRTUAL;
    const char* clock_name = setting("CHRONARK_CLOCK");
    if (clock_name != nullptr) {
        if (std::strcmp(clock_name, "virtual") == 0) backend = CLOCK_VIRTUAL;
        else if (std::strcmp(clock_name, "system") == 0) backend = CLOCK_SYSTEM;
        else if (manual_clock_allowed && std::strcmp(clock_name, "manual") == 0) backend = CLOCK_MANUAL;
        else return refuse("CHRONARK_CLOCK", clock_name, "virtual or system");
    }

    double offset = 0.0, drift_ppm = 0.0;
    const char* offset_text = setting("CHRONARK_CLOCK_OFFSET");
    if (offset_text != nullptr && (!parse_decimal(offset_text, &offset) || std::fabs(offset) > OFFSET_LIMIT_S))
        return refuse("CHRONARK_CLOCK_OFFSET", offset_text,
                      "a number of seconds between -2145916800 and 2145916800 (68 years), e.g. -3.7");
    const char* drift_text = setting("CHRONARK_CLOCK_DRIFT_PPM");
    if (drift_text != nullptr &&
        (!parse_decimal(drift_text, &drift_ppm) || std::fabs(drift_ppm) > DRIFT_LIMIT_PPM))
        return refuse("CHRONARK_CLOCK_DRIFT_PPM", drift_text,
                      "a frequency error in ppm between -500 and 500, e.g. 25");

    rtc_chip chip = RTC_CHIP_AT;
    const char* chip_name = setting("CHRONARK_RTC");
    if (chip_name != nullptr) {
        if (std::strcmp(chip_name, "at") == 0) chip = RTC_CHIP_AT;
        else if (std::strcmp(chip_name, "late") == 0) chip = RTC_CHIP_LATE;
        else return refuse("CHRONARK_RTC", chip_name, "at or late");
    }
    int register_a = 0x2B;
    const char* rega_text = setting("CHRONARK_RTC_REGA");
    if (rega_text != nullptr && (!parse_byte(rega_text, &register_a) || register_a < REGA_FIRST_RUNNING ||
                                 register_a > REGA_LAST_RUNNING))
        return refuse("CHRONARK_RTC_REGA", rega_text,
                      "0x21..0x2F (33..47: divider 010, rate select 1..15; the others stop the clock), "
                      "decimal or 0x hexadecimal, e.g. 0x2B");

    // The manual clock starts at the host's time plus the offset.
    if (backend == CLOCK_MANUAL) {
        if (clock_select(CLOCK_VIRTUAL, offset, 0.0) != 0) return -1;
        offset = clock_now();
    }
    if (read_only && backend == CLOCK_SYSTEM) {
        // Reading CLOCK_REALTIME needs no capability; only setting it does.
        backend = CLOCK_VIRTUAL;
        offset = 0.0;
        drift_ppm = 0.0;
    }
    if (clock_select(backend, offset, drift_ppm) != 0) return -1;
    rtc_model_configure(chip, register_a);
    return 0;
}

}  // namespace

int settings_apply() { return apply(false); }

void settings_allow_manual_clock(bool allowed) { manual_clock_allowed = allowed; }

int settings_apply_read_only() { return apply(true); }

bool settings_quick_start() { return quick_start_setting; }

bool settings_fine_discipline() { return fine_discipline_setting; }

bool settings_agree_select() { return agree_select_setting; }
