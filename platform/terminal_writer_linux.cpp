// The display writer thread. The program's threads only copy cells into
// the video buffer and mark them changed, under the display mutex; the
// writer (the only caller of ncurses once the screen is up) takes a copy
// of the buffer and sends the changes to the terminal with no lock held.
// A terminal that stops taking output (flow control further out, a stalled
// connection, a pty nobody reads) holds up the writer alone, and the
// screen catches up once the terminal drains.
#include "platform/terminal_writer.h"
#include "platform/code_page.h"
#include "platform/terminal.h"
#include "platform/terminal_lines.h"
#include "platform/terminal_private.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int MAX_CELLS = VIDEO_MAX_COLUMNS * VIDEO_MAX_ROWS;

// Woken through its eventfd (also from signal handlers); busy while it
// draws or writes, told to stop by quit.
int writer_fd = -1;
pthread_t writer_thread;
std::atomic<bool> running{false};
std::atomic<bool> busy{false};
std::atomic<bool> quit{false};
std::atomic<bool> resize_pending{false};
std::atomic<int> cursor_wanted{0};     // 0 hidden, 1 normal, 2 very visible
int cursor_shown = 0;                   // the writer's

int dirty_first = 0, dirty_last = 0;   // cells [first, last) changed; display mutex
bool repaint_all = false;               // the whole screen anew; display mutex

bool colour_ready = false;
bool many_colours = false;
bool pair_made[16 * 8 + 1];

// PC colour number (bits 0-2) -> curses colour number.
constexpr short pc_to_curses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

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

// Put one cell into ncurses' screen.
void draw_cell(int index, int columns, uint16_t cell) {
    int row = index / columns;
    int column = index % columns;
    wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(cell & 0xFF)), 0};
    attr_t extra;
    short pair = colour_pair(cell >> 8, &extra);
    cchar_t cc;
    setcchar(&cc, text, extra, pair, nullptr);
    mvadd_wch(row, column, &cc);
}

// Sent to the writer to cut short a write it is blocked in; does nothing
// else (installed without SA_RESTART, so the write returns).
constexpr int INTERRUPT_SIGNAL = SIGURG;
void on_interrupt(int) {}

// The terminal changed its size: the writer repaints everything.
void on_window_change(int) {
    resize_pending.store(true);
    writer_wake();
}

// Send what changed since the last round to the terminal; no lock is held
// while ncurses writes.
void paint_changes() {
    static uint16_t snapshot[MAX_CELLS];
    video_mode_info mode;
    int first, last;
    bool full;
    display_lock();
    video_get_mode(&mode);
    int total = mode.columns * mode.rows;
    first = dirty_first;
    last = dirty_last;
    full = repaint_all;
    dirty_first = dirty_last = 0;
    repaint_all = false;
    std::memcpy(snapshot, video_get_buffer(nullptr), sizeof(uint16_t) * total);
    display_unlock();
    if (resize_pending.exchange(false)) {
        int columns = 0, rows = 0;
        if (terminal_size(terminal_fd(), &columns, &rows) && columns > 0 && rows > 0) resize_term(rows, columns);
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
    for (int i = first; i < last; ++i) draw_cell(i, mode.columns, snapshot[i]);
    if (cursor != cursor_shown) {
        curs_set(cursor);
        cursor_shown = cursor;
    }
    refresh();   // the one place that may wait on the terminal
}

void* writer_main(void*) {
    for (;;) {
        pollfd p{writer_fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) terminal_sleep_ms(100);
        uint64_t count;
        ssize_t ignored = read(writer_fd, &count, sizeof count);
        (void)ignored;
        // busy before quit is looked at, and the restore sets quit before
        // it looks at busy: either this round sees quit, or the restore
        // waits for this round.
        busy.store(true);
        if (!quit.load() && terminal_current_state() == STATE_CURSES) paint_changes();
        busy.store(false);
        // Lines may come after the screen is gone (its restore makes the
        // display headless).
        lines_drain();
    }
    return nullptr;
}

}  // namespace

bool writer_start() {
    if (running.load()) return true;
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
    // The interrupt is the writer's alone: it runs with it open, the rest
    // of the program (the caller now, the threads it starts later) with it
    // blocked, so no other thread's wait is ever cut short by it.
    sigset_t writer_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &writer_mask);
    sigdelset(&writer_mask, INTERRUPT_SIGNAL);
    pthread_sigmask(SIG_SETMASK, &writer_mask, nullptr);
    struct sigaction interrupt;
    std::memset(&interrupt, 0, sizeof interrupt);
    interrupt.sa_handler = on_interrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(INTERRUPT_SIGNAL, &interrupt, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    bool ok = pthread_create(&writer_thread, &attr, writer_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    sigaddset(&old, INTERRUPT_SIGNAL);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (ok) running.store(true);
    return ok;
}

bool writer_running() { return running.load(); }
bool writer_busy() { return busy.load(); }
void writer_set_busy(bool value) { busy.store(value); }

void writer_wake() {
    if (writer_fd < 0) return;
    int saved = errno;
    uint64_t one = 1;
    ssize_t ignored = write(writer_fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
}

void writer_mark(int first, int last) {
    bool was_clean = dirty_first >= dirty_last && !repaint_all;
    if (first < dirty_first || dirty_first >= dirty_last) dirty_first = first;
    if (last > dirty_last) dirty_last = last;
    if (was_clean) writer_wake();
}

void writer_repaint_all() {
    bool was_clean = dirty_first >= dirty_last && !repaint_all;
    repaint_all = true;
    if (was_clean) writer_wake();
}

void writer_want_cursor(int wanted) { cursor_wanted.store(wanted); }

void writer_curses_started() {
    if (has_colors()) {
        start_color();
        colour_ready = true;
        many_colours = COLORS >= 16;
    }
    curs_set(0);
    cursor_shown = cursor_wanted.load();
}

void writer_watch_window_size() {
    struct sigaction winch;
    std::memset(&winch, 0, sizeof winch);
    winch.sa_handler = on_window_change;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, nullptr);
}

void writer_interrupt() {
    if (running.load()) pthread_kill(writer_thread, INTERRUPT_SIGNAL);
}

void writer_stop() {
    quit.store(true);
    writer_wake();
    for (int i = 0; i < 50 && busy.load(); ++i) terminal_sleep_ms(10);
}
