// The process clock on Linux: the virtual, system and manual backends, the
// 1/32 s tick of dos_sleep and the date-time record.
#include "platform/clock.h"
#include "platform/calendar.h"
#include "platform/kernel_time.h"
#include "platform/signals.h"
#include "platform/thread.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

// Every second since 1970 the clock can read goes through a time_t (the
// date-time record, the coarse set, the headless time of day): 32 bits
// would end in 2038.
static_assert(sizeof(time_t) >= 8, "time_t must hold dates after 2038");

namespace {

// Error codes of the backends' set and step (DosSetDateTime's code for
// invalid fields; errno values from the system calls otherwise).
enum { ERROR_TS_DATETIME = 1340, ERROR_CLOCK_BACKEND = 1 };

// Ticks of the system timer per second.
constexpr double TICKS_PER_SECOND = 32.0;

double host_realtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// One interruption check; true when a sleep should end at once (a killed
// thread ends here instead).
bool sleep_interrupted() {
    thread_check_kill();
    return thread_is_main() && stop_ends_waits() && stop_requested();
}

std::atomic<clock_backend> current_backend{CLOCK_VIRTUAL};

// ---- virtual backend: host time plus offset and drift -----------------------
std::mutex virtual_mutex;
double virtual_offset = 0.0;     // s
double virtual_rate = 0.0;       // fractional frequency error (ppm * 1e-6) plus the set frequency
double virtual_start = 0.0;      // host time the rate runs from, s
double virtual_drift = 0.0;      // the frequency error alone
std::atomic<double> set_frequency{0.0};   // what clock_set_frequency gave the clock last

double virtual_now() {
    double host = host_realtime();
    std::lock_guard<std::mutex> lock(virtual_mutex);
    return host + virtual_offset + virtual_rate * (host - virtual_start);
}
int virtual_step(double delta) {
    if (!std::isfinite(delta)) return ERROR_CLOCK_BACKEND;
    std::lock_guard<std::mutex> lock(virtual_mutex);
    virtual_offset += delta;
    return 0;
}
int virtual_set(double seconds) {
    if (!std::isfinite(seconds)) return ERROR_CLOCK_BACKEND;
    double host = host_realtime();
    std::lock_guard<std::mutex> lock(virtual_mutex);
    virtual_offset = seconds - host - virtual_rate * (host - virtual_start);
    return 0;
}

// Shared by the virtual and system backends: the due time of the local
// clock is turned into a deadline of the host's monotonic clock once, at
// the start, so that like a timer-tick sleep its length does not change
// when the clock is stepped meanwhile. The thread blocks until then, or
// until it is killed or (main thread) a stop is requested.
double local_rate();
void real_sleep_until(double due) {
    double remaining = (due - clock_now()) / (1.0 + local_rate());
    if (remaining <= 0) {
        sleep_interrupted();
        return;
    }
    // 10 us past the tick, so that a reading right after the wake-up is on
    // the tick and never in the millisecond before it by rounding.
    int64_t deadline = monotonic_ns() + static_cast<int64_t>(remaining * 1e9) + 10000;
    thread_wait(-1, 0, deadline, nullptr);
}

// ---- system backend: the host clock itself ----------------------------------
double system_now() { return host_realtime(); }
int system_step(double delta) {
    if (!std::isfinite(delta)) return ERROR_CLOCK_BACKEND;
    timex tx{};
    tx.modes = ADJ_SETOFFSET | ADJ_NANO;
    double whole = std::floor(delta);
    tx.time.tv_sec = static_cast<time_t>(whole);
    long nanos = std::lround((delta - whole) * 1e9);
    if (nanos >= 1000000000L) {
        nanos -= 1000000000L;
        tx.time.tv_sec += 1;
    }
    tx.time.tv_usec = nanos;   // nanoseconds with ADJ_NANO, always in [0, 1e9)
    if (clock_adjtime(CLOCK_REALTIME, &tx) < 0) return errno ? errno : ERROR_CLOCK_BACKEND;
    return 0;
}
int system_set(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return ERROR_CLOCK_BACKEND;
    timespec ts;
    double whole = std::floor(seconds);
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    if (clock_settime(CLOCK_REALTIME, &ts) < 0) return errno ? errno : ERROR_CLOCK_BACKEND;
    return 0;
}

bool has_cap_sys_time() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) != 0;
}

// ---- manual backend: time moves only when moved ------------------------------
std::mutex manual_mutex;
double manual_time = 0.0;
double manual_moved = 0.0;   // s, the sum of every step and set (for clock_steady_now)
// s of the reference since the selection: what the clock would have run
// without its frequency offset (for clock_manual_reference).
double manual_reference = 0.0;

