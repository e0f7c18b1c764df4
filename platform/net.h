// The BSD socket calls the exchange uses, with poll() standing for select().
// The calls that reach a server (resolve, open, connect, send, wait, receive,
// the peer's address, close) go through a table of functions like the
// clock's: the real sockets by default, or a simulated network for tests
// and benchmarks (platform/net_sim.h). The names and numbers databases and
// the random source are not the network and stay the host's.
#pragma once
#include <cstdint>
#include <cstddef>

// sock_init: nothing to do on Linux; returns 0.
int sock_init();
// getservbyname(service, protocol): port in host order, or 0 when unknown.
// (Falls back to nothing: the caller converts numbers itself.)
int net_service_port(const char* service, const char* protocol);
// getprotobyname: the protocol number, or -1 when unknown. "udp" and "tcp"
// are known even without /etc/protocols.
int net_protocol_number(const char* protocol);
// Resolve an IPv4 host name (getaddrinfo). 0 and the address in network
// order, or -1.
int net_resolve(const char* host, uint32_t* address_be);
// A server's address of either family, as the resolver gave it.
struct net_address {
    int family;                    // NET_FAMILY_IPV4 or NET_FAMILY_IPV6
    uint32_t length;               // bytes of raw in use
    alignas(8) unsigned char raw[128];   // the socket address
};
enum { NET_FAMILY_IPV4 = 4, NET_FAMILY_IPV6 = 6 };
// Resolve a host name or address literal of either family (getaddrinfo):
// the resolver's first address. 0, or -1.
int net_resolve_address(const char* host, net_address* out);
// The IPv4 address (network order) as a net_address.
void net_ipv4_address(uint32_t address_be, net_address* out);
// socket() of the address's family: datagram when datagram is true.
int net_socket_for(const net_address* address, bool datagram, int protocol);
// connect to the address at port (network order); 0 or -1.
int net_connect_address(int sock, const net_address* address, uint16_t port_be);
// inet_addr: network-order address, or 0xFFFFFFFF.
uint32_t net_inet_addr(const char* text);
// socket(AF_INET, type, protocol): datagram when datagram is true.
int net_socket(bool datagram, int protocol);
// connect to address:port (both network order); 0 or -1.
int net_connect(int sock, uint32_t address_be, uint16_t port_be);
int net_send(int sock, const void* data, std::size_t length);
// Wait until sock is readable: 1 readable, 0 time-out, -1 error.
int net_wait_readable(int sock, int timeout_us);
// One datagram of at most capacity bytes; the length read, or -1 on an
// error, or NET_REFUSED when the host refused it (ICMP port unreachable on
// a connected socket: nothing listens at the port).
enum { NET_REFUSED = -2 };
int net_recv(int sock, void* buffer, std::size_t capacity);
// The numeric address a connected socket sends to ("192.0.2.1", "::1")
// into out; "" when it has none.
void net_peer_text(int sock, char* out, int size);
int soclose(int sock);
// 32 unpredictable bits from the system's random source, for the parts of
// a request a blind forger must not guess.
uint32_t net_random32();
uint16_t net_htons(uint16_t v);

// Wait until sock is readable or the network's steady clock (net_steady_now)
// reaches deadline (s): 1 readable, 0 time-out, -1 error.
int net_wait_readable_until(int sock, double deadline);
// Seconds from an arbitrary origin on the clock the network's deadlines run
// on: the host's monotonic clock for the real sockets, whatever the process
// clock is; the manual clock's steady reading for the simulated network,
// which moves it to a datagram's arrival or to the deadline.
double net_steady_now();

// The table behind the calls above that reach a server. Each entry has the
// meaning and the results of the function of the same name.
struct net_ops {
    double (*steady_now)();
    // family: NET_FAMILY_IPV4 for IPv4 only, 0 for either.
    int (*resolve)(const char* host, int family, net_address* out);
    int (*open)(const net_address* address, bool datagram, int protocol);
    int (*connect)(int sock, const net_address* address, uint16_t port_be);
    int (*send)(int sock, const void* data, std::size_t length);
    int (*wait_until)(int sock, double deadline);
    int (*recv)(int sock, void* buffer, std::size_t capacity);
    void (*peer_text)(int sock, char* out, int size);
    int (*close)(int sock);
};
// Put ops in place of the table in use (nullptr: the real sockets again).
// Set before the sockets it serves are opened, like clock_select.
void net_install(const net_ops* ops);
// The table in use, and the real one.
const net_ops* net_installed();
const net_ops* net_real_ops();
