// Headless lines. They wait in a bounded queue for the display writer, so
// a standard output that takes nothing (a stalled pipe or journal) never
// holds up the thread that prints, nor the end of the run. When the queue
// is full the oldest waiting line is dropped and counted; the count is
// printed once output moves again, ahead of the lines that were kept.
#include "platform/terminal_lines.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/terminal_private.h"
#include "platform/terminal_writer.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// The writer has taken a line off the queue and is writing it.
std::atomic<bool> line_in_flight{false};

// The end waits this long for the queue, as the restore waits for the
// terminal.
constexpr int FINISH_MS = 2000;
constexpr int FINISH_STEP_MS = 10;

// Plain writes on descriptor 1, never through stdio: a write that blocks
// holds no lock, so an exit (which flushes stdio) never waits for it. The
// writer alone calls this.
void write_stdout(const char* text, int n) {
    while (n > 0) {
        ssize_t k = write(1, text, static_cast<size_t>(n));
        if (k > 0) {
            text += k;
            n -= static_cast<int>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else if (k < 0 && errno == EAGAIN) {
            // A descriptor that someone made non-blocking: wait for room.
            pollfd out{1, POLLOUT, 0};
            poll(&out, 1, 100);
        } else {
            return;   // output is gone (a closed pipe): the line is lost
        }
    }
}

}  // namespace

void lines_drain() {
    for (;;) {
        char line[LINE_SIZE];
        int n = 0;
        long dropped = 0;
        {
            std::lock_guard<std::mutex> lock(line_mutex);
            if (line_count.load() == 0) return;
            // Taken off the queue now: a line put meanwhile into a full
            // queue drops the oldest waiting line, never this one.
            // In flight before it leaves the count: the end, which looks at
            // both without the lock, never sees neither.
            line_in_flight.store(true);
            n = line_length[line_head];
            std::memcpy(line, line_queue[line_head], static_cast<size_t>(n));
            line_head = (line_head + 1) % LINE_QUEUE;
            line_count.fetch_sub(1);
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
        line_in_flight.store(false);
    }
}

void line_put(const char* line, int n) {
    if (n > LINE_SIZE) n = LINE_SIZE;
    if (n <= 0) return;
    // The first line starts the writer; only when no thread can be had is
    // the line written here and now.
    if (!writer_start()) {
        std::lock_guard<std::mutex> lock(line_mutex);
        write_stdout(line, n);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(line_mutex);
        if (line_count.load() == LINE_QUEUE) {
            line_head = (line_head + 1) % LINE_QUEUE;
            line_count.fetch_sub(1);
            ++lines_dropped;
        }
        int at = (line_head + line_count.load()) % LINE_QUEUE;
        std::memcpy(line_queue[at], line, static_cast<size_t>(n));
        line_length[at] = n;
        line_count.fetch_add(1);
    }
    writer_wake();
}

void video_print_text(const char* text) {
    if (!video_headless()) {
        std::fputs(text, stdout);
        std::fflush(stdout);
        return;
    }
    // One queued line per line of the text; a line longer than the queue's
    // is cut there and keeps its line feed.
    while (*text != '\0') {
        const char* end = std::strchr(text, '\n');
        int n = end != nullptr ? static_cast<int>(end - text) : static_cast<int>(std::strlen(text));
        char line[LINE_SIZE];
        int keep = n < LINE_SIZE - 1 ? n : LINE_SIZE - 1;
        std::memcpy(line, text, static_cast<size_t>(keep));
        line[keep] = '\n';
        line_put(line, keep + 1);
        text += n;
        if (*text == '\n') ++text;
    }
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
    // A standard output that takes nothing for two seconds keeps the rest.
    for (int waited = 0; waited < FINISH_MS && writer_running() &&
                         (line_count.load() > 0 || line_in_flight.load() || writer_busy());
         waited += FINISH_STEP_MS)
        terminal_sleep_ms(FINISH_STEP_MS);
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
