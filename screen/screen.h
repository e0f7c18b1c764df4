// The screen: the cell array and its frame, the key bar, and the copy of
// rows to the display under the lock every drawing takes (text placement
// is in text.h). Every part of the program draws through it; it knows
// nothing of servers, the loop or the cycle.
#pragma once
#include <cstdint>

// Cell attributes.
enum { ATTR_FRAME = 0x09, ATTR_KEY_NAME = 0x4A, ATTR_KEY_LABEL = 0x02,
       ATTR_MESSAGE = 0x0B, ATTR_TEXT = 0x0E, HIGHLIGHT = 0x7000 };
constexpr uint16_t BLANK_CELL = 0x0920;

// 8-byte video mode record: length, type, colour, columns, rows.
struct video_mode_record_t {
    uint16_t length;
    uint8_t type;
    uint8_t colour;
    uint16_t columns;
    uint16_t rows;
};
extern const video_mode_record_t video_mode_record;

// The screen's state: the cell array (screen_width * screen_height cells,
// nullptr before the screen is made and after the shutdown) and its size.
extern uint16_t* screen_buffer;
extern uint8_t screen_width;
extern uint8_t screen_height;
// Back to the start values (no screen). The cell array is not freed: it
// belongs to whoever made it.
void screen_reset();

// The screen with its frame and the key bar's twelve labels (F1 ... F12;
// an empty label shows neither label nor key name), as its caller gives
// them: what the keys do is not the screen's business.
uint16_t* init_screen(const video_mode_record_t* mode, const char* const labels[12]);
void draw_key_labels(const char* const labels[12], uint16_t* cells);
void clear_screen();
void set_cursor(uint8_t shape);
int show_rows(int x1, int r1, int x2, int r2, const uint16_t* source);

// Centre column of key k (0..11) and its name/label rows (0-based).
int key_centre_column(int k);

// For text placement: every drawing passes the coarse-set gate and then
// takes the display lock (drawing_begin), and ends in the reverse order
// (drawing_end). show_rows_locked copies rows into the video buffer and
// shows them, with both held.
void drawing_begin();
void drawing_end();
void show_rows_locked(int x1, int r1, int x2, int r2, const uint16_t* source);
