// The start of a test that runs the discipline's cycles on the manual clock:
// UTC, a screen in memory, the events made, the manual clock at start with
// the AT-standard RTC model behind the ports, every layer back to its start
// values and the RTC type known.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "clock/state.h"
#include "console/state.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/sync.h"
#include "tests/test_support.h"

inline void start_manual_discipline(std::vector<uint16_t>* cells, double start) {
    setenv("TZ", "UTC", 1);
    tzset();
    use_memory_screen(cells);
    event_create(&shift_done_event, false);
    event_create(&print_done_event, true);
    clock_select(CLOCK_MANUAL, start, 0);
    rtc_model_configure(RTC_CHIP_AT, 0x2B);
    clock_reset();
    ntp_reset();
    console_reset();
    rtc_known = 1;
}
