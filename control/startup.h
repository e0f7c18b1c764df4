// Start-up: the single instance, the configuration, the restored clock
// state, the locks and events, the screen and the function-key thread.
#pragma once
#include <cstdint>

// Start-up steps 1..16; returns 0 to go on with the cycles. On any refusal
// it does not return.
int start_up(int argc, char** argv);

// Pure pieces, for tests.
// The request's poll exponent for an interval (log2, rounded down).
int compute_poll_exponent(int32_t interval);
// The polling interval as the command line and cfg_data's line 2 give it:
// decimal digits alone ("16abc", "1e3", "0x10", "+16", " 16" and "" are
// refused), at most POLL_INTERVAL_MAX; a leading minus is taken (within 32
// bits) so that start-up refuses a negative interval by its own message.
// True with *out set, or false.
enum { POLL_INTERVAL_MAX = 65536 };
bool parse_poll_interval(const char* text, int32_t* out);
// Read cfg_data: 0, or the line number that is bad (1 or 2), or -1 when it
// cannot be opened. Fills the server names, server_count and the interval.
// more_than_22 is set when lines were left over.
int read_cfg_data(const char* path, int32_t* interval, bool* more_than_22);
