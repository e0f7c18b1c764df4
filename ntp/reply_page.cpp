// The report of one server's last accepted reply: a page in the report area
// of the screen (F1/F2) and a block in the suspects file (debug mode).
#include "ntp/reply_page.h"

#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ntp/ntp_time.h"
#include "ntp/packet.h"
#include "ntp/server_table.h"
#include "platform/files.h"
#include "screen/file_notice.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

enum { PAGE_ROWS = 13, ROW_SIZE = 81, LINE_SIZE = 80, FIRST_ROW = 2 };
// The rows of the page that are not plain centred text.
enum { TITLE_ROW = 0, REF_ID_ROW = 2, FIRST_STAMP_ROW = 6, FIGURES_GAP_ROW = 11, FIGURES_ROW = 12 };
// A row of the suspects file is written whole: it holds the four figures
// of the last row printed with %f (up to 309 digits each for any double)
// with their texts.
enum { FILE_ROW_SIZE = 1400 };

// The page on the screen, or its block in the suspects file.
enum page_form { PAGE_SCREEN, PAGE_FILE };

// The header values of a reply as the report shows them.
struct reply_view {
    unsigned li, vn, mode, stratum;
    uint8_t refid[4];
    char refid_text[5];
    double poll, precision, root_delay, root_dispersion;
    double reference;
    uint32_t reference_seconds, org_seconds, rx_seconds, tx_seconds, recv_seconds;
    // The stamp is all zero on the wire: "not set" (a server that has never
    // synchronised sends such a reference time), which has no date.
    bool reference_unset, rx_unset, tx_unset;
    double sigma;
};

uint32_t host_word(const uint8_t* reply, int offset) {
    uint32_t v;
    std::memcpy(&v, reply + offset, sizeof v);
    return v;
}

bool unset_stamp(const uint8_t* reply, int offset) {
    return host_word(reply, offset) == 0 && host_word(reply, offset + 4) == 0;
}

void view_of(const server_record* r, reply_view* v) {
    const uint8_t* p = r->reply;
    v->li = p[NTP_LI_VN_MODE] >> 6;
    v->vn = (p[NTP_LI_VN_MODE] >> 3) & 7u;
    v->mode = p[NTP_LI_VN_MODE] & 7u;
    v->stratum = p[NTP_STRATUM];
    std::memcpy(v->refid, p + NTP_REFERENCE_ID, 4);
    // At most four characters, ending at the first zero byte. The bytes come
    // from the peer: control characters are shown as '.' so they cannot
    // break a line of the suspects file or reach a terminal raw.
    std::memset(v->refid_text, 0, sizeof v->refid_text);
    for (int i = 0; i < 4 && v->refid[i] != 0; ++i) {
        uint8_t c = v->refid[i];
        v->refid_text[i] = (c < 0x20 || c == 0x7F) ? '.' : static_cast<char>(c);
    }
    v->poll = std::pow(2.0, static_cast<int8_t>(p[NTP_POLL]));
    v->precision = std::pow(2.0, static_cast<int8_t>(p[NTP_PRECISION]));
    v->root_delay = static_cast<int32_t>(host_word(p, NTP_ROOT_DELAY)) / 65536.0;
    v->root_dispersion = static_cast<int32_t>(host_word(p, NTP_ROOT_DISPERSION)) / 65536.0;
    v->reference_seconds = host_word(p, NTP_REFERENCE_TS);
    v->reference = ntp_stamp_to_seconds(v->reference_seconds, host_word(p, NTP_REFERENCE_TS + 4));
    // T1 is our own clock as the request left, never unset, and not the
    // reply's originate words (the echo of a random stamp): its date is T1's.
    v->org_seconds = stamp_to_ntp_seconds(r->org_stamp);
    v->rx_seconds = host_word(p, NTP_RECEIVE_TS);
    v->tx_seconds = host_word(p, NTP_TRANSMIT_TS);
    v->recv_seconds = stamp_to_ntp_seconds(r->recv_stamp);
    v->reference_unset = unset_stamp(p, NTP_REFERENCE_TS);
    v->rx_unset = unset_stamp(p, NTP_RECEIVE_TS);
    v->tx_unset = unset_stamp(p, NTP_TRANSMIT_TS);
    // A variance a hair below zero from rounding shows as sigma 0.
    v->sigma = std::sqrt(r->variance > 0.0 ? r->variance : 0.0);
}

