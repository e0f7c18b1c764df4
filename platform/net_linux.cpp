// The BSD socket calls of the exchange on Linux (IPv4 and IPv6, UDP).
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Wraps the sockets, resolver, name databases and random source of Linux for the rest of the
// program. Calls that reach a server load the installed table on each call and forward to it; the
// real_ functions fill the default table, and net_install swaps the pointer. The IPv4 forms
// net_socket and net_connect build a net_address and pass through the general forms, so both
// families share one path. The usual order is resolve, open, connect, send, wait, receive, close,
// with the port supplied only at connect. Failures come back as return values, and an interrupted
// connect, send, wait or receive is retried inside the real function.
int sock_init() { return 0; }

// Without /etc/services the well-known NTP port is still known.
int net_service_port(const char* service, const char* protocol) {
    if (service == nullptr) return 0;
    servent entry;
    servent* found = nullptr;
    char buffer[1024];
    // The lookup can return 0 and still leave found null when there is no such entry, so both are
    // tested. A null protocol matches an entry of any protocol.
    if (getservbyname_r(service, protocol, &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        return ntohs(static_cast<uint16_t>(found->s_port));
    bool udp_or_any = protocol == nullptr || std::strcmp(protocol, "udp") == 0;
    // For example, "ntp" with "udp" or a null protocol gives 123 here, while "ntp" with "tcp"
    // gives 0.
    if (std::strcmp(service, "ntp") == 0 && udp_or_any) return 123;
    return 0;
}

int net_protocol_number(const char* protocol) {
    if (protocol == nullptr) return -1;
    protoent entry;
    protoent* found = nullptr;
    char buffer[1024];
    if (getprotobyname_r(protocol, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->p_proto;
    if (std::strcmp(protocol, "udp") == 0) return IPPROTO_UDP;
    if (std::strcmp(protocol, "tcp") == 0) return IPPROTO_TCP;
    return -1;
}

namespace {

// The resolver's first address of host of the family asked (AF_INET, or
// AF_UNSPEC for either), into out. 0, or -1.
int resolve_first(const char* host, int family, net_address* out) {
    if (host == nullptr || host[0] == '\0') return -1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // No AI_ADDRCONFIG: on a machine with loopback alone it would hide ::1.
    hints.ai_family = family;
    // One socket type keeps the resolver from listing the same address once per type. Only the
    // address is kept, so the result serves a stream socket as well.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return -1;
    int rc = -1;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        bool v4 = a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in);
        bool v6 = a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6);
        // Entries of another family, too short for their family or too long for raw are passed
        // over; the upper bound is what keeps the memcpy below inside out->raw.
        if ((!v4 && !v6) || a->ai_addrlen > sizeof out->raw) continue;
        std::memset(out, 0, sizeof *out);
        out->family = v4 ? NET_FAMILY_IPV4 : NET_FAMILY_IPV6;
        out->length = static_cast<uint32_t>(a->ai_addrlen);
        std::memcpy(out->raw, a->ai_addr, a->ai_addrlen);
        rc = 0;
        // Leaves the loop rather than the function, so the list is freed on success too. When no
        // entry fits, out is left untouched and rc stays -1.
        break;
    }
    freeaddrinfo(list);
    return rc;
}

int real_resolve(const char* host, int family, net_address* out) {
    return resolve_first(host, family == NET_FAMILY_IPV4 ? AF_INET : AF_UNSPEC, out);
}

}  // namespace

int net_resolve(const char* host, uint32_t* address_be) {
    net_address found;
    // The family is checked again because the installed table need not be the real one, and the
    // bytes are read as a sockaddr_in below.
    if (net_installed()->resolve(host, NET_FAMILY_IPV4, &found) != 0 || found.family != NET_FAMILY_IPV4) return -1;
    sockaddr_in in;
    std::memcpy(&in, found.raw, sizeof in);
    *address_be = in.sin_addr.s_addr;
    return 0;
}

// Both families, in the resolver's order: its first is taken.
int net_resolve_address(const char* host, net_address* out) { return net_installed()->resolve(host, 0, out); }

void net_ipv4_address(uint32_t address_be, net_address* out) {
    std::memset(out, 0, sizeof *out);
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address_be;
    out->family = NET_FAMILY_IPV4;
    out->length = sizeof in;
    std::memcpy(out->raw, &in, sizeof in);
}

namespace {

int real_open(const net_address* address, bool datagram, int protocol) {
    int family = address->family == NET_FAMILY_IPV6 ? AF_INET6 : AF_INET;
    return socket(family, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, protocol);
}

int real_connect(int sock, const net_address* address, uint16_t port_be) {
    // The port goes into a copy: the caller's address stays const and can be used again with
    // another port. The resolver was given no service, so the stored address carries no port of
    // its own.
    sockaddr_storage to;
    std::memset(&to, 0, sizeof to);
    std::memcpy(&to, address->raw, address->length);
    if (address->family == NET_FAMILY_IPV6) reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = port_be;
    else reinterpret_cast<sockaddr_in*>(&to)->sin_port = port_be;
    for (;;) {
        if (connect(sock, reinterpret_cast<const sockaddr*>(&to), address->length) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

int net_socket_for(const net_address* address, bool datagram, int protocol) {
    return net_installed()->open(address, datagram, protocol);
}

int net_connect_address(int sock, const net_address* address, uint16_t port_be) {
    return net_installed()->connect(sock, address, port_be);
}

uint32_t net_inet_addr(const char* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    return inet_addr(text);
}

int net_socket(bool datagram, int protocol) {
    net_address any;
    // Only the family of this address matters to the real open; 0 is never connected to.
    net_ipv4_address(0, &any);
    return net_socket_for(&any, datagram, protocol);
}

int net_connect(int sock, uint32_t address_be, uint16_t port_be) {
    net_address to;
    net_ipv4_address(address_be, &to);
    return net_connect_address(sock, &to, port_be);
}

namespace {

int real_send(int sock, const void* data, std::size_t length) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed stream into an EPIPE error, returned as -1,
        // instead of a SIGPIPE that would by default end the process.
        ssize_t n = send(sock, data, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// An error pending on the socket (e.g. ICMP port unreachable) counts as
// readable, as with select(): the following recv reports it. The deadline
// is on CLOCK_MONOTONIC, so no change of the local clock moves it.
int real_wait_until(int sock, double deadline) {
    for (;;) {
        // Worked out anew on each pass, so a signal does not restart the whole wait: with a
        // deadline of 10.0 and an interruption at 9.2, the next pass waits 0.8 s.
        double left = deadline - monotonic_seconds();
        // A deadline already past still polls once with a zero wait, so data that has arrived is
        // reported as readable rather than as a time-out.
        if (left < 0) left = 0;
        long long left_ns = static_cast<long long>(left * 1e9);
        // ppoll rejects a nanosecond part of a full second or more, hence the split: 1.25 s is
        // 1250000000 ns, giving 1 s and 250000000 ns.
        timespec wait{static_cast<time_t>(left_ns / 1000000000LL), static_cast<long>(left_ns % 1000000000LL)};
        pollfd p{sock, POLLIN, 0};
        int rc = ppoll(&p, 1, &wait, nullptr);
        // POLLNVAL alone, from a descriptor that is not open, falls to -1.
        if (rc > 0) return (p.revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : -1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
        // A signal (a stop request) ends nothing here; the wait is short.
    }
}

// A datagram longer than capacity is cut to capacity bytes (as recv does).
int real_recv(int sock, void* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = recv(sock, buffer, capacity, 0);
        // An empty datagram gives 0, which is a valid result here and not an error.
        if (n >= 0) return static_cast<int>(n);
        if (errno == ECONNREFUSED) return NET_REFUSED;
        if (errno != EINTR) return -1;
    }
}

void real_peer_text(int sock, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    // Set before anything can fail, so every early return below leaves an empty string.
    out[0] = '\0';
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = nullptr;
    if (peer.ss_family == AF_INET) address = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    if (peer.ss_family == AF_INET6) address = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (address == nullptr || inet_ntop(peer.ss_family, address, text, sizeof text) == nullptr) return;
    // Cuts the text to size and still terminates it when out is shorter than the address.
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text);
}

int real_close(int sock) { return close(sock); }

// The entries are positional and must keep the order of the members of net_ops.
const net_ops real_ops = {monotonic_seconds, real_resolve, real_open,      real_connect, real_send,
                          real_wait_until,   real_recv,    real_peer_text, real_close};
std::atomic<const net_ops*> installed_ops{&real_ops};

}  // namespace

// Only the pointer is kept, so a table passed in must outlive its use. Sockets already open are
// not converted: their handles go to the new table from the next call on.
void net_install(const net_ops* ops) { installed_ops.store(ops != nullptr ? ops : &real_ops); }
const net_ops* net_installed() { return installed_ops.load(); }
const net_ops* net_real_ops() { return &real_ops; }

double net_steady_now() { return net_installed()->steady_now(); }

int net_send(int sock, const void* data, std::size_t length) { return net_installed()->send(sock, data, length); }

int net_wait_readable_until(int sock, double deadline) { return net_installed()->wait_until(sock, deadline); }

int net_wait_readable(int sock, int timeout_us) {
    if (timeout_us < 0) timeout_us = 0;
    // The table is loaded once so that the clock read and the wait belong to the same network; a
    // deadline from one clock means nothing on another. A time-out of 250000 us becomes that
    // clock's reading plus 0.25 s.
    const net_ops* ops = net_installed();
    return ops->wait_until(sock, ops->steady_now() + timeout_us * 1e-6);
}

int net_recv(int sock, void* buffer, std::size_t capacity) { return net_installed()->recv(sock, buffer, capacity); }

void net_peer_text(int sock, char* out, int size) { net_installed()->peer_text(sock, out, size); }

int soclose(int sock) { return net_installed()->close(sock); }

uint32_t net_random32() {
    uint32_t v = 0;
    for (int tries = 0; tries < 8; tries++) {
        // GRND_NONBLOCK makes the call fail with EAGAIN while the kernel's source is not ready,
        // instead of holding up the caller. That ends the loop at once; only an interruption is
        // worth another of the 8 tries.
        ssize_t n = getrandom(&v, sizeof v, GRND_NONBLOCK);
        if (n == static_cast<ssize_t>(sizeof v)) return v;
        if (n < 0 && errno != EINTR) break;
    }
    // No random source yet (a very early boot): the monotonic clock's
    // nanoseconds, mixed, are still unknown to a forger off the machine.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint64_t x = static_cast<uint64_t>(t.tv_sec) * 1000000007ull + static_cast<uint64_t>(t.tv_nsec);
    // The shifts fold the high half into the low one, and the odd multiplier spreads the low bits
    // upward; without them the cast below would simply drop the upper 32 bits.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

uint16_t net_htons(uint16_t v) { return htons(v); }
