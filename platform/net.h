// The BSD socket calls the exchange uses, with poll() standing for select().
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
// inet_addr: network-order address, or 0xFFFFFFFF.
uint32_t net_inet_addr(const char* text);
// socket(AF_INET, type, protocol): datagram when datagram is true.
int net_socket(bool datagram, int protocol);
// connect to address:port (both network order); 0 or -1.
int net_connect(int sock, uint32_t address_be, uint16_t port_be);
int net_send(int sock, const void* data, std::size_t length);
// Wait until sock is readable: 1 readable, 0 time-out, -1 error.
int net_wait_readable(int sock, int timeout_us);
// One datagram of at most capacity bytes; the length read or -1.
int net_recv(int sock, void* buffer, std::size_t capacity);
int soclose(int sock);
// 32 unpredictable bits from the system's random source, for the parts of
// a request a blind forger must not guess.
uint32_t net_random32();
uint16_t net_htons(uint16_t v);
