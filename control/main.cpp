// CHRONARK: a text-mode NTP client that keeps the local clock in step with
// up to 22 NTP servers and shows the synchronisation on its own screen.
#include <cstdlib>

#include "clock/state.h"
#include "console/state.h"
#include "control/cycle.h"
#include "control/startup.h"
#include "control/state.h"
#include "ntp/server_table.h"
#include "platform/files.h"
#include "screen/fatal.h"
#include "screen/screen.h"

int main(int argc, char** argv) {
    // Without /dev/null a closed standard descriptor would be taken by the
    // lock file or a log: better not to start at all. Nothing can be said
    // about it when standard error is the one that is closed.
    if (file_guard_standard_descriptors() != 0) return EXIT_FAILURE;
    // The layers from the bottom up, each at its start values. The platform
    // has none to restore: start-up sets it from the environment.
    screen_reset();
    ntp_reset();
    clock_reset();
    console_reset();
    control_reset();
    start_up(argc, argv);
    end_program(run_cycles());
}
