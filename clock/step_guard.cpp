// The guard of steps: a clock that was in step is not set on the word of
// one cycle.
#include "clock/step_guard.h"

#include <cmath>

bool step_guard_in_step = false;
double step_guard_offsets[STEP_GUARD_CYCLES] = {};
int step_guard_count = 0;

void step_guard_reset() {
    step_guard_in_step = false;
    for (double& v : step_guard_offsets) v = 0.0;
    step_guard_count = 0;
}

int step_guard_check(double offset, bool quick_sync_asked) {
    if (!std::isfinite(offset)) return STEP_FREE;
    double size = std::fabs(offset);
    if (size < STEP_GUARD_IN_STEP) step_guard_in_step = true;
    if (!step_guard_in_step || size <= STEP_GUARD_LIMIT || quick_sync_asked) {
        step_guard_count = 0;
        return STEP_FREE;
    }

    // Keep the newest held offsets that lie, together with this one, within
    // STEP_GUARD_AGREE: an offset far from the others starts a new run.
    double low = offset, high = offset;
    int keep = 0;
    for (int i = step_guard_count - 1; i >= 0 && keep < STEP_GUARD_CYCLES - 1; --i) {
        double v = step_guard_offsets[i];
        double new_low = std::fmin(low, v), new_high = std::fmax(high, v);
        if (new_high - new_low > STEP_GUARD_AGREE) break;
        low = new_low;
        high = new_high;
        keep++;
    }
    for (int i = 0; i < keep; ++i) step_guard_offsets[i] = step_guard_offsets[step_guard_count - keep + i];
    step_guard_offsets[keep] = offset;
    step_guard_count = keep + 1;
    if (step_guard_count < STEP_GUARD_CYCLES) return STEP_HELD;

    // Confirmed: the step is made, and the guard stays armed, so the next
    // step too needs cycles that agree.
    step_guard_count = 0;
    return STEP_CONFIRMED;
}
