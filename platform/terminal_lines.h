// The headless display's output: without a terminal on standard output
// (CI, a pipe, a service) each message line and report row is printed as
// one UTF-8 line on standard output, with the UTC time of the program's
// clock in front. Every line goes through one bounded queue that the
// display writer empties with plain writes, so nothing that prints, and
// no end of the run, waits on a standard output that takes nothing.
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
// Queue one formatted line for the display writer (started by the first
// line). When the queue is full the oldest waiting line gives way, so the
// latest lines, the last of a run above all, are the ones kept.
void line_put(const char* line, int n);
// Write the waiting lines; the display writer only.
void lines_drain();
// At the end: let the lines still queued go out, for at most two seconds
// (the time the terminal's restore is given too).
void lines_finish();
