// The screen: the cell array and its frame, text placement on the message
// lines, report rows and key labels, and the display lock every drawing
// takes. Every part of the program draws through it; it knows nothing of
// servers, the loop or the cycle.
#pragma once
#include <cstdint>

// Cell attributes.
enum { ATTR_FRAME = 0x09, ATTR_KEY_NAME = 0x4A, ATTR_KEY_LABEL = 0x02,
       ATTR_MESSAGE = 0x0B, ATTR_TEXT = 0x0E, HIGHLIGHT = 0x7000 };
constexpr uint16_t BLANK_CELL = 0x0920;

// Alignment codes.
enum { ALIGN_CENTRE = 0, ALIGN_LEFT = -1, ALIGN_RIGHT = 1, ALIGN_RIGHT_HALF = 2 };

// 8-byte video mode record: length, type, colour, columns, rows.
struct video_mode_record_t {
    uint16_t length;
    uint8_t type;
    uint8_t colour;
    uint16_t columns;
    uint16_t rows;
};
extern const video_mode_record_t video_mode_record;
extern const char* const key_labels[12];
// The keys whose label a command changes: F6, F10 and F11 (0-based index).
enum { KEY_QUICK_SYNC = 5, KEY_DEBUG = 9, KEY_LOG = 10 };

// The screen's state: the cell array (screen_width * screen_height cells,
// nullptr before the screen is made and after the shutdown) and its size.
extern uint16_t* screen_buffer;
extern uint8_t screen_width;
extern uint8_t screen_height;
// Back to the start values (no screen, no key thread). The cell array is
// not freed: it belongs to whoever made it.
void screen_reset();

uint16_t* init_screen(const video_mode_record_t* mode, const char* const labels[12]);
void draw_key_labels(const char* const labels[12], uint16_t* cells);
void clear_screen();
void set_cursor(uint8_t shape);
int show_rows(int x1, int r1, int x2, int r2, const uint16_t* source);

// Centre column of key k (0..11) and its name/label rows (0-based).
int key_centre_column(int k);

// The most characters a message line or report row shows.
enum { LINE_VISIBLE = 78 };

// prefix + name + suffix into out (size bytes) for one line: when the whole
// text is longer than the line shows (LINE_VISIBLE, or size - 1 if less),
// the name is cut at its end and marked "...", so the start of the name and
// the whole frame of the message stay readable. At most LINE_VISIBLE + 1
// bytes of name are read. Returns out.
char* cut_name_to_fit(char* out, int size, const char* prefix, const char* name, const char* suffix);

void show_message(const char* text, uint16_t* cells, int line, int alignment);
// Before a screen exists the texts of show_message and show_text are printed
// as plain lines. With a buffer given here they are kept in it instead (the
// last one, cut to size), until it is called with nullptr; for output that
// programs read, which carries such a text in its own form.
void plain_text_capture(char* buffer, int size);
void show_text(const char* text, uint16_t* cells, int row, int alignment);
void set_key_label(int k, const char* text, uint16_t* cells, uint16_t highlight);
