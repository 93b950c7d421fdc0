// altsocklib.h - socket primitives under the connection layer: open, local address, close,
// complete sends, and the receive buffer with its CR LF line splitter.
//
// Plain functions on descriptors; no state of their own beyond a receive buffer, which
// belongs to one connection and so to one thread at a time.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class tls_session;

// An IPv4 or an IPv6 address, each in network byte order; family says which one holds.
struct ip_address_t {
  int family = AF_INET;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
};

// The IPv4 address a (network order).
ip_address_t ip_address_v4(in_addr_t a);

// A numeric IPv6 address ("::1"), or nothing for any other text.
std::optional<ip_address_t> parse_ipv6(const char* text);

// The address written in its own family ("127.0.0.1", "::1").
std::string ip_address_text(const ip_address_t& a);

// 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool ip_address_is_loopback(const ip_address_t& a);

// The bytes read from a socket and not yet handed out, and the line splitter's state, which
// survives from one receive to the next (a CR at the end of one read meets its LF in the next).
struct recvbuffer_t {
  enum splitter_e { stData, stCr, stCopy };

  explicit recvbuffer_t(int n) : recvbuffer(n > 0 ? n : 1), size(n > 0 ? n : 1) {}

  std::vector<char> recvbuffer;
  std::size_t bufp = 0;  // next byte not yet handed out
  std::size_t bufe = 0;  // end of the bytes read; bufp == bufe means empty
  int size;              // one read asks for at most this many bytes
  splitter_e state = stData;
};

// An IPv4 stream socket connected to host:port, or (host null) bound to bind_add:port with
// address reuse. bind_add is in network byte order, port in host order. Returns -1 on failure.
int sockopen(const char* host, in_addr_t bind_add, unsigned short port);

// A stream socket of the address's family bound to a:port with address reuse; -1 on failure.
int sockopen_bound(const ip_address_t& a, unsigned short port);

// The address of a connected or bound socket: its own (peer false) or its peer's. Sockets of
// other families (a socket pair, say) give nothing.
std::optional<ip_address_t> sockaddress(int fd, bool peer);

// The socket's own address in its family's text and its port (host order). 0 or -1.
int socklocal(int fd, std::string* address, unsigned long* port);

// The socket's own address: four address bytes then two port bytes, network order. 0 or -1.
int sockinfo(int fd, unsigned char info[6]);

// Shuts the socket down both ways and closes it; the close result (0 or -1).
int sockclose(int fd);

// Sends all len bytes and CR LF, in one send when the socket takes them all at once. Returns
// len, -1 (a send failed before all the bytes were out) or -3 (it failed within the CR LF).
// A peer that has closed gives an error, never a SIGPIPE.
int senddata(int fd, const char* data, std::size_t len);

// Sends all len bytes, nothing added. Returns len or -1.
int senddata_raw(int fd, const char* data, std::size_t len);

int sendstring(int fd, const char* text);
int sendstring_raw(int fd, const char* text);

// Receives one CR LF line into buffer (maxsize counts the NUL; the CR LF is not stored).
// Returns the number of characters stored; maxsize when the line is longer than maxsize - 1
// characters (the buffer holds its first maxsize - 1, and the rest up to its CR LF has been
// read and dropped, so it never comes back as a line); a negative result when the read failed
// or the peer closed before any character of the line arrived.
int recvstring(int fd, char* buffer, int maxsize, recvbuffer_t* rb);

// recvstring waiting at most timeout seconds before each read: -2 when nothing came in time
// (characters already stored for the line are dropped), -1 when the wait failed.
int recvstring_with_timeout(int fd, char* buffer, int maxsize, recvbuffer_t* rb, int timeout);

// recvstring for a whole line that must be complete within the given milliseconds, however
// its bytes trickle in: -2 when it is not (what came of it is dropped), -1 when a wait failed.
int recvstring_within(int fd, char* buffer, int maxsize, recvbuffer_t* rb, long milliseconds);

// The same receive and sends through a TLS session over a non-blocking socket. Each wait for
// the socket (a TLS step may need to write while it reads) keeps the caller's limits; a send
// whose wait for a writable socket lasts send_ms (negative: no limit) fails with errno EAGAIN.
int recvstring_within_tls(tls_session* tls, char* buffer, int maxsize, recvbuffer_t* rb,
                          long milliseconds);
int senddata_tls(tls_session* tls, const char* data, std::size_t len, long send_ms);
int senddata_raw_tls(tls_session* tls, const char* data, std::size_t len, long send_ms);

// The first IPv4 address of host (network order), by the reentrant lookup; nothing when there
// is none.
std::optional<in_addr_t> lookup_ipv4(const char* host);

// lookup_ipv4 with INADDR_NONE for a name that cannot be resolved.
in_addr_t gethostbyname_thsafe(const char* host);
