// CHRONARK: a text-mode NTP client that keeps the local clock in step with
// up to 22 NTP servers and shows the synchronisation on its own screen.
#include <cstdlib>

#include "control/cycle.h"
#include "control/startup.h"
#include "platform/files.h"
#include "screen/fatal.h"

int main(int argc, char** argv) {
    // Without /dev/null a closed standard descriptor would be taken by the
    // lock file or a log: better not to start at all. Nothing can be said
    // about it when standard error is the one that is closed.
    if (file_guard_standard_descriptors() != 0) return EXIT_FAILURE;
    start_up(argc, argv);
    end_program(run_cycles());
}
