// Clock discipline simulation: the real loop filter, correction dispatch,
// shift thread, identification and RTC model on the manual clock, polled as
// the cycle polls, against an ideal reference clock. The local clock starts
// off by a few seconds and runs at a wrong frequency; the measured offset is
// the true offset plus Gaussian noise. Prints per case how fast the clock
// converges, how well it is held over the second day, and how well the
// frequency error is learned, then the figures against their goals.
//
// Usage: discipline_sim [hours] [seed]   (defaults 48, 20260101)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "clock/discipline.h"
#include "control/control.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/screen.h"
#include "platform/sync.h"
#include "screen/screen.h"

namespace {

namespace fs = std::filesystem;

// 2026-01-01 00:00:10 UTC.
constexpr double START = 1767225610.0;
constexpr double NOISE_S = 0.0005;
constexpr double CONVERGED_S = 0.016;

struct sim_case {
    rtc_chip chip;
    double start_offset;   // reference minus local clock, s
    double ppm;            // local clock runs fast by this much
};

struct sim_result {
    int cycles_to_converge = -1;
    double time_to_converge = -1;   // s of reference time
    double rms = 0, peak = 0;       // second half, s
    int samples = 0;
    double learned_ppm = 0;
    bool drift_learned = false;
    int coarse_sets = 0;
    int shifts = 0;
    int cycles = 0;
    int learned_type = -1;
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
    void pass(double local) {
        double reference = local / (1.0 + rate);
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
    rtc_chip chip;
    double last_end;   // local clock when the last attempt (or the step's start) ended
    int mismatches;
};

void account_attempt_result(int result, double before, void* context) {
    attempt_accounting* a = static_cast<attempt_accounting*>(context);
    double after = clock_now();
    a->w->pass(before - a->last_end);
    if (result == RESULT_COARSE_DONE) {
        a->w->step(after - before);   // no time passes in a coarse set
    } else if (result == RESULT_SHIFT_DONE) {
        attempt t = account_attempt(before, tick_count_of(shift_block.shift_request.load()),
                                    shift_block.rtc_type_value.load(), a->chip);
        if (std::fabs(after - (t.wake + t.move)) > 1e-6) a->mismatches++;
        a->w->pass(t.wake - before);
        a->w->step(t.move);
    } else {
        a->w->pass(after - before);
    }
    a->last_end = after;
}


sim_result run_case(const sim_case& c, double hours, uint64_t seed) {
    sim_result r;
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0.0, NOISE_S);

    fs::remove("drift");
    fs::remove("rtc_type");
    clock_select(CLOCK_MANUAL, START, 0);
    rtc_model_configure(c.chip, 0x2B);
    clock_reset();
    int32_t poll = 16;
    int8_t exponent = 4;

    world w{c.start_offset, 0.0, c.ppm * 1e-6};
    const double end = hours * 3600.0;
    double sum_squares = 0;

