// Headless lines. They wait in a bounded queue for the display writer, so
// a standard output that takes nothing (a stalled pipe or journal) never
// holds up the thread that prints. When the queue is full a line is
// dropped and counted; the count is printed once output moves again.
#include "platform/terminal_lines.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/terminal_private.h"
#include "platform/terminal_writer.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The queue; guarded by line_mutex.
constexpr int LINE_QUEUE = 128;
std::mutex line_mutex;
char line_queue[LINE_QUEUE][LINE_SIZE];
int line_length[LINE_QUEUE];
int line_head = 0;
std::atomic<int> line_count{0};
long lines_dropped = 0;

void write_stdout(const char* text, int n) {
    std::fwrite(text, 1, n, stdout);
    std::fflush(stdout);
}

}  // namespace

void lines_drain() {
    for (;;) {
        char line[LINE_SIZE + 80];
        int n = 0;
        long dropped = 0;
        {
            std::lock_guard<std::mutex> lock(line_mutex);
            if (line_count.load() == 0) return;
            n = line_length[line_head];
            std::memcpy(line, line_queue[line_head], n);
            dropped = lines_dropped;
            lines_dropped = 0;
        }
        if (dropped > 0) {
            char note[80];
            int k = std::snprintf(note, sizeof note,
                                  "(%ld lines dropped: standard output was not taking them)\n", dropped);
            write_stdout(note, k);
        }
        write_stdout(line, n);
        std::lock_guard<std::mutex> lock(line_mutex);
        line_head = (line_head + 1) % LINE_QUEUE;
        line_count.fetch_sub(1);
    }
}

void line_put(const char* line, int n) {
    if (n > LINE_SIZE) n = LINE_SIZE;
    if (!writer_running()) {
        std::lock_guard<std::mutex> lock(line_mutex);
        write_stdout(line, n);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(line_mutex);
        if (line_count.load() == LINE_QUEUE) {
            ++lines_dropped;
            return;
        }
        int at = (line_head + line_count.load()) % LINE_QUEUE;
        std::memcpy(line_queue[at], line, n);
        line_length[at] = n;
        line_count.fetch_add(1);
    }
    writer_wake();
}

int line_format(char* line, const char* text_utf8, int text_length) {
    time_t now = static_cast<time_t>(clock_now());
    struct tm utc;
    gmtime_r(&now, &utc);
    int n = static_cast<int>(strftime(line, 32, "%Y-%m-%dT%H:%M:%SZ ", &utc));
    if (text_length > LINE_SIZE - n - 1) text_length = LINE_SIZE - n - 1;
    std::memcpy(line + n, text_utf8, text_length);
    n += text_length;
    line[n++] = '\n';
    return n;
}

void lines_finish() {
    // A standard output that takes nothing for five seconds keeps the rest.
    for (int i = 0; i < 500 && writer_running() && (line_count.load() > 0 || writer_busy()); ++i)
        terminal_sleep_ms(10);
}

void video_print_row(const uint16_t* cells, int count) {
    if (cells == nullptr || count <= 0) return;
    // Room for every cell as a 4-byte UTF-8 sequence.
    char text[VIDEO_MAX_COLUMNS * 4];
    if (count > VIDEO_MAX_COLUMNS) count = VIDEO_MAX_COLUMNS;
    auto blank = [cells](int i) { return (cells[i] & 0xFF) == ' ' || (cells[i] & 0xFF) == 0; };
    int end = count;
    while (end > 0 && blank(end - 1)) --end;
    // Headless output is read by people and by the journal: each line
    // carries the UTC time of the program's clock, and the blanks that
    // only centre a text on the screen are dropped.
    int start = 0;
    while (start < end && blank(start)) ++start;
    int n = 0;
    for (int i = start; i < end; ++i) n += utf8_encode(cp437_to_unicode(cells[i] & 0xFF), text + n);
    char line[LINE_SIZE];
    line_put(line, line_format(line, text, n));
}
