// The display back end: the video buffer of 16-bit cells shown through
// ncursesw, a headless display that prints text lines, and a buffer-only
// display for tests.
#include "platform/screen.h"
#include "platform/clock.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <mutex>


namespace {

// Largest mode the buffer holds; the program asks for 80 x 25 only.
constexpr int MAX_COLUMNS = 132;
constexpr int MAX_ROWS = 60;

enum open_state { STATE_CLOSED, STATE_CURSES, STATE_HEADLESS, STATE_MEMORY };

std::atomic<int> selected_kind{DISPLAY_AUTO};
std::atomic<int> state{STATE_CLOSED};
int mode_columns = 80;
int mode_rows = 25;
uint16_t video_buffer[MAX_COLUMNS * MAX_ROWS];

// One mutex serialises every ncurses call and every access to the video
// buffer. It is recursive so that a drawing operation can hold it across
// its cell writes and the refresh it calls. The restore on the way out only
// tries it for a while, so it never waits long on a thread that is mid-call.
std::recursive_mutex display_mutex;
// Set while ncurses is inside a call, so a restore from a signal path knows
// it must not call into ncurses and writes fixed sequences instead.
std::atomic<bool> in_curses_call{false};

struct termios saved_termios;
bool termios_saved = false;
int tty_fd = 1;

bool colour_ready = false;
bool many_colours = false;
bool pair_made[16 * 8 + 1];

// PC colour number (bits 0-2) -> curses colour number.
constexpr short pc_to_curses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void real_sleep_ms(int ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

bool terminal_size(int fd, int* columns, int* rows) {
    struct winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    return true;
}

// ncursesw draws wide characters only under a UTF-8 character type; take the
// user's locale for LC_CTYPE only (numbers keep the "C" form everywhere) and
// fall back to C.UTF-8 when the user's is not UTF-8.
void choose_utf8_ctype() {
    const char* got = std::setlocale(LC_CTYPE, "");
    if (got == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.utf8");
    }
}

short colour_pair(int attribute, attr_t* extra) {
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;   // bit 7 (blink) is not shown
    *extra = A_NORMAL;
    if (!colour_ready) return 0;
    short index = static_cast<short>(1 + fg * 8 + bg);
    if (!pair_made[index]) {
        short curses_fg = pc_to_curses[fg & 7];
        if (fg & 8) {
            if (many_colours) curses_fg = static_cast<short>(curses_fg + 8);
        }
        init_pair(index, curses_fg, pc_to_curses[bg]);
        pair_made[index] = true;
    }
    if ((fg & 8) && !many_colours) *extra = A_BOLD;
    return index;
}

// Draw one cell of the video buffer; display mutex held.
void draw_cell(int index) {
    uint16_t cell = video_buffer[index];
    int row = index / mode_columns;
    int column = index % mode_columns;
    wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(cell & 0xFF)), 0};
    attr_t extra;
    short pair = colour_pair(cell >> 8, &extra);
    cchar_t cc;
    setcchar(&cc, text, extra, pair, nullptr);
    mvadd_wch(row, column, &cc);
}

void write_fixed_restore() {
    // Attributes off, cursor visible, keypad off, normal screen.
    static const char sequence[] = "\033[0m\033[?25h\033[?1l\033>\033[?1049l";
    ssize_t ignored = write(tty_fd, sequence, sizeof sequence - 1);
    (void)ignored;
    if (termios_saved) tcsetattr(tty_fd, TCSANOW, &saved_termios);
}

}  // namespace

// Hooks shared with the keyboard back end (keys_linux.cpp declares them).
bool screen_curses_active() { return state.load() == STATE_CURSES; }
void screen_curses_call_begin() { in_curses_call.store(true); }
void screen_curses_call_end() { in_curses_call.store(false); }

// The terminal changed its size: repaint every cell from the video buffer,
// so a window made smaller and then large again shows the whole screen
// without waiting for the program to draw each part anew. Called by the key
// reader inside its own curses call, display mutex held.
void screen_curses_redraw() {
    if (state.load() != STATE_CURSES) return;
    clearok(curscr, TRUE);
    for (int i = 0; i < mode_columns * mode_rows; ++i) draw_cell(i);
    refresh();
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
        return kind == DISPLAY_HEADLESS || (kind == DISPLAY_AUTO && !isatty(1));
    }
    return false;
}

