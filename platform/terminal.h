// The terminal: a video buffer of 16-bit cells (low byte a code page 437
// character, high byte a PC text attribute) shown through ncursesw on the
// controlling terminal, or, without a terminal on standard output, a
// headless display that prints text lines on standard output (see
// terminal_lines.h), or, for tests, a buffer-only display.
#pragma once
#include <cstdint>
#include <cstddef>

// Largest mode the video buffer holds; the program asks for 80 x 25 only.
enum { VIDEO_MAX_COLUMNS = 132, VIDEO_MAX_ROWS = 60 };

struct video_mode_info {
    int columns, rows;
    int format_attribute, n_attributes;
    int buffer_length;      // bytes: columns * rows * 2
    int vertical_resolution; // scan lines (rows * 16)
};

// Open the display (VioSetMode): 0, or -1 when an 80 x 25 screen cannot be
// had (the terminal was asked once to resize and stayed smaller).
int video_set_mode(int columns, int rows);
// After video_set_mode failed because the terminal stayed too small: true,
// with the size asked for and the size it had (the failure message names
// both).
bool video_size_shortfall(int* need_columns, int* need_rows, int* have_columns, int* have_rows);
// VioGetMode: 0 and the current mode, or -1.
int video_get_mode(video_mode_info* out);
// VioGetBuf: the logical video buffer (columns * rows cells) and its length.
uint16_t* video_get_buffer(int* byte_length);
// VioShowBuf: show cells [offset/2, (offset+length)/2) of the video buffer.
void video_show_buffer(int byte_offset, int byte_length);
// VioWrtNCell: write count copies of cell at row, column, directly.
void video_write_ncell(uint16_t cell, int count, int row, int column);
// VioSetCurType: hidden when attribute is -1.
void video_set_cursor(int start_line, int end_line, int attribute);

// Is the display headless (no terminal on standard output)?
bool video_headless();
// Force headless on or off (tests: off gives a buffer-only display with no
// terminal and no output at all, so cells can be checked directly).
enum display_kind { DISPLAY_AUTO = 0, DISPLAY_HEADLESS = 1, DISPLAY_MEMORY = 2 };
void video_select(display_kind kind);
// Restore the terminal (cursor, attributes, normal screen). Safe to call
// more than once and from a signal path.
void video_restore();
// Leave the full screen for standard-output messages (restore, then later
// calls print plainly).
void video_leave();

// Text of the program's own on standard output (the start-up listing and
// notices, the messages of a stop): while the display is headless, or will
// be, it waits in the display writer's queue like every headless line, so
// a standard output that takes nothing never holds the program; otherwise
// it is written at once. Each line ends in a line feed.
void video_print_text(const char* text);
// Clear the terminal and put the cursor home, before the full screen is
// set up (the console cleared through the terminal itself, never through a
// shell command). Headless: nothing.
void video_clear_console();

// The display mutex: it guards the video buffer, and is held only for
// copies into it, never while the terminal is written. It is recursive, so
// a drawing operation may hold it across its cell writes and the show it
// calls.
void display_lock();
void display_unlock();
