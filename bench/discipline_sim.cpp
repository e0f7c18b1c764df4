// Clock discipline simulation: the real loop filter, correction dispatch,
// shift thread, identification and RTC model on the manual clock, polled as
// the cycle polls, against an ideal reference clock. The local clock starts
// off by a few seconds and runs at a wrong frequency; the measured offset is
// the true offset plus Gaussian noise. Each case runs over several noise
// seeds; per case it prints the median and the worst seed of: the settling
// time (after which |offset| stays below 16 ms to the end of the run), the
// first touch of that band (which an overshoot also passes), how well the
// clock is held over the second day and how well the frequency error is
// learned; then the cases against their goals.
//
// Usage: discipline_sim [hours] [seeds] [seed]   (defaults 48, 10, 20260101)
//        discipline_sim --trace FILE [hours] [seed]
//        discipline_sim --grid [hours] [seeds] [seed]   (defaults 2, 10, 20260101)
//        discipline_sim --disciplines [hours] [seeds] [seed]   (defaults 6, 20)
//        discipline_sim --vm [noise_ms] [seeds] [seed]   (defaults 0.2, 20)
// The second form runs one case, the one the VM check meets (AT chip, the
// clock 3.7 s behind and 50 ppm fast), with one seed, and writes the true
// offset at each cycle's start to FILE ("seconds offset", one a line).
// The third runs the start grid: starts 0.1, 3.7, 60 and 3600 s off, the
// local clock behind and ahead, 0, +50 and -200 ppm, measurement noise 0.5
// and 5 ms, each with CHRONARK_START=loop and quick, and quick with the
// fine discipline; the fraction of a second of starts of a second and more
// is drawn per seed (3.7 s stands for 3 to 4 s: it fixes where the coarse
// set and the shifts land against the reference), and the local clock's
// own. Per cell: held within 24 ms to the end, settled within 16 ms, coarse
// sets and backward ones (after the first 2 minutes apart), RMS of the last
// hour.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/settling.h"
#include "clock/correct.h"
#include "clock/discipline_step.h"
#include "clock/fine.h"
#include "clock/identify.h"
#include "clock/quick_start.h"
#include "clock/shift_thread.h"
#include "clock/state.h"
#include "clock/step_guard.h"
#include "control/cycle.h"
#include "control/state.h"
#include "ntp/ntp_time.h"
#include "ntp/query.h"
#include "ntp/select.h"
#include "ntp/server_table.h"
#include "ntp/stats.h"
#include "platform/clock.h"
#include "console/state.h"
#include "platform/net_sim.h"
#include "platform/net.h"
#include "platform/ports.h"
#include "platform/terminal.h"
#include "platform/sync.h"
#include "screen/screen.h"

namespace {

namespace fs = std::filesystem;

// 2026-01-01 00:00:10 UTC.
constexpr double START = 1767225610.0;
constexpr double NOISE_S = 0.0005;
constexpr double SETTLED_S = 0.016;   // the band the clock settles in
// The band the discipline can hold at all: corrections up to 8 ms are left
// alone and a shift is made in odd multiples of 1/64 s, so the offset a
// shift leaves may be up to 1/64 s; 8 ms + 1/64 s = 23.6 ms.
constexpr double HELD_S = 0.024;
constexpr double SETTLE_GOAL_S = 3600;
constexpr double RMS_GOAL_S = 0.010;
constexpr double FREQUENCY_GOAL_PPM = 2.5;

struct sim_case {
    rtc_chip chip;
    double start_offset;   // reference minus local clock, s
    double ppm;            // local clock runs fast by this much
    double quick_sync_at = -1;   // s: F6 is pressed at the first cycle from then on; -1 never
    double noise = NOISE_S;      // s, standard deviation of each measurement
    double start_fraction = 0;   // s added to the local clock's start (its place on the 1/64 s lattice)
    start_mode start = START_LOOP;
    // The grid of the disciplines (--disciplines): which one, the stamps'
    // resolution the fine one is set for, and a step of the clock's
    // frequency error at step_at (s; -1 none).
    discipline_kind discipline = DISCIPLINE_CLASSIC;
    int stamps = STAMPS_MILLISECONDS;
    double step_at = -1;
    double step_ppm = 0;
};

// The offset over a window of the run, at every moment: fed each moment it
// can turn (between them it runs straight), it integrates the square of the
// piecewise-linear offset and keeps the largest.
struct window_stats {
    double from = 0, to = INFINITY;   // s of reference time
    double sum = 0, span = 0, peak = 0;
    double last_t = 0, last_x = 0;
    bool have = false;
    void sample(double t, double x) {
        if (have && t > last_t && last_t >= from && t <= to) {
            double dt = t - last_t;
            sum += dt * (last_x * last_x + last_x * x + x * x) / 3.0;
            span += dt;
        }
        if (t >= from && t <= to) peak = std::fmax(peak, std::fabs(x));
        last_t = t;
        last_x = x;
        have = true;
    }
    double rms() const { return span > 0 ? std::sqrt(sum / span) : INFINITY; }
};

// The first 2 minutes of a run, in which a quick start may still set the
// clock; a backward coarse set after them is what a service must not do.
constexpr double START_PHASE_S = 120;

struct sim_result {
    // Settling as the program sees it, on the offset at each cycle's start
    // (what the next cycle measures), and between: at every moment the
    // offset can turn (each cycle's start and each correction attempt).
    settling_tracker at_cycles;     // s of reference time
    settling_tracker held;          // the same in the held band
    settling_tracker settling;      // s of reference time
    double rms = 0, peak = 0;       // second half, at the cycles' starts, s
    double peak_between = 0;        // second half, at every moment, s
    int samples = 0;
    double learned_ppm = 0;
    bool drift_learned = false;
    int coarse_sets = 0;
    int coarse_back = 0;            // coarse sets that moved the clock back
    int coarse_back_late = 0;       // the same after START_PHASE_S
    window_stats window;            // hours 2 to the end, at every moment
    settling_tracker hold;          // the 2 ms band, at every moment
    int shifts = 0;
    int cycles = 0;
    int learned_type = -1;
    int taken_back = 0;             // times the landing watch gave the type back
    int model_mismatches = 0;       // attempts the reference could not account for
};

// One attempt of the shift thread as the reference accounts for it: where
// its timed wait wakes (the first 1/32 s tick at or after the due time, or
// at once near the target) and how far the chip then moves the local clock.
struct attempt {
    double wake;
    double move;
};

attempt account_attempt(double start, int n, int type, rtc_chip chip) {
    double q = (n - 0.5) / 32;
    int target = target_millisecond(type, 16, n);
    int m = static_cast<int>((start - std::floor(start)) * 1000);
    if (m > 999) m = 999;
    int sleep = timed_wait_sleep(m, target, 16);
    double wake = sleep > 0 ? std::ceil((start + sleep / 1000.0) * 32 - 1e-6) / 32 : start;
    double fraction = wake - std::floor(wake);
    bool advance = type != 0 && q > 0;
    double d = chip == RTC_CHIP_LATE ? 1.0 : 0.5;
    return {wake, (advance ? 1.0 : 0.0) + 1.0 - d - 1.0 / 64 - fraction};
}

// The simulated world: the true offset of the local clock and the reference
// time, moved by every passage of local time and every step of the clock.
struct world {
    double offset;    // reference minus local, s
    double elapsed;   // reference seconds since the start
    double rate;      // fractional frequency error of the local clock

