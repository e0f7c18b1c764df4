// The ways the program ends: the fatal stops that show a message and wait
// for a key, the refusals, and the normal end. Every part may call them.
#pragma once

// Called by every stop that waits for a key, before it waits: the console
// ends its key thread there, so that thread cannot take the key (or run its
// command) meanwhile. Installed once at start-up; none until then.
void fatal_set_before_key_wait(void (*hook)());

// Print "Unable to open %s, press a key to exit\n", wait for a key, exit 1.
[[noreturn]] void report_open_failure(const char* file_name);
// The same, with note (one or more lines, each ending in a line feed)
// printed after that line and before the wait.
[[noreturn]] void report_open_failure_note(const char* file_name, const char* note);
// Print "Line %d of this file is incorrect!\n", "Press a key to exit\n",
// wait for a key, exit 1.
[[noreturn]] void report_bad_cfg_line(int line_number);
// Show text centred on message line 0 (or print it before the screen
// exists), wait for a key, restore the terminal and exit 1.
[[noreturn]] void fatal_stop(const char* text);
// Print a message on standard output (leaving the full screen first when it
// is up), wait for a key, exit with status.
[[noreturn]] void print_and_exit(const char* text, int status);
// Restore the terminal, flush files and end the process.
[[noreturn]] void end_program(int status);
