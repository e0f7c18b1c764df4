// The console's state: the log file and the report's hand-over.
#include "console/console.h"

std::atomic<uint8_t> log_enabled{0};
FILE* log_file = nullptr;
char log_name[260] = "";
mutex_sem log_lock;
event_sem print_done_event;
int page_cursor = 0;
int fkey_thread_id = 0;

void console_reset() {
    log_enabled.store(0);
    log_file = nullptr;
    log_name[0] = '\0';
    page_cursor = 0;
    fkey_thread_id = 0;
}
