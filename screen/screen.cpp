// The screen buffer and its frame: the video mode, the frame of double-line
// box characters with the function-key bar, the cursor and the copy of rows
// into the display.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "screen/fatal.h"
#include "screen/file_notice.h"
#include "screen/screen.h"

// The start values are those of screen_reset, which the program runs first.
uint16_t* screen_buffer;
uint8_t screen_width;
uint8_t screen_height;

const video_mode_record_t video_mode_record = {8, 1, 4, 80, 25};

namespace {

constexpr uint16_t FRAME = ATTR_FRAME << 8;
constexpr uint8_t BOX_HORIZONTAL = 0xCD, BOX_VERTICAL = 0xBA, BOX_TOP_LEFT = 0xC9,
                  BOX_TOP_RIGHT = 0xBB, BOX_BOTTOM_LEFT = 0xC8, BOX_BOTTOM_RIGHT = 0xBC,
                  BOX_LEFT_JOINT = 0xCC, BOX_RIGHT_JOINT = 0xB9, BOX_TOP_JOINT = 0xCB,
                  BOX_CROSS = 0xCE, BOX_BOTTOM_JOINT = 0xCA;

uint16_t* video_buffer = nullptr;

[[noreturn]] void stop_before_screen(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    key_wait_any();
    end_program(1);
}

void read_mode_or_stop(video_mode_info* mode) {
    if (video_get_mode(mode) != 0)
        stop_before_screen("Unable to Get Current Text Mode, press a key to exit\n");
    screen_width = static_cast<uint8_t>(mode->columns & 0xFF);
    screen_height = static_cast<uint8_t>(mode->rows & 0xFF);
}

void put(uint16_t* cells, int row, int column, uint8_t character) {
    int w = screen_width, h = screen_height;
    if (row < 0 || row >= h || column < 0 || column >= w) return;
    cells[row * w + column] = static_cast<uint16_t>(FRAME | character);
}

// Write n characters of text into one row from column start with the given
// attribute word, never past either end of the row.
void put_text(uint16_t* cells, int row, int start, const char* text, int n, uint16_t attribute) {
    int w = screen_width, h = screen_height;
    if (row < 0 || row >= h) return;
    for (int i = 0; i < n; ++i) {
        int column = start + i;
        if (column < 0 || column >= w) continue;
        cells[row * w + column] =
            static_cast<uint16_t>(attribute + static_cast<unsigned char>(text[i]));
    }
}

void draw_frame(uint16_t* cells) {
    int w = screen_width, h = screen_height;
    for (int x = 0; x < w; ++x) {
        for (int row : {h - 1, h - 4, h - 7, h - 11, 0}) put(cells, row, x, BOX_HORIZONTAL);
    }
    for (int r = 0; r < h; ++r) {
        put(cells, r, w - 1, BOX_VERTICAL);
        put(cells, r, 0, BOX_VERTICAL);
    }
    auto divider = [&](int x) {
        for (int j = h - 6; j <= h - 2; ++j) put(cells, j, x, BOX_VERTICAL);
        put(cells, h - 7, x, BOX_TOP_JOINT);
        put(cells, h - 4, x, BOX_CROSS);
        put(cells, h - 1, x, BOX_BOTTOM_JOINT);
    };
    int step = (w + 1) / 6;
    if (step > 0) {
        for (int x = (w - 2) / 6; x < w / 2; x += step) divider(x);
        for (int x = w / 2; x < (5 * w) / 6 + 1; x += step) divider(x);
    }
    put(cells, 0, 0, BOX_TOP_LEFT);
    put(cells, 0, w - 1, BOX_TOP_RIGHT);
    put(cells, h - 1, 0, BOX_BOTTOM_LEFT);
    put(cells, h - 1, w - 1, BOX_BOTTOM_RIGHT);
    for (int row : {h - 4, h - 7, h - 11}) {
        put(cells, row, 0, BOX_LEFT_JOINT);
        put(cells, row, w - 1, BOX_RIGHT_JOINT);
    }
}

}  // namespace

void show_rows_locked(int x1, int r1, int x2, int r2, const uint16_t* source) {
    int w = screen_width, h = screen_height;
    if (source == nullptr || video_buffer == nullptr) return;
    if (x1 < 1 || x2 > w || x1 > x2) return;
    int n = x2 - x1 + 1;
    for (int r = r1; r <= r2; ++r, source += n) {
        if (r < 1 || r > h) continue;
        int destination = (r - 1) * w + (x1 - 1);
        std::memcpy(video_buffer + destination, source, sizeof(uint16_t) * n);
        video_show_buffer(destination * 2, n * 2);
    }
}

void drawing_begin() {
    crit_shared_enter();
    display_lock();
}

void drawing_end() {
    display_unlock();
    crit_shared_leave();
}

void screen_reset() {
    file_notice_reset();
    screen_buffer = nullptr;
    screen_width = 0;
    screen_height = 0;
}

