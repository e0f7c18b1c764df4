// The console keyboard: kbhit/getch with function keys as 0 followed by the
// PC scan code (F1..F10 = 59..68, F11 = 133, F12 = 134).
#pragma once

enum { SCAN_F1 = 59, SCAN_F2 = 60, SCAN_F6 = 64, SCAN_F7 = 65, SCAN_F10 = 68,
       SCAN_F11 = 133, SCAN_F12 = 134 };

// Is a key waiting? Headless (no terminal) never has one.
bool key_hit();
// Read one key without echo: its byte, or 0 and then the scan code on the
// next call. A killed thread ends here.
int key_get();
// Wait for one key press for a fatal stop. End of input (no terminal,
// closed standard input) counts as a key, so this never hangs.
void key_wait_any();
