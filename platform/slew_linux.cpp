// The slew of the system clock through the kernel's tick (adjtimex), its
// thread, its state file and the rate put back on every way out.
#include "platform/slew.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/instance.h"

#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// ---- the kernel's own calls ---------------------------------------------------
int real_read_rate(kernel_rate* out) {
    timex tx{};
    if (adjtimex(&tx) < 0) return errno ? errno : 1;
    out->tick = tx.tick;
    out->freq = tx.freq;
    return 0;
}
int real_write_tick(long tick) {
    timex tx{};
    tx.modes = ADJ_TICK;
    tx.tick = tick;
    return adjtimex(&tx) < 0 ? (errno ? errno : 1) : 0;
}
double real_raw_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
void real_pause_until(double raw);   // below: ends early when the slew is called off
int real_step(double delta) { return clock_step(delta); }

long user_hz_tick() {
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1000000L / hz : 10000L;
}

const kernel_clock_ops real_ops = {real_read_rate, real_write_tick, real_raw_now, real_pause_until,
                                   real_step, user_hz_tick(), SYSTEM_LOCK_DIR "/slew"};
std::atomic<const kernel_clock_ops*> ops{&real_ops};

// A slew lasts at least this long per pass (so a pause ending a millisecond
// late moves the clock 2 % of the remainder too far), and has this many
// passes at most; the time the passes after the first may take.
constexpr double PASS_SHORTEST_S = 0.05;
constexpr int MOST_PASSES = 6;
constexpr double LAST_PASSES_S = 0.3;
// The kernel takes ticks within 10 % of the nominal one.
constexpr double TICK_RANGE = 0.1;

// ---- the slew's state ------------------------------------------------------------
// rate_mutex orders every tick write with a call-off; the atomics are what
// a signal handler reads.
// Never destroyed: the slew thread may still wait on them during exit.
std::mutex& rate_mutex = *new std::mutex;
std::condition_variable& call_off_seen = *new std::condition_variable;         // with rate_mutex: a pause ends early
bool called_off = false;                       // under rate_mutex
bool closed = false;                           // under rate_mutex: no slew any more, only steps
std::atomic<bool> slewing{false};              // the tick is off its base now
std::atomic<long> saved_tick{0};               // the base to put back
std::atomic<const char*> saved_state_path{nullptr};

std::mutex& job_mutex = *new std::mutex;
std::condition_variable& job_changed = *new std::condition_variable;
bool job_pending = false, job_running = false; // under job_mutex
double job_delta = 0;
kernel_rate job_base{};
double job_end_raw = 0;                        // when the running slew should be over
bool worker_started = false;

double shift_deadline = 0;                     // local clock; under job_mutex

// The state file: "chronark-slew PID TICK FREQ SLEWING_TICK", the rate
// before the slew and the tick it runs at now. 0, or non-zero when it
// could not be written.
int write_state(const kernel_clock_ops* o, const kernel_rate& base, long tick) {
    char text[160];
    std::snprintf(text, sizeof text, "chronark-slew %ld %ld %ld %ld\n", static_cast<long>(getpid()),
                  base.tick, base.freq, tick);
    return file_replace(o->state_path, text);
}

// One tick write of a pass, unless the slew has been called off.
bool set_slew_tick(const kernel_clock_ops* o, const kernel_rate& base, long tick) {
    std::lock_guard<std::mutex> lock(rate_mutex);
    if (called_off) return false;
    // Without the file a crash mid-slew could not be mended at the next
    // start: no slew then.
    if (write_state(o, base, tick) != 0) return false;
    saved_tick.store(base.tick);
    saved_state_path.store(o->state_path);
    slewing.store(true);
    if (o->write_tick(tick) != 0) {
        slewing.store(false);
        unlink(o->state_path);
        return false;
    }
    return true;
}

void put_base_back(const kernel_clock_ops* o, const kernel_rate& base) {
    std::lock_guard<std::mutex> lock(rate_mutex);
    if (!slewing.load()) return;
    o->write_tick(base.tick);
    slewing.store(false);
    unlink(o->state_path);
}