    // Local time passed without a step: the reference passes less (or more).
    // The clock runs at its own error and what its frequency control was
    // given (nothing in the classic discipline).
    void pass(double local) {
        double reference = local / (1.0 + (rate + clock_frequency()));
        elapsed += reference;
        offset += reference - local;
    }
    void step(double amount) { offset -= amount; }
};

int tick_count_of(double quantized) { return static_cast<int>(std::lround(quantized * 32 + 0.5)); }

// The reference's view of the correction step's attempts: the local time
// that passed since the last one ended (the pause before a retry), then the
// attempt itself.
struct attempt_accounting {
    world* w;
    settling_tracker* settling;
    rtc_chip chip;
    double last_end;   // local clock when the last attempt (or the step's start) ended
    int mismatches;
    bool second_half;
    double* peak_between;
    int* coarse_back;
    int* coarse_back_late;
    window_stats* window = nullptr;
    settling_tracker* hold = nullptr;
};

void account_attempt_result(int result, double before, void* context) {
    attempt_accounting* a = static_cast<attempt_accounting*>(context);
    double after = clock_now();
    a->w->pass(before - a->last_end);
    if (result == RESULT_COARSE_DONE) {
        a->w->step(after - before);   // no time passes in a coarse set
        if (after < before) {
            (*a->coarse_back)++;
            if (a->w->elapsed > START_PHASE_S) (*a->coarse_back_late)++;
        }
    } else if (result == RESULT_SHIFT_DONE && discipline_fine()) {
        a->w->step(after - before);   // the fine discipline steps the manual clock exactly
    } else if (result == RESULT_SHIFT_DONE) {
        attempt t = account_attempt(before, tick_count_of(shift_block.shift_request.load()),
                                    shift_block.rtc_type_value.load(), a->chip);
        if (std::fabs(after - (t.wake + t.move)) > 1e-6) a->mismatches++;
        a->w->pass(t.wake - before);
        a->w->step(t.move);
    } else {
        a->w->pass(after - before);
    }
    a->settling->sample(a->w->elapsed, a->w->offset);
    if (a->window != nullptr) a->window->sample(a->w->elapsed, a->w->offset);
    if (a->hold != nullptr) a->hold->sample(a->w->elapsed, a->w->offset);
    if (a->second_half) *a->peak_between = std::fmax(*a->peak_between, std::fabs(a->w->offset));
    a->last_end = after;
}

sim_result run_case(const sim_case& c, double hours, uint64_t seed, FILE* trace = nullptr, double window_from = 2 * 3600.0,
                    double window_to = INFINITY) {
    sim_result r;
    r.settling.band = SETTLED_S;
    r.at_cycles.band = SETTLED_S;
    r.held.band = HELD_S;
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0.0, c.noise);
    r.window.from = window_from;
    r.window.to = window_to;
    r.hold.band = 0.002;

    fs::remove("drift");
    fs::remove("rtc_type");
    clock_select(CLOCK_MANUAL, START + c.start_fraction, 0);
    rtc_model_configure(c.chip, 0x2B);
    clock_reset();
    ntp_reset();
    control_reset();
    discipline_start = c.start;
    discipline_mode = c.discipline;
    fine_stamps = c.stamps;
    int32_t poll = 16;
    int8_t exponent = 4;

    world w{c.start_offset, 0.0, c.ppm * 1e-6};
    const double end = hours * 3600.0;
    double sum_squares = 0;

