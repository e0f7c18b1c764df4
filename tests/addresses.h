// The loopback addresses of the tests: one range per test file (and per
// script that starts peers), so no two tests running at once ever share an
// address. The responder binds with SO_REUSEADDR, so two peers on one
// address would both get the requests of either test.
//
// A test file takes its addresses from its own range, as a literal inside
// it or through test_address(); addresses_test checks that the ranges do
// not overlap and that no file uses an address outside its range.
// A new test file that talks on loopback adds a row here first.
#pragma once
#include <cstdint>
#include <string>

enum address_range_id {
    range_platform_net,         // platform_net_test.cpp
    range_query,                // query_test.cpp
    range_chronyd,              // chronyd_test.cpp
    range_reply_page,           // reply_page_test.cpp
    range_console_tmux,         // console_tmux_test.cpp
    range_console_tmux_b,       // console_tmux_test.cpp, second block
    range_startup,              // startup_test.cpp
    range_cycle,                // cycle_test.cpp
    range_run,                  // run_test.cpp
    range_run_many,             // run_test.cpp, 22 servers
    range_discipline_run,       // discipline_run_test.cpp
    range_fault,                // fault_test.cpp
    range_fault_runs,           // fault_test.cpp, one per random run
    range_demo,                 // tools/demo.sh
    range_accuracy,             // bench/accuracy.sh
    range_accuracy_many,        // bench/accuracy.sh, 22 servers
    range_soak,                 // bench/soak
    range_idle,                 // bench/idle
    range_responder,            // responder_test.cpp: the reference clocks
    range_vm,                   // tests/vm/guest_init.sh, the VM check's guest
    range_terminal_tmux,        // terminal_tmux_test.cpp
    range_rollover,             // rollover_test.cpp
    range_options,              // options_test.cpp
    range_journal,              // journal_test.cpp
    range_query_time,           // bench/query_time.sh
    range_demo_tmux,            // demo_tmux_test.cpp
    range_plot,                 // plot_test.cpp
    range_query_junk,           // query_test.cpp: datagrams that are no reply, a blind forger
    range_fault_disks,          // fault_test.cpp: state files on a disk without inodes
    range_startup_closed,       // startup_test.cpp: start-up with standard streams closed
    range_console_tmux_signals, // console_tmux_test.cpp: signals nobody handles
    range_signals_tmux,         // signals_tmux_test.cpp
    range_responder_drift,      // responder_test.cpp: a responder whose clock drifts
    range_test_checks,          // the checks on the tests themselves
    range_name_cut,             // name_cut_test.cpp
    range_outputs,              // outputs_test.cpp: the status, metrics and log of a run
    range_ipv6,                 // ipv6_test.cpp (and ::1 in its own namespace)
    range_attacks,              // bench/attacks
    range_net_sim,              // tests/net_sim_test.cpp (simulated addresses only)
    range_count
};

struct address_range {
    address_range_id id;    // its own index (checked)
    const char* name;       // the enumerator's name, for the source check
    const char* owner;      // path of the one file that may use it, from the
                            // source root; "" while reserved for a file to come
    uint32_t first;         // first address, host order
    uint32_t count;         // how many addresses from first on
};

extern const address_range address_ranges[range_count];

// Address n (0-based) of a range as dotted text. An n beyond the range is a
// mistake in the test: the program stops with a message rather than hand
// out an address another test owns.
std::string test_address(address_range_id range, uint32_t n);

// Dotted text of a host-order address.
std::string dotted(uint32_t host_order);
