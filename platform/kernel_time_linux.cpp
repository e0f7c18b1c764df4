// The kernel's synchronisation status through adjtimex.
#include "platform/kernel_time.h"

#include <sys/timex.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>

namespace {

// The tellings still to step the clock by a nanosecond (see below).
int wakes_left = 0;
constexpr int WAKING_TELLS = 3;

int adjtimex_synchronised(long maxerror_us, long esterror_us) {
    // Read the status first: ADJ_STATUS writes the whole word, and only
    // STA_UNSYNC is ours to change (STA_PLL stays off, a slew's state, the
    // leap bits and the rest stay as they are).
    timex tx{};
    if (adjtimex(&tx) < 0) return errno;
    bool was_unsynchronised = (tx.status & STA_UNSYNC) != 0;
    tx.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    tx.status &= ~STA_UNSYNC;
    tx.maxerror = maxerror_us;
    tx.esterror = esterror_us;
    // A change of the status alone wakes nobody: systemd-time-wait-sync
    // looks at the status when the clock is set, and the kernel tells a
    // timer cancelled on a set only when the clock really moved (a step by
    // nothing moves nothing and wakes nobody). So the first tellings step
    // the clock forward by one nanosecond, in the same call: the kernel
    // makes the step (which resets its synchronisation state and wakes the
    // watchers) before it takes the new status, so the status is what
    // stays and what a watcher reads. A watcher on another processor could
    // still read between the two; so the two tellings after the first
    // step again, each a cycle later, when any such watcher is long waiting
    // again. Three in all (3 ns forward), our choice; the kernel's
    // frequency and a slew's tick are not touched by a step.
    if (kernel_time_wake_step(was_unsynchronised)) {
        tx.modes |= ADJ_SETOFFSET | ADJ_NANO;
        tx.time.tv_sec = 0;
        tx.time.tv_usec = 1;   // nanoseconds with ADJ_NANO
    }
    return clock_adjtime(CLOCK_REALTIME, &tx) < 0 ? errno : 0;
}

int adjtimex_unsynchronised() {
    timex tx{};
    if (adjtimex(&tx) < 0) return errno;
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status |= STA_UNSYNC;
    tx.maxerror = KERNEL_MAXERROR_LIMIT_US;
    return adjtimex(&tx) < 0 ? errno : 0;
}

const kernel_time_ops adjtimex_ops = {adjtimex_synchronised, adjtimex_unsynchronised};
std::atomic<const kernel_time_ops*> current_ops{&adjtimex_ops};
std::atomic<bool> told{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");
static_assert(std::atomic<const kernel_time_ops*>::is_always_lock_free, "read from a signal handler");

}  // namespace

void kernel_time_install(const kernel_time_ops* ops) {
    current_ops.store(ops != nullptr ? ops : &adjtimex_ops);
    told.store(false);
    wakes_left = 0;
}

int kernel_time_synchronised(long maxerror_us, long esterror_us) {
    int rc = current_ops.load()->mark_synchronised(maxerror_us, esterror_us);
    if (rc == 0) told.store(true);
    return rc;
}

bool kernel_time_told() { return told.load(); }

bool kernel_time_wake_step(bool was_unsynchronised) {
    if (was_unsynchronised) wakes_left = WAKING_TELLS;
    if (wakes_left <= 0) return false;
    wakes_left--;
    return true;
}

void kernel_time_release() {
    int saved = errno;
    if (told.exchange(false)) current_ops.load()->mark_unsynchronised();
    errno = saved;
}

namespace {
int adjtimex_set_frequency(long scaled_ppm) {
    timex tx{};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = scaled_ppm;
    return adjtimex(&tx) < 0 ? errno : 0;
}
const kernel_frequency_ops adjtimex_frequency_ops = {adjtimex_set_frequency};
std::atomic<const kernel_frequency_ops*> frequency_ops{&adjtimex_frequency_ops};
}  // namespace

void kernel_frequency_install(const kernel_frequency_ops* ops) {
    frequency_ops.store(ops != nullptr ? ops : &adjtimex_frequency_ops);
}

long kernel_frequency_scaled(double fraction) {
    if (!std::isfinite(fraction)) fraction = 0.0;
    if (fraction > KERNEL_FREQUENCY_LIMIT) fraction = KERNEL_FREQUENCY_LIMIT;
    if (fraction < -KERNEL_FREQUENCY_LIMIT) fraction = -KERNEL_FREQUENCY_LIMIT;
    // ppm in 16.16 fixed point: a step of 2^-16 ppm (1.5e-11).
    return std::lround(fraction * 1e6 * 65536.0);
}

int kernel_frequency_set(double fraction) {
    return frequency_ops.load()->set_frequency(kernel_frequency_scaled(fraction));
}
