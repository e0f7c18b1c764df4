// Every message that carries a name from the configuration cuts a long name
// the same one way: each caller's text, over names from empty to far too
// long, is what cut_name_to_fit makes of the caller's frame, fits its line,
// and keeps the frame whole and the start of the name.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "control/cycle.h"
#include "ntp/query.h"
#include "ntp/reply_page.h"
#include "ntp/server_table.h"
#include "screen/screen.h"
#include "screen/text.h"
#include "tests/addresses.h"

namespace {

// A caller's message for a name, as the caller shows or stores it.
struct caller_case {
    const char* name;
    std::string prefix, suffix;                            // the frame around the name
    std::function<std::string(const std::string&)> make;   // the caller's own text
    int shortest_cut;   // names shorter than this never reach the resolver's network lookup
};

// The line a failed open_server_socket prints (no screen: a plain line).
std::string socket_message(const std::string& host, const std::string& service, const std::string& protocol) {
    uint16_t* saved = screen_buffer;
    screen_buffer = nullptr;
    ::testing::internal::CaptureStdout();
    int sock = open_server_socket(host.c_str(), service.c_str(), protocol.c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    screen_buffer = saved;
    if (sock >= 0) return "unexpected socket";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string server_message(const char* format, const std::string& name, int length) {
    char out[81];
    std::memset(out, 'Z', sizeof out);
    format_server_message(out, sizeof out, format, name.c_str(), length);
    return out;
}

std::string page_title(const std::string& name) {
    server_record r{};
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    char rows[13][81];
    format_reply_page(&r, rows);
    return rows[0];
}

// A host address of this file's range: the socket is refused before any
// datagram is sent (unknown service or protocol).
const std::string host = test_address(range_name_cut, 1);

const caller_case callers[] = {
    {"query_service", "can't get \"", "\" service entry",
     [](const std::string& n) { return socket_message(host, n, "udp"); }, 0},
    {"query_protocol", "can't get \"", "\" protocol entry",
     [](const std::string& n) { return socket_message(host, "123", n); }, 0},
    // Only names with a label longer than 63 characters: the resolver
    // refuses them at once, with no lookup on the network.
    {"query_resolve", "can't resolve \"", "\" host entry",
     [](const std::string& n) { return socket_message(n, "123", "udp"); }, 64},
    {"cycle_timed_out", "***Timed Out Waiting on Reply from Server ", "***",
     [](const std::string& n) {
         return server_message("***Timed Out Waiting on Reply from Server %s***", n, 0);
     }, 0},
    {"cycle_alarm", "***LI Bits in Alarm State from Server ", "***",
     [](const std::string& n) { return server_message("***LI Bits in Alarm State from Server %s***", n, 0); },
     0},
    {"cycle_bad_length", "***Bad Packet, Length = 200 Received from Server ", "***",
     [](const std::string& n) {
         return server_message("***Bad Packet, Length = %d Received from Server %s***", n, 200);
     }, 0},
    {"reply_title", "***NTP Reply Packet from Server \"", "\"***", page_title, 0},
};

void PrintTo(const caller_case& c, std::ostream* os) { *os << c.name; }

class name_cut : public ::testing::TestWithParam<caller_case> {};

TEST_P(name_cut, every_caller_cuts_through_the_one_function) {
    const caller_case& c = GetParam();
    const int room = LINE_VISIBLE - static_cast<int>(c.prefix.size() + c.suffix.size());
    ASSERT_GT(room, 3);
    // Empty, short, exactly filling the line, one too many, and the
    // longest names a server entry can hold.
    for (int length : {0, 1, room - 1, room, room + 1, room + 2, static_cast<int>(MAX_SERVER_NAME)}) {
        if (length < c.shortest_cut) continue;
        std::string name(static_cast<std::size_t>(length), 'h');
        for (int i = 0; i < length; i += 10) name[static_cast<std::size_t>(i)] = static_cast<char>('0' + i / 10);
        std::string text = c.make(name);
        char expected[81];
        cut_name_to_fit(expected, 80, c.prefix.c_str(), name.c_str(), c.suffix.c_str());
        EXPECT_EQ(text, expected) << "length " << length;
        EXPECT_LE(text.size(), static_cast<std::size_t>(LINE_VISIBLE)) << text;
        EXPECT_EQ(text.compare(0, c.prefix.size(), c.prefix), 0) << text;
        ASSERT_GE(text.size(), c.suffix.size()) << text;
        EXPECT_EQ(text.substr(text.size() - c.suffix.size()), c.suffix) << text;
        std::string between = text.substr(c.prefix.size(), text.size() - c.prefix.size() - c.suffix.size());
        if (length <= room) {
            EXPECT_EQ(between, name) << "a name that fits is shown whole";
        } else {
            EXPECT_EQ(text.size(), static_cast<std::size_t>(LINE_VISIBLE)) << "the cut fills the line";
            ASSERT_EQ(between.size(), static_cast<std::size_t>(room)) << text;
            EXPECT_EQ(between.substr(0, room - 3), name.substr(0, room - 3)) << "the start is kept";
            EXPECT_EQ(between.substr(room - 3), "...") << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(callers, name_cut, ::testing::ValuesIn(callers),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The cut itself at its edges: a small buffer sets the limit, a frame that
// leaves no room keeps only the mark, and a name with no terminator within
// reach is read no further than one past the line.
TEST(cut_name_to_fit, buffer_limits_and_unterminated_names) {
    struct edge_case {
        const char* what;
        int size;
        const char* prefix;
        std::string name;
        const char* suffix;
        const char* expected;
    };
    const std::string long_frame(76, '=');
    const edge_case cases[] = {
        {"small_buffer", 12, "<", "abcdefghijkl", ">", "<abcdef...>"},
        {"fits_small_buffer", 12, "<", "abcdefghi", ">", "<abcdefghi>"},
        {"no_room", 81, long_frame.c_str(), "name", "", nullptr},
        {"empty_frame", 81, "", std::string(100, 'x'), "", nullptr},
    };
    for (const edge_case& c : cases) {
        char out[81];
        std::memset(out, 'Z', sizeof out);
        cut_name_to_fit(out, c.size, c.prefix, c.name.c_str(), c.suffix);
        std::string text = out;
        EXPECT_LT(text.size(), static_cast<std::size_t>(c.size)) << c.what;
        EXPECT_LE(text.size(), static_cast<std::size_t>(LINE_VISIBLE)) << c.what;
        if (c.expected) {
            EXPECT_EQ(text, c.expected) << c.what;
        }
    }
    EXPECT_EQ(cut_name_to_fit(nullptr, 0, "a", "b", "c"), nullptr);
    char out[81];
    cut_name_to_fit(out, sizeof out, long_frame.c_str(), "name", "");
    EXPECT_EQ(std::string(out), long_frame + "..") << "the mark is cut by the line, the frame stays";
    cut_name_to_fit(out, sizeof out, "", std::string(100, 'x').c_str(), "");
    EXPECT_EQ(std::string(out), std::string(75, 'x') + "...");

    // A name buffer of 80 bytes with no terminator: at most 79 are read.
    char unterminated[80];
    std::memset(unterminated, 'u', sizeof unterminated);
    cut_name_to_fit(out, sizeof out, "[", unterminated, "]");
    EXPECT_EQ(std::string(out), "[" + std::string(73, 'u') + "...]");
}

}  // namespace
