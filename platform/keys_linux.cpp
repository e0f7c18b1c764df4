// The console keyboard: standard input read by the key thread itself (poll,
// never a sleep), escape sequences decoded into function keys as 0 and the
// PC scan code, and the one-key wait of the fatal stops, which never hangs
// on a closed standard input. ncurses is not used for input: once the
// screen is up only the display writer calls it.
#include "platform/keys.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/signals.h"
#include "platform/terminal_private.h"
#include "platform/thread.h"

namespace {

constexpr unsigned char ESC = 0x1B;
// How long the rest of an escape sequence may take to come.
constexpr int64_t SEQUENCE_WAIT_NS = 50 * 1000000LL;

const int scan_codes[12] = {SCAN_F1, SCAN_F2, SCAN_F3, SCAN_F4,  SCAN_F5,  SCAN_F6,
                            SCAN_F7, SCAN_F8, SCAN_F9, SCAN_F10, SCAN_F11, SCAN_F12};

// Function-key sequences of the common terminal types, beside the
// terminal's own: xterm and its kin (tmux, screen, VTE), rxvt and PuTTY,
// and the Linux console.
struct known_sequence {
    const char* text;
    int key;   // 1..12
};
const known_sequence common_sequences[] = {
    {"\033OP", 1},    {"\033OQ", 2},    {"\033OR", 3},    {"\033OS", 4},    {"\033[15~", 5},
    {"\033[17~", 6},  {"\033[18~", 7},  {"\033[19~", 8},  {"\033[20~", 9},  {"\033[21~", 10},
    {"\033[23~", 11}, {"\033[24~", 12}, {"\033[11~", 1},  {"\033[12~", 2},  {"\033[13~", 3},
    {"\033[14~", 4},  {"\033[[A", 1},   {"\033[[B", 2},   {"\033[[C", 3},   {"\033[[D", 4},
    {"\033[[E", 5},
};

// Compare the pending bytes with one sequence: 2 equal, 1 a beginning of
// it, 0 neither.
int compare(const key_decoder* d, const char* text) {
    int n = static_cast<int>(std::strlen(text));
    if (n == 0 || d->count > n) return 0;
    if (std::memcmp(d->pending, text, d->count) != 0) return 0;
    return d->count == n ? 2 : 1;
}

// The key of the pending bytes: 1..12 when they are a whole function key,
// 0 when they may still become one, -1 when they cannot.
int match(const key_decoder* d) {
    bool prefix = false;
    for (int k = 1; k <= 12; ++k) {
        int c = compare(d, terminal_key_string(k));
        if (c == 2) return k;
        prefix = prefix || c == 1;
    }
    for (const auto& s : common_sequences) {
        int c = compare(d, s.text);
        if (c == 2) return s.key;
        prefix = prefix || c == 1;
    }
    return prefix ? 0 : -1;
}

int plain(unsigned char byte, int out[4], int n) {
    // A NUL from the terminal (Ctrl-@) is dropped: only real function keys
    // may put the 0 that announces a scan code.
    if (byte != 0) out[n++] = byte;
    return n;
}

// Keys read but not yet taken; queue_mutex.
constexpr int QUEUE_SIZE = 64;
std::mutex queue_mutex;
int queue[QUEUE_SIZE];
int queue_head = 0;
int queue_count = 0;

// One reader of standard input at a time; its decoder and whether the
// input has ended are the reader's (read_mutex).
std::mutex read_mutex;
key_decoder decoder;
bool input_ended = false;

bool pop(int* value) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (queue_count == 0) return false;
    *value = queue[queue_head];
    queue_head = (queue_head + 1) % QUEUE_SIZE;
    --queue_count;
    return true;
}

bool queue_has_room() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    return queue_count <= QUEUE_SIZE - 2;
}

void push_keys(const int* keys, int n) {
    for (int i = 0; i < n; ++i) {
        // Ctrl-C: the terminal is in raw mode and sends no SIGINT, so the
        // byte is made into the signal here and the run ends exactly as
        // after kill -INT.
        if (keys[i] == KEY_CTRL_C) {
            kill(getpid(), SIGINT);
            continue;
        }
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (queue_count == QUEUE_SIZE) return;
        queue[(queue_head + queue_count) % QUEUE_SIZE] = keys[i];
        ++queue_count;
    }
}

void clear_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue_count = 0;
}

