// What the terminal's other back-end files (the display writer, the
// headless lines, the keyboard) need of the terminal itself
// (terminal_linux.cpp). Not for use outside platform/.
#pragma once

enum terminal_state { STATE_CLOSED, STATE_CURSES, STATE_HEADLESS, STATE_MEMORY };
// What the display is now (one of terminal_state).
int terminal_current_state();
// Is the full screen up (ncurses drawing on the terminal)?
bool terminal_curses_active();
// The terminal's own string for function key k (1..12), or "" when the
// screen is not up or the terminal has none.
const char* terminal_key_string(int k);
// The descriptor the screen is drawn on.
int terminal_fd();
// The size of the terminal on fd; false when it cannot be had.
bool terminal_size(int fd, int* columns, int* rows);
// A pause in real time, whatever clock the program runs on.
void terminal_sleep_ms(int ms);