void real_pause_until(double raw) {
    std::unique_lock<std::mutex> lock(rate_mutex);
    for (;;) {
        double left = raw - real_raw_now();
        if (left <= 0 || called_off) return;
        call_off_seen.wait_for(lock, std::chrono::duration<double>(left));
    }
}

void worker() {
    std::unique_lock<std::mutex> lock(job_mutex);
    for (;;) {
        job_changed.wait(lock, [] { return job_pending; });
        job_pending = false;
        double delta = job_delta;
        kernel_rate base = job_base;
        const kernel_clock_ops* o = ops.load();
        lock.unlock();
        slew_carry_out(o, base, delta);
        lock.lock();
        job_running = false;
        job_changed.notify_all();
    }
}

}  // namespace

void kernel_clock_install(const kernel_clock_ops* o) {
    ops.store(o != nullptr ? o : &real_ops);
    std::lock_guard<std::mutex> lock(rate_mutex);
    called_off = false;
    closed = false;
}

bool slew_pass_for(double remaining, long base_tick, long nominal_tick, double lateness, slew_pass* out) {
    if (!std::isfinite(remaining) || std::fabs(remaining) < SLEW_RESIDUE_S || nominal_tick <= 0) return false;
    // The room the kernel's tick range leaves on the side the slew goes.
    long room = remaining > 0 ? std::lround(nominal_tick * (1 + TICK_RANGE)) - base_tick
                              : base_tick - std::lround(nominal_tick * (1 - TICK_RANGE));
    long fastest = std::lround(nominal_tick * SLEW_RATE_LIMIT);
    if (room < fastest) fastest = room;
    if (fastest < 1) return false;
    // The offset that lasts PASS_SHORTEST_S, or ten times as long as the
    // last pause ended late, in whole microseconds per tick: each pass
    // leaves at most a tenth of what it was given.
    double shortest = std::fmax(PASS_SHORTEST_S, 10.0 * lateness);
    double wanted = std::fabs(remaining) * nominal_tick / shortest;
    long offset = wanted >= fastest ? fastest : static_cast<long>(wanted);
    if (offset < 1) offset = 1;
    out->tick_offset = offset;
    out->duration = std::fabs(remaining) * nominal_tick / offset;
    return true;
}

double slew_moved(long tick_offset, long nominal_tick, double elapsed) {
    return static_cast<double>(tick_offset) / nominal_tick * elapsed;
}

double slew_time_needed(double delta, long base_tick, long nominal_tick) {
    slew_pass first{};
    if (!slew_pass_for(delta, base_tick, nominal_tick, 0.0, &first)) return std::fabs(delta) < SLEW_RESIDUE_S ? 0 : -1;
    return first.duration + LAST_PASSES_S;
}

double slew_carry_out(const kernel_clock_ops* o, const kernel_rate& base, double delta) {
    double remaining = delta;
    double lateness = 0;   // s the last pause ended after its due time
    for (int pass = 0; pass < MOST_PASSES; pass++) {
        slew_pass p{};
        if (!slew_pass_for(remaining, base.tick, o->nominal_tick, lateness, &p)) break;
        long tick = remaining > 0 ? base.tick + p.tick_offset : base.tick - p.tick_offset;
        // The rate changes between the readings on either side of each
        // write; the pass lasts from the middle of one pair to the other.
        double t0 = o->raw_now();
        if (!set_slew_tick(o, base, tick)) {
            // Not called off but refused (the tick or the state file could
            // not be written): the rest is a step, as the shift was before.
            bool off;
            {
                std::lock_guard<std::mutex> lock(rate_mutex);
                off = called_off;
            }
            if (!off && o->step(remaining) == 0) remaining = 0;
            break;
        }
        double t1 = o->raw_now();
        o->pause_until(t1 + p.duration);
        double t2 = o->raw_now();
        lateness = std::fmax(0.0, t2 - (t1 + p.duration));
        put_base_back(o, base);
        double t3 = o->raw_now();
        double moved = slew_moved(p.tick_offset, o->nominal_tick, (t2 + t3) / 2 - (t0 + t1) / 2);
        remaining -= remaining > 0 ? moved : -moved;
    }
    put_base_back(o, base);
    unlink(o->state_path);
    return remaining;
}

