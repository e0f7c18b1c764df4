// The slew of the system clock against a stand-in for the kernel: its
// arithmetic (rate, duration, the remainder, the fall-back to a step), the
// passes that carry it out, the rate put back when it is called off, and
// the start that mends a slew a kill left unfinished. The slew of a real
// kernel clock is proved in the VM check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/slew.h"
#include "tests/test_support.h"

namespace {

constexpr long NOMINAL = 10000;   // 100 ticks a second

// The kernel clock as the slew sees it: a raw clock, and how far the
// real-time clock has run ahead of its own rate (what the slews moved it).
struct fake_kernel {
    std::mutex mutex;
    double raw = 5000.0;
    double moved = 0;            // s the tick moved the clock off its own rate
    long base_tick = NOMINAL;
    long tick = NOMINAL;
    long freq = 0;
    double late = 0;             // each pause ends this much after its due time
    bool hold = false;           // a pause lasts until the tick is put back
    bool refuse_read = false;
    std::vector<long> written;   // every tick written
    std::vector<double> steps;   // every step asked
    std::string state_path;

    long tick_now() {
        std::lock_guard<std::mutex> lock(mutex);
        return tick;
    }
    void pass(double dt) {
        moved += static_cast<double>(tick - base_tick) / NOMINAL * dt;
        raw += dt;
    }
};
fake_kernel* fake = nullptr;

const kernel_clock_ops fake_ops_template = {
    [](kernel_rate* out) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        if (fake->refuse_read) return 1;
        out->tick = fake->tick;
        out->freq = fake->freq;
        return 0;
    },
    [](long tick) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->tick = tick;
        fake->written.push_back(tick);
        return 0;
    },
    [] {
        std::lock_guard<std::mutex> lock(fake->mutex);
        return fake->raw;
    },
    [](double due) {
        if (fake->hold) {
            // Until the rate is put back (bounded, so a fault cannot hang).
            for (int i = 0; i < 10000; i++) {
                {
                    std::lock_guard<std::mutex> lock(fake->mutex);
                    if (fake->tick == fake->base_tick) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
        }
        std::lock_guard<std::mutex> lock(fake->mutex);
        if (due + fake->late > fake->raw) fake->pass(due + fake->late - fake->raw);
    },
    [](double delta) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->steps.push_back(delta);
        fake->moved += delta;
        return 0;
    },
    NOMINAL, nullptr};

class slew : public testing::Test {
protected:
    temp_dir dir;
    fake_kernel kernel;
    kernel_clock_ops ops = fake_ops_template;

    void SetUp() override {
        fake = &kernel;
        kernel.state_path = dir.file("slew");
        ops.state_path = kernel.state_path.c_str();
        kernel_clock_install(&ops);
        clock_select(CLOCK_MANUAL, 1767268800.0, 0);
    }
    void TearDown() override {
        clock_restore_rate();
        clock_slew_wait();
        kernel_clock_install(nullptr);
        fake = nullptr;
    }
    bool state_file_there() const { return access(kernel.state_path.c_str(), F_OK) == 0; }
};

TEST(slew_arithmetic, pass_rate_and_duration) {
    struct pass_case {
        double remaining;
        long base_tick;
        bool made;
        long offset;
        double duration;
    } cases[] = {
        {0.265625, NOMINAL, true, 1000, 2.65625},     // the trial shift at 10 %
        {-0.484375, NOMINAL, true, 1000, 4.84375},    // the largest shift, under 5 s
        {0.015625, NOMINAL, true, 1000, 0.15625},     // the smallest shift
        {0.0001, NOMINAL, true, 20, 0.05},            // a remainder: slower, lasting 50 ms
        {2e-6, NOMINAL, true, 1, 0.02},               // the slowest tick there is
        {5e-7, NOMINAL, false, 0, 0},                 // below a microsecond: left
        {0.1, 10950, true, 50, 20.0},                 // the kernel's tick range leaves 50
        {0.1, 11000, false, 0, 0},                    // no room to go faster
        {-0.1, 11000, true, 1000, 1.0},               // but all of it to go slower
        {-0.1, 9000, false, 0, 0},
        {std::nan(""), NOMINAL, false, 0, 0},
    };
    for (const auto& c : cases) {
        slew_pass p{};
        bool made = slew_pass_for(c.remaining, c.base_tick, NOMINAL, 0.0, &p);
        EXPECT_EQ(made, c.made) << c.remaining << " from " << c.base_tick;
        if (!made || !c.made) continue;
        EXPECT_EQ(p.tick_offset, c.offset) << c.remaining;
        EXPECT_NEAR(p.duration, c.duration, 1e-9) << c.remaining;
        // The pass moves the clock by exactly what is left, and never
        // faster than 10 %.
        EXPECT_NEAR(slew_moved(p.tick_offset, NOMINAL, p.duration), std::fabs(c.remaining), 1e-12);
        EXPECT_LE(static_cast<double>(p.tick_offset) / NOMINAL, SLEW_RATE_LIMIT + 1e-12);
    }
    // After a pause 20 ms late a 2 ms remainder takes 0.2 s, not 50 ms.
    slew_pass late{};
    ASSERT_TRUE(slew_pass_for(0.002, NOMINAL, NOMINAL, 0.020, &late));
    EXPECT_EQ(late.tick_offset, 100);
    EXPECT_NEAR(late.duration, 0.2, 1e-9);
    // With its last passes the largest shift takes under 5.2 s, and one the
    // kernel cannot take is impossible.
    EXPECT_LT(slew_time_needed(31.0 / 64, NOMINAL, NOMINAL), 5.2);
    EXPECT_LT(slew_time_needed(0.1, 11000, NOMINAL), 0);
    EXPECT_EQ(slew_time_needed(0.0, NOMINAL, NOMINAL), 0);
}

