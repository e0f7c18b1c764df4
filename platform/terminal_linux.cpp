// The terminal: the video buffer and the mode, the set-up of the full
// screen through ncursesw (or of the headless or buffer-only display), and
// the restore on every way out.
//
// Drawing never waits on the terminal: the drawing operations here only
// copy cells into the video buffer and mark them changed, under the display
// mutex; the display writer (terminal_writer_linux.cpp) sends the changes.
// Headless lines go the same way (terminal_lines_linux.cpp).
#include "platform/terminal.h"
#include "platform/terminal_lines.h"
#include "platform/terminal_private.h"
#include "platform/terminal_terminfo.h"
#include "platform/terminal_writer.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr int MAX_CELLS = VIDEO_MAX_COLUMNS * VIDEO_MAX_ROWS;

std::atomic<int> selected_kind{DISPLAY_AUTO};
std::atomic<int> state{STATE_CLOSED};
int mode_columns = 80;
int mode_rows = 25;
uint16_t video_buffer[MAX_CELLS];

// Guards the video buffer and the writer's marks of what changed; never
// held across a terminal write.
std::recursive_mutex display_mutex;

struct termios saved_termios;
bool termios_saved = false;
int tty_fd = 1;
// /dev/null, opened with the screen: where the rest of a drawing goes that
// the writer is still sending when the terminal is restored.
int null_fd = -1;

// The size asked for and the size the terminal had, when it was too small.
int need_columns = 0, need_rows = 0, have_columns_seen = 0, have_rows_seen = 0;

// ncursesw draws wide characters only under a UTF-8 character type; take the
// user's locale for LC_CTYPE only (numbers keep the "C" form everywhere) and
// fall back to C.UTF-8 when the user's is not UTF-8.
void choose_utf8_ctype() {
    const char* got = std::setlocale(LC_CTYPE, "");
    if (got == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.utf8");
    }
}

// A terminal on standard output whose type cannot draw the screen runs
// headless, and the first line says why. The line carries the clock's
// time: it is made before the display mutex is taken, since the clock is
// always entered before the display, never after. Returns its length, 0
// when there is nothing to say.
int why_headless_line(char line[LINE_SIZE]) {
    if (selected_kind.load() != DISPLAY_AUTO || !isatty(1) || terminfo_usable()) return 0;
    const char* why = terminfo_problem();
    return line_format(line, why, static_cast<int>(std::strlen(why)));
}

// A terminal smaller than the mode is asked once to resize, given half a
// second, then measured afresh. 0 when it is big enough, -1 when it stays
// smaller (the sizes are kept for the message) or cannot be measured.
int make_window_big_enough(int columns, int rows) {
    int have_columns = 0, have_rows = 0;
    if (!terminal_size(tty_fd, &have_columns, &have_rows)) return -1;
    if (have_columns >= columns && have_rows >= rows) return 0;
    char request[32];
    int n = std::snprintf(request, sizeof request, "\033[8;%d;%dt", rows, columns);
    ssize_t ignored = write(tty_fd, request, n);
    (void)ignored;
    terminal_sleep_ms(500);
    if (!terminal_size(tty_fd, &have_columns, &have_rows)) return -1;
    if (have_columns >= columns && have_rows >= rows) return 0;
    need_columns = columns;
    need_rows = rows;
    have_columns_seen = have_columns;
    have_rows_seen = have_rows;
    return -1;
}

// The display's signals. A stop signal from outside is refused: the clock
// must not stand still (SIGSTOP still stops the process). It also keeps
// ncurses from putting in its own handler, which would call into the
// library from whatever thread the signal meets; the size change has a
// handler of ours for the same reason.
void take_display_signals() {
    signal(SIGTSTP, SIG_IGN);
    writer_watch_window_size();
}

// Bring up ncurses on the terminal: 0, or -1 when it cannot be had.
int start_curses(int rows) {
    writer_set_busy(true);
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        writer_set_busy(false);
        return -1;
    }
    set_term(screen);
    // Raw input without flow control: Ctrl-S, Ctrl-Q, Ctrl-\ and Ctrl-Z are
    // keys like any other, so nothing typed at the terminal can stop the
    // output (and with it the program) or end or suspend the process. The
    // keyboard back end reads standard input itself and turns Ctrl-C into
    // the orderly end.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // ncurses never reads the input: no look for typed-ahead keys, which
    // would cut a refresh short.
    typeahead(-1);
    writer_curses_started();
    erase();
    refresh();
    terminfo_prepare_restore(tty_fd, rows);
    if (null_fd < 0) null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    writer_set_busy(false);
    return 0;
}

}  // namespace

int terminal_current_state() { return state.load(); }
bool terminal_curses_active() { return state.load() == STATE_CURSES; }
const char* terminal_key_string(int k) {
    if (state.load() != STATE_CURSES) return "";
    return terminfo_key_string(k);
}
int terminal_fd() { return tty_fd; }

bool terminal_size(int fd, int* columns, int* rows) {
    struct winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    return true;
}

