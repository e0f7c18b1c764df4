// The status report thread and the log file's header and rows.
#pragma once
#include <cstdio>

void print_thread(void* result);
// The two status lines (81-byte buffers), for tests.
void format_ensemble_line(char out[81]);
void format_loop_line(char out[81]);
// Log file pieces.
void write_log_header(FILE* f);
