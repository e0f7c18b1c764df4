// The console keyboard over ncurses: function keys as 0 and the PC scan
// code, a poll that never holds the display for long, and the one-key wait
// of the fatal stops, which never hangs on a closed standard input.
#include "platform/keys.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include <poll.h>
#include <signal.h>
#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/screen.h"
#include "platform/signals.h"
#include "platform/thread.h"

// Defined in screen_linux.cpp.
bool screen_curses_active();
void screen_curses_call_begin();
void screen_curses_call_end();
void screen_curses_redraw();

namespace {

// Bytes of keys read but not yet taken by key_get; display mutex held.
constexpr int QUEUE_SIZE = 64;
int queue[QUEUE_SIZE];
int queue_head = 0;
int queue_count = 0;

void push(int value) {
    if (queue_count == QUEUE_SIZE) return;
    queue[(queue_head + queue_count) % QUEUE_SIZE] = value;
    ++queue_count;
}

// Ctrl-C: the terminal is in raw mode and sends no SIGINT, so the byte is
// made into the signal here and the run ends exactly as after kill -INT.
constexpr int CTRL_C = 0x03;

void push_key(int ch) {
    if (ch == CTRL_C) {
        kill(getpid(), SIGINT);
        return;
    }
    if (ch >= KEY_F(1) && ch <= KEY_F(10)) {
        push(0);
        push(SCAN_F1 + (ch - KEY_F(1)));
    } else if (ch == KEY_F(11)) {
        push(0);
        push(SCAN_F11);
    } else if (ch == KEY_F(12)) {
        push(0);
        push(SCAN_F12);
    } else if (ch > 0 && ch < 256) {
        push(ch);
    }
    // A NUL from the terminal (Ctrl-@) is dropped: only real function keys
    // may put the 0 that announces a scan code.
    // Other curses codes (arrows, ...) carry no command; a resize is
    // handled where keys are read.
}

void sleep_ms(int ms) {
    struct timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Read whatever ncurses has waiting, without blocking.
void poll_curses() {
    display_lock();
    if (screen_curses_active()) {
        screen_curses_call_begin();
        // Take keys only while the queue has room for a function key; the
        // rest of a burst waits in the terminal's input, so none is lost.
        while (queue_count <= QUEUE_SIZE - 2) {
            int ch = getch();
            if (ch == ERR) break;
            if (ch == KEY_RESIZE) {
                screen_curses_redraw();
                continue;
            }
            push_key(ch);
        }
        screen_curses_call_end();
    }
    display_unlock();
}

void clear_queue() {
    display_lock();
    queue_count = 0;
    display_unlock();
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
        thread_check_kill();
        if (stop_requested()) break;
        struct pollfd p{0, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        if (p.revents & POLLNVAL) break;
        char c;
        ssize_t n = read(0, &c, 1);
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

bool key_hit() {
    if (!screen_curses_active()) return false;
    poll_curses();
    display_lock();
    bool waiting = queue_count > 0;
    display_unlock();
    return waiting;
}

int key_get() {
    for (;;) {
        thread_check_kill();
        display_lock();
        if (queue_count > 0) {
            int value = queue[queue_head];
            queue_head = (queue_head + 1) % QUEUE_SIZE;
            --queue_count;
            display_unlock();
            return value;
        }
        display_unlock();
        // Without a terminal there is never a key: report none at once
        // rather than wait forever.
        if (!screen_curses_active()) return -1;
        poll_curses();
        display_lock();
        bool waiting = queue_count > 0;
        display_unlock();
        if (!waiting) sleep_ms(20);
    }
}

void key_wait_any() {
    std::fflush(stdout);
    if (screen_curses_active()) {
        // Keys typed before the message was shown do not count.
        clear_queue();
        for (;;) {
            thread_check_kill();
            if (stop_requested()) return;
            if (!screen_curses_active()) break;
            if (key_hit()) {
                clear_queue();
                return;
            }
            // End of input counts as a key here too: a hung-up terminal, or
            // standard input that is not a terminal and has nothing left.
            struct pollfd p{0, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                if (p.revents & (POLLHUP | POLLNVAL | POLLERR)) return;
                char c;
                if (!isatty(0) && read(0, &c, 1) <= 0) return;
            }
            sleep_ms(20);
        }
    }
    wait_raw_stdin();
}
