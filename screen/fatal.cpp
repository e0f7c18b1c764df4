// The ways the program ends: fatal stops, refusals and the normal end.
#include "screen/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel_time.h"
#include "platform/keys.h"
#include "platform/publish.h"
#include "platform/slew.h"
#include "platform/terminal.h"
#include "screen/screen.h"
#include "screen/text.h"

#ifdef CHRONARK_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<void (*)()> before_key_wait{nullptr};

// What others read says the run is over before a fatal stop waits for its
// key (which may come late or never on a console): the metrics say
// unsynchronised, the status file is gone, the kernel is told.
void leave_outputs() {
    publish_end();
    kernel_time_release();
}

void prepare_key_wait() {
    leave_outputs();
    void (*hook)() = before_key_wait.load();
    if (hook != nullptr) hook();
}

}  // namespace

void fatal_set_before_key_wait(void (*hook)()) { before_key_wait.store(hook); }

[[noreturn]] void end_program(int status) {
    // A slew cut short leaves the clock at its own rate, never 10 % off.
    clock_slew_close();
    // The kernel must not go on believing a clock nobody keeps any more,
    // nor anyone reading the metrics or the status.
    leave_outputs();
    video_restore();
    std::fflush(nullptr);
#ifdef CHRONARK_LEAK_CHECK
    // The sanitizer build looks for leaks here, the last moment everything
    // still in use is reachable: _Exit skips the check at exit. The other
    // threads are stopped while it looks; a leak is reported and ends the
    // run as any sanitizer error does (exit code, abort_on_error).
    __lsan_do_leak_check();
#endif
    // Other threads may still run; _exit ends them with the process without
    // running destructors of state they use.
    std::_Exit(status);
}

[[noreturn]] void print_and_exit(const char* text, int status) {
    prepare_key_wait();
    // Standard-output messages need the normal screen to be readable.
    video_leave();
    video_print_text(text);
    key_wait_any();
    end_program(status);
}

[[noreturn]] void report_open_failure(const char* file_name) { report_open_failure_note(file_name, ""); }

[[noreturn]] void report_open_failure_note(const char* file_name, const char* note) {
    char text[8400];
    std::snprintf(text, sizeof text, "Unable to open %s, press a key to exit\n%s", file_name,
                  note != nullptr ? note : "");
    print_and_exit(text, 1);
}

[[noreturn]] void report_bad_cfg_line(int line_number) {
    char text[100];
    std::snprintf(text, sizeof text, "Line %d of this file is incorrect!\nPress a key to exit\n",
                  line_number);
    print_and_exit(text, 1);
}

[[noreturn]] void fatal_stop(const char* text) {
    if (screen_buffer != nullptr) {
        prepare_key_wait();
        show_message(text, screen_buffer, 0, ALIGN_CENTRE);
        key_wait_any();
        end_program(1);
    }
    char line[200];
    std::snprintf(line, sizeof line, "%s\n", text);
    print_and_exit(line, 1);
}