int video_set_mode(int columns, int rows) {
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    if (columns < 1 || rows < 1 || columns > MAX_COLUMNS || rows > MAX_ROWS) return -1;
    if (state.load() == STATE_CURSES) return 0;
    mode_columns = columns;
    mode_rows = rows;
    std::memset(video_buffer, 0, sizeof video_buffer);
    int kind = selected_kind.load();
    if (kind == DISPLAY_MEMORY) {
        state.store(STATE_MEMORY);
        return 0;
    }
    if (kind == DISPLAY_HEADLESS || !isatty(1)) {
        state.store(STATE_HEADLESS);
        return 0;
    }
    tty_fd = 1;
    int have_columns = 0, have_rows = 0;
    if (!terminal_size(tty_fd, &have_columns, &have_rows)) return -1;
    if (have_columns < columns || have_rows < rows) {
        // Ask the terminal once to resize, give it half a second, then ask
        // the size afresh.
        char request[32];
        int n = std::snprintf(request, sizeof request, "\033[8;%d;%dt", rows, columns);
        ssize_t ignored = write(tty_fd, request, n);
        (void)ignored;
        real_sleep_ms(500);
        if (!terminal_size(tty_fd, &have_columns, &have_rows)) return -1;
        if (have_columns < columns || have_rows < rows) return -1;
    }
    termios_saved = tcgetattr(tty_fd, &saved_termios) == 0;
    choose_utf8_ctype();
    // A stop signal from outside is refused: the clock must not stand still
    // (SIGSTOP still stops the process). It also keeps ncurses from putting
    // in its own handler, which would call into the library from whatever
    // thread the signal meets.
    signal(SIGTSTP, SIG_IGN);
    screen_curses_call_begin();
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        screen_curses_call_end();
        return -1;
    }
    set_term(screen);
    // Raw input without flow control: Ctrl-S, Ctrl-Q, Ctrl-\ and Ctrl-Z are
    // keys like any other, so nothing typed at the terminal can stop the
    // output (and with it the program) or end or suspend the process. The
    // keyboard back end turns Ctrl-C into the orderly end itself.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(50);
    nodelay(stdscr, TRUE);
    if (has_colors()) {
        start_color();
        colour_ready = true;
        many_colours = COLORS >= 16;
    }
    curs_set(0);
    erase();
    refresh();
    screen_curses_call_end();
    state.store(STATE_CURSES);
    return 0;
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
    screen_curses_call_begin();
    for (int i = first; i < last; ++i) draw_cell(i);
    refresh();
    screen_curses_call_end();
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
    screen_curses_call_begin();
    // A clear that starts at the top-left corner repaints everything: text
    // may have been printed on standard output behind ncurses' back (the
    // start-up diagnostics).
    if (first == 0) clearok(curscr, TRUE);
    for (int i = first; i < last; ++i) draw_cell(i);
    refresh();
    screen_curses_call_end();
}

void video_set_cursor(int start_line, int end_line, int attribute) {
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    if (state.load() != STATE_CURSES) return;
    screen_curses_call_begin();
    if (attribute == -1) curs_set(0);
    else curs_set(end_line - start_line >= 3 ? 2 : 1);
    refresh();
    screen_curses_call_end();
}

void video_print_row(const uint16_t* cells, int count) {
    if (cells == nullptr || count <= 0) return;
    // Room for every cell as a 4-byte UTF-8 sequence and the newline.
    char line[32 + MAX_COLUMNS * 4 + 2];
    if (count > MAX_COLUMNS) count = MAX_COLUMNS;
    auto blank = [cells](int i) { return (cells[i] & 0xFF) == ' ' || (cells[i] & 0xFF) == 0; };
    int end = count;
    while (end > 0 && blank(end - 1)) --end;
    // Headless output is read by people and by the journal: each line
    // carries the UTC time of the program's clock, and the blanks that
    // only centre a text on the screen are dropped.
    int start = 0;
    while (start < end && blank(start)) ++start;
    time_t now = static_cast<time_t>(clock_now());
    struct tm utc;
    gmtime_r(&now, &utc);
    int n = static_cast<int>(strftime(line, 32, "%Y-%m-%dT%H:%M:%SZ ", &utc));
    for (int i = start; i < end; ++i) n += utf8_encode(cp437_to_unicode(cells[i] & 0xFF), line + n);
    line[n++] = '\n';
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    std::fwrite(line, 1, n, stdout);
    std::fflush(stdout);
}

void video_restore() {
    if (state.load() != STATE_CURSES) return;
    // A thread (or the code this signal interrupted) may be inside ncurses:
    // give it a moment, then fall back to fixed sequences and the saved
    // terminal modes, which need no library state.
    for (int i = 0; i < 20 && in_curses_call.load(); ++i) real_sleep_ms(10);
    int expected = STATE_CURSES;
    if (!state.compare_exchange_strong(expected, STATE_HEADLESS)) return;
    bool locked = false;
    for (int i = 0; i < 30 && !in_curses_call.load(); ++i) {
        if ((locked = display_mutex.try_lock())) break;
        real_sleep_ms(10);
    }
    if (locked && in_curses_call.load()) {
        display_mutex.unlock();
        locked = false;
    }
    if (locked) {
        in_curses_call.store(true);
        curs_set(1);
        endwin();
        in_curses_call.store(false);
        display_mutex.unlock();
        if (termios_saved) tcsetattr(tty_fd, TCSANOW, &saved_termios);
        return;
    }
    write_fixed_restore();
}

void video_leave() {
    video_restore();
    std::fflush(stdout);
}

uint32_t cp437_to_unicode(uint8_t byte) {
    // 0x00 is shown as a blank; 0x01-0x1F and 0x7F are the PC's graphic
    // characters, 0x80-0xFF the code page's upper half.
    static const uint16_t low[32] = {
        0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
        0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
        0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
        0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
    static const uint16_t high[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
        0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
        0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
        0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
        0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
        0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
        0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
        0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
        0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
        0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
        0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
        0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
        0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
    if (byte < 0x20) return low[byte];
    if (byte == 0x7F) return 0x2302;
    if (byte < 0x80) return byte;
    return high[byte - 0x80];
}

int utf8_encode(uint32_t code_point, char* out) {
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    if (code_point > 0x10FFFF) return utf8_encode(0xFFFD, out);
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}