// One time stamp line: "<label> = %f seconds" followed, for a stamp that is
// set and dates at or after 1970 (in the era nearest the local clock, so
// 2036 and later show as such), by ", " and the calendar text without its
// newline.
void stamp_line(char* out, int size, const char* label, double value, uint32_t date_seconds,
                bool unset) {
    char date[32];
    if (!unset && ntp_calendar_text(date_seconds, date, sizeof date)) {
        std::size_t n = std::strlen(date);
        if (n > 0 && date[n - 1] == '\n') date[n - 1] = '\0';
        std::snprintf(out, static_cast<std::size_t>(size), "%s = %f seconds, %s", label, value, date);
    } else {
        std::snprintf(out, static_cast<std::size_t>(size), "%s = %f seconds", label, value);
    }
}

bool beyond_fixed(double magnitude) { return magnitude > 999.999; }

}  // namespace

void format_reference_id(const server_record* record, char* out, int size) {
    reply_view v;
    view_of(record, &v);
    if (v.stratum >= 2)
        std::snprintf(out, static_cast<std::size_t>(size), "%u.%u.%u.%u", v.refid[0], v.refid[1],
                      v.refid[2], v.refid[3]);
    else
        std::snprintf(out, static_cast<std::size_t>(size), "%s", v.refid_text);
}

namespace {

// The rows of the page, each at stride bytes from the last. Screen rows are
// made in a line buffer of 80 bytes, file rows fill their stride. On the screen
// the title's long name is cut, the reference id is indented under the
// centred rows and large figures take the exponent form so the last row
// fits; the file has room for the whole name and every figure in the fixed
// form.
void build_page(const server_record* record, page_form form, char* rows, int stride) {
    reply_view v;
    view_of(record, &v);
    const int row_size = form == PAGE_SCREEN && stride > LINE_SIZE ? LINE_SIZE : stride;
    auto row = [&](int i) { return rows + i * stride; };
    for (int i = 0; i < PAGE_ROWS; ++i) row(i)[0] = '\0';

    const char* head = "***NTP Reply Packet from Server \"";
    const char* tail = "\"***";
    // The name as it may be printed (a control byte as \xHH): suspects is
    // read with cat and less as well.
    char name_copy[SERVER_NAME_SIZE];
    std::snprintf(name_copy, sizeof name_copy, "%.*s", static_cast<int>(strnlen(record->name, sizeof record->name)),
                  record->name);
    char name[PRINTABLE_NAME_SIZE];
    printable_name(name_copy, name, sizeof name);
    if (form == PAGE_SCREEN) {
        // A server name that would push the title past the row's 78
        // characters is cut, so the closing quote and stars stay visible.
        cut_name_to_fit(row(TITLE_ROW), row_size, head, name, tail);
    } else {
        std::snprintf(row(TITLE_ROW), row_size, "%s%s%s", head, name, tail);
    }

    char refid[16];
    format_reference_id(record, refid, sizeof refid);
    std::snprintf(row(REF_ID_ROW), row_size, "%sRef ID     = %s", form == PAGE_SCREEN ? "       " : "",
                  refid);
    std::snprintf(row(3), row_size,
                  "LI bits    = %d     VN bits = %d     Mode bits  = %2d   Stratum = %d",
                  static_cast<int>(v.li), static_cast<int>(v.vn), static_cast<int>(v.mode),
                  static_cast<int>(v.stratum));
    std::snprintf(row(4), row_size, "Poll Int   = %9.5f seconds     Precision  = %f seconds",
                  v.poll, v.precision);
    std::snprintf(row(5), row_size, "Root Delay = %9.5f seconds     Root Disp  = %f seconds",
                  v.root_delay, v.root_dispersion);
    stamp_line(row(FIRST_STAMP_ROW), row_size, "RefTStamp ", v.reference, v.reference_seconds,
               v.reference_unset);
    stamp_line(row(FIRST_STAMP_ROW + 1), row_size, "OrgTStamp ", record->org_stamp, v.org_seconds, false);
    stamp_line(row(FIRST_STAMP_ROW + 2), row_size, "RxTStamp  ", record->rx_stamp, v.rx_seconds, v.rx_unset);
    stamp_line(row(FIRST_STAMP_ROW + 3), row_size, "TxTStamp  ", record->tx_stamp, v.tx_seconds, v.tx_unset);
    stamp_line(row(FIRST_STAMP_ROW + 4), row_size, "RecvTStamp", record->recv_stamp, v.recv_seconds, false);

    // Each test fails for a NaN, which keeps the fixed form.
    bool exponent = form == PAGE_SCREEN &&
                    (beyond_fixed(std::fabs(record->offset)) || beyond_fixed(v.sigma) ||
                     beyond_fixed(std::fabs(record->max_dev)) || beyond_fixed(std::fabs(record->min_dev)));
    if (exponent)
        std::snprintf(row(FIGURES_ROW), row_size,
                      "(Server - Client) = %+.1e, \xE5 = %8.1e, Max = %+.1e, Min = %+.1e",
                      record->offset, v.sigma, record->max_dev, record->min_dev);
    else
        std::snprintf(row(FIGURES_ROW), row_size,
                      "(Server - Client) = %+8.3f, \xE5 = %8.3f, Max = %+8.3f, Min = %+8.3f",
                      record->offset, v.sigma, record->max_dev, record->min_dev);
}

}  // namespace

