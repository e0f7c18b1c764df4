// The function keys and the About panel. One table says, for each key of
// the bar, its scan code, its label, the label it shows highlighted while
// its switch is on, and its command; the screen draws the labels it is
// given, the key thread runs the commands.
#pragma once

struct function_key {
    int scan_code;             // as the keyboard gives it, after the 0
    const char* label;         // on the bar ("----" for a key without a command)
    const char* alternate;     // shown highlighted while the key's switch is on; nullptr: no switch
    void (*command)(int key);  // given the key's place in the table; nullptr: no command
};
// F1 ... F12, in the order of the bar.
extern const function_key function_keys[12];
// The table's labels, in the form init_screen takes them.
const char* const* function_key_labels();

// Bring up the keys: the stops that wait for a key end the key thread
// first, the discipline's quick-sync changes show on the F6 label, and the
// key thread starts. Its identifier (also in fkey_thread_id), or -1 when
// it cannot be started.
int fkey_start();
// The F6 label as the quick-sync request stands: highlighted while it is
// pending, plain once it was used.
void fkey_show_quick_sync(bool pending);

void fkey_interface_thread(void* unused);
void show_about();
// Start the log as F11 does (CHRONARK_LOG=on), before the key thread runs:
// the same name, header and rows; F11 ends it and starts a new one later.
// A log that cannot be opened then ends the start ("Unable to open log");
// one F11 cannot open is told on message line 0 and logging stays off.
void start_log_at_start_up();
// One key command with data_lock already held by the caller (for tests).
void run_key_command(int scan_code);