int clock_slew(double delta, double deadline) {
    const kernel_clock_ops* o = ops.load();
    clock_slew_wait();
    kernel_rate base{};
    double needed = -1;
    if (o->read_rate(&base) == 0) needed = slew_time_needed(delta, base.tick, o->nominal_tick);
    // A slew that could not end before the next exchange would be measured
    // half-done: that shift is a step, as on the other clocks.
    if (needed < 0 || needed > deadline - clock_now()) {
        int rc = o->step(delta);
        return rc == 0 ? 1 : rc;
    }
    bool refused;
    {
        std::lock_guard<std::mutex> rate_lock(rate_mutex);
        called_off = closed;
        // No state file beside the lock, no slew: a crash could not be
        // mended at the next start. After the close, only steps.
        refused = closed || write_state(o, base, base.tick) != 0;
    }
    if (refused) {
        int rc = o->step(delta);
        return rc == 0 ? 1 : rc;
    }
    std::unique_lock<std::mutex> lock(job_mutex);
    job_delta = delta;
    job_base = base;
    job_pending = true;
    job_running = true;
    job_end_raw = o->raw_now() + needed;
    if (!worker_started) {
        std::thread(worker).detach();
        worker_started = true;
    }
    job_changed.notify_all();
    return 0;
}

void clock_slew_wait() {
    std::unique_lock<std::mutex> lock(job_mutex);
    if (!job_running) return;
    // Its own length and a second more; a slew that is not over by then
    // (a thread starved for seconds) is called off, the rate put back.
    double left = job_end_raw + 1.0 - ops.load()->raw_now();
    if (left < 0) left = 0;
    if (!job_changed.wait_for(lock, std::chrono::duration<double>(left), [] { return !job_running; })) {
        lock.unlock();
        clock_restore_rate();
        lock.lock();
        job_changed.wait(lock, [] { return !job_running; });
    }
}

void clock_restore_rate() {
    const kernel_clock_ops* o = ops.load();
    std::lock_guard<std::mutex> lock(rate_mutex);
    called_off = true;
    if (slewing.load()) {
        o->write_tick(saved_tick.load());
        slewing.store(false);
        unlink(o->state_path);
    }
    call_off_seen.notify_all();
}

void clock_slew_close() {
    {
        std::lock_guard<std::mutex> lock(rate_mutex);
        closed = true;
    }
    clock_restore_rate();
}

void clock_restore_rate_in_signal() {
    if (!slewing.load()) return;
    timex tx{};
    tx.modes = ADJ_TICK;
    tx.tick = saved_tick.load();
    syscall(SYS_adjtimex, &tx);
    const char* path = saved_state_path.load();
    if (path != nullptr) unlink(path);
}

int clock_slew_recover() {
    const kernel_clock_ops* o = ops.load();
    FILE* f = file_open_read(o->state_path);
    if (f == nullptr) return 0;
    long pid = 0;
    kernel_rate base{}, now{};
    long tick = 0;
    bool read = std::fscanf(f, "chronark-slew %ld %ld %ld %ld", &pid, &base.tick, &base.freq, &tick) == 4;
    std::fclose(f);
    int restored = 0;
    // Ours, unfinished: the kernel still runs at the tick the file names and
    // at the frequency it had. Anything else means the rate was set since
    // by someone else, and is left as it is.
    if (read && o->read_rate(&now) == 0 && now.tick == tick && now.freq == base.freq && tick != base.tick &&
        o->write_tick(base.tick) == 0) {
        std::fprintf(stderr, "chronark: put the clock's tick back from %ld to %ld after a slew left unfinished "
                             "(process %ld)\n", tick, base.tick, pid);
        restored = 1;
    }
    unlink(o->state_path);
    return restored;
}

int clock_shift(double delta) {
    if (clock_current_backend() != CLOCK_SYSTEM) return clock_step(delta);
    double deadline;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        deadline = shift_deadline;
    }
    int rc = clock_slew(delta, deadline);
    return rc == 1 ? 0 : rc;
}

void clock_shift_deadline(double local_seconds) {
    std::lock_guard<std::mutex> lock(job_mutex);
    shift_deadline = local_seconds;
}
