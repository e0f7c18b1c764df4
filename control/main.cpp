// CHRONARK: a text-mode NTP client that keeps the local clock in step with
// up to 22 NTP servers and shows the synchronisation on its own screen.
#include "control/control.h"
#include "screen/fatal.h"

int main(int argc, char** argv) {
    start_up(argc, argv);
    end_program(run_cycles());
}
