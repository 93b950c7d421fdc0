// altsocklib.h - socket primitives under the connection layer: open, local address, close,
// complete sends, and the receive buffer with its CR LF line splitter.
//
// Plain functions on descriptors; no state of their own beyond a receive buffer, which
// belongs to one connection and so to one thread at a time.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <vector>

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

// The first IPv4 address of host (network order), by the reentrant lookup; nothing when there
// is none.
std::optional<in_addr_t> lookup_ipv4(const char* host);

// lookup_ipv4 with INADDR_NONE for a name that cannot be resolved.
in_addr_t gethostbyname_thsafe(const char* host);
