// The virtual-clock notice: the default clock is the process's own, and a
// user who watches "Local Clock Adjusted by" must not think the machine's
// clock is being kept.
#include "control/clock_notice.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/terminal.h"
#include "screen/screen.h"
#include "screen/text.h"

namespace {

// Each half fits a message line (78 columns); headless, they make one line.
const char* const notice_first = "Virtual clock: this machine's clock is not touched";
const char* const notice_second = "To keep it, run with CHRONARK_CLOCK=system or as the chronark service";

bool on_virtual_clock() { return clock_current_backend() == CLOCK_VIRTUAL; }

}  // namespace

// Like every line of the usage text, no wider than the 80 columns the
// program asks of its terminal.
const char* const clock_notice_help_line =
    "Virtual clock by default: only CHRONARK_CLOCK=system keeps the machine's clock\n";

void clock_notice_print() {
    if (!on_virtual_clock() || !video_headless()) return;
    char line[200];
    std::snprintf(line, sizeof line, "%s. %s\n", notice_first, notice_second);
    video_print_text(line);
}

void clock_notice_show() {
    if (!on_virtual_clock() || video_headless() || screen_buffer == nullptr) return;
    show_message(notice_first, screen_buffer, 1, ALIGN_CENTRE);
    show_message(notice_second, screen_buffer, 2, ALIGN_CENTRE);
}
