// The notice that a run on the virtual clock leaves the machine's clock
// alone, said once where the run starts.
#pragma once

// The line --help prints about it.
extern const char* const clock_notice_help_line;

// Headless on the virtual clock: print the notice as one line on standard
// output (the run's first). Nothing otherwise.
void clock_notice_print();
// On the screen on the virtual clock: show the notice on message lines 1
// and 2, where the first cycle's messages replace it. Nothing otherwise.
void clock_notice_show();
