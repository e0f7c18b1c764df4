// The simulated network: servers on the manual clock behind paths of their
// own, with the network table's calls on top.
//
// Time: the servers' reference is the manual clock's reference
// (clock_manual_reference), the time it would have run without the
// frequency offset the program gave it, so a frequency correction shows
// against the servers as it would against real ones. A datagram's arrival
// is a reference time; a wait moves the manual clock (clock_manual_advance)
// to the first arrival before its deadline, or to the deadline. Deadlines
// are on the manual clock's steady reading, which runs at the clock's rate.
// One thread waits at a time: two threads waiting at once would each move
// the clock for the other.
#include "platform/net_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"

namespace {

constexpr uint64_t NTP_UNIX_SECONDS = 2208988800u;
constexpr int MAX_SERVERS = 256;
constexpr int MAX_REPLY = 68;
constexpr int SOCKET_BASE = 900000;   // handles well above any descriptor of the process
// An arrival is due when the reference is within this of it: the advance
// to it is a double addition and may land a last bit short.
constexpr double ARRIVAL_SLACK = 1e-9;

struct datagram {
    double arrival;   // reference s
    bool refused;     // an ICMP port unreachable instead of data
    int length;
    uint8_t bytes[MAX_REPLY];
};

struct sim_socket {
    bool open = false;
    bool connected = false;
    int server = -1;   // the server at the connected address, -1 nobody
    net_address peer{};
    std::vector<datagram> queue;
};

struct sim_server {
    net_sim_server config;
    net_address where;
    std::mt19937 random;
    net_sim_counts counts;
};

std::mutex sim_mutex;
std::vector<sim_server> servers;
std::vector<sim_socket> sockets;
uint64_t origin_fixed = 0;        // NTP stamp of reference 0
double reset_reference = 0.0;     // reference s at the reset (the drift's start)
uint32_t sim_seed = 1;

int64_t seconds_to_fixed_delta(double s) { return std::llround(s * 4294967296.0); }

uint64_t fixed_at(double reference) {
    return origin_fixed + static_cast<uint64_t>(seconds_to_fixed_delta(reference));
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put_stamp(uint8_t* p, uint64_t stamp) {
    put_be32(p, static_cast<uint32_t>(stamp >> 32));
    put_be32(p + 4, static_cast<uint32_t>(stamp));
}

// A literal of either family as a socket address (port 0).
bool parse_literal(const char* text, net_address* out) {
    std::memset(out, 0, sizeof *out);
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (text == nullptr) return false;
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        out->family = NET_FAMILY_IPV4;
        out->length = sizeof v4;
        std::memcpy(out->raw, &v4, sizeof v4);
        return true;
    }
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        out->family = NET_FAMILY_IPV6;
        out->length = sizeof v6;
        std::memcpy(out->raw, &v6, sizeof v6);
        return true;
    }
    return false;
}