// Read what standard input has and decode it; with wait, block for input
// first (and for the rest of a sequence under way). Keys are taken only
// while the queue has room for a function key; the rest of a burst waits
// in the terminal, so none is lost. Returns false once the input has ended.
bool read_input(bool wait) {
    std::lock_guard<std::mutex> lock(read_mutex);
    if (input_ended) return false;
    if (!queue_has_room()) return true;
    int64_t deadline = -1;
    if (key_decode_pending(&decoder)) deadline = monotonic_ns() + SEQUENCE_WAIT_NS;
    else if (!wait) deadline = 0;
    short revents = 0;
    int r = thread_wait(0, POLLIN, deadline, &revents);
    int keys[4];
    if (r == WAIT_TIMEOUT) {
        if (key_decode_pending(&decoder)) push_keys(keys, key_decode_timeout(&decoder, keys));
        return true;
    }
    if (r != WAIT_READY) return true;
    if (revents & POLLIN) {
        unsigned char bytes[64];
        ssize_t n = read(0, bytes, sizeof bytes);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) push_keys(keys, key_decode(&decoder, bytes[i], keys));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    }
    // End of input, a hang-up or an error: no key will ever come.
    input_ended = true;
    return false;
}

// Wait for one byte on standard input without echo, or for its end.
void wait_raw_stdin() {
    struct termios saved;
    bool is_tty = isatty(0) && tcgetattr(0, &saved) == 0;
    if (is_tty) {
        struct termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    for (;;) {
        short revents = 0;
        int r = thread_wait(0, POLLIN, -1, &revents);
        if (r == WAIT_STOPPED) break;
        if (r != WAIT_READY) continue;
        if (revents & POLLNVAL) break;
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;   // end of input counts as a key
        // Swallow the rest of an escape sequence (a function key).
        for (;;) {
            struct pollfd more{0, POLLIN, 0};
            if (poll(&more, 1, 30) <= 0 || !(more.revents & POLLIN)) break;
            if (read(0, &c, 1) <= 0) break;
        }
        break;
    }
    if (is_tty) tcsetattr(0, TCSANOW, &saved);
}

}  // namespace

int key_decode(key_decoder* d, unsigned char byte, int out[4]) {
    int n = 0;
    if (d->swallow) {
        // The rest of a sequence longer than any key, up to its final byte.
        if (byte != ESC) {
            if (byte >= 0x40 && byte <= 0x7E) d->swallow = false;
            return 0;
        }
        d->swallow = false;
    }
    if (d->count == 0) {
        if (byte == ESC) {
            d->pending[d->count++] = byte;
            return 0;
        }
        return plain(byte, out, n);
    }
    if (byte == ESC) {
        // An escape inside a sequence starts the next one; what came before
        // is no key.
        if (d->count == 1) out[n++] = ESC;
        d->count = 0;
        d->pending[d->count++] = byte;
        return n;
    }
    if (d->count == static_cast<int>(sizeof d->pending)) {
        // Longer than any key: dropped, with the rest of it.
        d->count = 0;
        d->swallow = !(byte >= 0x40 && byte <= 0x7E);
        return 0;
    }
    d->pending[d->count++] = byte;
    int key = match(d);
    if (key > 0) {
        d->count = 0;
        out[n++] = 0;
        out[n++] = scan_codes[key - 1];
        return n;
    }
    if (key == 0) return 0;
    // No function key. A control sequence (ESC [ or ESC O) of another key
    // (arrows, keys with modifiers) is swallowed up to its final byte; an
    // escape before anything else is that key and then this one.
    unsigned char second = d->pending[1];
    if (second == '[' || second == 'O') {
        bool final_byte = d->count >= 3 && byte >= 0x40 && byte <= 0x7E;
        if (second == 'O' || final_byte) d->count = 0;
        return 0;
    }
    d->count = 0;
    out[n++] = ESC;
    return plain(byte, out, n);
}

int key_decode_timeout(key_decoder* d, int out[4]) {
    int n = 0;
    if (d->count == 1) out[n++] = ESC;
    d->count = 0;
    d->swallow = false;
    return n;
}

int key_next() {
    for (;;) {
        thread_check_kill();
        int value;
        if (pop(&value)) return value;
        if (!terminal_curses_active() || !read_input(true)) {
            // No key can come any more: wait for the end (a kill).
            thread_wait(-1, 0, -1, nullptr);
        }
    }
}

void key_wait_any() {
    std::fflush(stdout);
    if (terminal_curses_active()) {
        // Keys typed before the message was shown do not count.
        clear_queue();
        for (;;) {
            thread_check_kill();
            if (stop_requested()) return;
            if (!terminal_curses_active()) break;
            // End of input counts as a key here too: a hung-up terminal, or
            // standard input that is not a terminal and has nothing left.
            if (!read_input(true)) return;
            int value;
            if (pop(&value)) {
                clear_queue();
                return;
            }
        }
    }
    wait_raw_stdin();
}