void format_reply_page(const server_record* record, char rows[13][81]) {
    build_page(record, PAGE_SCREEN, &rows[0][0], ROW_SIZE);
}

void show_reply_packet(const server_record* record) {
    char rows[PAGE_ROWS][ROW_SIZE];
    format_reply_page(record, rows);
    for (int i = 0; i < PAGE_ROWS; ++i)
        show_text(rows[i], screen_buffer, FIRST_ROW + i, i == REF_ID_ROW ? ALIGN_LEFT : ALIGN_CENTRE);
    if (screen_buffer) show_rows(1, 1, screen_width, screen_height, screen_buffer);
}

void write_suspect(const server_record* record) {
    // A suspects file that cannot be opened or written is told once and the
    // block is lost; debug output is never worth the timekeeping.
    suspects_file = file_open_append("suspects");
    if (!suspects_file) {
        file_fault_tell("Unable to open", "suspects", errno);
        return;
    }

    std::vector<char> rows(static_cast<std::size_t>(PAGE_ROWS) * FILE_ROW_SIZE);
    build_page(record, PAGE_FILE, rows.data(), FILE_ROW_SIZE);
    // The block is the page a line per row, without the gap above the
    // figures, and ends with two empty lines. It goes in whole or not at
    // all (a full disk), so the file never holds half a block.
    std::string block;
    for (int i = 0; i < PAGE_ROWS; ++i) {
        if (i == FIGURES_GAP_ROW) continue;
        block += &rows[static_cast<std::size_t>(i) * FILE_ROW_SIZE];
        block += '\n';
    }
    block += "\n\n";
    int written = file_append_whole(suspects_file, block.c_str());
    int error = errno;
    if (std::fclose(suspects_file) != 0 && written == 0) {
        written = -1;
        error = errno;
    }
    suspects_file = nullptr;
    if (written == 0) file_fault_clear("suspects");
    else file_fault_tell("Unable to write", "suspects", error);
}
