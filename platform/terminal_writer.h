// The display writer: the one thread that sends the video buffer's changes
// to the terminal through ncurses once the screen is up, and writes the
// headless lines that wait for it. Drawing threads only mark what changed.
#pragma once

// Start the writer (once; later calls only say whether it runs).
bool writer_start();
// Is the writer running?
bool writer_running();
// Is the writer drawing or writing just now? The screen set-up holds the
// mark itself while it brings up ncurses, so a restore waits for that too.
bool writer_busy();
void writer_set_busy(bool busy);
// Wake the writer: something is to be sent. Safe in a signal handler.
void writer_wake();
// Cells [first, last) of the video buffer changed; display mutex held.
// Wakes the writer if it had nothing to do.
void writer_mark(int first, int last);
// Everything is to be painted anew (text may have been printed behind
// ncurses' back); display mutex held.
void writer_repaint_all();
// The cursor the writer is to show: 0 hidden, 1 normal, 2 very visible.
void writer_want_cursor(int wanted);
// The screen set-up: colours if the terminal has them, the cursor hidden.
void writer_curses_started();
// A size change of the terminal makes the writer repaint everything.
void writer_watch_window_size();
// The writer stops drawing; a write it has under way is given half a
// second (the terminal may have stopped taking output). Takes no lock and
// calls nothing of ncurses, so a signal handler may call it.
void writer_stop();
// Cut short a write the writer is blocked in (it is tried again, so this
// serves once its descriptor leads somewhere that takes it). Safe in a
// signal handler.
void writer_interrupt();