    bool quick_synced = false, stepped = false;
    // The fine discipline makes no identification.
    auto known = [] { return rtc_known != 0 || discipline_fine(); };
    while (w.elapsed < end) {
        r.cycles++;
        if (c.step_at >= 0 && !stepped && w.elapsed >= c.step_at) {
            w.rate += c.step_ppm * 1e-6;
            stepped = true;
        }
        // The cycle's length on the steady clock, as the cycle takes it: a
        // coarse set within it is no time passing.
        const uint32_t cycle_start = static_cast<uint32_t>(static_cast<int64_t>(std::floor(clock_steady_now())));
        double measured = w.offset + noise(random);
        if (c.quick_sync_at >= 0 && !quick_synced && rtc_known && w.elapsed >= c.quick_sync_at) {
            quick_sync.store(1);   // as the F6 command sets it
            quick_synced = true;
        }
        // The offset is sampled at every moment it can turn: each cycle's
        // start and each correction attempt (in between it runs straight).
        r.settling.sample(w.elapsed, w.offset);
        r.at_cycles.sample(w.elapsed, w.offset);
        if (trace != nullptr) std::fprintf(trace, "%.3f %.6f\n", w.elapsed, w.offset);
        r.held.sample(w.elapsed, w.offset);
        r.window.sample(w.elapsed, w.offset);
        r.hold.sample(w.elapsed, w.offset);
        bool second_half = w.elapsed >= end / 2;
        if (second_half) r.peak_between = std::fmax(r.peak_between, std::fabs(w.offset));

        if (known() && w.elapsed >= end / 2) {
            sum_squares += w.offset * w.offset;
            r.peak = std::fmax(r.peak, std::fabs(w.offset));
            r.samples++;
        }

        // The program's own discipline step, with one server whose answer
        // is the measurement; each correction attempt is accounted as the
        // reference sees it.
        server_table[0].status = STATUS_GOOD;
        server_table[0].offset = measured;
        answered_list[0] = 0;
        answered_count = 1;
        int used_count = 0;
        const int8_t* used = used_servers(&used_count);
        bool trial = !known() && rtc_first_pass != 0;
        int type = shift_block.rtc_type_value.load();
        bool was_known = rtc_known != 0;
        double before = clock_now();
        attempt_accounting accounting{&w, &r.settling, c.chip, before, 0, second_half, &r.peak_between,
                                      &r.coarse_back, &r.coarse_back_late, &r.window, &r.hold};
        bool corrected = discipline_step(used, used_count, before, &poll, &exponent, account_attempt_result,
                                         &accounting);
        if (was_known && rtc_known == 0) r.taken_back++;
        if (corrected) {
            int result = shift_result;
            w.pass(clock_now() - accounting.last_end);
            r.model_mismatches += accounting.mismatches;
            // What the report does with the result.
            account_correction(result, shift_block.shift_request.load());
            if (result == RESULT_COARSE_DONE) r.coarse_sets++;
            else if (result == RESULT_SHIFT_DONE) r.shifts++;
            const uint32_t cycle_after = static_cast<uint32_t>(static_cast<int64_t>(std::floor(clock_steady_now())));
            int32_t s = cycle_sleep_seconds(poll, cycle_start, cycle_after);
            double slept_from = clock_now();
            dos_sleep(s * 1000);
            w.pass(clock_now() - slept_from);
        } else {
            double after = clock_now();
            double move = 0;
            if (trial && rtc_first_pass == 0) {
                attempt a = account_attempt(before, tick_count_of(shift_block.shift_request.load()), type, c.chip);
                // The 2 s pause follows the move and ends on a tick.
                double pause = after - (a.wake + a.move);
                if (pause < 1.99 || pause > 2.0 + 1.0 / 32) r.model_mismatches++;
                move = a.move;
            }
            w.pass(after - before - move);
            w.step(move);
            r.settling.sample(w.elapsed, w.offset);
            double slept_from = clock_now();
            dos_sleep(2000);
            w.pass(clock_now() - slept_from);
        }
    }
    r.window.sample(w.elapsed, w.offset);
    r.hold.sample(w.elapsed, w.offset);
    r.rms = r.samples > 0 ? std::sqrt(sum_squares / r.samples) : 0;
    r.learned_ppm = -drift_freq * 1e6;
    r.drift_learned = drift_known != 0;
    r.learned_type = rtc_known ? shift_block.rtc_type_value.load() : -1;
    discipline_start = START_LOOP;
    discipline_mode = DISCIPLINE_CLASSIC;
    return r;
}

// The median and the worst of one figure over the seeds of a case.
struct spread {
    double median, worst;
};

// never_below_zero: the figure is a time in which a value below zero means
// never, the worst of all; otherwise the worst is the one farthest from zero
// (a figure that is not a number, a frequency never learned, is worse still).
spread spread_of(const std::vector<double>& v, bool never_below_zero) {
    std::vector<double> key = v;
    for (double& k : key) {
        if (never_below_zero && k < 0) k = INFINITY;
        else k = std::isnan(k) ? INFINITY : std::fabs(k);
    }
    std::vector<std::size_t> order(v.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });
    std::size_t n = order.size();
    // For an even count the worse of the two middle seeds: a figure that
    // only one seed in two reaches is not claimed for the median.
    return {v[order[n / 2]], v[order[n - 1]]};
}

void print_time(double s) {
    if (s < 0) std::printf(" %6s", "never");
    else std::printf(" %6.0f", s);
}

// One cell of the start grid under one setting, over the seeds.
struct grid_cell {
    spread held, settled, rms;
    double coarse = 0, back = 0;   // per seed
    int late_back = 0;             // the most backward coarse sets after the first 2 minutes in one seed
};

grid_cell run_cell(const sim_case& base, start_mode start, double hours, int seeds, uint64_t seed,
                   const std::function<void()>& blank_screen, discipline_kind discipline = DISCIPLINE_CLASSIC) {
    std::vector<double> held, settled, rms;
    grid_cell g;
    // The start's fraction of a second is drawn per seed, the same for both
    // settings, apart from the measurement noise of the run: the fraction of
    // the offset (a start of 3.7 s is one of 3 to 4 s), which decides where
    // the coarse set and the shifts after it land against the reference,
    // and the local clock's own. The latter alone decides nothing: the
    // identification's shift ends on a set millisecond of the local second,
    // and every cycle after it starts on the same one, so a start whose
    // offset keeps its fraction lands on the same lattice in every seed.
    // A start under a second keeps its offset.
    std::mt19937_64 fractions(seed);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    for (int k = 0; k < seeds; k++) {
        blank_screen();
        sim_case c = base;
        c.start = start;
        c.discipline = discipline;
        c.stamps = STAMPS_FULL;   // the fine discipline's; the classic one ignores it
        c.start_fraction = fraction(fractions);
        double offset_fraction = fraction(fractions);
        if (std::fabs(base.start_offset) >= 1.0)
            c.start_offset = std::copysign(std::floor(std::fabs(base.start_offset)) + offset_fraction, base.start_offset);
        sim_result r = run_case(c, hours, seed + 7919u * k);
        held.push_back(r.held.settled);
        settled.push_back(r.at_cycles.settled);
        rms.push_back(r.samples > 0 ? r.rms : INFINITY);
        g.coarse += r.coarse_sets;
        g.back += r.coarse_back;
        g.late_back = std::max(g.late_back, r.coarse_back_late);
    }
    g.held = spread_of(held, true);
    g.settled = spread_of(settled, true);
    g.rms = spread_of(rms, false);
    g.coarse /= seeds;
    g.back /= seeds;
    return g;
}