// Pauses that end late leave a remainder; the passes after the first take
// it up, so the clock moves by the shift within a microsecond (a few where
// every pause is 20 ms late), never by a step, and runs at its own rate
// after.
TEST_F(slew, passes_carry_out_the_whole_shift) {
    const double shifts[] = {0.265625, -0.484375, 0.015625, -0.015625, -0.046875, 0.453125};
    const double lateness[] = {0.0, 0.003, 0.020};
    for (double late : lateness) {
        for (double delta : shifts) {
            kernel.moved = 0;
            kernel.late = late;
            kernel.written.clear();
            double left = slew_carry_out(&ops, kernel_rate{NOMINAL, 0}, delta);
            double within = late > 0.01 ? 5e-6 : 1e-6;
            EXPECT_NEAR(kernel.moved, delta, within) << delta << " late " << late;
            EXPECT_NEAR(kernel.moved + left, delta, 1e-9) << "the remainder told is the one left";
            EXPECT_EQ(kernel.tick, NOMINAL) << delta;
            EXPECT_TRUE(kernel.steps.empty()) << delta;
            EXPECT_FALSE(state_file_there());
            ASSERT_FALSE(kernel.written.empty());
            // Never more than 10 % off: the clock always runs forward.
            for (long t : kernel.written) EXPECT_LE(std::labs(t - NOMINAL), 1000) << delta;
        }
    }
}

TEST_F(slew, service_slews_what_ends_in_time_and_steps_the_rest) {
    double now = clock_now();
    struct service_case {
        const char* name;
        double delta;
        double window;     // s to the deadline
        bool refuse_read;
        bool no_state_dir;
        bool stepped;
    } cases[] = {
        {"shift_within_a_16_s_interval", 0.484375, 15.0, false, false, false},
        {"small_shift_within_a_2_s_interval", -0.015625, 1.0, false, false, false},
        {"shift_longer_than_the_interval", -0.484375, 1.0, false, false, true},
        {"rate_cannot_be_read", 0.2, 15.0, true, false, true},
        {"no_state_file_can_be_written", 0.2, 15.0, false, true, true},
    };
    for (const auto& c : cases) {
        kernel.moved = 0;
        kernel.steps.clear();
        kernel.refuse_read = c.refuse_read;
        std::string path = c.no_state_dir ? dir.file("missing/slew") : kernel.state_path;
        ops.state_path = path.c_str();
        int rc = clock_slew(c.delta, now + c.window);
        clock_slew_wait();
        EXPECT_EQ(rc, c.stepped ? 1 : 0) << c.name;
        EXPECT_NEAR(kernel.moved, c.delta, 1e-6) << c.name;
        EXPECT_EQ(kernel.steps.size(), c.stepped ? 1u : 0u) << c.name;
        EXPECT_EQ(kernel.tick_now(), NOMINAL) << c.name;
        ops.state_path = kernel.state_path.c_str();
    }
}

TEST_F(slew, called_off_mid_slew_the_rate_is_back_at_once) {
    kernel.hold = true;
    ASSERT_EQ(clock_slew(0.3, clock_now() + 15), 0);
    // Wait for the slew to be under way (the tick off its base).
    for (int i = 0; i < 5000 && kernel.tick_now() == NOMINAL; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(kernel.tick_now(), NOMINAL + 1000);
    EXPECT_TRUE(state_file_there()) << "a running slew has its state file";
    clock_restore_rate();
    EXPECT_EQ(kernel.tick_now(), NOMINAL);
    EXPECT_FALSE(state_file_there());
    clock_slew_wait();
    EXPECT_EQ(kernel.tick_now(), NOMINAL) << "no pass after the call-off";
    EXPECT_TRUE(kernel.steps.empty()) << "what was not slewed is not stepped";
}

TEST_F(slew, start_mends_only_its_own_unfinished_slew) {
    struct recover_case {
        const char* name;
        const char* file;   // nullptr: none
        long tick_now, freq_now;
        int restored;
        long tick_after;
    } cases[] = {
        {"killed_mid_slew", "chronark-slew 42 10000 0 11000\n", 11000, 0, 1, 10000},
        {"killed_mid_slew_back", "chronark-slew 42 10010 -3276800 9010\n", 9010, -3276800, 1, 10010},
        {"tick_set_since_by_another", "chronark-slew 42 10000 0 11000\n", 10500, 0, 0, 10500},
        {"frequency_set_since", "chronark-slew 42 10000 0 11000\n", 11000, 65536, 0, 11000},
        {"slew_not_yet_begun", "chronark-slew 42 10000 0 10000\n", 10000, 0, 0, 10000},
        {"damaged_file", "chronark-slew x\n", 11000, 0, 0, 11000},
        {"no_file", nullptr, 11000, 0, 0, 11000},
    };
    for (const auto& c : cases) {
        if (c.file != nullptr) write_file(kernel.state_path, c.file);
        else unlink(kernel.state_path.c_str());
        kernel.tick = c.tick_now;
        kernel.freq = c.freq_now;
        testing::internal::CaptureStderr();
        EXPECT_EQ(clock_slew_recover(), c.restored) << c.name;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kernel.tick, c.tick_after) << c.name;
        EXPECT_EQ(kernel.freq, c.freq_now) << c.name << ": the frequency is never changed";
        EXPECT_FALSE(state_file_there()) << c.name;
        EXPECT_EQ(said.find("put the clock's tick back") != std::string::npos, c.restored == 1) << said;
    }
}

}  // namespace
