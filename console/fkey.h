// The function-key thread and the About panel.
#pragma once

void fkey_interface_thread(void* unused);
void show_about();
// One key command with data_lock already held by the caller (for tests).
void run_key_command(int scan_code);
