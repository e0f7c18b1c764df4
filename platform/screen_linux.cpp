// The display back end: the video buffer of 16-bit cells shown through
// ncursesw, a headless display that prints text lines, and a buffer-only
// display for tests.
//
// Drawing never waits on the terminal. The program's threads only copy
// cells into the video buffer and mark them changed, under the display
// mutex; one display writer thread (the only one that calls ncurses once
// the screen is up) takes a copy of the buffer and sends the changes to the
// terminal with no lock held. A terminal that stops taking output (flow
// control further out, a stalled connection, a pty nobody reads) holds up
// that writer alone, and the screen catches up once the terminal drains.
// Headless lines go the same way through a bounded queue.
#include "platform/screen.h"
#include "platform/clock.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>
// term.h names every capability as a macro; these two clash with ours.
#undef columns
#undef lines

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <mutex>


namespace {

// Largest mode the buffer holds; the program asks for 80 x 25 only.
constexpr int MAX_COLUMNS = 132;
constexpr int MAX_ROWS = 60;
constexpr int MAX_CELLS = MAX_COLUMNS * MAX_ROWS;

enum open_state { STATE_CLOSED, STATE_CURSES, STATE_HEADLESS, STATE_MEMORY };

std::atomic<int> selected_kind{DISPLAY_AUTO};
std::atomic<int> state{STATE_CLOSED};
int mode_columns = 80;
int mode_rows = 25;
uint16_t video_buffer[MAX_CELLS];

// One mutex guards the video buffer and the marks of what changed. It is
// recursive so that a drawing operation can hold it across its cell writes
// and the show it calls. It is never held across a terminal write.
std::recursive_mutex display_mutex;
int dirty_first = 0, dirty_last = 0;   // cells [first, last) changed; display mutex
bool repaint_all = false;               // the whole screen anew; display mutex

// The display writer: woken through its eventfd (also from signal
// handlers); busy while it draws or writes, told to stop by quit.
int writer_fd = -1;
std::atomic<bool> writer_running{false};
std::atomic<bool> writer_busy{false};
std::atomic<bool> writer_quit{false};
std::atomic<bool> resize_pending{false};
std::atomic<int> cursor_wanted{0};     // 0 hidden, 1 normal, 2 very visible
int cursor_shown = 0;                   // the writer's

struct termios saved_termios;
bool termios_saved = false;
int tty_fd = 1;
// A second descriptor of the terminal, non-blocking, for the restore: it
// must never hang on a terminal that takes no output.
int restore_fd = -1;
// The terminal's own sequences that undo the screen set-up (attributes
// off, cursor to the last row and visible, keypad off, normal screen),
// made once at set-up so that a signal handler can send them.
char restore_sequence[512];
int restore_length = 0;
// The terminal's function-key strings F1..F12, for the keyboard back end.
char key_strings[12][24];

bool colour_ready = false;
bool many_colours = false;
bool pair_made[16 * 8 + 1];

// What stopped a terminal on standard output from drawing the screen
// (empty when it can), worked out once.
std::once_flag terminal_checked;
bool terminal_can_draw = true;
char terminal_problem[160];
// The size asked for and the size the terminal had, when it was too small.
int need_columns = 0, need_rows = 0, have_columns_seen = 0, have_rows_seen = 0;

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

// A terminal type name as it may be shown: printable ASCII only, cut short,
// so that nothing from the environment reaches the terminal as a control.
void shown_name(const char* name, char* out, size_t size) {
    size_t n = 0;
    for (const char* c = name; *c != '\0' && n + 1 < size && n < 40; ++c)
        out[n++] = (*c >= 0x20 && *c < 0x7F) ? *c : '?';
    out[n] = '\0';
}

// Can the terminal type of TERM place the cursor? Without cursor
// addressing (dumb, a hard-copy type, an unknown or unset type) the screen
// would come out as garbage, so such a terminal runs headless.
void check_terminal_type() {
    const char* term = std::getenv("TERM");
    const char* tail = ": running without the screen, one line per message";
    if (term == nullptr || term[0] == '\0') {
        std::snprintf(terminal_problem, sizeof terminal_problem, "TERM is not set%s", tail);
        terminal_can_draw = false;
        return;
    }
    char name[48];
    shown_name(term, name, sizeof name);
    int error = 0;
    TERMINAL* before = cur_term;
    if (setupterm(term, 1, &error) != OK) {
        std::snprintf(terminal_problem, sizeof terminal_problem,
                      error == 0 ? "The terminal type \"%s\" is not known here%s"
                                 : "No terminal description for \"%s\" can be read%s",
                      name, tail);
        terminal_can_draw = false;
        return;
    }
    char* address = tigetstr("cup");
    bool can = address != nullptr && address != reinterpret_cast<char*>(-1) && tigetflag("hc") <= 0 &&
               tigetflag("gn") <= 0;
    TERMINAL* probe = cur_term;
    set_curterm(before);
    del_curterm(probe);
    if (!can) {
        std::snprintf(terminal_problem, sizeof terminal_problem,
                      "The terminal type \"%s\" cannot place the cursor%s", name, tail);
        terminal_can_draw = false;
    }
}

bool terminal_usable() {
    std::call_once(terminal_checked, check_terminal_type);
    return terminal_can_draw;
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

// Put one cell into ncurses' screen; the writer only.
void draw_cell(int index, uint16_t cell) {
    int row = index / mode_columns;
    int column = index % mode_columns;
    wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(cell & 0xFF)), 0};
    attr_t extra;
    short pair = colour_pair(cell >> 8, &extra);
    cchar_t cc;
    setcchar(&cc, text, extra, pair, nullptr);
    mvadd_wch(row, column, &cc);
}