void print_cell(const grid_cell& g) {
    print_time(g.held.median);
    print_time(g.held.worst);
    std::printf(" |");
    print_time(g.settled.median);
    print_time(g.settled.worst);
    std::printf(" | %4.1f %4.1f %2d | %5.1f %5.1f", g.coarse, g.back, g.late_back, g.rms.median * 1000,
                g.rms.worst * 1000);
}

// The fine discipline's cell, narrower: held, backward coarse sets, RMS.
void print_fine_cell(const grid_cell& g) {
    print_time(g.held.median);
    print_time(g.held.worst);
    std::printf(" | %4.1f %2d | %5.2f %5.2f", g.back, g.late_back, g.rms.median * 1000, g.rms.worst * 1000);
}

// The start grid, loop and quick side by side. Returns the number of
// quick-start goals missed.
int run_grid(double hours, int seeds, uint64_t seed, const std::function<void()>& blank_screen) {
    const double starts[] = {0.1, 3.7, 60, 3600};
    const double ppms[] = {0, 50, -200};
    const double noises[] = {0.0005, 0.005};
    std::printf("start grid: %.1f h per run, %d seeds per cell from %llu, the fraction of a second of the "
                "offset (starts of 1 s and more: 3.7 is 3 to 4 s) and of the local clock drawn per seed\n",
                hours, seeds, static_cast<unsigned long long>(seed));
    std::printf("offset: reference minus local clock at the start (+: the local clock is behind); ppm: the "
                "local clock runs fast by it\n");
    std::printf("held: |offset| < 24 ms from then to the end (s, median and worst seed); settled: the same "
                "within 16 ms; at each cycle's start\n");
    std::printf("coarse: coarse sets per seed; back: of them backwards; late: most backward coarse sets after "
                "the first %.0f s in one seed; rms: last hour, ms\n", START_PHASE_S);
    std::printf("quick+fine: CHRONARK_START=quick with CHRONARK_DISCIPLINE=fine (rms in ms to two places)\n");
    std::printf("%7s %4s %5s || %-44s || %-44s || %-32s\n", "", "", "", "CHRONARK_START=loop", "CHRONARK_START=quick",
                "quick+fine");
    std::printf("%7s %4s %5s || %13s | %13s | %12s | %11s || %13s | %13s | %12s | %11s || %13s | %7s | %11s\n",
                "offset", "ppm", "noise", "held < 24 ms", "settled 16 ms", "coarse back late", "rms med wst",
                "held < 24 ms", "settled 16 ms", "coarse back late", "rms med wst", "held < 24 ms", "back lt",
                "rms med wst");
    int missed = 0, goal_cells = 0, late_back_cells = 0, cell = 0, fine_met = 0, fine_late_back_cells = 0;
    for (double start : starts) {
        for (double sign : {1.0, -1.0}) {
            for (double ppm : ppms) {
                for (double noise : noises) {
                    sim_case c{RTC_CHIP_AT, sign * start, ppm};
                    c.noise = noise;
                    uint64_t cell_seed = seed + 100003u * cell++;
                    grid_cell loop = run_cell(c, START_LOOP, hours, seeds, cell_seed, blank_screen);
                    grid_cell quick = run_cell(c, START_QUICK, hours, seeds, cell_seed, blank_screen);
                    grid_cell fine = run_cell(c, START_QUICK, hours, seeds, cell_seed, blank_screen, DISCIPLINE_FINE);
                    // The goal: held within 24 ms after at most a minute in
                    // the median seed for the starts of 3.7 s and more at 0
                    // and +50 ppm, and never a backward coarse set after the
                    // first 2 minutes.
                    auto holds_soon = [](const grid_cell& g) { return g.held.median >= 0 && g.held.median <= 60; };
                    bool goal_cell = start >= 3.7 && ppm >= 0;
                    bool held_goal = holds_soon(quick);
                    if (goal_cell) {
                        goal_cells++;
                        if (!held_goal) missed++;
                    }
                    if (quick.late_back > 0) {
                        late_back_cells++;
                        missed++;
                    }
                    if (goal_cell && holds_soon(fine)) fine_met++;
                    if (fine.late_back > 0) fine_late_back_cells++;
                    std::printf("%+7.1f %+4.0f %5.1f ||", sign * start, ppm, noise * 1000);
                    print_cell(loop);
                    std::printf(" ||");
                    print_cell(quick);
                    std::printf(" ||");
                    print_fine_cell(fine);
                    std::printf("%s\n", goal_cell && !held_goal ? "  [held]" : quick.late_back ? "  [back]" : "");
                    std::fflush(stdout);
                }
            }
        }
    }
    std::printf("quick-start goal (held within 24 ms after at most 60 s in the median seed, starts 3.7 s "
                "and more at 0 and +50 ppm): %d of %d cells\n", goal_cells - (missed - late_back_cells),
                goal_cells);
    std::printf("no backward coarse set after the first %.0f s in any seed with quick: %s (%d cells with one)\n",
                START_PHASE_S, late_back_cells == 0 ? "yes" : "no", late_back_cells);
    std::printf("the same goal with quick+fine: %d of %d cells; no backward coarse set after the first %.0f s: %s "
                "(%d cells with one)\n", fine_met, goal_cells, START_PHASE_S,
                fine_late_back_cells == 0 ? "yes" : "no", fine_late_back_cells);
    return missed;
}

// The grid of the disciplines: classic and fine, each on millisecond and
// full-resolution stamps, from 0.1, 3.7 and 60 s off at 0, +50 and
// -200 ppm, with the quick start, the offset taken at every moment; each
// case once as it is and once with a +1 ppm step of the clock's frequency
// error half-way. Goal of the fine discipline on full-resolution stamps:
// every seed within 2 ms from hour 2 to the end, median-seed RMS over them
// at most 0.2 ms, and back within 2 ms within 1 h of the step.
constexpr double GRID_BAND_S = 0.002;
constexpr double GRID_RMS_GOAL_S = 0.0002;
constexpr double GRID_BACK_S = 3600;

