// What the terminal's description (terminfo) tells the display: whether the
// terminal type can draw the screen at all, the sequences that undo the
// screen set-up (sent on every way out, also from a signal handler), and
// the function keys' own strings.
#pragma once

// Can the terminal type of TERM place the cursor? Worked out once. When it
// cannot, terminfo_problem() says why, as the line the headless display
// prints first.
bool terminfo_usable();
const char* terminfo_problem();

// Once ncurses knows the terminal on fd (its screen has rows rows): read
// the restore sequence and the function keys' strings, and open a second,
// non-blocking descriptor of the terminal for the restore.
void terminfo_prepare_restore(int fd, int rows);
// The descriptor the restore writes to: the non-blocking one, or fd.
int terminfo_restore_fd(int fd);
// Send the restore sequence without ever waiting long: a terminal that
// takes nothing for two seconds is left as it is. Takes no lock and calls
// nothing of ncurses, so a signal handler may call it.
void terminfo_send_restore(int fd);
// The string of function key k (1..12) as the description gives it, or "".
const char* terminfo_key_string(int k);
