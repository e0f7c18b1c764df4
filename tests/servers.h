// Real NTP peers for the tests: the test responder and chronyd, each on its
// own loopback address, port 123, stopped by PID when the object goes.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include "ntp/server_table.h"
#include "tests/addresses.h"

struct server_process {
    pid_t pid = -1;
    std::string address;
    std::string dir;          // chronyd: its temporary directory
    server_process() = default;
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;
    ~server_process();        // kills the process (SIGTERM, then SIGKILL) and reaps it
    void stop();
};

// Start tools/ntp_responder on address:123 with extra arguments (see the
// responder's usage text); waits until it is ready. true on success.
bool start_responder(server_process* p, const std::string& address,
                     const std::vector<std::string>& args, double lifetime_s = 60);

// A responder's --request-log: one line (the host time in seconds) per
// request it got.
std::vector<double> request_times(const std::string& request_log);
size_t request_count(const std::string& request_log);
// Waits until the log holds at least count requests, or limit_s has passed;
// the count it saw last.
size_t wait_for_requests(const std::string& request_log, size_t count, double limit_s);

// The chronyd the tests run: $CHRONARK_CHRONYD if it names an executable,
// else the one tools/setup.sh unpacked into .deps/chrony/ of the source
// tree, else an installed /usr/sbin/chronyd (the order of tools/chronyd.sh).
// Empty when there is none.
std::string chronyd_path();
// Is there a chronyd to run?
bool chronyd_available();
// Start chronyd as an NTP server on address:123 with local stratum 8,
// never touching the host clock (-x); waits until it answers. true on success.
bool start_chronyd(server_process* p, const std::string& address);

// Does one exchange's offset agree with the true one? Whatever the load, a
// measurement is off by at most half its round trip (all of the delay may lie
// on one side), plus the millisecond cuts of our two stamps; and the delay
// itself is never negative beyond those cuts.
::testing::AssertionResult offset_within_delay(const server_record& r, double truth);