int key_centre_column(int k) {
    int w = screen_width;
    int p = k % 6;
    return (w - 2) / 12 + (w * p) / 6 + 1;
}

uint16_t* init_screen(const video_mode_record_t* mode, const char* const labels[12]) {
    if (video_set_mode(mode->columns, mode->rows) != 0) {
        video_restore();
        // A terminal that stayed too small: say what it needs and what it has.
        int need_c = 0, need_r = 0, have_c = 0, have_r = 0;
        // And what to do about it: a terminal inside tmux or screen is no
        // larger than their own window.
        if (video_size_shortfall(&need_c, &need_r, &have_c, &have_r)) {
            std::printf("The screen needs a terminal of %d x %d; this one has %d x %d.\n", need_c, need_r,
                        have_c, have_r);
            // Two short lines, so that neither breaks a word in the window
            // that is too small (most often 80 columns wide).
            std::printf("Make the window %d x %d or larger and start again;\n"
                        "in tmux or screen, resize their window too.\n",
                        need_c, need_r);
        }
        stop_before_screen("Unable to Set the Requested Video Mode, press a key to exit\n");
    }
    video_mode_info current;
    read_mode_or_stop(&current);
    // On a terminal these two lines show only until the screen is cleared;
    // headless there is no screen for them to describe, and a journal or a
    // pipe would keep them.
    if (!video_headless()) {
        std::printf("Screen Width = %u, Screen Height = %u\n", static_cast<unsigned>(screen_width),
                    static_cast<unsigned>(screen_height));
        std::printf("Format Text Attribute = %u, N_Attributes = %u, Display_BufLength = %u\n",
                    static_cast<unsigned>(current.format_attribute),
                    static_cast<unsigned>(current.n_attributes),
                    static_cast<unsigned>(current.buffer_length));
        std::fflush(stdout);
    }
    int length = 0;
    video_buffer = video_get_buffer(&length);
    // The array is never smaller than the mode's cells, whatever length the
    // display reports.
    int cell_count = screen_width * screen_height;
    if (length / 2 > cell_count) cell_count = length / 2;
    uint16_t* cells = new (std::nothrow) uint16_t[cell_count > 0 ? cell_count : 1];
    if (cells == nullptr) {
        // Without the cell array nothing can be drawn: leave the screen and
        // stop with a message, as for the other start-up failures.
        video_leave();
        stop_before_screen("Unable to allocate the screen buffer, press a key to exit\n");
    }
    clear_screen();
    set_cursor(0);
    for (int i = 0; i < cell_count; ++i) cells[i] = BLANK_CELL;
    draw_frame(cells);
    draw_key_labels(labels, cells);
    show_rows(1, 1, screen_width, screen_height, cells);
    return cells;
}

void draw_key_labels(const char* const labels[12], uint16_t* cells) {
    static const char* const names[12] = {" F1 ", " F2 ", " F3 ", " F4 ",  " F5 ",  " F6 ",
                                          " F7 ", " F8 ", " F9 ", " F10 ", " F11 ", " F12 "};
    int h = screen_height;
    for (int q = 0; q < 2; ++q) {
        for (int p = 0; p < 6; ++p) {
            int k = 6 * q + p;
            const char* label = labels[k];
            if (label == nullptr || label[0] == '\0') continue;
            int m = key_centre_column(k);
            int n = static_cast<int>(std::strlen(label));
            if (n > 12) n = 12;   // a label never leaves its key cell
            put_text(cells, h - 5 + 3 * q, m - n / 2, label, n, ATTR_KEY_LABEL << 8);
            int name_length = static_cast<int>(std::strlen(names[k]));
            put_text(cells, h - 6 + 3 * q, m - name_length / 2, names[k], name_length,
                     ATTR_KEY_NAME << 8);
        }
    }
}

void clear_screen() {
    video_mode_info mode;
    read_mode_or_stop(&mode);
    drawing_begin();
    for (int r = 0; r < screen_height; ++r) video_write_ncell(BLANK_CELL, screen_width, r, 0);
    drawing_end();
}

void set_cursor(uint8_t shape) {
    video_mode_info mode;
    if (video_get_mode(&mode) != 0 || mode.rows <= 0) return;
    int height = mode.vertical_resolution / mode.rows;
    int start = 0, end = 0, attribute = -1;
    if (shape == 1) {
        start = 0;
        end = height - 1;
        attribute = 1;
    } else if (shape == 2) {
        start = height > 8 ? height - 2 : height - 1;
        end = height - 1;
        attribute = 1;
    }
    video_set_cursor(start, end, attribute);
}

int show_rows(int x1, int r1, int x2, int r2, const uint16_t* source) {
    thread_check_kill();
    drawing_begin();
    show_rows_locked(x1, r1, x2, r2, source);
    drawing_end();
    return 1;
}
