// The quick start: the discipline's own quick sync, armed by the program at
// the start of a run instead of by a key.

#include "clock/quick_start.h"

#include "clock/correct.h"
#include "clock/state.h"

// The start values are those of quick_start_reset (through clock_reset).
start_mode discipline_start;

namespace {

// A coarse set leaves at most half a second (it lands on a whole second),
// so the quick sync after it shifts; only noise at the 0.5 s edge asks for
// another set. The chain of re-armings is bounded all the same, so no
// server can keep the clock being set. Left to us; three is plenty.
constexpr int MOST_REARMINGS = 3;

bool first_correcting_cycle_seen;
bool armed;                // our quick sync is pending (not yet used)
bool used_now;             // the filter of this cycle used it
int rearmings;

void arm() {
    quick_sync.store(1);
    // Shown as a pressed F6 is, until the filter takes it.
    quick_sync_notify(true);
    armed = true;
}

}  // namespace

void quick_start_before_filter() {
    used_now = false;
    if (discipline_start != START_QUICK || first_correcting_cycle_seen) return;
    first_correcting_cycle_seen = true;
    arm();
}

bool quick_start_pending() { return discipline_start == START_QUICK && !first_correcting_cycle_seen; }

void quick_start_after_filter() {
    // The filter clears the request when it acts on it; a cycle without
    // answers leaves it pending for the next.
    if (!armed || quick_sync.load() != 0) return;
    armed = false;
    used_now = true;
}

void quick_start_after_correction(int result) {
    if (!used_now) return;
    used_now = false;
    // Only a set that was made: a refused set has dropped the correction
    // and restarted the loop, and asking for it again would repeat it.
    if (result == RESULT_COARSE_DONE && rearmings < MOST_REARMINGS) {
        rearmings++;
        arm();
    }
}

void quick_start_reset() {
    discipline_start = START_LOOP;
    first_correcting_cycle_seen = false;
    armed = false;
    used_now = false;
    rearmings = 0;
}