void wake_writer() {
    if (writer_fd < 0) return;
    int saved = errno;
    uint64_t one = 1;
    ssize_t ignored = write(writer_fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
}

// Mark cells [first, last) changed and wake the writer if it had nothing
// to do; display mutex held.
void mark_dirty(int first, int last) {
    bool was_clean = dirty_first >= dirty_last && !repaint_all;
    if (first < dirty_first || dirty_first >= dirty_last) dirty_first = first;
    if (last > dirty_last) dirty_last = last;
    if (was_clean) wake_writer();
}

// The terminal changed its size: the writer repaints everything.
void on_window_change(int) {
    resize_pending.store(true);
    wake_writer();
}

// ---- headless lines ------------------------------------------------------------
// Lines wait here for the writer, so a standard output that takes nothing
// (a stalled pipe or journal) never holds up the thread that prints. When
// the queue is full a line is dropped and counted; the count is printed
// once output moves again. Guarded by line_mutex.
constexpr int LINE_SIZE = 32 + MAX_COLUMNS * 4 + 2;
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

// Write the waiting lines; the writer only.
void drain_lines() {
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

// ---- the writer ----------------------------------------------------------------
// Send what changed since the last round to the terminal; no lock is held
// while ncurses writes.
void paint_changes() {
    static uint16_t snapshot[MAX_CELLS];
    int total = mode_columns * mode_rows;
    int first, last;
    bool full;
    {
        std::lock_guard<std::recursive_mutex> guard(display_mutex);
        first = dirty_first;
        last = dirty_last;
        full = repaint_all;
        dirty_first = dirty_last = 0;
        repaint_all = false;
        std::memcpy(snapshot, video_buffer, sizeof(uint16_t) * total);
    }
    if (resize_pending.exchange(false)) {
        int columns = 0, rows = 0;
        if (terminal_size(tty_fd, &columns, &rows) && columns > 0 && rows > 0) resize_term(rows, columns);
        full = true;
    }
    int cursor = cursor_wanted.load();
    if (!full && first >= last && cursor == cursor_shown) return;
    if (full) {
        // Text may have been printed behind ncurses' back (the start-up
        // diagnostics), or the window was resized: everything anew.
        clearok(curscr, TRUE);
        first = 0;
        last = total;
    }
    if (last > total) last = total;
    for (int i = first; i < last; ++i) draw_cell(i, snapshot[i]);
    if (cursor != cursor_shown) {
        curs_set(cursor);
        cursor_shown = cursor;
    }
    refresh();   // the one place that may wait on the terminal
}

void* writer_main(void*) {
    for (;;) {
        pollfd p{writer_fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) real_sleep_ms(100);
        uint64_t count;
        ssize_t ignored = read(writer_fd, &count, sizeof count);
        (void)ignored;
        // busy before quit is looked at, and the restore sets quit before
        // it looks at busy: either this round sees quit, or the restore
        // waits for this round.
        writer_busy.store(true);
        if (!writer_quit.load() && state.load() == STATE_CURSES) paint_changes();
        writer_busy.store(false);
        // Lines may come after the screen is gone (its restore makes the
        // display headless).
        drain_lines();
    }
    return nullptr;
}

bool start_writer() {
    if (writer_running.load()) return true;
    if (writer_fd < 0) writer_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (writer_fd < 0) return false;
    // The stop and hang-up signals stay with the main thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t handle;
    bool ok = pthread_create(&handle, &attr, writer_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (ok) writer_running.store(true);
    return ok;
}

// A terminfo string capability, or nullptr.
const char* capability(const char* name) {
    char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;
    return value;
}

void add_to_restore(const char* text) {
    if (text == nullptr) return;
    int n = static_cast<int>(std::strlen(text));
    if (restore_length + n > static_cast<int>(sizeof restore_sequence)) return;
    std::memcpy(restore_sequence + restore_length, text, n);
    restore_length += n;
}

// Made once ncurses knows the terminal.
void prepare_restore(int rows) {
    restore_length = 0;
    add_to_restore(capability("sgr0"));
    const char* address = capability("cup");
    if (address != nullptr) add_to_restore(tiparm(address, rows - 1, 0));
    add_to_restore(capability("cnorm"));
    add_to_restore(capability("rmkx"));
    add_to_restore(capability("rmcup"));
    for (int k = 0; k < 12; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "kf%d", k + 1);
        const char* value = capability(name);
        key_strings[k][0] = '\0';
        if (value != nullptr && std::strlen(value) < sizeof key_strings[k])
            std::snprintf(key_strings[k], sizeof key_strings[k], "%s", value);
    }
    char path[256];
    if (restore_fd < 0 && ttyname_r(tty_fd, path, sizeof path) == 0)
        restore_fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Send the restore sequence without ever waiting long: a terminal that
// takes nothing for two seconds is left as it is.
void write_restore() {
    int fd = restore_fd >= 0 ? restore_fd : tty_fd;
    const char* p = restore_sequence;
    int left = restore_length;
    int waited_ms = 0;
    while (left > 0) {
        pollfd out{fd, POLLOUT, 0};
        if (poll(&out, 1, 100) <= 0 || !(out.revents & POLLOUT)) {
            if (out.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if ((waited_ms += 100) >= 2000) return;
            continue;
        }
        ssize_t n = write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<int>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// Print one headless line now, or queue it for the writer.
void put_line(const char* line, int n) {
    if (n > LINE_SIZE) n = LINE_SIZE;
    if (!writer_running.load()) {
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
    wake_writer();
}

// Format one headless line: the UTC time of the program's clock, then the
// text. Returns its length.
int format_line(char* line, const char* text_utf8, int text_length) {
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

}  // namespace

// Hooks shared with the keyboard back end (keys_linux.cpp declares them).
bool screen_curses_active() { return state.load() == STATE_CURSES; }
const char* screen_key_string(int k) {
    if (k < 1 || k > 12 || state.load() != STATE_CURSES) return "";
    return key_strings[k - 1];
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
        return kind == DISPLAY_HEADLESS || (kind == DISPLAY_AUTO && (!isatty(1) || !terminal_usable()));
    }
    return false;
}

int video_set_mode(int columns, int rows) {
    // The line that says why a terminal runs headless carries the clock's
    // time: it is made before the display mutex is taken, since the clock
    // is always entered before the display, never after.
    char why[LINE_SIZE];
    int why_length = 0;
    if (selected_kind.load() == DISPLAY_AUTO && isatty(1) && !terminal_usable())
        why_length = format_line(why, terminal_problem, static_cast<int>(std::strlen(terminal_problem)));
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
    if (kind == DISPLAY_HEADLESS || !isatty(1) || !terminal_usable()) {
        if (kind == DISPLAY_AUTO && why_length > 0) put_line(why, why_length);
        state.store(STATE_HEADLESS);
        start_writer();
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
        if (have_columns < columns || have_rows < rows) {
            need_columns = columns;
            need_rows = rows;
            have_columns_seen = have_columns;
            have_rows_seen = have_rows;
            return -1;
        }
    }
    termios_saved = tcgetattr(tty_fd, &saved_termios) == 0;
    choose_utf8_ctype();
    // A stop signal from outside is refused: the clock must not stand still
    // (SIGSTOP still stops the process). It also keeps ncurses from putting
    // in its own handler, which would call into the library from whatever
    // thread the signal meets; the size change has a handler of ours for
    // the same reason.
    signal(SIGTSTP, SIG_IGN);
    struct sigaction winch;
    std::memset(&winch, 0, sizeof winch);
    winch.sa_handler = on_window_change;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, nullptr);
    writer_busy.store(true);
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        writer_busy.store(false);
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
    if (has_colors()) {
        start_color();
        colour_ready = true;
        many_colours = COLORS >= 16;
    }
    curs_set(0);
    cursor_shown = cursor_wanted.load();
    erase();
    refresh();
    prepare_restore(rows);
    writer_busy.store(false);
    state.store(STATE_CURSES);
    if (!start_writer()) {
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
    mark_dirty(first, last);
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
    if (first == 0) {
        bool was_clean = dirty_first >= dirty_last && !repaint_all;
        repaint_all = true;
        if (was_clean) wake_writer();
    }
    mark_dirty(first, last);
}

void video_set_cursor(int start_line, int end_line, int attribute) {
    int wanted = attribute == -1 ? 0 : (end_line - start_line >= 3 ? 2 : 1);
    cursor_wanted.store(wanted);
    std::lock_guard<std::recursive_mutex> guard(display_mutex);
    if (state.load() == STATE_CURSES) wake_writer();
}

void video_print_row(const uint16_t* cells, int count) {
    if (cells == nullptr || count <= 0) return;
    // Room for every cell as a 4-byte UTF-8 sequence.
    char text[MAX_COLUMNS * 4];
    if (count > MAX_COLUMNS) count = MAX_COLUMNS;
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
    put_line(line, format_line(line, text, n));
}

void video_restore() {
    int s = state.load();
    if (s == STATE_HEADLESS) {
        // The lines still queued go out first, for a while: a standard
        // output that takes nothing for five seconds keeps the rest.
        for (int i = 0; i < 500 && writer_running.load() && (line_count.load() > 0 || writer_busy.load()); ++i)
            real_sleep_ms(10);
        return;
    }
    if (s != STATE_CURSES) return;
    int expected = STATE_CURSES;
    if (!state.compare_exchange_strong(expected, STATE_HEADLESS)) return;
    // The writer stops drawing; a write it has under way is given half a
    // second (the terminal may have stopped taking output), then the
    // terminal is put back regardless. Nothing here calls into ncurses or
    // takes a lock, so this is safe from a signal handler.
    writer_quit.store(true);
    wake_writer();
    for (int i = 0; i < 50 && writer_busy.load(); ++i) real_sleep_ms(10);
    write_restore();
    if (termios_saved) tcsetattr(restore_fd >= 0 ? restore_fd : tty_fd, TCSANOW, &saved_termios);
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
