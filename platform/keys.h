// The console keyboard: keys read without echo, function keys as 0 followed
// by the PC scan code (F1..F10 = 59..68, F11 = 133, F12 = 134).
#pragma once

enum { SCAN_F1 = 59, SCAN_F2 = 60, SCAN_F3 = 61, SCAN_F4 = 62, SCAN_F5 = 63, SCAN_F6 = 64,
       SCAN_F7 = 65, SCAN_F8 = 66, SCAN_F9 = 67, SCAN_F10 = 68, SCAN_F11 = 133, SCAN_F12 = 134 };

// The key thread's wait: one key read without echo, its byte, or 0 and then
// the scan code on the next call. Without a terminal, or once its input has
// ended, it blocks until the thread is killed (the thread ends here). It
// waits on standard input itself (poll), so an idle keyboard costs nothing.
int key_next();
// Wait for one key press for a fatal stop. End of input (no terminal,
// closed standard input) counts as a key, so this never hangs.
void key_wait_any();

// The decoding of terminal input into keys, for the back end and tests.
// Escape sequences of F1..F12 (the terminal's own, from its description,
// and those of the common terminal types) become 0 and the scan code; other
// escape sequences are swallowed whole; a NUL is dropped; every other byte
// is a key of its own.
struct key_decoder {
    unsigned char pending[16];
    int count = 0;
    bool swallow = false;   // inside a sequence too long to keep, up to its end
};
enum { KEY_CTRL_C = 0x03 };
// Feed one byte; the keys it completes go to out (at most 4); their number.
int key_decode(key_decoder* d, unsigned char byte, int out[4]);
// Nothing more came for a while: a lone escape is a key, the rest of an
// unfinished sequence is dropped. Keys to out (at most 4); their number.
int key_decode_timeout(key_decoder* d, int out[4]);
// Is a sequence under way (so the reader waits briefly for its rest)?
inline bool key_decode_pending(const key_decoder* d) { return d->count > 0; }
