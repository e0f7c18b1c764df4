// The terminal's description: the type check, the restore sequence and
// the function keys' strings, all read through terminfo.
#include "platform/terminal_terminfo.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// What stopped a terminal on standard output from drawing the screen
// (empty when it can), worked out once.
std::once_flag terminal_checked;
bool terminal_can_draw = true;
char terminal_problem[160];

// A second descriptor of the terminal, non-blocking, for the restore: it
// must never hang on a terminal that takes no output. It is given two
// seconds, looking every 10 ms.
int restore_fd = -1;
constexpr int RESTORE_WAIT_MS = 2000;
constexpr int RESTORE_LOOK_MS = 10;
// The terminal's own sequences that undo the screen set-up (attributes
// off, cursor to the last row and visible, keypad off, normal screen),
// made once at set-up so that a signal handler can send them.
char restore_sequence[512];
int restore_length = 0;
// The terminal's function-key strings F1..F12, for the keyboard back end.
char key_strings[12][24];

// A terminal type name as it may be shown: printable ASCII only, cut short,
// so that nothing from the environment reaches the terminal as a control.
void shown_name(const char* name, char* out, size_t size) {
    size_t n = 0;
    for (const char* c = name; *c != '\0' && n + 1 < size && n < 40; ++c)
        out[n++] = (*c >= 0x20 && *c < 0x7F) ? *c : '?';
    out[n] = '\0';
}

// Without cursor addressing (dumb, a hard-copy type, an unknown or unset
// type) the screen would come out as garbage, so such a terminal runs
// headless.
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

}  // namespace

bool terminfo_usable() {
    std::call_once(terminal_checked, check_terminal_type);
    return terminal_can_draw;
}

const char* terminfo_problem() { return terminal_problem; }

void terminfo_prepare_restore(int fd, int rows) {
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
    if (restore_fd < 0 && ttyname_r(fd, path, sizeof path) == 0)
        restore_fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int terminfo_restore_fd(int fd) { return restore_fd >= 0 ? restore_fd : fd; }

void terminfo_send_restore(int fd) {
    fd = terminfo_restore_fd(fd);
    const char* p = restore_sequence;
    int left = restore_length;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // The restore goes first in line: drawing that the terminal has not
        // taken yet (a stopped terminal, a pty nobody reads) is dropped
        // before it, so whatever the terminal takes next is the restore.
        // Only before its first byte is out: a flush later would cut it.
        if (left == restore_length) tcflush(fd, TCOFLUSH);
        ssize_t n = write(fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= static_cast<int>(n);
            if (left == 0) return;
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        // No room, or the display writer is inside a write of its own
        // (which holds the terminal until it is done): look again shortly,
        // for two seconds at most.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= RESTORE_WAIT_MS) return;
        pollfd out{fd, POLLOUT, 0};
        if (poll(&out, 1, RESTORE_LOOK_MS) > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        timespec pause{0, RESTORE_LOOK_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

const char* terminfo_key_string(int k) {
    if (k < 1 || k > 12) return "";
    return key_strings[k - 1];
}
