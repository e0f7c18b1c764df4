// When a disciplined clock has settled: fed the true offset at every moment
// it can change, it keeps the first time |offset| came inside the band (the
// first touch, which an overshoot also passes) and the time after which it
// stayed inside to the last sample (the settling time).
#pragma once
#include <cmath>

struct settling_tracker {
    double band = 0.016;        // s; an offset of exactly the band is outside
    double first_touch = -1;    // s; -1 while it never came inside
    double settled = -1;        // s; -1 while the last sample was outside

    void sample(double time, double offset) {
        // A NaN offset compares false, so it counts as outside.
        bool inside = std::fabs(offset) < band;
        if (!inside) {
            settled = -1;
            return;
        }
        if (first_touch < 0) first_touch = time;
        if (settled < 0) settled = time;
    }
};
