// The checks behind the fuzz targets, shared by the libFuzzer entry points
// (tests/fuzz/*_fuzz.cpp) and the regression test that replays their inputs
// with the normal build (tests/fuzz_regress_test.cpp).
//
// Each harness feeds one input of outside data to one parser of the program
// and checks what the program promises about the result. It returns nullptr
// when everything holds, else a short text that names the broken promise.
#pragma once
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/state.h"
#include "clock/state_files.h"
#include "console/fkey.h"
#include "control/startup.h"
#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/server_table.h"
#include "platform/terminal.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace fuzz {

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A private working directory for the file readers, made once per process
// and removed with its files when the process ends normally.
inline std::string& work_dir_path() {
    static std::string dir;
    return dir;
}

inline void remove_work_dir() {
    const std::string& dir = work_dir_path();
    if (dir.empty()) return;
    for (const char* name : {"cfg_data", "rtc_type", "drift"}) std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

inline const std::string& work_dir() {
    std::string& dir = work_dir_path();
    if (dir.empty()) {
        // In memory where that exists: the readers run thousands of times a second.
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern_text = base + "/chronark-fuzz-XXXXXX";
        std::vector<char> pattern(pattern_text.begin(), pattern_text.end());
        pattern.push_back('\0');
        char* p = mkdtemp(pattern.data());
        if (p == nullptr) std::abort();
        dir = p;
        std::atexit(remove_work_dir);
    }
    return dir;
}

inline bool write_whole(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------------------
// classify_reply: one datagram as it came off the socket.
//
// Input layout: byte 0 flags (bit 0: the sent stamp is taken from the
// datagram's originate field, so the echo check passes and the fuzzer
// reaches the stored path; bit 1: no datagram at all, length -1), bytes 1..4
// the sent (random) transmit stamp's seconds, 5..8 its fraction, 9..12 and
// 13..14 the seconds and milliseconds of T1 (our clock as the request left,
// which the datagram never carries), 15..18 and 19..20 those of T4, the rest
// the datagram. The datagram lies in a heap block of exactly its size, so
// any read past its length is caught.
constexpr size_t CLASSIFY_HEADER = 21;

inline const char* classify_reply_case(const uint8_t* data, size_t size) {
    if (size < CLASSIFY_HEADER) return nullptr;
    const uint8_t flags = data[0];
    uint32_t sent_seconds = be32(data + 1);
    uint32_t sent_fraction = be32(data + 5);
    double t1 = static_cast<double>(be32(data + 9)) + ((data[13] << 8 | data[14]) % 1000) / 1000.0;
    double t4 = static_cast<double>(be32(data + 15)) + ((data[19] << 8 | data[20]) % 1000) / 1000.0;
    size_t n = size - CLASSIFY_HEADER;
    std::vector<uint8_t> heap(data + CLASSIFY_HEADER, data + size);
    const uint8_t* datagram = n > 0 ? heap.data() : nullptr;
    int length = (flags & 2) ? -1 : static_cast<int>(n);
    if ((flags & 1) && n >= 32) {
        sent_seconds = be32(datagram + NTP_ORIGINATE_TS);
        sent_fraction = be32(datagram + NTP_ORIGINATE_TS + 4);
    }
    std::vector<uint8_t> empty(1, 0);
    if (datagram == nullptr) datagram = empty.data();

    server_record before;
    std::memset(&before, 0xA5, sizeof before);
    std::snprintf(before.name, sizeof before.name, "fuzz.example");
    before.status = 0;   // the caller sets it before every exchange
    server_record record = before;

    int verdict = classify_reply(datagram, length, sent_seconds, sent_fraction, t1, t4, &record);
    if (verdict != REPLY_STORED && verdict != REPLY_DROPPED) return "verdict is neither stored nor dropped";

    // Fields an exchange never touches.
    if (std::memcmp(record.name, before.name, sizeof record.name) != 0) return "name changed";
    if (record.sock != before.sock) return "sock changed";
    if (std::memcmp(&record.mean, &before.mean, 5 * sizeof(double)) != 0) return "statistics changed";

    bool full = length == NTP_REQUEST_LENGTH || length == NTP_REPLY_MAX;
    bool echo = full && be32(datagram + NTP_ORIGINATE_TS) == sent_seconds &&
                be32(datagram + NTP_ORIGINATE_TS + 4) == sent_fraction;
    // Only a server's answer (mode 4) of versions 1..4 is a reply.
    int mode = full ? datagram[NTP_LI_VN_MODE] & 7 : 4;
    int version = full ? (datagram[NTP_LI_VN_MODE] >> 3) & 7 : 3;
    bool not_server = mode != 4 || version < 1 || version > 4;
    bool should_drop = full && (!echo || not_server);

    if (verdict == REPLY_DROPPED) {
        if (!should_drop) return "a reply that echoes the request was dropped";
        if (std::memcmp(&record, &before, sizeof record) != 0) return "a dropped datagram changed the record";
        return nullptr;
    }
    if (should_drop) return "a stale or forged datagram was stored";

    if (!full) {
        int32_t expected = length < 0 ? STATUS_NO_REPLY : ~length;
        if (record.status != expected) return "status of a missing or bad-length datagram";
        if (length >= 0 && record.status >= 0) return "a bad length gave a non-negative status";
        // Nothing but the status changes.
        server_record check = record;
        check.status = before.status;
        if (std::memcmp(&check, &before, sizeof check) != 0) return "a bad datagram changed more than the status";
        return nullptr;
    }

    // Stamps that cannot describe one exchange make a bad reply: only the
    // status is set. The model works in long double; a value within 1e-9 s
    // of a bound may go either way (the program rounds T4 to 2^-32 s).
    auto wrapped_at = [](long double d) {
        const long double era = 4294967296.0L;
        if (d >= era / 2) d -= era;
        if (d < -era / 2) d += era;
        return d;
    };
    auto exact_at = [&](int at) {
        return static_cast<long double>(be32(datagram + at)) + be32(datagram + at + 4) / 4294967296.0L;
    };
    auto unset = [&](int at) {
        uint32_t s = be32(datagram + at), f = be32(datagram + at + 4);
        return (s == 0 && f == 0) || (s == 0xFFFFFFFFu && f == 0xFFFFFFFFu);
    };
    int32_t expected_bad = 0;
    bool on_edge = false;
    const long double wait = 0.625L;
    if (unset(NTP_RECEIVE_TS)) {
        expected_bad = STATUS_RECEIVE_UNSET;
    } else if (unset(NTP_TRANSMIT_TS)) {
        expected_bad = STATUS_TRANSMIT_UNSET;
    } else {
        long double held = wrapped_at(exact_at(NTP_TRANSMIT_TS) - exact_at(NTP_RECEIVE_TS));
        on_edge = std::fabs(held) < 1e-9L || std::fabs(held - wait) < 1e-9L;
        if (held < 0 || held > wait) {
            expected_bad = STATUS_SERVER_TIME;
        } else {
            int grain = static_cast<int8_t>(datagram[NTP_PRECISION]);
            if (grain > -5) grain = -5;
            if (grain < -32) grain = -32;
            long double resolution = 0.002L + std::ldexp(1.0L, grain);
            long double trip = wrapped_at(static_cast<long double>(t4) - static_cast<long double>(t1)) - held;
            on_edge = on_edge || std::fabs(trip + resolution) < 1e-9L || std::fabs(trip - wait - resolution) < 1e-9L;
            if (trip < -resolution || trip > wait + resolution) expected_bad = STATUS_ROUND_TRIP;
        }
    }
    // Then the root distance the server states, both words unsigned 16.16:
    // 16 s or more is a bad reply once the stamps are possible.
    bool root_bad = be32(datagram + NTP_ROOT_DELAY) / 131072.0L + be32(datagram + NTP_ROOT_DISPERSION) / 65536.0L >= 16.0L;
    int32_t expected_root = root_bad ? STATUS_ROOT_DISTANCE : 0;
    int32_t expected_status = expected_bad != 0 ? expected_bad : expected_root;
    if (status_is_bad_stamps(record.status) || record.status == STATUS_ROOT_DISTANCE) {
        // On the edge of a stamp bound either verdict on the stamps holds.
        bool agrees = record.status == expected_status ||
                      (on_edge && (expected_bad == 0 ? status_is_bad_stamps(record.status)
                                                     : expected_root != 0 && record.status == expected_root));
        if (!agrees) return "impossible stamps or root distance misjudged";
        server_record check = record;
        check.status = before.status;
        if (std::memcmp(&check, &before, sizeof check) != 0) return "a bad reply changed more than the status";
        return nullptr;
    }
    if (expected_status != 0 && !(on_edge && expected_root == 0)) return "a bad reply taken as a reply";

    bool alarm = (datagram[NTP_LI_VN_MODE] & 0xC0) == 0xC0 || datagram[NTP_STRATUM] == 0 ||
                 datagram[NTP_STRATUM] >= 16;
    if (record.status != (alarm ? STATUS_ALARM : STATUS_GOOD)) return "status of a full reply";
    // The copy: bytes 0..3 and the reference identifier as received, the
    // ten words in host order, the authenticator as received.
    if (std::memcmp(record.reply, datagram, 4) != 0) return "reply header bytes";
    if (std::memcmp(record.reply + 12, datagram + 12, 4) != 0) return "reference identifier bytes";
    static const int words[] = {4, 8, 16, 20, 24, 28, 32, 36, 40, 44};
    for (int w : words) {
        uint32_t host;
        std::memcpy(&host, record.reply + w, 4);
        if (host != be32(datagram + w)) return "reply word not in host order";
    }
    if (length == NTP_REPLY_MAX && std::memcmp(record.reply + 48, datagram + 48, 12) != 0)
        return "authenticator bytes";
    auto stamp = [&](int at) {
        return static_cast<double>(be32(datagram + at)) + be32(datagram + at + 4) / 4294967296.0;
    };
    // T1 and T4 are our own readings as given; the echo is no time.
    double t2 = stamp(NTP_RECEIVE_TS), t3 = stamp(NTP_TRANSMIT_TS);
    if (record.org_stamp != t1 || record.rx_stamp != t2 || record.tx_stamp != t3 || record.recv_stamp != t4)
        return "time stamps";
    // The differences are taken modulo 2^32 s, into -2^31 .. 2^31 s; a long
    // double holds every stamp and difference here exactly enough.
    auto wrapped = [](long double d) {
        const long double era = 4294967296.0L;
        if (d >= era / 2) d -= era;
        if (d < -era / 2) d += era;
        return d;
    };
    auto exact = [&](int at) {
        return static_cast<long double>(be32(datagram + at)) + be32(datagram + at + 4) / 4294967296.0L;
    };
    long double a = wrapped(exact(NTP_RECEIVE_TS) - static_cast<long double>(t1));
    long double b = wrapped(static_cast<long double>(t4) - exact(NTP_TRANSMIT_TS));
    long double half_delay = (a + b) * 0.5L;
    long double offset = half_delay - b;
    auto near = [](double got, long double want) {
        return std::fabs(static_cast<long double>(got) - want) <= 1e-6L;
    };
    if (!near(record.half_delay, half_delay) || !near(record.offset, offset)) return "delay or offset";
    if (!std::isfinite(record.offset) || !std::isfinite(record.half_delay)) return "offset not finite";
    return nullptr;
}

// ---------------------------------------------------------------------------
// cfg_data: the whole file. A model of the reader (80-byte line buffer, so a
// longer line is read in pieces of 79 characters) says what must come out.
struct cfg_expect {
    int rc = 0;
    int interval = 0;
    bool more = false;
    std::vector<std::string> names;
};

inline cfg_expect cfg_model(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces;   // each with every byte read, NULs too
    std::vector<bool> last;            // the piece ends at the end of the file
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && end - at < 79) {
            if (data[end++] == '\n') break;
        }
        pieces.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        last.push_back(end == size);
        at = end;
    }
    auto has_nul = [](const std::string& p) { return p.find('\0') != std::string::npos; };
    cfg_expect e;
    if (pieces.empty() || has_nul(pieces[0]) || pieces[0].compare(0, 8, "cfg_data") != 0 || pieces[0].size() < 8) {
        e.rc = 1;
        return e;
    }
    // Line 2: "poll interval = " or "polling interval = ", blanks and tabs,
    // then an optional minus and decimal digits, then only blanks, tabs, a
    // carriage return and the line end; the value from -2^31 up to 65536.
    long long value = 0;
    bool scanned = false;
    if (pieces.size() >= 2 && !has_nul(pieces[1])) {
        const std::string& p = pieces[1];
        const std::string forms[] = {"poll interval = ", "polling interval = "};
        for (const std::string& prefix : forms) {
            if (p.size() >= prefix.size() && p.compare(0, prefix.size(), prefix) == 0) {
                std::string number = p.substr(prefix.size());
                number.erase(0, number.find_first_not_of(" \t"));
                size_t stop = number.find_last_not_of(" \t\r\n");
                number.erase(stop == std::string::npos ? 0 : stop + 1);
                size_t digits = number.compare(0, 1, "-") == 0 ? 1 : 0;
                bool only_digits = number.size() > digits &&
                                   number.find_first_not_of("0123456789", digits) == std::string::npos;
                if (only_digits) {
                    errno = 0;
                    value = std::strtoll(number.c_str(), nullptr, 10);
                    scanned = errno == 0 && value >= INT32_MIN && value <= 65536;
                }
                break;
            }
        }
    }
    // A line 2 longer than the buffer is bad: its tail is no server.
    bool whole = pieces.size() >= 2 && (pieces[1].find('\n') != std::string::npos || last[1]);
    if (!scanned || !whole) {
        e.rc = 2;
        return e;
    }
    e.interval = static_cast<int>(value);
    for (size_t i = 2; i < pieces.size(); i++) {
        if (e.names.size() == MAX_SERVERS) {
            e.more = true;
            break;
        }
        const std::string& p = pieces[i];
        // A piece without its line end, with more of the file after it: a
        // line too long for the buffer, refused; so is one with a NUL byte.
        if ((p.find('\n') == std::string::npos && !last[i]) || has_nul(p)) {
            e.rc = static_cast<int>(i) + 1;
            return e;
        }
        size_t k = 0;
        while (k < p.size() && std::isspace(static_cast<unsigned char>(p[k]))) k++;
        size_t start = k;
        while (k < p.size() && k - start < MAX_SERVER_NAME && !std::isspace(static_cast<unsigned char>(p[k]))) k++;
        std::string name = p.substr(start, k - start);
        if (name.empty()) {
            e.rc = static_cast<int>(i) + 1;
            return e;
        }
        for (unsigned char c : name) {
            if (c < 0x20 || c == 0x7F) {
                e.rc = static_cast<int>(i) + 1;
                return e;
            }
        }
        e.names.push_back(name);
    }
    return e;
}

