// The console's state: the log file and the report's hand-over.
#include "console/state.h"

// The start values are those of console_reset, which the program runs first.
std::atomic<uint8_t> log_enabled;
FILE* log_file;
char log_name[260];
mutex_sem log_lock;
event_sem print_done_event;
int page_cursor;
int fkey_thread_id;

void console_reset() {
    log_enabled.store(0);
    log_file = nullptr;
    log_name[0] = '\0';
    page_cursor = 0;
    fkey_thread_id = 0;
}
