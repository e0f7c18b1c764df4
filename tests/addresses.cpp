// The table of loopback ranges, one per test file or script.

#include "tests/addresses.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr uint32_t slash16 = 1u << 16;
constexpr uint32_t slash24 = 1u << 8;
}  // namespace

// The files that were there before the table keep the addresses they had;
// files added since take a whole 127.N.0.0/16.
const address_range address_ranges[range_count] = {
    // Binds 127.0.0.1 on a port the kernel picks, never port 123.
    {range_platform_net, "range_platform_net", "tests/platform_net_test.cpp", ip(127, 0, 0, 1), 1},
    {range_query, "range_query", "tests/query_test.cpp", ip(127, 0, 0, 10), 30},
    {range_chronyd, "range_chronyd", "tests/chronyd_test.cpp", ip(127, 0, 0, 40), 10},
    {range_reply_page, "range_reply_page", "tests/reply_page_test.cpp", ip(127, 0, 0, 50), 10},
    {range_console_tmux, "range_console_tmux", "tests/console_tmux_test.cpp", ip(127, 0, 0, 60), 30},
    {range_console_tmux_b, "range_console_tmux_b", "tests/console_tmux_test.cpp", ip(127, 0, 7, 0), slash24},
    {range_startup, "range_startup", "tests/startup_test.cpp", ip(127, 0, 0, 130), 5},
    {range_cycle, "range_cycle", "tests/cycle_test.cpp", ip(127, 0, 0, 135), 5},
    {range_run, "range_run", "tests/run_test.cpp", ip(127, 0, 0, 140), 10},
    {range_run_many, "range_run_many", "tests/run_test.cpp", ip(127, 0, 2, 0), slash24},
    {range_discipline_run, "range_discipline_run", "tests/discipline_run_test.cpp", ip(127, 0, 0, 150), 10},
    {range_fault, "range_fault", "tests/fault_test.cpp", ip(127, 0, 0, 230), 26},
    {range_fault_runs, "range_fault_runs", "tests/fault_test.cpp", ip(127, 0, 4, 0), slash24},
    // The scripts: not run by CTest, but they may run while a suite does.
    {range_demo, "range_demo", "tools/demo.sh", ip(127, 0, 0, 199), 1},
    {range_accuracy, "range_accuracy", "bench/accuracy.sh", ip(127, 0, 0, 200), 10},
    {range_accuracy_many, "range_accuracy_many", "bench/accuracy.sh", ip(127, 0, 3, 0), slash24},
    {range_soak, "range_soak", "bench/soak", ip(127, 0, 5, 0), slash24},
    {range_idle, "range_idle", "bench/idle", ip(127, 0, 6, 0), slash24},
    // Whole /16s for the files added since; a file that takes one writes
    // its path as the owner.
    // 127.12.0.0/16: the real clock. The VM's addresses are on its own
    // loopback, yet kept apart like the rest.
    {range_responder, "range_responder", "tests/responder_test.cpp", ip(127, 12, 0, 0), 2 * slash24},
    {range_vm, "range_vm", "tests/vm/guest_init.sh", ip(127, 12, 2, 0), slash24},
    {range_terminal_tmux, "range_terminal_tmux", "tests/terminal_tmux_test.cpp", ip(127, 13, 0, 0), slash16},
    {range_rollover, "range_rollover", "tests/rollover_test.cpp", ip(127, 14, 0, 0), slash16},
    // 127.15.0.0/16: options, journal, query timing and the demo, a /24 or
    // more per file.
    {range_options, "range_options", "tests/options_test.cpp", ip(127, 15, 0, 0), 3 * slash24},
    {range_journal, "range_journal", "tests/journal_test.cpp", ip(127, 15, 3, 0), slash24},
    {range_query_time, "range_query_time", "bench/query_time.sh", ip(127, 15, 4, 0), slash24},
    {range_demo_tmux, "range_demo_tmux", "tests/demo_tmux_test.cpp", ip(127, 15, 5, 0), slash24},
    {range_plot, "range_plot", "tests/plot_test.cpp", ip(127, 16, 0, 0), slash16},
    // 127.17.0.0/16: one /24 per file, some of them second blocks of files
    // above.
    {range_query_junk, "range_query_junk", "tests/query_test.cpp", ip(127, 17, 1, 0), slash24},
    {range_fault_disks, "range_fault_disks", "tests/fault_test.cpp", ip(127, 17, 2, 0), slash24},
    {range_startup_closed, "range_startup_closed", "tests/startup_test.cpp", ip(127, 17, 3, 0), slash24},
    {range_console_tmux_signals, "range_console_tmux_signals", "tests/console_tmux_test.cpp", ip(127, 17, 4, 0),
     slash24},
    {range_signals_tmux, "range_signals_tmux", "tests/signals_tmux_test.cpp", ip(127, 17, 5, 0), slash24},
    {range_responder_drift, "range_responder_drift", "tests/responder_test.cpp", ip(127, 17, 6, 0), slash24},
    {range_test_checks, "range_test_checks", "", ip(127, 18, 0, 0), slash16},
    {range_name_cut, "range_name_cut", "tests/name_cut_test.cpp", ip(127, 19, 0, 0), slash16},
    {range_outputs, "range_outputs", "tests/outputs_test.cpp", ip(127, 20, 0, 0), slash16},
    {range_ipv6, "range_ipv6", "tests/ipv6_test.cpp", ip(127, 21, 0, 0), slash16},
    {range_attacks, "range_attacks", "bench/attacks", ip(127, 28, 0, 0), slash16},
    // Addresses of the simulated network: no packet leaves the process.
    {range_net_sim, "range_net_sim", "tests/net_sim_test.cpp", ip(127, 30, 0, 0), slash16},
};

std::string dotted(uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return text;
}

std::string test_address(address_range_id range, uint32_t n) {
    if (range < 0 || range >= range_count || n >= address_ranges[range].count) {
        std::fprintf(stderr, "test_address: address %u is outside range %d\n", n, static_cast<int>(range));
        std::abort();
    }
    return dotted(address_ranges[range].first + n);
}