double manual_now() {
    std::lock_guard<std::mutex> lock(manual_mutex);
    return manual_time;
}
int manual_step(double delta) {
    if (!std::isfinite(delta)) return ERROR_CLOCK_BACKEND;
    std::lock_guard<std::mutex> lock(manual_mutex);
    manual_time += delta;
    manual_moved += delta;
    return 0;
}
int manual_set(double seconds) {
    if (!std::isfinite(seconds)) return ERROR_CLOCK_BACKEND;
    std::lock_guard<std::mutex> lock(manual_mutex);
    manual_moved += seconds - manual_time;
    manual_time = seconds;
    return 0;
}
// Time passing on the manual clock: not a change of it. delta is the
// clock's own run, reference_delta the reference's.
void manual_advance(double delta, double reference_delta) {
    std::lock_guard<std::mutex> lock(manual_mutex);
    manual_time += delta;
    manual_reference += reference_delta;
}
// The sleeper jumps the clock to its wake-up at once (never backwards: a
// concurrent sleeper may already have moved it further).
void manual_sleep_until(double due) {
    if (sleep_interrupted()) return;
    {
        double rate = 1.0 + set_frequency.load();
        std::lock_guard<std::mutex> lock(manual_mutex);
        if (manual_time < due) {
            manual_reference += (due - manual_time) / rate;
            manual_time = due;
        }
    }
    sched_yield();
    thread_check_kill();
}

// The local clock's speed relative to the host's, minus one.
double local_rate() {
    if (current_backend.load() != CLOCK_VIRTUAL) return 0.0;
    std::lock_guard<std::mutex> lock(virtual_mutex);
    return virtual_rate;
}

const clock_ops virtual_ops = {virtual_now, virtual_step, virtual_set, real_sleep_until};
const clock_ops system_ops = {system_now, system_step, system_set, real_sleep_until};
const clock_ops manual_ops = {manual_now, manual_step, manual_set, manual_sleep_until};

std::atomic<const clock_ops*> current_ops{&virtual_ops};

// RAII for the clock functions' own shared entry.
struct crit_shared_guard {
    crit_shared_guard() { crit_shared_enter(); }
    ~crit_shared_guard() { crit_shared_leave(); }
    crit_shared_guard(const crit_shared_guard&) = delete;
    crit_shared_guard& operator=(const crit_shared_guard&) = delete;
};

}  // namespace

int clock_select(clock_backend backend, double offset, double drift_ppm) {
    switch (backend) {
    case CLOCK_VIRTUAL: {
        if (!std::isfinite(offset) || !std::isfinite(drift_ppm)) return -1;
        double host = host_realtime();
        {
            std::lock_guard<std::mutex> lock(virtual_mutex);
            virtual_offset = offset;
            virtual_drift = drift_ppm * 1e-6;
            virtual_rate = virtual_drift;
            virtual_start = host;
        }
        set_frequency.store(0.0);
        current_ops.store(&virtual_ops);
        break;
    }
    case CLOCK_SYSTEM:
        if (!has_cap_sys_time()) {
            std::fprintf(stderr,
                         "chronark: the system clock needs the CAP_SYS_TIME capability "
                         "(run as root or grant it), or use CHRONARK_CLOCK=virtual\n");
            return -1;
        }
        current_ops.store(&system_ops);
        break;
    case CLOCK_MANUAL:
        if (!std::isfinite(offset)) return -1;
        manual_set(offset);
        {
            // The steady reading starts from 0 with each selection.
            std::lock_guard<std::mutex> lock(manual_mutex);
            manual_moved = manual_time;
            manual_reference = 0.0;
        }
        set_frequency.store(0.0);
        current_ops.store(&manual_ops);
        break;
    default:
        return -1;
    }
    current_backend.store(backend);
    return 0;
}

clock_backend clock_current_backend() { return current_backend.load(); }

double clock_now() {
    crit_shared_guard guard;
    return current_ops.load()->now();
}

void clock_now_fine(fine_reading* out) {
    // The backends' arithmetic of clock_now, with the host's nanoseconds
    // kept whole: only the process offset and drift (seconds, not dates)
    // pass through a double, so nothing is lost to a double's 0.2 us steps
    // at today's dates.
    crit_shared_guard guard;
    clock_backend backend = current_backend.load();
    int64_t ns;
    if (backend == CLOCK_MANUAL) {
        double t = manual_now();
        double whole = std::floor(t);
        ns = static_cast<int64_t>(whole) * 1000000000LL + std::llround((t - whole) * 1e9);
    } else {
        timespec host;
        clock_gettime(CLOCK_REALTIME, &host);
        ns = static_cast<int64_t>(host.tv_sec) * 1000000000LL + host.tv_nsec;
        if (backend == CLOCK_VIRTUAL) {
            double host_s = static_cast<double>(host.tv_sec) + host.tv_nsec * 1e-9;
            std::lock_guard<std::mutex> lock(virtual_mutex);
            ns += std::llround((virtual_offset + virtual_rate * (host_s - virtual_start)) * 1e9);
        }
    }
    int64_t seconds = ns / 1000000000LL;
    int64_t rest = ns % 1000000000LL;
    if (rest < 0) {
        rest += 1000000000LL;
        --seconds;
    }
    out->seconds = seconds;
    out->nanoseconds = static_cast<int32_t>(rest);
}

