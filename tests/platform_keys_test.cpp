// Terminal input into keys: the function-key sequences of the common
// terminal types become 0 and the PC scan code, other sequences are
// swallowed whole, control bytes are keys of their own, a NUL is dropped,
// and a lone escape is a key once nothing follows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keys.h"

namespace {

// Feed text (and, with pause, a time-out at the end); the keys that came.
std::vector<int> decode(const std::string& text, bool pause = true) {
    key_decoder d;
    std::vector<int> keys;
    int out[4];
    for (unsigned char c : text) {
        int n = key_decode(&d, c, out);
        keys.insert(keys.end(), out, out + n);
    }
    if (pause) {
        int n = key_decode_timeout(&d, out);
        keys.insert(keys.end(), out, out + n);
    }
    return keys;
}

struct decode_case {
    const char* name;
    std::string input;
    std::vector<int> keys;
};
void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }

const decode_case decode_cases[] = {
    {"xterm_f1", "\033OP", {0, SCAN_F1}},
    {"xterm_f2", "\033OQ", {0, SCAN_F2}},
    {"xterm_f6", "\033[17~", {0, SCAN_F6}},
    {"xterm_f7", "\033[18~", {0, SCAN_F7}},
    {"xterm_f10", "\033[21~", {0, SCAN_F10}},
    {"xterm_f11", "\033[23~", {0, SCAN_F11}},
    {"xterm_f12", "\033[24~", {0, SCAN_F12}},
    {"rxvt_f1", "\033[11~", {0, SCAN_F1}},
    {"linux_console_f1", "\033[[A", {0, SCAN_F1}},
    {"linux_console_f2", "\033[[B", {0, SCAN_F2}},
    {"keys_without_a_command_keep_their_code", "\033OR\033[15~\033[19~", {0, 61, 0, 63, 0, 66}},
    {"a_burst_in_order", "\033OP\033OQ\033[18~", {0, SCAN_F1, 0, SCAN_F2, 0, SCAN_F7}},
    {"letters_and_enter", "a\rZ", {'a', '\r', 'Z'}},
    {"control_bytes_are_keys", "\x13\x11\x1c\x1a", {0x13, 0x11, 0x1c, 0x1a}},
    {"ctrl_c_is_its_byte", "\x03", {KEY_CTRL_C}},
    {"nul_is_dropped", std::string("\0x", 2), {'x'}},
    {"arrow_keys_are_swallowed", "\033[A\033[B\033OC", {}},
    {"modified_key_swallowed_whole", "\033[1;5P" "q", {'q'}},
    {"alt_letter_is_escape_and_letter", "\033x", {0x1B, 'x'}},
    {"lone_escape_after_a_pause", "\033", {0x1B}},
    {"escape_escape_f1", "\033\033OP", {0x1B, 0, SCAN_F1}},
    {"unfinished_sequence_is_dropped", "\033[1", {}},
    {"delete_byte", "\x7f", {0x7f}},
};

class key_decoding : public ::testing::TestWithParam<decode_case> {};

TEST_P(key_decoding, gives_the_keys) {
    const decode_case& c = GetParam();
    EXPECT_EQ(decode(c.input), c.keys);
}

INSTANTIATE_TEST_SUITE_P(input, key_decoding, ::testing::ValuesIn(decode_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A sequence split across reads waits for its rest: nothing comes out
// before, and a time-out in between would have made it an escape.
TEST(key_decoding_split, a_sequence_in_pieces_is_one_key) {
    key_decoder d;
    int out[4];
    EXPECT_EQ(key_decode(&d, 0x1B, out), 0);
    EXPECT_TRUE(key_decode_pending(&d));
    EXPECT_EQ(key_decode(&d, '[', out), 0);
    EXPECT_EQ(key_decode(&d, '2', out), 0);
    EXPECT_EQ(key_decode(&d, '4', out), 0);
    ASSERT_EQ(key_decode(&d, '~', out), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], SCAN_F12);
    EXPECT_FALSE(key_decode_pending(&d));
}

// Input longer than any key never grows the decoder past its buffer.
TEST(key_decoding_split, an_endless_sequence_is_dropped) {
    std::string junk = "\033[";
    junk += std::string(100, '1');
    junk += "x";
    EXPECT_EQ(decode(junk), std::vector<int>({}));
    EXPECT_EQ(decode(junk + "\033OP"), std::vector<int>({0, SCAN_F1}));
}

}  // namespace
