// Code page 437 (the PC's text-mode character set) to Unicode, and the
// UTF-8 form in which a terminal or a line of text gets it.
#pragma once
#include <cstdint>

// Code page 437 byte -> Unicode code point (all 256 bytes).
uint32_t cp437_to_unicode(uint8_t byte);
// Append the UTF-8 form of code point to out (at most 4 bytes); returns the count.
int utf8_encode(uint32_t code_point, char* out);