int run_discipline_grid(double hours, int seeds, uint64_t seed, const std::function<void()>& blank_screen) {
    const double starts[] = {0.1, 3.7, 60};
    const double ppms[] = {0, 50, -200};
    const struct {
        discipline_kind discipline;
        int stamps;
        double noise;
        const char* name;
    } ways[] = {
        {DISCIPLINE_CLASSIC, STAMPS_MILLISECONDS, 0.0005, "classic, ms stamps"},
        {DISCIPLINE_CLASSIC, STAMPS_FULL, 0.00005, "classic, ns stamps"},
        {DISCIPLINE_FINE, STAMPS_MILLISECONDS, 0.0005, "fine, ms stamps"},
        {DISCIPLINE_FINE, STAMPS_FULL, 0.00005, "fine, ns stamps"},
    };
    const double end = hours * 3600.0, step_at = end / 2;
    std::printf("disciplines: %.0f h, %d seeds a case from %llu, quick start; noise 0.5 ms on millisecond "
                "stamps, 0.05 ms on full-resolution ones; the local clock behind in even seeds, ahead in odd "
                "ones, each start +-50 ms drawn per seed; the offset at every moment\n",
                hours, seeds, static_cast<unsigned long long>(seed));
    std::printf("within: seeds within %.0f ms at every moment from hour 2 to the end; rms and peak over the "
                "same; step: a +1 ppm step at %.1f h, seeds back within %.0f ms to the end within 1 h of it\n",
                GRID_BAND_S * 1000, step_at / 3600, GRID_BAND_S * 1000);
    std::printf("%-20s %6s %5s | %6s | %15s | %9s | %6s %8s\n", "way", "start", "ppm", "within",
                "rms ms med/worst", "peak ms", "step", "back s");
    bool fine_goal = true;
    int index = 0;
    for (const auto& way : ways) {
        int within_all = 0, back_all = 0, total = 0;
        double worst_median_rms = 0, worst_peak = 0;
        for (double start : starts) {
            for (double ppm : ppms) {
                std::vector<double> rms, peak, back;
                int within = 0, back_in = 0;
                for (int k = 0; k < seeds; k++) {
                    uint64_t run_seed = seed + 1000u * index + k;
                    std::mt19937_64 draw(run_seed ^ 0x9e3779b97f4a7c15ull);
                    double offset = (k % 2 == 0 ? start : -start) +
                                    std::uniform_real_distribution<double>(-0.05, 0.05)(draw);
                    sim_case c{RTC_CHIP_AT, offset, ppm};
                    c.discipline = way.discipline;
                    c.stamps = way.stamps;
                    c.noise = way.noise;
                    c.start = START_QUICK;
                    blank_screen();
                    sim_result r = run_case(c, hours, run_seed);
                    if (r.window.peak < GRID_BAND_S) within++;
                    rms.push_back(r.window.rms());
                    peak.push_back(r.window.peak);
                    c.step_at = step_at;
                    c.step_ppm = 1.0;
                    blank_screen();
                    sim_result s = run_case(c, hours, run_seed);
                    double after = s.hold.settled < 0 ? -1 : std::fmax(0.0, s.hold.settled - step_at);
                    back.push_back(after);
                    if (after >= 0 && after <= GRID_BACK_S) back_in++;
                }
                index++;
                spread q = spread_of(rms, false), p = spread_of(peak, false), b = spread_of(back, true);
                within_all += within;
                back_all += back_in;
                total += seeds;
                worst_median_rms = std::fmax(worst_median_rms, q.median);
                worst_peak = std::fmax(worst_peak, p.worst);
                std::printf("%-20s %6.1f %+5.0f | %3d/%-2d | %7.3f %7.3f | %9.3f | %3d/%-2d", way.name, start, ppm,
                            within, seeds, q.median * 1000, q.worst * 1000, p.worst * 1000, back_in, seeds);
                print_time(b.worst);
                std::printf("\n");
            }
        }
        std::printf("%-20s  all: within %d/%d, worst cell's median rms %.3f ms, worst peak %.3f ms, back after "
                    "the step %d/%d\n", way.name, within_all, total, worst_median_rms * 1000, worst_peak * 1000,
                    back_all, total);
        if (way.discipline == DISCIPLINE_FINE && way.stamps == STAMPS_FULL)
            fine_goal = within_all == total && worst_median_rms <= GRID_RMS_GOAL_S && back_all == total;
    }
    std::printf("goal (fine, ns stamps: every seed within 2 ms, median rms <= 0.2 ms, back within 1 h): %s\n",
                fine_goal ? "met" : "missed");
    return 0;
}

// The VM bench's case (bench/fine_vm): the fine discipline on
// full-resolution stamps with the quick start, the clock 3.7 s behind
// (+-50 ms drawn per seed) and +50 or -200 ppm fast, 30 minutes, judged over
// the last 10 as the VM bench judges the probe's offsets; the measurement
// noise as given (what one exchange in an emulated guest may show).
int run_vm_window(double noise, int seeds, uint64_t seed, const std::function<void()>& blank_screen) {
    const double ppms[] = {50, -200};
    std::printf("vm window: fine, ns stamps, quick start, 3.7 s behind, 30 min, judged over minutes 20-30, "
                "noise %.3f ms, %d seeds from %llu\n", noise * 1000, seeds, static_cast<unsigned long long>(seed));
    for (double ppm : ppms) {
        std::vector<double> rms, peak;
        for (int k = 0; k < seeds; k++) {
            std::mt19937_64 draw(seed + k);
            sim_case c{RTC_CHIP_AT, 3.7 + std::uniform_real_distribution<double>(-0.05, 0.05)(draw), ppm};
            c.discipline = DISCIPLINE_FINE;
            c.stamps = STAMPS_FULL;
            c.noise = noise;
            c.start = START_QUICK;
            blank_screen();
            sim_result r = run_case(c, 0.5, seed + k, nullptr, 1200, 1800);
            rms.push_back(r.window.rms());
            peak.push_back(r.window.peak);
        }
        spread q = spread_of(rms, false), p = spread_of(peak, false);
        std::printf("%+5.0f ppm: rms median %.3f ms, worst %.3f ms; worst peak %.3f ms\n", ppm, q.median * 1000,
                    q.worst * 1000, p.worst * 1000);
    }
    return 0;
}