    while (w.elapsed < end) {
        r.cycles++;
        ntp_time cycle_start{};
        ntp_now(&cycle_start);
        double measured = w.offset + noise(random);

        if (rtc_known) {
            if (r.cycles_to_converge < 0 && std::fabs(w.offset) < CONVERGED_S) {
                r.cycles_to_converge = r.cycles;
                r.time_to_converge = w.elapsed;
            }
            if (w.elapsed >= end / 2) {
                sum_squares += w.offset * w.offset;
                r.peak = std::fmax(r.peak, std::fabs(w.offset));
                r.samples++;
            }
            adapt_poll_interval(measured, &poll, &exponent);
        } else {
            bool trial = rtc_first_pass != 0;
            int type = shift_block.rtc_type_value.load();
            double before = clock_now();
            identify_rtc(measured);
            double after = clock_now();
            double move = 0;
            if (trial && rtc_first_pass == 0) {
                attempt a = account_attempt(before, tick_count_of(shift_block.shift_request.load()),
                                            type, c.chip);
                // The 2 s pause follows the move and ends on a tick.
                double pause = after - (a.wake + a.move);
                if (pause < 1.99 || pause > 2.0 + 1.0 / 32) r.model_mismatches++;
                move = a.move;
            }
            w.pass(after - before - move);
            w.step(move);
        }

        if (rtc_known) {
            // The cycle's own correction step; each attempt is accounted as
            // the reference sees it.
            attempt_accounting accounting{&w, c.chip, clock_now(), 0};
            int result = correction_step(measured, poll, account_attempt_result, &accounting);
            w.pass(clock_now() - accounting.last_end);
            r.model_mismatches += accounting.mismatches;
            // What the report does with the result.
            account_correction(result, shift_block.shift_request.load());
            if (result == RESULT_COARSE_DONE) r.coarse_sets++;
            else if (result == RESULT_SHIFT_DONE) r.shifts++;
            ntp_time cycle_after{};
            ntp_now(&cycle_after);
            int32_t s = cycle_sleep_seconds(poll, cycle_start.seconds, cycle_after.seconds);
            double before = clock_now();
            dos_sleep(s * 1000);
            w.pass(clock_now() - before);
        } else {
            double before = clock_now();
            dos_sleep(2000);
            w.pass(clock_now() - before);
        }
    }
    r.rms = r.samples > 0 ? std::sqrt(sum_squares / r.samples) : 0;
    r.learned_ppm = -drift_freq * 1e6;
    r.drift_learned = drift_known != 0;
    r.learned_type = rtc_known ? shift_block.rtc_type_value.load() : -1;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double hours = argc > 1 ? std::atof(argv[1]) : 48.0;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20260101u;
    if (!(hours > 0)) {
        std::fprintf(stderr, "usage: discipline_sim [hours] [seed]\n");
        return 1;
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
    screen_buffer = cells.data();
    screen_width = 80;
    screen_height = 25;
    event_create(&shift_done_event, false);

    const sim_case cases[] = {
        {RTC_CHIP_AT, 3.7, 0}, {RTC_CHIP_AT, -3.7, 50}, {RTC_CHIP_AT, 3.7, -120},
        {RTC_CHIP_AT, -3.7, 0}, {RTC_CHIP_AT, 3.7, 50}, {RTC_CHIP_AT, -3.7, -120},
        {RTC_CHIP_LATE, 3.7, 0}, {RTC_CHIP_LATE, -3.7, 50}, {RTC_CHIP_LATE, 3.7, -120},
        {RTC_CHIP_LATE, -3.7, 0}, {RTC_CHIP_LATE, 3.7, 50}, {RTC_CHIP_LATE, -3.7, -120},
    };

    std::printf("discipline simulation: %.0f h per case, noise %.1f ms, seed %llu\n", hours,
                NOISE_S * 1000, static_cast<unsigned long long>(seed));
    std::printf("%-5s %7s %6s | %6s %9s | %8s %8s | %9s %7s | %6s %6s %4s %3s\n", "chip", "offset",
                "ppm", "cycles", "converge", "rms ms", "peak ms", "learned", "error", "coarse",
                "shifts", "type", "bad");
    // The goals are those of the AT-standard chip, the default. The other
    // kind leaves corrections up to 24 ms alone and shifts by at least
    // 3/64 s, so it cannot hold a 10 ms RMS; its cases are shown beside
    // them for comparison and counted apart.
    int failures = 0, late_failures = 0;
    int index = 0;
    for (const sim_case& c : cases) {
        sim_result r = run_case(c, hours, seed + index++);
        double error = r.learned_ppm - c.ppm;
        bool converged = r.cycles_to_converge > 0 && r.time_to_converge <= 3600;
        bool held = r.samples > 0 && r.rms <= 0.010;
        bool learned = r.drift_learned && std::fabs(error) <= 2.5;
        bool typed = r.learned_type == (c.chip == RTC_CHIP_LATE ? 500 : 0);
        if (!converged || !held || !learned || !typed || r.model_mismatches)
            (c.chip == RTC_CHIP_LATE ? late_failures : failures)++;
        char converge[32];
        if (r.cycles_to_converge > 0)
            std::snprintf(converge, sizeof converge, "%7.0f s", r.time_to_converge);
        else
            std::snprintf(converge, sizeof converge, "%9s", "never");
        std::printf("%-5s %+7.1f %+6.0f | %6d %9s | %8.3f %8.3f | %+9.3f %+7.3f | %6d %6d %4d %3d%s%s%s%s\n",
                    c.chip == RTC_CHIP_LATE ? "late" : "at", c.start_offset, c.ppm,
                    r.cycles_to_converge, converge, r.rms * 1000, r.peak * 1000,
                    r.drift_learned ? r.learned_ppm : NAN, r.drift_learned ? error : NAN,
                    r.coarse_sets, r.shifts, r.learned_type, r.model_mismatches,
                    converged ? "" : "  [slow]", held ? "" : "  [rms]", learned ? "" : "  [freq]",
                    typed ? "" : "  [type]");
    }
    std::printf("goals: converged within 1 h, rms over the second day <= 10 ms, learned frequency "
                "within 2.5 ppm, right RTC type\n");
    std::printf("AT chip (the goal): %d of 6 cases meet every goal\n", 6 - failures);
    std::printf("late chip (for comparison, 24 ms threshold): %d of 6 cases meet every goal\n",
                6 - late_failures);

    screen_buffer = nullptr;
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
