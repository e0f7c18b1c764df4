// The code page 437 map and the UTF-8 encoding of the display.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/code_page.h"

namespace {

struct map_case {
    uint8_t byte;
    uint32_t code_point;
};

// 0xE1 and 0xE6 are the easily confused entries: they expect the sharp s (U+00DF) and the micro
// sign (U+00B5), not the Greek beta and mu that look alike.
const map_case map_cases[] = {
    {0x00, 0x0020}, {0x01, 0x263A}, {0x1F, 0x25BC}, {0x20, 0x0020}, {0x41, 0x0041},
    {0x7E, 0x007E}, {0x7F, 0x2302}, {0x80, 0x00C7}, {0x9B, 0x00A2}, {0xB0, 0x2591},
    {0xB3, 0x2502}, {0xB9, 0x2563}, {0xBA, 0x2551}, {0xBB, 0x2557}, {0xBC, 0x255D},
    {0xC4, 0x2500}, {0xC8, 0x255A}, {0xC9, 0x2554}, {0xCA, 0x2569}, {0xCB, 0x2566},
    {0xCC, 0x2560}, {0xCD, 0x2550}, {0xCE, 0x256C}, {0xDB, 0x2588}, {0xE0, 0x03B1},
    {0xE1, 0x00DF}, {0xE5, 0x03C3}, {0xE6, 0x00B5}, {0xE7, 0x03C4}, {0xEB, 0x03B4},
    {0xEC, 0x221E}, {0xF1, 0x00B1}, {0xF8, 0x00B0}, {0xFB, 0x221A}, {0xFD, 0x00B2},
    {0xFE, 0x25A0}, {0xFF, 0x00A0},
};

TEST(cp437, known_code_points) {
    for (const auto& c : map_cases)
        EXPECT_EQ(cp437_to_unicode(c.byte), c.code_point) << std::hex << "byte 0x" << int(c.byte);
}

TEST(cp437, every_byte_maps_to_a_distinct_printable_code_point) {
    // Holds the code points of bytes 0x01 to 0xFF; insert().second is false when a value is
    // already present, which exposes two bytes sharing one character.
    std::set<uint32_t> seen;
    for (int b = 0; b < 256; ++b) {
        uint32_t u = cp437_to_unicode(static_cast<uint8_t>(b));
        EXPECT_GE(u, 0x20u) << "byte " << b;
        EXPECT_FALSE(u >= 0x7F && u < 0xA0) << "byte " << b << " maps to a control character";
        EXPECT_FALSE(u >= 0xD800 && u < 0xE000) << "byte " << b << " maps to a surrogate";
        // Byte 0x00 maps to U+0020 just as 0x20 does, so inserting it would make the later 0x20
        // fail as a repeat.
        if (b != 0x00) {
            EXPECT_TRUE(seen.insert(u).second) << "byte " << b << " repeats " << u;
        }
    }
    // Only the NUL byte shares its glyph (the blank) with another byte.
    EXPECT_EQ(seen.size(), 255u);
}

struct utf8_case {
    uint32_t code_point;
    std::string bytes;
};

TEST(utf8, encodes_every_length) {
    // U+07FF and U+FFFF are the last code points that fit in two and three bytes, so an off-by-one
    // in a length limit shows here.
    const utf8_case cases[] = {
        {0x41, "A"},
        {0xB5, "\xC2\xB5"},
        {0x7FF, "\xDF\xBF"},
        {0x2554, "\xE2\x95\x94"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x110000, "\xEF\xBF\xBD"},   // beyond Unicode: the replacement character
    };
    for (const auto& c : cases) {
        char out[4];
        int n = utf8_encode(c.code_point, out);
        // The string is built from the returned length, so the buffer needs no terminating NUL.
        EXPECT_EQ(std::string(out, n), c.bytes) << std::hex << c.code_point;
    }
}

TEST(utf8, the_whole_code_page_round_trips_through_utf8) {
    for (int b = 0; b < 256; ++b) {
        uint32_t u = cp437_to_unicode(static_cast<uint8_t>(b));
        char out[4];
        int n = utf8_encode(u, out);
        // Decode again.
        uint32_t back;
        unsigned char c0 = static_cast<unsigned char>(out[0]);
        // Lead-byte marker bits are masked off and each continuation byte adds six bits: E2 95 94
        // gives 0x2000 | 0x540 | 0x14 = 0x2554. Masking with 0x3F also drops the sign extension of
        // a signed char.
        if (n == 1) back = c0;
        else if (n == 2) back = ((c0 & 0x1F) << 6) | (out[1] & 0x3F);
        else back = ((c0 & 0x0F) << 12) | ((out[1] & 0x3F) << 6) | (out[2] & 0x3F);
        EXPECT_EQ(back, u) << "byte " << b;
        // The last decoding branch assumes three bytes, so a longer result has to be caught here.
        EXPECT_LE(n, 3) << "the code page lies in the basic plane";
    }
}

}  // namespace
