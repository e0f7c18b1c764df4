// The error bounds the kernel is told after a cycle with answers: how far
// the clock may be off at most (maxerror) and is likely off (esterror).
#pragma once
#include <cstdint>

#include "ntp/select.h"
#include "ntp/server_table.h"

// The classic discipline's local stamps are whole milliseconds (the _ftime
// reading); the fine discipline's are the resolution it is set for
// (fine_threshold: a microsecond on full-resolution stamps).
constexpr double STAMP_RESOLUTION = 0.001;   // s

// The root distance of one server: server_root_distance (ntp/select.h).

struct kernel_bounds {
    long maxerror_us;
    long esterror_us;
};

// The bounds for a cycle whose ensemble came from the count servers at
// used[0..count-1] of table, with its offset and σ (s):
//   maxerror = the largest root distance of those servers
//              + |offset| (what the cycle found the clock off by, before it
//                was corrected: an upper bound on what is left)
//              + half the stamps' resolution;
//   esterror = σ + half the stamps' resolution, at most maxerror.
// Both rounded up to whole microseconds. 0, or -1 when the cycle gives no
// bound the kernel could take (no server, a value not finite, or a maxerror
// at or past the kernel's 16 s, which it would read as unsynchronised).
int kernel_error_bounds(const server_record* table, const int8_t* used, int count, double offset,
                        double sigma, kernel_bounds* out);
