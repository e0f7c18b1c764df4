// A small driver for a real terminal in tests: a detached tmux server of its
// own (its own socket name), one 80 x 25 pane running a command, keys sent,
// the screen captured, the pane's exit status read. The server is killed by
// its socket name only, never any other tmux server.
#pragma once
#include <string>
#include <vector>

struct tmux_session {
    std::string socket;   // -L name, unique per session
    std::string config;   // the configuration file written for it
    bool started = false;
    int watcher = -1;     // the process that ends the server if the test dies first
    tmux_session() = default;
    tmux_session(const tmux_session&) = delete;
    tmux_session& operator=(const tmux_session&) = delete;
    ~tmux_session();      // kills its server
};

// Start a server with one window of width x height running argv in dir with
// the extra environment entries ("NAME=value"). The command runs under a
// small shell wrapper (its arguments are passed as "$@", never parsed) that,
// when the command ends, prints "[exit N]" and the terminal modes
// "[tty icanon echo ]" on the terminal and keeps the pane alive, so the
// state the program left the terminal in can be read. true on success.
// A test killed before its session's destructor runs (a CTest timeout)
// leaves no server behind: a small watcher process, told by the kernel when
// the thread that started the session ends, kills it.
bool tmux_start(tmux_session* s, const std::string& name, const std::string& dir,
                const std::vector<std::string>& env, const std::vector<std::string>& argv,
                int width = 80, int height = 25);
// Send keys in tmux's names ("F1", "Enter", "q", ...), one argument each.
bool tmux_send_keys(tmux_session* s, const std::vector<std::string>& keys);
// Resize the session's window, as a user dragging the terminal would.
bool tmux_resize(tmux_session* s, int width, int height);
// The pane's text, one line per row; with escapes the attributes too (-e).
std::string tmux_capture(tmux_session* s, bool escapes = false);
// Everything the pane printed, the lines scrolled off the top too, with
// lines the terminal wrapped joined again (plain text output).
std::string tmux_capture_history(tmux_session* s);
// One row of the capture (0-based), or "" when there is no such row.
std::string tmux_capture_line(tmux_session* s, int row);
// Wait until text appears in the capture; false after timeout_s.
bool tmux_wait_for(tmux_session* s, const std::string& text, double timeout_s);
// Wait until text is gone from the capture; false after timeout_s.
bool tmux_wait_gone(tmux_session* s, const std::string& text, double timeout_s);
// A tmux format of the pane, e.g. "#{pane_pid}".
std::string tmux_format(tmux_session* s, const std::string& format);
// Wait until the command has ended and return its exit status, or -1 after
// timeout_s.
int tmux_wait_exit(tmux_session* s, double timeout_s);
// The process id of the command (the wrapper's child), or -1.
int tmux_command_pid(tmux_session* s);
// After the command ended: is the terminal back to normal (normal screen,
// cursor visible, canonical input with echo)?
bool tmux_terminal_restored(tmux_session* s);
// Kill the session's own server (the destructor does this too).
void tmux_kill(tmux_session* s);
