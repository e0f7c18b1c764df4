// The headless display's output: without a terminal on standard output
// (CI, a pipe, a service) each message line and report row is printed as
// one UTF-8 line on standard output, with the UTC time of the program's
// clock in front, flushed as it is written.
#pragma once
#include <cstdint>

#include "platform/terminal.h"

// The longest line: the time stamp, a row of 4-byte characters, newline.
enum { LINE_SIZE = 32 + VIDEO_MAX_COLUMNS * 4 + 2 };

// Print one text line (cells of one row, leading and trailing blanks
// trimmed, as UTF-8), flushed at once.
void video_print_row(const uint16_t* cells, int count);

// Format one line: the UTC time of the program's clock, then the text.
// Returns its length (at most LINE_SIZE).
int line_format(char* line, const char* text_utf8, int text_length);
// Print one formatted line now, or queue it for the display writer.
void line_put(const char* line, int n);
// Write the waiting lines; the display writer only.
void lines_drain();
// At the end: let the lines still queued go out, for at most five seconds.
void lines_finish();
