// Text placement: message lines, report rows and key labels written into
// the cell array, never outside their row.
#pragma once
#include <cstdint>

#include "screen/screen.h"

// Alignment codes.
enum { ALIGN_CENTRE = 0, ALIGN_LEFT = -1, ALIGN_RIGHT = 1, ALIGN_RIGHT_HALF = 2 };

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
