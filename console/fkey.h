// The function-key thread and the About panel.
#pragma once

void fkey_interface_thread(void* unused);
void show_about();
// Start the log as F11 does (CHRONARK_LOG=on), before the key thread runs:
// the same name, header and rows; F11 ends it and starts a new one later.
void start_log_at_start_up();
// One key command with data_lock already held by the caller (for tests).
void run_key_command(int scan_code);