void terminal_sleep_ms(int ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void display_lock() { display_mutex.lock(); }
void display_unlock() { display_mutex.unlock(); }

void video_select(display_kind kind) {
    selected_kind.store(kind);
    if (state.load() != STATE_CURSES) state.store(STATE_CLOSED);
}

bool video_headless() {
    int s = state.load();
    if (s == STATE_HEADLESS) return true;
    if (s == STATE_CLOSED) {
        int kind = selected_kind.load();
        return kind == DISPLAY_HEADLESS || (kind == DISPLAY_AUTO && (!isatty(1) || !terminfo_usable()));
    }
    return false;
}

int video_set_mode(int columns, int rows) {
    char why[LINE_SIZE];
    int why_length = why_headless_line(why);
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    if (columns < 1 || rows < 1 || columns > VIDEO_MAX_COLUMNS || rows > VIDEO_MAX_ROWS) return -1;
    if (state.load() == STATE_CURSES) return 0;
    mode_columns = columns;
    mode_rows = rows;
    std::memset(video_buffer, 0, sizeof video_buffer);
    int kind = selected_kind.load();
    if (kind == DISPLAY_MEMORY) {
        state.store(STATE_MEMORY);
        return 0;
    }
    if (kind == DISPLAY_HEADLESS || !isatty(1) || !terminfo_usable()) {
        if (kind == DISPLAY_AUTO && why_length > 0) line_put(why, why_length);
        state.store(STATE_HEADLESS);
        writer_start();
        return 0;
    }
    tty_fd = 1;
    if (make_window_big_enough(columns, rows) != 0) return -1;
    termios_saved = tcgetattr(tty_fd, &saved_termios) == 0;
    choose_utf8_ctype();
    take_display_signals();
    if (start_curses(rows) != 0) return -1;
    state.store(STATE_CURSES);
    if (!writer_start()) {
        video_restore();
        return -1;
    }
    return 0;
}

bool video_size_shortfall(int* need_c, int* need_r, int* have_c, int* have_r) {
    if (need_columns == 0) return false;
    *need_c = need_columns;
    *need_r = need_rows;
    *have_c = have_columns_seen;
    *have_r = have_rows_seen;
    return true;
}

int video_get_mode(video_mode_info* out) {
    if (out == nullptr) return -1;
    out->columns = mode_columns;
    out->rows = mode_rows;
    out->format_attribute = 0;
    out->n_attributes = 1;
    out->buffer_length = mode_columns * mode_rows * 2;
    out->vertical_resolution = mode_rows * 16;
    return 0;
}

uint16_t* video_get_buffer(int* byte_length) {
    if (byte_length != nullptr) *byte_length = mode_columns * mode_rows * 2;
    return video_buffer;
}

void video_show_buffer(int byte_offset, int byte_length) {
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    if (state.load() != STATE_CURSES) return;
    int total = mode_columns * mode_rows;
    int first = byte_offset / 2;
    int last = (byte_offset + byte_length) / 2;
    if (first < 0) first = 0;
    if (last > total) last = total;
    if (first >= last) return;
    writer_mark(first, last);
}

void video_write_ncell(uint16_t cell, int count, int row, int column) {
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    if (row < 0 || row >= mode_rows || column < 0 || column >= mode_columns || count <= 0) return;
    int first = row * mode_columns + column;
    int last = first + count;
    int total = mode_columns * mode_rows;
    if (last > total) last = total;
    for (int i = first; i < last; ++i) video_buffer[i] = cell;
    if (state.load() != STATE_CURSES) return;
    // A clear that starts at the top-left corner repaints everything: text
    // may have been printed on standard output behind ncurses' back (the
    // start-up diagnostics).
    if (first == 0) writer_repaint_all();
    writer_mark(first, last);
}

void video_set_cursor(int start_line, int end_line, int attribute) {
    int wanted = attribute == -1 ? 0 : (end_line - start_line >= 3 ? 2 : 1);
    writer_want_cursor(wanted);
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    if (state.load() == STATE_CURSES) writer_wake();
}

void video_restore() {
    // Lines may wait in the queue before any screen exists (the start-up
    // listing, a refusal) as well as headless.
    if (state.load() != STATE_CURSES) {
        lines_finish();
        return;
    }
    int expected = STATE_CURSES;
    if (!state.compare_exchange_strong(expected, STATE_HEADLESS)) return;
    // The writer stops drawing, then the terminal is put back regardless.
    // Nothing here calls into ncurses or takes a lock, so this is safe from
    // a signal handler.
    writer_stop();
    // A writer still inside a drawing (a terminal that takes nothing, a pty
    // nobody reads) would fill again whatever room the restore makes before
    // it: what it has yet to send goes to /dev/null instead, and the
    // restore goes first in line. Standard output is the terminal again
    // once the writer is out of it.
    int saved_out = -1;
    if (writer_busy() && null_fd >= 0) {
        saved_out = dup(tty_fd);
        if (saved_out >= 0) {
            dup2(null_fd, tty_fd);
            // A write it is blocked in is cut short and goes there too.
            writer_interrupt();
        }
    }
    terminfo_send_restore(tty_fd);
    if (termios_saved) tcsetattr(terminfo_restore_fd(tty_fd), TCSANOW, &saved_termios);
    if (saved_out >= 0) {
        if (!writer_busy()) dup2(saved_out, tty_fd);
        close(saved_out);
    }
}

void video_clear_console() {
    // The terminal's own home and erase sequence, written before curses
    // takes the screen (a shell's "clear" would do no more).
    if (video_headless()) return;
    std::fputs("\033[H\033[2J", stdout);
    std::fflush(stdout);
}

void video_leave() {
    // Headless there is no screen to leave: the lines waiting in the queue
    // keep their place ahead of what is printed next.
    if (state.load() == STATE_HEADLESS) return;
    video_restore();
    std::fflush(stdout);
}
