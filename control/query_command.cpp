// chronark --query [--json] HOST...: one exchange with each host, through the
// same exchange the cycle uses but with local stamps at the clock's full
// resolution, and one line (or one JSON object) per host on standard
// output. No clock is changed, no state file is read or written, no
// instance lock is taken, so it can run beside a running instance.
#include "control/query_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ntp/packet.h"
#include "ntp/query.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "platform/net.h"
#include "screen/text.h"

namespace {

// Why an alarm reply is unusable, for the line of a host.
const char* alarm_reason(const server_record* r) {
    unsigned li = r->reply[NTP_LI_VN_MODE] >> 6;
    unsigned stratum = r->reply[NTP_STRATUM];
    if (li == 3) return "not synchronised (leap indicator 3)";
    if (stratum == 0) return "kiss-o'-death (stratum 0)";
    return "not synchronised (stratum 16 or more)";
}

// Is text well-formed UTF-8 (no overlong forms, no surrogates)?
bool valid_utf8(const unsigned char* p) {
    while (*p != 0) {
        int extra = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || (extra == 1 && *p < 0xC2) || (*p > 0xF4)) return false;
        uint32_t cp = extra == 0 ? *p : (*p & (0x3F >> extra));
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += extra + 1;
    }
    return true;
}

// text as a JSON string: quotes, backslashes and control characters
// escaped; a text that is not UTF-8 has each byte above 0x7F replaced by
// U+FFFD, so the output always parses.
void append_json_string(std::string* out, const char* text) {
    bool utf8 = valid_utf8(reinterpret_cast<const unsigned char*>(text));
    out->push_back('"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        char escaped[8];
        if (*p == '"' || *p == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(*p));
        } else if (*p < 0x20 || *p == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
            out->append(escaped);
        } else if (*p >= 0x80 && !utf8) {
            out->append("\\ufffd");
        } else {
            out->push_back(static_cast<char>(*p));
        }
    }
    out->push_back('"');
}

void append_field(std::string* out, const char* name, const char* formatted) {
    if (out->size() > 1) out->append(", ");
    out->push_back('"');
    out->append(name);
    out->append("\": ");
    out->append(formatted);
}

void append_number(std::string* out, const char* name, const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    append_field(out, name, text);
}

void append_text(std::string* out, const char* name, const char* text) {
    std::string quoted;
    append_json_string(&quoted, text);
    append_field(out, name, quoted.c_str());
}

// One host as a JSON object: the figures of its reply (null without one) and
// result "ok", or the words its line gives for what happened instead.
std::string format_query_json(const char* host, const char* address, const server_record* record, int result,
                              const char* line) {
    std::string out = "{";
    append_text(&out, "host", host);
    if (address != nullptr && address[0] != '\0') append_text(&out, "address", address);
    else append_field(&out, "address", "null");
    bool reply = result != EXCHANGE_NO_SOCKET && result != EXCHANGE_REFUSED &&
                 (record->status == STATUS_GOOD || record->status == STATUS_ALARM);
    if (reply) {
        char refid[16];
        format_reference_id(record, refid, sizeof refid);
        double delay = record->half_delay * 2.0;
        append_number(&out, "offset", "%.9f", record->offset);
        append_number(&out, "delay", "%.9f", delay < 0.0 && delay > -5e-10 ? 0.0 : delay);
        append_number(&out, "stratum", "%.0f", record->reply[NTP_STRATUM]);
        append_text(&out, "reference_id", refid);
        append_number(&out, "leap", "%.0f", record->reply[NTP_LI_VN_MODE] >> 6);
    } else {
        for (const char* name : {"offset", "delay", "stratum", "reference_id", "leap"}) append_field(&out, name, "null");
    }
    // The line names the host first; what follows is the result.
    const char* words = line;
    char name[PRINTABLE_NAME_SIZE];
    printable_name(record->name, name, sizeof name);
    std::size_t name_length = std::strlen(name);
    if (std::strncmp(line, name, name_length) == 0 && std::strncmp(line + name_length, ": ", 2) == 0)
        words = line + name_length + 2;
    if (record->status == STATUS_GOOD && reply) words = "ok";
    else if (record->status == STATUS_ALARM && reply) words = alarm_reason(record);
    append_text(&out, "result", words);
    out.push_back('}');
    return out;
}

}  // namespace