// ---- the whole cycle on a simulated network (--network) ---------------------

// The ways of running: the console's defaults, the fine discipline with the
// quick start, and every setting of the service unit.
struct network_way {
    const char* name;
    start_mode start;
    discipline_kind discipline;
    select_kind select;
};
const network_way network_ways[] = {
    {"classic", START_LOOP, DISCIPLINE_CLASSIC, SELECT_ALL},
    {"fine", START_QUICK, DISCIPLINE_FINE, SELECT_ALL},
    {"service", START_QUICK, DISCIPLINE_FINE, SELECT_AGREE},
};

// The servers of a scenario, on the simulated network (net_sim_reset done).
bool add_scenario(const std::string& name, std::mt19937_64* random) {
    auto add = [](int i, const net_sim_path& path, double offset, bool follow, bool silent) {
        char address[48];
        std::snprintf(address, sizeof address, "192.0.2.%d", i + 1);
        net_sim_server server = net_sim_server_at(address, address);
        server.path = path;
        server.offset = offset;
        server.follow_client = follow;
        server.follow_client_s = follow ? 0.4 : 0.0;
        server.silent = silent;
        server.drift_ppm = -50.0;
        if (net_sim_add(server) != i) return false;
        std::snprintf(server_table[i].name, SERVER_NAME_SIZE, "%s", address);
        return true;
    };
    net_sim_path lan;
    lan.delay_out = lan.delay_back = 0.0001;
    lan.jitter = 0.00002;
    auto internet = [&](int i) {
        net_sim_path p;
        std::uniform_real_distribution<double> way(0.010, 0.040);
        double d = way(*random);
        // 2 ms of asymmetry, either way.
        double asymmetry = i % 2 == 0 ? 0.002 : -0.002;
        p.delay_out = d + asymmetry / 2;
        p.delay_back = d - asymmetry / 2;
        p.jitter = 0.001;
        p.loss = 0.02;
        p.spike_chance = 0.05;
        p.spike = 0.050;
        return p;
    };
    int n = 0;
    if (name == "lan") {
        for (; n < 3; ++n)
            if (!add(n, lan, 0.0, false, false)) return false;
    } else if (name == "internet" || name == "liar" || name == "follower") {
        for (; n < 4; ++n)
            if (!add(n, internet(n), 0.0, false, false)) return false;
        if (name == "liar") {
            if (!add(n, internet(n), 0.4, false, false)) return false;
            n++;
        }
        if (name == "follower") {
            if (!add(n, internet(n), 0.0, true, false)) return false;
            n++;
        }
    } else if (name == "silent-half") {
        for (; n < 22; ++n)
            if (!add(n, lan, 0.0, false, n % 2 == 1)) return false;
    } else {
        return false;
    }
    server_count = static_cast<uint8_t>(n);
    return true;
}

struct network_result {
    double rms = 0, peak = 0;        // s, the true offset after the first 10 minutes
    double median_poll = 0;          // s
    double requests_per_server_hour = 0;
};

network_result run_network(const std::string& scenario, const network_way& way, double hours, uint64_t seed,
                           const std::function<void()>& blank_screen) {
    blank_screen();
    fs::remove("drift");
    fs::remove("rtc_type");
    clock_select(CLOCK_MANUAL, START, 0);
    rtc_model_configure(RTC_CHIP_AT, 0x2B);
    clock_reset();
    ntp_reset();
    console_reset();
    control_reset();
    discipline_start = way.start;
    discipline_mode = way.discipline;
    fine_stamps = STAMPS_FULL;
    select_mode = way.select;
    // cfg_data's "poll interval = 16", as the service ships it.
    poll_interval = 16;
    poll_exponent = 4;
    network_result r;
    std::mt19937_64 random(seed);
    net_sim_reset(static_cast<uint32_t>(seed));
    if (!add_scenario(scenario, &random) || net_sim_install() != 0) {
        r.rms = r.peak = NAN;
        return r;
    }
    reset_server_stats();
    // The local clock starts 3.7 s behind (the servers run 50 ppm slow
    // against it: its quartz is 50 ppm fast).
    const double reference_start = net_sim_true_time();
    clock_step(-3.7);
    const double begin = clock_steady_now();
    const double end = begin + hours * 3600.0;
    std::vector<int32_t> polls;
    double sum = 0, span = 0;
    double last_t = begin, last_x = 0;
    bool have = false;
    while (clock_steady_now() < end) {
        run_cycle();
        polls.push_back(poll_interval);
        double t = clock_steady_now();
        // Against the honest servers' time: the reference, 50 ppm slow.
        double reference = net_sim_true_time();
        double x = clock_now() - (reference - 50e-6 * (reference - reference_start));
        if (have && t - begin >= 600.0) {
            double dt = t - last_t;
            sum += dt * (last_x * last_x + last_x * x + x * x) / 3.0;
            span += dt;
            r.peak = std::fmax(r.peak, std::fabs(x));
        }
        last_t = t;
        last_x = x;
        have = true;
    }
    cycle_report_finish();
    net_install(nullptr);
    r.rms = span > 0 ? std::sqrt(sum / span) : NAN;
    std::sort(polls.begin(), polls.end());
    r.median_poll = polls.empty() ? 0 : polls[polls.size() / 2];
    long requests = 0;
    for (int i = 0; i < server_count; ++i) requests += net_sim_counts_of(i).requests;
    r.requests_per_server_hour = server_count > 0 ? requests / (server_count * hours) : 0;
    return r;
}

