// Text placement: message lines, report rows and key labels written into
// the cell array, never outside their row.
#include <cstdio>
#include <cstring>

#include "platform/code_page.h"
#include "platform/terminal.h"
#include "platform/terminal_lines.h"
#include "platform/thread.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

enum { MAX_TEXT = LINE_VISIBLE };

char* plain_capture = nullptr;
int plain_capture_size = 0;

// Print a text as one plain UTF-8 line (no screen yet), or keep it where
// plain_text_capture asked.
void print_plain(const char* text) {
    if (plain_capture != nullptr) {
        std::snprintf(plain_capture, static_cast<std::size_t>(plain_capture_size), "%s", text);
        return;
    }
    display_lock();
    char encoded[4];
    for (int i = 0; text[i] != '\0'; ++i) {
        int n = utf8_encode(cp437_to_unicode(static_cast<unsigned char>(text[i])), encoded);
        std::fwrite(encoded, 1, n, stdout);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    display_unlock();
}

// Blank the row as the alignment says and write the text; display held.
void place(const char* text, uint16_t* cells, int row, int alignment, int attribute) {
    int w = screen_width, h = screen_height;
    if (row < 0 || row >= h || w < 3) return;
    uint16_t* line = cells + row * w;
    // The right half starts at the first column right of the middle (40 on
    // 80 columns).
    int first_blank = alignment == ALIGN_RIGHT_HALF ? w / 2 : 1;
    for (int x = first_blank; x <= w - 2; ++x) line[x] = BLANK_CELL;
    int n = static_cast<int>(std::strlen(text));
    if (n > MAX_TEXT) n = MAX_TEXT;
    if (n > w - 2) n = w - 2;
    int start;
    switch (alignment) {
        case ALIGN_LEFT: start = 1; break;
        case ALIGN_RIGHT: start = w - n - 1; break;
        case ALIGN_RIGHT_HALF:
            // A right-half text is cut at the right border (39 characters
            // on 80 columns) so it never overwrites the frame.
            start = w / 2;
            if (n > w - 1 - start) n = w - 1 - start;
            break;
        default: start = (w - n) / 2; break;   // centred; unknown codes too
    }
    for (int i = 0; i < n; ++i)
        line[start + i] = static_cast<uint16_t>((attribute << 8) + static_cast<unsigned char>(text[i]));
}

}  // namespace

char* cut_name_to_fit(char* out, int size, const char* prefix, const char* name, const char* suffix) {
    if (out == nullptr || size <= 0) return out;
    int limit = LINE_VISIBLE < size - 1 ? LINE_VISIBLE : size - 1;
    int fixed = static_cast<int>(std::strlen(prefix) + std::strlen(suffix));
    // Knowing the name's length up to one past the line is enough to decide.
    int name_len = static_cast<int>(strnlen(name, static_cast<std::size_t>(limit) + 1));
    if (fixed + name_len <= limit) {
        std::snprintf(out, static_cast<std::size_t>(size), "%s%.*s%s", prefix, name_len, name, suffix);
        return out;
    }
    int keep = limit - fixed - 3;
    if (keep < 0) keep = 0;
    // A frame too long for the line itself is cut by the line.
    std::snprintf(out, static_cast<std::size_t>(limit) + 1, "%s%.*s...%s", prefix, keep, name, suffix);
    return out;
}

void plain_text_capture(char* buffer, int size) {
    plain_capture = size > 0 ? buffer : nullptr;
    plain_capture_size = size;
}

void show_message(const char* text, uint16_t* cells, int line, int alignment) {
    thread_check_kill();
    if (text == nullptr) text = "";
    if (cells == nullptr) {
        print_plain(text);
        return;
    }
    // Only the three lines of the message area exist.
    if (line < 0 || line > 2) return;
    int w = screen_width;
    int row = screen_height - 10 + line;
    drawing_begin();
    place(text, cells, row, alignment, ATTR_MESSAGE);
    // Headless: the line is printed as it is shown; clearing a line prints
    // nothing.
    if (video_headless() && text[0] != '\0') video_print_row(cells + row * w + 1, w - 2);
    show_rows_locked(1, row + 1, w, row + 1, cells + row * w);
    drawing_end();
}

void show_text(const char* text, uint16_t* cells, int row, int alignment) {
    thread_check_kill();
    if (text == nullptr) text = "";
    if (cells == nullptr) {
        print_plain(text);
        return;
    }
    int w = screen_width;
    int r = row - 1;
    if (r < 0 || r >= screen_height) return;
    drawing_begin();
    place(text, cells, r, alignment, ATTR_TEXT);
    // Headless: a row is printed as it is written; an empty one prints
    // nothing, so the output holds only lines that carry text.
    if (video_headless() && text[0] != '\0') video_print_row(cells + r * w + 1, w - 2);
    drawing_end();
}

void set_key_label(int k, const char* text, uint16_t* cells, uint16_t highlight) {
    thread_check_kill();
    if (cells == nullptr || k < 0 || k > 11) return;
    if (text == nullptr) text = "";
    int w = screen_width, h = screen_height;
    int m = key_centre_column(k);
    int row = h - 5 + 3 * (k / 6);
    if (row < 0 || row >= h) return;
    int n = static_cast<int>(std::strlen(text));
    if (n > 12) n = 12;   // the key cell is 12 columns wide
    drawing_begin();
    uint16_t* line = cells + row * w;
    for (int x = m - 6; x < m + 6; ++x)
        if (x >= 0 && x < w) line[x] = static_cast<uint16_t>((ATTR_KEY_LABEL << 8) | ' ');
    uint16_t attribute = static_cast<uint16_t>(highlight + (ATTR_KEY_LABEL << 8));
    for (int i = 0; i < n; ++i) {
        int x = m - n / 2 + i;
        if (x >= 0 && x < w)
            line[x] = static_cast<uint16_t>(attribute + static_cast<unsigned char>(text[i]));
    }
    show_rows_locked(1, 1, w, h, cells);
    drawing_end();
}
