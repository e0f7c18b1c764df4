// A simulated network in-process, for tests and benchmarks: NTP servers on
// the manual clock, each behind a path of its own, reached through the
// network's table of functions (platform/net.h). The program never installs
// it. Every draw comes from a seeded generator per server, so a run is the
// same run every time.
#pragma once
#include <cstdint>

// The way between the client and one server.
struct net_sim_path {
    double delay_out = 0.0001;    // s, client to server
    double delay_back = 0.0001;   // s, server to client (differs from delay_out: asymmetry)
    double jitter = 0.0;          // s, a uniform +-jitter on each way (a way never goes below 0)
    double spike_chance = 0.0;    // chance per exchange of a queueing spike on one of the ways
    double spike = 0.0;           // s, the spike's size, or its least size with spike_tail
    double spike_tail = 0.0;      // 0: every spike is `spike`; > 0: spike times a Pareto draw of this index
    double loss = 0.0;            // chance per exchange that the request or the reply is lost
    bool unreachable = false;     // nothing listens: each request comes back as port unreachable
};

// One server and the kind of answer it gives (the reply kinds of
// tools/ntp_responder).
struct net_sim_server {
    char name[64] = "";           // the host name it resolves under ("" : its address only)
    char address[48] = "";        // IPv4 or IPv6 literal, the address it answers on
    uint16_t port = 123;
    bool resolves = true;         // false: the name does not resolve
    net_sim_path path;
    // Its time: the reference plus offset, plus drift_ppm from the reset on.
    double offset = 0.0;          // s
    double drift_ppm = 0.0;
    // Answers with receive and transmit stamp = the request's transmit
    // stamp + follow_client_s (to the bit); offset and drift do not apply.
    bool follow_client = false;
    double follow_client_s = 0.0;
    bool silent = false;          // receives, never answers
    bool zero_receive = false;    // receive stamp 0 (impossible stamps)
    bool zero_transmit = false;   // transmit stamp 0 (impossible stamps)
    double turnaround = 0.0;      // s from receive to transmit stamp; negative is impossible
    double late = 0.0;            // s added to the way back of every reply
    bool twice = false;           // every reply sent twice
    int li = 0;                   // leap indicator 0..3
    int stratum = 2;              // 0: a kiss-o'-death with refid as its code
    char refid[5] = "SIM";        // up to 4 characters
    int precision = -20;
    uint32_t root_delay = 0;      // NTP short format words
    uint32_t root_dispersion = 0;
    int length = 48;              // reply length in bytes, 0..68 (bytes past 48 are zero)
};

// What one server saw and did since the reset.
struct net_sim_counts {
    long requests;   // requests that reached it
    long replies;    // datagrams it sent (a duplicate counts twice, a lost one too)
    long lost;       // exchanges lost on the way out or back
};

// No servers, no sockets, the counts zero; seed starts every server's
// generator. The servers' reference date is the local clock's reading now:
// the clock is taken as true at the reset.
void net_sim_reset(uint32_t seed);
// Add a server: its index, or -1 when it has no address or is one too many.
int net_sim_add(const net_sim_server& server);
// A server named name on address, answering at once with the true time.
net_sim_server net_sim_server_at(const char* name, const char* address);
// Install the simulated network in place of the real sockets: 0, or -1
// when the manual clock is not the process clock. net_install(nullptr)
// takes it away again.
int net_sim_install();
net_sim_counts net_sim_counts_of(int index);
// The true time (the servers' reference), seconds since 1970 UTC, and as a
// 64-bit NTP stamp (2^-32 s).
double net_sim_true_time();
uint64_t net_sim_true_fixed();
// Sockets opened and not closed.
int net_sim_open_sockets();