int run_network_scenario(const std::string& scenario, double hours, int seeds, uint64_t seed,
                         const std::function<void()>& blank_screen) {
    std::printf("network %s: %.1f h per run, %d seeds from %llu, the local clock 3.7 s behind at the start; "
                "rms and peak of the true offset after the first 10 minutes, median seed\n",
                scenario.c_str(), hours, seeds, static_cast<unsigned long long>(seed));
    for (const network_way& way : network_ways) {
        std::vector<network_result> runs;
        for (int k = 0; k < seeds; ++k) {
            network_result r = run_network(scenario, way, hours, seed + static_cast<uint64_t>(k), blank_screen);
            if (std::isnan(r.rms) && r.requests_per_server_hour == 0) {
                std::fprintf(stderr, "discipline_sim: unknown scenario %s (lan, internet, liar, follower, silent-half)\n",
                             scenario.c_str());
                return 1;
            }
            runs.push_back(r);
        }
        auto median = [&](double network_result::*field) {
            std::vector<double> v;
            for (const auto& r : runs) v.push_back(r.*field);
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("%s %s rms_ms=%.3f peak_ms=%.3f median_poll_s=%.0f requests_per_server_hour=%.1f\n",
                    scenario.c_str(), way.name, median(&network_result::rms) * 1000,
                    median(&network_result::peak) * 1000, median(&network_result::median_poll),
                    median(&network_result::requests_per_server_hour));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* trace_path = nullptr;
    bool grid = false, disciplines = false, vm_window = false;
    double vm_noise = 0.0002;
    std::string network_scenario;
    if (argc > 2 && std::string(argv[1]) == "--network") {
        network_scenario = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc > 1 && std::string(argv[1]) == "--vm") {
        // --vm [noise_ms] [seeds] [seed]: the noise stands where the hours do.
        vm_window = true;
        if (argc > 2) {
            char* end = nullptr;
            vm_noise = std::strtod(argv[2], &end) / 1000;
            if (end == argv[2] || *end != '\0') vm_noise = NAN;
        }
        argv += 1;
        argc -= 1;
    } else if (argc > 1 && std::string(argv[1]) == "--grid") {
        grid = true;
        argv += 1;
        argc -= 1;
    } else if (argc > 1 && std::string(argv[1]) == "--disciplines") {
        disciplines = true;
        argv += 1;
        argc -= 1;
    }
    if (argc > 2 && std::string(argv[1]) == "--trace") {
        trace_path = argv[2];
        argv += 2;
        argc -= 2;
    }
    const bool network = !network_scenario.empty();
    double hours = vm_window ? 0.5 : argc > 1 ? std::atof(argv[1]) : grid ? 2.0 : disciplines || network ? 6.0 : 48.0;
    int seeds = trace_path != nullptr ? 1 : argc > 2 ? std::atoi(argv[2]) : disciplines || vm_window ? 20 : network ? 5 : 10;
    const char* seed_arg = trace_path != nullptr ? (argc > 2 ? argv[2] : nullptr) : (argc > 3 ? argv[3] : nullptr);
    uint64_t seed = seed_arg != nullptr ? std::strtoull(seed_arg, nullptr, 10) : 20260101u;
    if (!(hours > 0) || !(vm_noise >= 0) || seeds < 1 || seeds > 1000) {
        std::fprintf(stderr, "usage: discipline_sim [hours] [seeds 1..1000] [seed]\n"
                             "       discipline_sim --trace FILE [hours] [seed]\n"
                             "       discipline_sim --grid [hours] [seeds 1..1000] [seed]\n"
                             "       discipline_sim --disciplines [hours] [seeds 1..1000] [seed]\n"
                             "       discipline_sim --vm [noise_ms] [seeds 1..1000] [seed]\n"
                             "       discipline_sim --network lan|internet|liar|follower|silent-half [hours] [seeds] [seed]\n");
        return 1;
    }
    FILE* trace = nullptr;
    if (trace_path != nullptr) {
        // Opened before the simulation moves into its own directory.
        trace = std::fopen(trace_path, "w");
        if (trace == nullptr) {
            std::fprintf(stderr, "discipline_sim: cannot write %s\n", trace_path);
            return 1;
        }
    }

    // The program writes drift and rtc_type in the current directory: work
    // in a directory of our own.
    std::random_device device;
    fs::path dir;
    for (int i = 0; i < 100; i++) {
        dir = fs::temp_directory_path() / ("chronark-sim-" + std::to_string(device()));
        if (fs::create_directory(dir)) break;
    }
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir);

    setenv("TZ", "UTC", 1);
    tzset();
    // Messages go to a screen in memory, not to the terminal.
    video_select(DISPLAY_MEMORY);
    std::vector<uint16_t> cells(80 * 25, BLANK_CELL);
    // Each run starts on a blank screen; the end leaves the directory.
    auto blank_screen = [&cells]() {
        std::fill(cells.begin(), cells.end(), BLANK_CELL);
        screen_buffer = cells.data();
        screen_width = 80;
        screen_height = 25;
    };
    auto finish = [&]() {
        screen_buffer = nullptr;
        fs::current_path(old_cwd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    event_create(&shift_done_event, false);
    event_create(&print_done_event, true);

    const sim_case cases[] = {
        {RTC_CHIP_AT, 3.7, 0}, {RTC_CHIP_AT, -3.7, 50}, {RTC_CHIP_AT, 3.7, -120},
        {RTC_CHIP_AT, -3.7, 0}, {RTC_CHIP_AT, 3.7, 50}, {RTC_CHIP_AT, -3.7, -120},
        {RTC_CHIP_LATE, 3.7, 0}, {RTC_CHIP_LATE, -3.7, 50}, {RTC_CHIP_LATE, 3.7, -120},
        {RTC_CHIP_LATE, -3.7, 0}, {RTC_CHIP_LATE, 3.7, 50}, {RTC_CHIP_LATE, -3.7, -120},
        // F6 pressed 20 minutes in, after the coarse sets and the overshoot.
        {RTC_CHIP_AT, 3.7, 0, 1200}, {RTC_CHIP_AT, -3.7, 50, 1200}, {RTC_CHIP_AT, 3.7, -120, 1200},
    };

    if (network) {
        int rc = run_network_scenario(network_scenario, hours, seeds, seed, blank_screen);
        finish();
        return rc;
    }
    if (vm_window) {
        run_vm_window(vm_noise, seeds, seed, blank_screen);
        finish();
        return 0;
    }
    if (disciplines) {
        int rc = run_discipline_grid(hours, seeds, seed, blank_screen);
        finish();
        return rc;
    }
    if (grid) {
        run_grid(hours, seeds, seed, blank_screen);
        finish();
        return 0;
    }
    if (trace != nullptr) {
        // The VM check's case: the clock 3.7 s behind the reference and
        // 50 ppm fast, on the AT chip.
        blank_screen();
        // CHRONARK_START=quick in the environment traces the quick start.
        sim_case traced{RTC_CHIP_AT, 3.7, 50};
        const char* start_setting = std::getenv("CHRONARK_START");
        if (start_setting != nullptr && std::string(start_setting) == "quick") traced.start = START_QUICK;
        sim_result r = run_case(traced, hours, seed, trace);
        std::fclose(trace);
        std::printf("trace of the AT chip, +3.7 s, +50 ppm, seed %llu: settled below 16 ms at %.0f s, "
                    "first touch %.0f s, rms over the second half %.2f ms\n",
                    static_cast<unsigned long long>(seed), r.at_cycles.settled, r.at_cycles.first_touch,
                    r.rms * 1000);
        finish();
        return 0;
    }
    std::printf("discipline simulation: %.0f h per case, noise %.1f ms, %d seeds per case from %llu\n",
                hours, NOISE_S * 1000, seeds, static_cast<unsigned long long>(seed));
    std::printf("settled: |offset| < %.0f ms from then to the end of the run, on the offset at each "
                "cycle's start (what the cycle measures)\n", SETTLED_S * 1000);
    std::printf("first touch: the first cycle start inside (an overshoot passes it too); at all moments: "
                "settled on the offset also after every correction\n");
    std::printf("each pair: median and worst seed; times in s of simulated time; rms and peak over the "
                "second day, peak at cycle starts and at all moments\n");
    std::printf("held: settled in the band the discipline can hold, |offset| < %.0f ms (8 ms threshold "
                "+ 1/64 s quantum), at cycle starts\n", HELD_S * 1000);
    std::printf("%-5s %6s %5s | %13s | %13s | %13s | %13s | %13s | %11s | %13s | %5s %5s %4s %3s\n", "chip",
                "offset", "ppm", "settled", "first touch", "all moments", "held < 24 ms", "rms ms",
                "peak ms", "freq err ppm", "coars", "shift", "type", "bad");
    // The goals are those of the AT-standard chip, the default. The other
    // kind leaves corrections up to 24 ms alone and shifts by at least
    // 3/64 s, so it cannot hold a 10 ms RMS; its cases are shown beside
    // them for comparison and counted apart.
    int failures = 0, late_failures = 0;
    int index = 0;
    for (const sim_case& c : cases) {
        std::vector<double> seen, held_in, settled, touched, rms, peak, between, error;
        double coarse_sets = 0, shifts = 0;
        bool typed = true, learned_all = true;
        int mismatches = 0;
        for (int k = 0; k < seeds; k++) {
            blank_screen();
            sim_result r = run_case(c, hours, seed + 1000u * index + k);
            seen.push_back(r.at_cycles.settled);
            held_in.push_back(r.held.settled);
            settled.push_back(r.settling.settled);
            touched.push_back(r.at_cycles.first_touch);
            between.push_back(r.peak_between);
            rms.push_back(r.samples > 0 ? r.rms : INFINITY);
            peak.push_back(r.peak);
            error.push_back(r.drift_learned ? r.learned_ppm - c.ppm : NAN);
            learned_all = learned_all && r.drift_learned;
            coarse_sets += r.coarse_sets;
            shifts += r.shifts;
            // A type given back by the landing watch on the right chip is a fault too.
            typed = typed && r.learned_type == (c.chip == RTC_CHIP_LATE ? 500 : 0) && r.taken_back == 0;
            mismatches += r.model_mismatches;
        }
        index++;
        spread h = spread_of(held_in, true);
        spread v = spread_of(seen, true), s = spread_of(settled, true), t = spread_of(touched, true);
        spread q = spread_of(rms, false), p = spread_of(peak, false), b = spread_of(between, false);
        spread e = spread_of(error, false);
        // Every seed settles within the hour (on the offset each cycle
        // measures, as the RMS is taken); the median seed holds the RMS;
        // every seed learns the frequency within the bound.
        bool settles = v.worst >= 0 && v.worst <= SETTLE_GOAL_S;
        bool held = q.median <= RMS_GOAL_S;
        bool learned = learned_all && std::fabs(e.worst) <= FREQUENCY_GOAL_PPM;
        if (!settles || !held || !learned || !typed || mismatches)
            (c.chip == RTC_CHIP_LATE ? late_failures : failures)++;
        std::printf("%-5s %+6.1f %+5.0f |", c.chip == RTC_CHIP_LATE ? "late" : c.quick_sync_at >= 0 ? "at+F6" : "at",
                    c.start_offset, c.ppm);
        print_time(v.median);
        print_time(v.worst);
        std::printf(" |");
        print_time(t.median);
        print_time(t.worst);
        std::printf(" |");
        print_time(s.median);
        print_time(s.worst);
        std::printf(" |");
        print_time(h.median);
        print_time(h.worst);
        std::printf(" | %6.2f %6.2f | %5.1f %5.1f | %+6.2f %+6.2f | %5.1f %5.0f %4s %3d%s%s%s%s\n",
                    q.median * 1000, q.worst * 1000, p.worst * 1000, b.worst * 1000, e.median, e.worst,
                    coarse_sets / seeds, shifts / seeds, typed ? "ok" : "no", mismatches,
                    settles ? "" : "  [slow]", held ? "" : "  [rms]", learned ? "" : "  [freq]",
                    typed ? "" : "  [type]");
    }
    std::printf("goals: every seed settled within 1 h, median rms over the second day <= 10 ms, every "
                "seed's learned frequency within 2.5 ppm, right RTC type\n");
    std::printf("AT chip (the goal): %d of 9 cases meet every goal (3 of them with F6 pressed at %.0f min)\n",
                9 - failures, cases[12].quick_sync_at / 60);
    std::printf("late chip (for comparison, 24 ms threshold): %d of 6 cases meet every goal\n",
                6 - late_failures);

    finish();
    return 0;
}
