// Error bounds of a cycle for the kernel.
#include "clock/kernel_bounds.h"

#include <cmath>

#include "clock/fine.h"
#include "platform/kernel_time.h"

int kernel_error_bounds(const server_record* table, const int8_t* used, int count, double offset,
                        double sigma, kernel_bounds* out) {
    if (count < 1 || count > MAX_SERVERS) return -1;
    // The ensemble is a weighted mean of the servers' offsets, so its error
    // is no larger than the largest of theirs: the largest root distance
    // bounds it.
    double distance = 0.0;
    for (int i = 0; i < count; ++i) {
        int index = used[i];
        if (index < 0 || index >= MAX_SERVERS) return -1;
        double d = server_root_distance(&table[index]);
        if (d > distance) distance = d;
    }
    // Full-resolution stamps carry no half millisecond of their own: told
    // it, the kernel's esterror would stand at five times what the fine
    // discipline holds.
    double half_resolution = (discipline_fine() ? fine_threshold() : STAMP_RESOLUTION) / 2.0;
    double maxerror = distance + std::fabs(offset) + half_resolution;
    double esterror = (sigma > 0.0 ? sigma : 0.0) + half_resolution;
    if (!std::isfinite(maxerror) || !std::isfinite(esterror)) return -1;
    // Rounded up to whole microseconds; a thousandth of one is rounding
    // noise of the sums, not a microsecond more.
    double maxerror_us = std::ceil(maxerror * 1e6 - 1e-3);
    if (maxerror_us >= static_cast<double>(KERNEL_MAXERROR_LIMIT_US)) return -1;
    double esterror_us = std::ceil(esterror * 1e6 - 1e-3);
    if (esterror_us > maxerror_us) esterror_us = maxerror_us;
    out->maxerror_us = static_cast<long>(maxerror_us);
    out->esterror_us = static_cast<long>(esterror_us);
    return 0;
}