int format_query_line(const server_record* record, int socket_result, char* out, int size) {
    std::size_t n = static_cast<std::size_t>(size);
    // A name given on the command line may hold anything; it never reaches
    // the terminal as it stands.
    char name[PRINTABLE_NAME_SIZE];
    printable_name(record->name, name, sizeof name);
    if (socket_result == EXCHANGE_NO_SOCKET) {
        // open_server_socket has printed the reason on its own line.
        std::snprintf(out, n, "%s: no exchange", name);
        return 0;
    }
    if (socket_result == EXCHANGE_REFUSED) {
        std::snprintf(out, n, "%s: refused by the host (nothing listens on port 123)", name);
        return 0;
    }
    if (record->status == STATUS_NO_REPLY) {
        std::snprintf(out, n, "%s: no reply within 0.625 s", name);
        return 0;
    }
    if (record->status < 0) {
        std::snprintf(out, n, "%s: bad reply of %d bytes", name, -record->status - 1);
        return 0;
    }
    if (status_is_bad_stamps(record->status)) {
        std::snprintf(out, n, "%s: bad reply, impossible time stamps: %s", name,
                      bad_stamps_reason(record->status));
        return 0;
    }
    if (record->status == STATUS_ROOT_DISTANCE) {
        std::snprintf(out, n, "%s: bad reply, root distance too large: %s", name, bad_stamps_reason(record->status));
        return 0;
    }
    char refid[16];
    format_reference_id(record, refid, sizeof refid);
    // Delay is the round trip less the server's own time: twice the half
    // delay the cycle keeps. The stamps of a query are to the nanosecond, so
    // it is never below zero by more than a server's stamps are coarse; a
    // hair below zero shows as 0.000, not as -0.000.
    double delay_ms = record->half_delay * 2000.0;
    if (delay_ms < 0.0 && delay_ms > -0.0005) delay_ms = 0.0;
    int written = std::snprintf(out, n, "%s: offset %+.3f ms, delay %.3f ms, stratum %u, reference id %s",
                                name, record->offset * 1000.0, delay_ms,
                                static_cast<unsigned>(record->reply[NTP_STRATUM]), refid);
    if (record->status == STATUS_ALARM && written >= 0 && written < size)
        std::snprintf(out + written, n - static_cast<std::size_t>(written), ", %s", alarm_reason(record));
    return record->status == STATUS_GOOD ? 1 : 0;
}

int run_query_command(int count, char* const* hosts) {
    sock_init();
    // --json, anywhere among the hosts, asks for one JSON object a line.
    bool json = false;
    int host_count = 0;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(hosts[i], "--json") == 0) json = true;
        else host_count++;
    }
    if (host_count == 0) {
        std::fputs("chronark --query [--json] HOST...: name at least one host\n", stdout);
        return 1;
    }
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(hosts[i], "--json") == 0) continue;
        char line[320];
        char address[64] = "";
        server_record record{};
        int rc = EXCHANGE_NO_SOCKET;
        if (std::strlen(hosts[i]) > MAX_SERVER_NAME) {
            // Never cut: a cut name would ask another host.
            char head[41], shown[4 * sizeof head];
            std::snprintf(head, sizeof head, "%.40s", hosts[i]);
            std::snprintf(line, sizeof line, "%s...: the name is longer than %d characters",
                          printable_name(head, shown, sizeof shown), MAX_SERVER_NAME);
        } else {
            std::snprintf(record.name, sizeof record.name, "%s", hosts[i]);
            // In JSON the reason a socket could not be had is the result,
            // not a line of its own.
            char reason[160] = "";
            if (json) plain_text_capture(reason, sizeof reason);
            rc = query_host(&record, STAMPS_FULL, address, sizeof address);
            plain_text_capture(nullptr, 0);
            answered += format_query_line(&record, rc, line, sizeof line);
            if (json && rc == EXCHANGE_NO_SOCKET && reason[0] != '\0') std::snprintf(line, sizeof line, "%s", reason);
        }
        if (json) {
            if (record.name[0] == '\0') std::snprintf(line, sizeof line, "the name is longer than %d characters",
                                                      MAX_SERVER_NAME);
            std::printf("%s\n", format_query_json(hosts[i], address, &record, rc, line).c_str());
        } else {
            std::printf("%s\n", line);
        }
        std::fflush(stdout);
    }
    return answered == host_count ? 0 : 1;
}