void clock_ftime(ftime_reading* out) {
    double now = clock_now();
    double whole = std::floor(now);
    int ms = static_cast<int>((now - whole) * 1000.0);
    if (ms > 999) ms = 999;
    if (ms < 0) ms = 0;
    out->seconds = static_cast<int64_t>(whole);
    out->milliseconds = ms;
}

int clock_step(double delta) {
    crit_shared_guard guard;
    return current_ops.load()->step(delta);
}

int datetime_get(date_time* out) {
    double now = clock_now();
    double whole = std::floor(now);
    if (!calendar_local(static_cast<int64_t>(whole), out)) return ERROR_TS_DATETIME;
    int hundredths = static_cast<int>((now - whole) * 100.0);
    if (hundredths > 99) hundredths = 99;
    if (hundredths < 0) hundredths = 0;
    out->hundredths = hundredths;
    return 0;
}

namespace {
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}
}  // namespace

int datetime_set(const date_time* in) {
    // Fields are checked before anything is set; the weekday is derived
    // from the date and not checked. UTC offsets beyond +-26 h do not exist.
    if (in->year < 1970 || in->year > 9999 || in->month < 1 || in->month > 12 ||
        in->day < 1 || in->day > days_in_month(in->year, in->month) || in->hours < 0 ||
        in->hours > 23 || in->minutes < 0 || in->minutes > 59 || in->seconds < 0 ||
        in->seconds > 59 || in->hundredths < 0 || in->hundredths > 99 ||
        in->tz_offset < -26 * 3600L || in->tz_offset > 26 * 3600L)
        return ERROR_TS_DATETIME;
    tm fields{};
    fields.tm_year = in->year - 1900;
    fields.tm_mon = in->month - 1;
    fields.tm_mday = in->day;
    fields.tm_hour = in->hours;
    fields.tm_min = in->minutes;
    fields.tm_sec = in->seconds;
    // The record carries its own UTC offset, so the broken-down time is
    // converted exactly (no mktime guess in a daylight-saving overlap).
    time_t as_utc = timegm(&fields);
    double seconds = static_cast<double>(as_utc) - static_cast<double>(in->tz_offset) +
                     in->hundredths / 100.0;
    crit_shared_guard guard;
    return current_ops.load()->set(seconds);
}

int clock_set_frequency(double fraction, double* applied) {
    if (!std::isfinite(fraction)) return ERROR_CLOCK_BACKEND;
    double taken = static_cast<double>(kernel_frequency_scaled(fraction)) / (1e6 * 65536.0);
    crit_shared_guard guard;
    clock_backend backend = current_backend.load();
    int rc = backend == CLOCK_SYSTEM ? kernel_frequency_set(taken) : 0;
    if (rc != 0) return rc;
    if (backend == CLOCK_VIRTUAL) {
        // The time run at the old rate goes into the offset and the new
        // rate runs from now, so the reading does not jump.
        double host = host_realtime();
        std::lock_guard<std::mutex> lock(virtual_mutex);
        virtual_offset += virtual_rate * (host - virtual_start);
        virtual_start = host;
        virtual_rate = virtual_drift + taken;
    }
    set_frequency.store(taken);
    if (applied != nullptr) *applied = taken;
    return 0;
}

double clock_frequency() { return set_frequency.load(); }

void clock_manual_advance(double delta) {
    if (current_backend.load() != CLOCK_MANUAL) return;
    if (!std::isfinite(delta)) return;
    manual_advance(delta * (1.0 + set_frequency.load()), delta);
}

double clock_manual_reference() {
    std::lock_guard<std::mutex> lock(manual_mutex);
    return manual_reference;
}

double clock_steady_now() {
    if (current_backend.load() == CLOCK_MANUAL) {
        std::lock_guard<std::mutex> lock(manual_mutex);
        return manual_time - manual_moved;
    }
    return static_cast<double>(monotonic_ns()) * 1e-9;
}

void dos_sleep(int ms) {
    if (ms <= 0) {
        thread_check_kill();
        sched_yield();
        return;
    }
    double due = clock_now() + ms / 1000.0;
    // The first tick (whole second + k/32 s of the local clock) at or after
    // due; the small allowance keeps a due time that is exactly a tick (but
    // rounded up by a last-bit error) on that tick.
    double tick = std::ceil(due * TICKS_PER_SECOND - 1e-6) / TICKS_PER_SECOND;
    current_ops.load()->sleep_until(tick);
}