inline const char* cfg_data_case(const uint8_t* data, size_t size) {
    std::string path = work_dir() + "/cfg_data";
    if (!write_whole(path, data, size)) return "cannot write the input file";
    // Names left by an earlier input must not show through: fill the table
    // with bytes that are neither blanks nor terminators.
    std::memset(server_table, 'Z', sizeof server_table);
    server_count = 0;
    int32_t interval = -12345;
    bool more = true;
    int rc = read_cfg_data(path.c_str(), &interval, &more);
    cfg_expect e = cfg_model(data, size);
    if (rc != e.rc) return "result code";
    if (rc != 0) return nullptr;
    if (interval != e.interval) return "polling interval";
    if (more != e.more) return "more-than-22 flag";
    if (server_count != e.names.size()) return "server count";
    for (size_t i = 0; i < e.names.size(); i++) {
        const char* name = server_table[i].name;
        if (std::memchr(name, '\0', SERVER_NAME_SIZE) == nullptr) return "server name not terminated";
        if (e.names[i] != name) return "server name";
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// rtc_type and drift: the file's whole content. Both readers work on the
// current directory, so the process moves into its private directory once.
inline bool enter_work_dir() {
    static bool entered = chdir(work_dir().c_str()) == 0;
    return entered;
}

inline const char* rtc_type_case(const uint8_t* data, size_t size) {
    if (!enter_work_dir()) return "cannot enter the work directory";
    if (!write_whole("rtc_type", data, size)) return "cannot write the input file";
    // The model: a short text without NUL holding one decimal number,
    // white space around it, whose value is exactly 0 or 500; anything else
    // is damaged and leaves the type unknown with the AT candidate.
    bool expect_known = false;
    long magnitude = 0;
    if (size <= static_cast<size_t>(RTC_TYPE_TEXT_LIMIT) && std::memchr(data, 0, size) == nullptr) {
        size_t i = 0;
        auto blank = [&](size_t at) { return at < size && std::isspace(data[at]) != 0; };
        while (blank(i)) i++;
        bool negative = i < size && data[i] == '-';
        if (i < size && (data[i] == '-' || data[i] == '+')) i++;
        size_t digits = 0;
        for (; i < size && data[i] >= '0' && data[i] <= '9'; i++, digits++)
            if (magnitude < 1000000) magnitude = magnitude * 10 + (data[i] - '0');
        while (blank(i)) i++;
        expect_known = digits > 0 && i == size && (magnitude == 0 || (magnitude == 500 && !negative));
    }
    shift_block.rtc_type_value.store(77);
    rtc_known = 7;
    int result = read_rtc_type_file();
    int16_t type = shift_block.rtc_type_value.load();
    if (rtc_known > 1) return "rtc_known not a truth value";
    if ((rtc_known != 0) != expect_known) return "rtc_known";
    if (result != (expect_known ? RTC_TYPE_FILE_READ : RTC_TYPE_FILE_DAMAGED)) return "result code";
    if (expect_known && type != magnitude) return "type value is not the number read";
    if (!expect_known && type != RTC_TYPE_AT) return "an unknown type is not the AT candidate";
    return nullptr;
}

inline const char* drift_case(const uint8_t* data, size_t size) {
    if (!enter_work_dir()) return "cannot enter the work directory";
    if (!write_whole("drift", data, size)) return "cannot write the input file";
    std::string text(reinterpret_cast<const char*>(data), size);
    // The model: "%u," then a frequency written in decimal only, whole, and
    // not followed by more of a number (a hexadecimal float, "inf" or
    // "nan" is no value the program writes).
    unsigned stamp = 0;
    double value = 0.0;
    int scanned = 0;
    {
        const char* p = text.c_str();
        int comma = -1, start = -1, stop = -1;
        if (std::sscanf(p, "%u,%n", &stamp, &comma) == 1 && comma > 0) {
            scanned = 1;
            const char* q = p + comma;
            while (*q == ' ' || (*q >= '\t' && *q <= '\r')) q++;
            start = static_cast<int>(q - p);
            while (*q && std::strchr("-+.0123456789eE", *q)) q++;
            stop = static_cast<int>(q - p);
            bool more = *q && std::strchr("xXpP", *q);
            int length = stop - start;
            if (length > 0 && length <= 63 && !more) {
                std::string token(p + start, static_cast<size_t>(length));
                char* end = nullptr;
                value = std::strtod(token.c_str(), &end);
                if (end != token.c_str() && *end == '\0') scanned = 2;
            }
        }
    }
    drift_known = 7;
    drift_stamp = 4242;
    drift_freq = 42.0;
    read_drift_file();
    if (drift_known > 1) return "drift_known not a truth value";
    bool expect_known = scanned == 2 && std::isfinite(value) && std::fabs(value) <= DRIFT_FREQ_LIMIT;
    if ((drift_known != 0) != expect_known) return "drift_known";
    if (!std::isfinite(drift_freq)) return "drift_freq not finite";
    if (drift_known) {
        if (drift_stamp != stamp) return "drift_stamp";
        if (drift_freq != value * -1.0) return "drift_freq is not the negated value";
    } else if (drift_stamp != 0 || drift_freq != 0.0) {
        return "an unreadable drift file left a stamp or frequency";
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Text placement: arbitrary bytes, positions and alignment codes on an
// 80 x 25 cell array with guard cells on both sides. Nothing outside the
// target row may change, never the frame columns, and for the codes the
// callers use the row must hold exactly what the placement rules say.
//
// Input layout: byte 0 the operation (mod 3: message, text, key label),
// byte 1 the line, row or key as a signed byte, byte 2 the alignment code as
// a signed byte (bit 7 of byte 0 picks the highlight of a label), the rest
// the text (cut at its first NUL, as a C string).
constexpr int W = 80, H = 25, GUARD = 96;
constexpr uint16_t GUARD_CELL = 0xDEAD;

inline bool screen_ready() {
    static bool ready = [] {
        video_select(DISPLAY_MEMORY);
        screen_buffer = init_screen(&video_mode_record, function_key_labels());
        return screen_buffer != nullptr && screen_width == W && screen_height == H;
    }();
    return ready;
}

// The row a known alignment code must give, starting from row_before.
inline void place_model(const std::string& text, int alignment, uint16_t attribute, uint16_t* row) {
    int first_blank = alignment == ALIGN_RIGHT_HALF ? 40 : 1;
    for (int x = first_blank; x <= W - 2; x++) row[x] = BLANK_CELL;
    int n = static_cast<int>(text.size());
    if (n > 78) n = 78;
    int start = 0;
    switch (alignment) {
        case ALIGN_CENTRE: start = (W - n) / 2; break;
        case ALIGN_LEFT: start = 1; break;
        case ALIGN_RIGHT: start = W - n - 1; break;
        default:   // ALIGN_RIGHT_HALF: cut at the right border
            start = 40;
            if (n > W - 1 - start) n = W - 1 - start;
            break;
    }
    for (int i = 0; i < n; i++)
        row[start + i] = static_cast<uint16_t>((attribute << 8) + static_cast<unsigned char>(text[i]));
}

inline const char* text_case(const uint8_t* data, size_t size) {
    if (size < 3) return nullptr;
    if (!screen_ready()) return "no memory display";
    int op = (data[0] & 0x7F) % 3;
    int where = static_cast<int8_t>(data[1]);
    int alignment = static_cast<int8_t>(data[2]);
    uint16_t highlight = (data[0] & 0x80) ? HIGHLIGHT : 0;
    std::string raw(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string text = raw.c_str();

    std::vector<uint16_t> block(GUARD + W * H + GUARD, GUARD_CELL);
    uint16_t* cells = block.data() + GUARD;
    std::memcpy(cells, screen_buffer, sizeof(uint16_t) * W * H);   // a real frame
    std::vector<uint16_t> before = block;

    int row = -1;             // the only row allowed to change
    int lo = 1, hi = W - 2;   // the columns allowed to change in it
    bool exact = false;
    std::vector<uint16_t> expected_row;
    switch (op) {
        case 0:
            show_message(text.c_str(), cells, where, alignment);
            if (where >= 0 && where <= 2) row = H - 10 + where;
            break;
        case 1:
            show_text(text.c_str(), cells, where, alignment);
            if (where >= 1 && where <= H) row = where - 1;
            break;
        default: {
            set_key_label(where, text.c_str(), cells, highlight);
            if (where >= 0 && where <= 11) {
                row = H - 5 + 3 * (where / 6);
                int m = key_centre_column(where);
                lo = m - 6;
                hi = m + 5;
                if (lo < 1 || hi > W - 2) return "key cell reaches the frame";
                if (text.size() <= 12) {
                    exact = true;
                    expected_row.assign(before.begin() + GUARD + row * W, before.begin() + GUARD + (row + 1) * W);
                    for (int x = lo; x <= hi; x++) expected_row[x] = static_cast<uint16_t>((ATTR_KEY_LABEL << 8) | ' ');
                    int n = static_cast<int>(text.size());
                    for (int i = 0; i < n; i++)
                        expected_row[m - n / 2 + i] = static_cast<uint16_t>(
                            highlight + (ATTR_KEY_LABEL << 8) + static_cast<unsigned char>(text[i]));
                }
            }
            break;
        }
    }
    if (op != 2 && row >= 0 && alignment >= -1 && alignment <= 2) {
        exact = true;
        expected_row.assign(before.begin() + GUARD + row * W, before.begin() + GUARD + (row + 1) * W);
        place_model(text, alignment, op == 0 ? ATTR_MESSAGE : ATTR_TEXT, expected_row.data());
    }
    if (op != 2 && alignment == ALIGN_RIGHT_HALF) lo = 40;

    // Compared as whole ranges (the per-cell loop runs only to name a fault):
    // the fuzzer's comparison tracing would otherwise dominate each run.
    auto unchanged = [&](size_t from, size_t to) {
        return from >= to || std::memcmp(block.data() + from, before.data() + from, (to - from) * sizeof(uint16_t)) == 0;
    };
    size_t open_from = block.size(), open_to = block.size();
    if (row >= 0) {
        open_from = GUARD + static_cast<size_t>(row * W + lo);
        open_to = GUARD + static_cast<size_t>(row * W + hi + 1);
    }
    if (!unchanged(0, open_from) || !unchanged(open_to, block.size())) {
        for (size_t i = 0; i < block.size(); i++) {
            if (block[i] == before[i] || (i >= open_from && i < open_to)) continue;
            if (i < GUARD || i >= GUARD + W * H) return "a cell outside the array changed";
            int r = static_cast<int>(i - GUARD) / W;
            if (r != row) return "a cell outside the target row changed";
            return "a cell outside the text's columns changed";
        }
    }
    if (exact && std::memcmp(expected_row.data(), cells + row * W, sizeof(uint16_t) * W) != 0)
        return "the row does not hold the placed text";
    return nullptr;
}

}  // namespace fuzz