// The host part of two socket addresses (the port aside) is the same.
bool same_host(const net_address& a, const net_address& b) {
    if (a.family != b.family) return false;
    if (a.family == NET_FAMILY_IPV4) {
        sockaddr_in x, y;
        std::memcpy(&x, a.raw, sizeof x);
        std::memcpy(&y, b.raw, sizeof y);
        return x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    sockaddr_in6 x, y;
    std::memcpy(&x, a.raw, sizeof x);
    std::memcpy(&y, b.raw, sizeof y);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

sim_socket* find_socket(int sock) {
    int slot = sock - SOCKET_BASE;
    if (slot < 0 || slot >= static_cast<int>(sockets.size()) || !sockets[static_cast<std::size_t>(slot)].open)
        return nullptr;
    return &sockets[static_cast<std::size_t>(slot)];
}

double uniform(std::mt19937& random, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
}

// One way's time: its delay, its jitter, never below zero.
double way(std::mt19937& random, double delay, double jitter) {
    double t = delay + (jitter > 0 ? uniform(random, -jitter, jitter) : 0.0);
    return t < 0 ? 0.0 : t;
}

double sim_steady_now() { return clock_steady_now(); }

int sim_resolve(const char* host, int family, net_address* out) {
    if (host == nullptr || host[0] == '\0') return -1;
    std::lock_guard<std::mutex> lock(sim_mutex);
    for (const sim_server& s : servers) {
        bool named = s.config.name[0] != '\0' && std::strcmp(s.config.name, host) == 0;
        if (!named && std::strcmp(s.config.address, host) != 0) continue;
        if (!s.config.resolves || (family == NET_FAMILY_IPV4 && s.where.family != NET_FAMILY_IPV4)) return -1;
        *out = s.where;
        return 0;
    }
    // A literal resolves to itself, as with the real resolver, whether
    // anybody answers there or not.
    net_address literal;
    if (!parse_literal(host, &literal) || (family == NET_FAMILY_IPV4 && literal.family != NET_FAMILY_IPV4))
        return -1;
    *out = literal;
    return 0;
}

int sim_open(const net_address*, bool datagram, int) {
    if (!datagram) return -1;   // nothing here speaks a stream
    std::lock_guard<std::mutex> lock(sim_mutex);
    std::size_t slot = 0;
    while (slot < sockets.size() && sockets[slot].open) ++slot;
    if (slot == sockets.size()) sockets.emplace_back();
    sockets[slot] = sim_socket{};
    sockets[slot].open = true;
    return SOCKET_BASE + static_cast<int>(slot);
}

int sim_connect(int sock, const net_address* address, uint16_t port_be) {
    std::lock_guard<std::mutex> lock(sim_mutex);
    sim_socket* s = find_socket(sock);
    if (s == nullptr || address == nullptr) return -1;
    s->connected = true;
    s->peer = *address;
    s->server = -1;
    s->queue.clear();
    for (std::size_t i = 0; i < servers.size(); ++i)
        if (same_host(servers[i].where, *address) && htons(servers[i].config.port) == port_be)
            s->server = static_cast<int>(i);
    return 0;
}

// The server's answer to request as it arrives at reference time at.
int build_reply(const net_sim_server& c, const uint8_t* request, double at, uint8_t* reply) {
    std::memset(reply, 0, MAX_REPLY);
    uint64_t rx;
    if (c.follow_client) {
        uint64_t tx = static_cast<uint64_t>(get_be32(request + 40)) << 32 | get_be32(request + 44);
        rx = tx + static_cast<uint64_t>(seconds_to_fixed_delta(c.follow_client_s));
    } else {
        double own = c.offset + c.drift_ppm * 1e-6 * (at - reset_reference);
        rx = fixed_at(at) + static_cast<uint64_t>(seconds_to_fixed_delta(own));
    }
    uint64_t tx = c.follow_client ? rx : rx + static_cast<uint64_t>(seconds_to_fixed_delta(c.turnaround));
    reply[0] = static_cast<uint8_t>((c.li & 3) << 6 | 3 << 3 | 4);
    reply[1] = static_cast<uint8_t>(c.stratum);
    reply[2] = 6;
    reply[3] = static_cast<uint8_t>(static_cast<int8_t>(c.precision));
    put_be32(reply + 4, c.root_delay);
    put_be32(reply + 8, c.root_dispersion);
    std::memcpy(reply + 12, c.refid, std::min<std::size_t>(4, std::strlen(c.refid)));
    put_stamp(reply + 16, rx - (static_cast<uint64_t>(16) << 32));
    std::memcpy(reply + 24, request + 40, 8);   // originate: the request's transmit stamp
    if (!c.zero_receive) put_stamp(reply + 32, rx);
    if (!c.zero_transmit) put_stamp(reply + 40, tx);
    return std::clamp(c.length, 0, MAX_REPLY);
}

int sim_send(int sock, const void* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(sim_mutex);
    sim_socket* s = find_socket(sock);
    if (s == nullptr || !s->connected) return -1;
    int sent = static_cast<int>(length);
    if (s->server < 0) return sent;   // nobody at that address: gone
    sim_server& server = servers[static_cast<std::size_t>(s->server)];
    const net_sim_server& c = server.config;
    const net_sim_path& p = c.path;
    std::mt19937& random = server.random;

    // Every draw is made for every exchange, so one setting (a loss, a
    // spike) does not shift the others' draws.
    double out = way(random, p.delay_out, p.jitter);
    double back = way(random, p.delay_back, p.jitter);
    bool spiked = uniform(random, 0.0, 1.0) < p.spike_chance;
    bool spike_out = uniform(random, 0.0, 1.0) < 0.5;
    double tail = uniform(random, 0.0, 1.0);
    bool lost = uniform(random, 0.0, 1.0) < p.loss;
    bool lost_out = uniform(random, 0.0, 1.0) < 0.5;
    if (spiked) {
        double size = p.spike_tail > 0 ? p.spike * std::pow(1.0 - tail, -1.0 / p.spike_tail) : p.spike;
        (spike_out ? out : back) += size;
    }
    if (lost && lost_out) {
        server.counts.lost++;
        return sent;
    }
    double now = clock_manual_reference();
    double at_server = now + out;
    server.counts.requests++;
    if (p.unreachable) {
        datagram d{};
        d.arrival = at_server + back;
        d.refused = true;
        s->queue.push_back(d);
        return sent;
    }
    const uint8_t* request = static_cast<const uint8_t*>(data);
    if (length < 48 || (request[0] & 7) != 3 || c.silent) return sent;   // a server answers client requests only
    datagram d{};
    d.length = build_reply(c, request, at_server, d.bytes);
    d.arrival = at_server + (c.turnaround > 0 ? c.turnaround : 0.0) + back + c.late;
    server.counts.replies += c.twice ? 2 : 1;
    if (lost) {
        server.counts.lost++;
        return sent;
    }
    s->queue.push_back(d);
    if (c.twice) s->queue.push_back(d);
    return sent;
}

// The first datagram in arrival order.
datagram* first_arrival(sim_socket* s) {
    datagram* first = nullptr;
    for (datagram& d : s->queue)
        if (first == nullptr || d.arrival < first->arrival) first = &d;
    return first;
}

int sim_wait_until(int sock, double deadline) {
    std::lock_guard<std::mutex> lock(sim_mutex);
    sim_socket* s = find_socket(sock);
    if (s == nullptr) return -1;
    double now = clock_manual_reference();
    double left = deadline - clock_steady_now();
    double until = now + (left > 0 ? left : 0.0) / (1.0 + clock_frequency());
    datagram* first = first_arrival(s);
    if (first != nullptr && first->arrival <= now + ARRIVAL_SLACK) return 1;
    if (first != nullptr && first->arrival <= until) {
        clock_manual_advance(first->arrival - now);
        return 1;
    }
    if (until > now) clock_manual_advance(until - now);
    return 0;
}

int sim_recv(int sock, void* buffer, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(sim_mutex);
    sim_socket* s = find_socket(sock);
    if (s == nullptr) return -1;
    datagram* first = first_arrival(s);
    if (first == nullptr || first->arrival > clock_manual_reference() + ARRIVAL_SLACK) return -1;   // would block
    datagram d = *first;
    s->queue.erase(s->queue.begin() + (first - s->queue.data()));
    if (d.refused) return NET_REFUSED;
    std::size_t n = std::min(capacity, static_cast<std::size_t>(d.length));
    std::memcpy(buffer, d.bytes, n);
    return static_cast<int>(n);
}

void sim_peer_text(int sock, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    out[0] = '\0';
    std::lock_guard<std::mutex> lock(sim_mutex);
    sim_socket* s = find_socket(sock);
    if (s == nullptr || !s->connected) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (s->peer.family == NET_FAMILY_IPV4) {
        sockaddr_in a;
        std::memcpy(&a, s->peer.raw, sizeof a);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    } else {
        sockaddr_in6 a;
        std::memcpy(&a, s->peer.raw, sizeof a);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text);
}

int sim_close(int sock) {
    std::lock_guard<std::mutex> lock(sim_mutex);
    sim_socket* s = find_socket(sock);
    if (s == nullptr) return -1;
    *s = sim_socket{};
    return 0;
}

const net_ops sim_ops = {sim_steady_now, sim_resolve, sim_open,      sim_connect, sim_send,
                         sim_wait_until, sim_recv,    sim_peer_text, sim_close};

}  // namespace

void net_sim_reset(uint32_t seed) {
    fine_reading local;
    clock_now_fine(&local);
    double reference = clock_manual_reference();
    std::lock_guard<std::mutex> lock(sim_mutex);
    servers.clear();
    sockets.clear();
    sim_seed = seed;
    reset_reference = reference;
    uint64_t local_fixed = (static_cast<uint64_t>(local.seconds) + NTP_UNIX_SECONDS) << 32 |
                           ((static_cast<uint64_t>(local.nanoseconds) << 32) / 1000000000u);
    origin_fixed = local_fixed - static_cast<uint64_t>(seconds_to_fixed_delta(reference));
}

int net_sim_add(const net_sim_server& server) {
    net_address where;
    if (!parse_literal(server.address, &where)) return -1;
    std::lock_guard<std::mutex> lock(sim_mutex);
    if (static_cast<int>(servers.size()) >= MAX_SERVERS) return -1;
    sim_server s;
    s.config = server;
    s.config.name[sizeof s.config.name - 1] = '\0';
    s.config.refid[sizeof s.config.refid - 1] = '\0';
    s.where = where;
    // Each server draws from a generator of its own, so adding a server
    // leaves the others' draws as they were.
    std::seed_seq seq{sim_seed, static_cast<uint32_t>(servers.size())};
    s.random.seed(seq);
    s.counts = net_sim_counts{0, 0, 0};
    servers.push_back(s);
    return static_cast<int>(servers.size()) - 1;
}

net_sim_server net_sim_server_at(const char* name, const char* address) {
    net_sim_server s;
    std::snprintf(s.name, sizeof s.name, "%s", name != nullptr ? name : "");
    std::snprintf(s.address, sizeof s.address, "%s", address != nullptr ? address : "");
    return s;
}

int net_sim_install() {
    if (clock_current_backend() != CLOCK_MANUAL) return -1;
    net_install(&sim_ops);
    return 0;
}

net_sim_counts net_sim_counts_of(int index) {
    std::lock_guard<std::mutex> lock(sim_mutex);
    if (index < 0 || index >= static_cast<int>(servers.size())) return net_sim_counts{0, 0, 0};
    return servers[static_cast<std::size_t>(index)].counts;
}

uint64_t net_sim_true_fixed() {
    double reference = clock_manual_reference();
    std::lock_guard<std::mutex> lock(sim_mutex);
    return fixed_at(reference);
}

double net_sim_true_time() {
    uint64_t t = net_sim_true_fixed();
    return static_cast<double>(t >> 32) - static_cast<double>(NTP_UNIX_SECONDS) +
           static_cast<double>(static_cast<uint32_t>(t)) / 4294967296.0;
}

int net_sim_open_sockets() {
    std::lock_guard<std::mutex> lock(sim_mutex);
    int n = 0;
    for (const sim_socket& s : sockets) n += s.open ? 1 : 0;
    return n;
}
