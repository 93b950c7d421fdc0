// altsocklib.cpp - socket primitives and the line splitter; see altsocklib.h.
#include "altsocklib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "tls.h"
#include "unique_fd.h"

std::optional<in_addr_t> lookup_ipv4(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  in_addr_t a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return a;
}

in_addr_t gethostbyname_thsafe(const char* host) {
  return lookup_ipv4(host).value_or(INADDR_NONE);
}

int sockopen(const char* host, in_addr_t bind_add, unsigned short port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (host != nullptr) {
    in_addr_t a = gethostbyname_thsafe(host);
    if (a == INADDR_NONE) return -1;
    sa.sin_addr.s_addr = a;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  } else {
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return -1;
    sa.sin_addr.s_addr = bind_add;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  }
  return fd.release();
}

int sockinfo(int fd, unsigned char info[6]) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
    return -1;
  std::memcpy(info, &sa.sin_addr.s_addr, 4);
  std::memcpy(info + 4, &sa.sin_port, 2);
  return 0;
}

int sockclose(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  return ::close(fd);
}

namespace {

// Sends every byte, again after partial sends; false when a send gives 0 or less.
bool send_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// One read into the empty buffer rb; the read's result.
ssize_t fill(int fd, recvbuffer_t* rb) {
  ssize_t n;
  do {
    n = ::recv(fd, rb->recvbuffer.data(), static_cast<std::size_t>(rb->size), 0);
  } while (n < 0 && errno == EINTR);
  rb->bufp = 0;
  rb->bufe = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n;
}

// Waits until fd is readable: 1 readable, 0 timed out, -1 the wait failed.
int wait_readable(int fd, long milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::clamp(milliseconds, 0L, static_cast<long>(INT_MAX)));
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

using clock_type = std::chrono::steady_clock;

// How long the next read may wait: per_read_ms (negative: no limit), and no longer than until
// the deadline when there is one. Negative means wait for ever.
long read_wait(long per_read_ms, const std::optional<clock_type::time_point>& deadline) {
  if (!deadline) return per_read_ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_type::now());
  long ms = std::max(0L, static_cast<long>(left.count()));
  return per_read_ms < 0 ? ms : std::min(ms, per_read_ms);
}

constexpr ssize_t kTimedOut = -2;    // no byte came within the limits
constexpr ssize_t kWaitFailed = -3;  // the wait itself failed

// Fills the empty buffer with one read, first waiting within the limits: the byte count,
// 0 at the end of the stream, -1 when the read failed, or kTimedOut / kWaitFailed.
ssize_t refill(int fd, recvbuffer_t* rb, long per_read_ms,
               const std::optional<clock_type::time_point>& deadline) {
  long wait = read_wait(per_read_ms, deadline);
  if (wait >= 0) {
    int w = wait_readable(fd, wait);
    if (w <= 0) return w == 0 ? kTimedOut : kWaitFailed;
  }
  return fill(fd, rb);
}

// Waits until the TLS session's socket is ready for what status asks, at most ms (negative:
// for ever): 1 ready, 0 timed out, -1 the wait failed.
int wait_tls(tls_session* tls, tls_status status, long ms) {
  return tls_poll(tls->fd(), status, ms < 0 ? static_cast<long>(INT_MAX) : ms);
}

// As refill, through the TLS session: bytes already decrypted come first, without a wait.
ssize_t refill_tls(tls_session* tls, recvbuffer_t* rb, long per_read_ms,
                   const std::optional<clock_type::time_point>& deadline) {
  rb->bufp = rb->bufe = 0;
  for (;;) {
    std::size_t got = 0;
    tls_status st = tls->read(rb->recvbuffer.data(), static_cast<std::size_t>(rb->size), &got);
    switch (st) {
      case tls_status::done:
        rb->bufe = got;
        return static_cast<ssize_t>(got);
      case tls_status::closed:
        return 0;
      case tls_status::cut:
      case tls_status::failed:
        return -1;
      case tls_status::want_read:
      case tls_status::want_write:
        break;
    }
    int w = wait_tls(tls, st, read_wait(per_read_ms, deadline));
    if (w <= 0) return w == 0 ? kTimedOut : kWaitFailed;
  }
}

// Writes all len bytes through the session, waiting at most send_ms (negative: no limit) each
// time the socket is not ready; a wait that times out fails with errno EAGAIN.
bool tls_write_all(tls_session* tls, const char* data, std::size_t len, long send_ms) {
  while (len > 0) {
    std::size_t sent = 0;
    tls_status st = tls->write(data, len, &sent);
    if (st == tls_status::done) {
      data += sent;
      len -= sent;
      continue;
    }
    if (st != tls_status::want_read && st != tls_status::want_write) return false;
    int w = wait_tls(tls, st, send_ms);
    if (w == 0) errno = EAGAIN;
    if (w <= 0) return false;
  }
  return true;
}

// The shared body of the receives. A line too long for the buffer keeps its first
// maxsize - 1 characters; the rest, up to its CR LF, is read and dropped, and the result is
// maxsize. per_read_ms < 0 and no deadline wait for ever.
int receive_line(int fd, tls_session* tls, char* buffer, int maxsize, recvbuffer_t* rb,
                 long per_read_ms, std::optional<clock_type::time_point> deadline) {
  if (maxsize <= 0) return -1;
  int length = 0;
  bool too_long = false;
  auto store = [&](char ch) {
    if (length < maxsize - 1)
      buffer[length++] = ch;
    else
      too_long = true;
  };
  auto result = [&]() {
    buffer[length] = '\0';
    return too_long ? maxsize : length;
  };
  for (;;) {
    if (rb->bufp == rb->bufe) {
      ssize_t n = tls != nullptr ? refill_tls(tls, rb, per_read_ms, deadline)
                                 : refill(fd, rb, per_read_ms, deadline);
      if (n == kTimedOut || n == kWaitFailed) {
        buffer[0] = '\0';
        return n == kTimedOut ? -2 : -1;
      }
      if (n <= 0) {
        if (length > 0 || too_long) return result();
        buffer[0] = '\0';
        return n < 0 ? static_cast<int>(n) : -1;
      }
    }
    char ch = rb->recvbuffer[rb->bufp];
    switch (rb->state) {
      case recvbuffer_t::stData:
        ++rb->bufp;
        if (ch == '\r')
          rb->state = recvbuffer_t::stCr;
        else
          store(ch);
        break;
      case recvbuffer_t::stCr:
        if (ch == '\n') {
          ++rb->bufp;
          rb->state = recvbuffer_t::stData;
          return result();
        }
        store('\r');  // a lone CR stays in the line; ch is taken next
        rb->state = recvbuffer_t::stCopy;
        break;
      case recvbuffer_t::stCopy:
        ++rb->bufp;
        store(ch);
        rb->state = recvbuffer_t::stData;
        break;
    }
  }
}

}  // namespace

int senddata(int fd, const char* data, std::size_t len) {
  // The text and its CR LF leave in one send (a gathered write), so a reply line is one
  // segment and never waits for the peer's acknowledgement of its first half.
  char crlf[2] = {'\r', '\n'};
  iovec parts[2] = {{const_cast<char*>(data), len}, {crlf, 2}};
  std::size_t sent = 0;
  while (sent < len + 2) {
    const std::size_t first = sent < len ? 0 : 1;  // the first part not yet all sent
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = 2 - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sent < len ? -1 : -3;
    sent += static_cast<std::size_t>(n);
    for (std::size_t done = static_cast<std::size_t>(n), i = first; i < 2 && done > 0; ++i) {
      const std::size_t step = std::min(done, parts[i].iov_len);
      parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + step;
      parts[i].iov_len -= step;
      done -= step;
    }
  }
  return static_cast<int>(len);
}

int senddata_raw(int fd, const char* data, std::size_t len) {
  return send_all(fd, data, len) ? static_cast<int>(len) : -1;
}

int sendstring(int fd, const char* text) {
  return senddata(fd, text, std::strlen(text));
}

int sendstring_raw(int fd, const char* text) {
  return senddata_raw(fd, text, std::strlen(text));
}

int recvstring(int fd, char* buffer, int maxsize, recvbuffer_t* rb) {
  return receive_line(fd, nullptr, buffer, maxsize, rb, -1, std::nullopt);
}

int recvstring_with_timeout(int fd, char* buffer, int maxsize, recvbuffer_t* rb, int timeout) {
  return receive_line(fd, nullptr, buffer, maxsize, rb, timeout < 0 ? 0L : timeout * 1000L,
                      std::nullopt);
}

int recvstring_within(int fd, char* buffer, int maxsize, recvbuffer_t* rb, long milliseconds) {
  return receive_line(fd, nullptr, buffer, maxsize, rb, -1,
                      clock_type::now() + std::chrono::milliseconds(std::max(0L, milliseconds)));
}

int recvstring_within_tls(tls_session* tls, char* buffer, int maxsize, recvbuffer_t* rb,
                          long milliseconds) {
  return receive_line(tls->fd(), tls, buffer, maxsize, rb, -1,
                      clock_type::now() + std::chrono::milliseconds(std::max(0L, milliseconds)));
}

int senddata_tls(tls_session* tls, const char* data, std::size_t len, long send_ms) {
  // The text and its CR LF in one record, as a plain reply line leaves in one send.
  std::string line;
  line.reserve(len + 2);
  line.append(data, len).append("\r\n");
  return tls_write_all(tls, line.data(), line.size(), send_ms) ? static_cast<int>(len) : -1;
}

int senddata_raw_tls(tls_session* tls, const char* data, std::size_t len, long send_ms) {
  return tls_write_all(tls, data, len, send_ms) ? static_cast<int>(len) : -1;
}

ip_address_t ip_address_v4(in_addr_t a) {
  ip_address_t r;
  r.v4.s_addr = a;
  return r;
}

std::optional<ip_address_t> parse_ipv6(const char* text) {
  ip_address_t r;
  r.family = AF_INET6;
  if (::inet_pton(AF_INET6, text, &r.v6) != 1) return std::nullopt;
  return r;
}

std::string ip_address_text(const ip_address_t& a) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = a.family == AF_INET6 ? static_cast<const void*>(&a.v6) : &a.v4;
  ::inet_ntop(a.family, bytes, text, sizeof text);
  return text;
}

bool ip_address_is_loopback(const ip_address_t& a) {
  if (a.family == AF_INET) return (ntohl(a.v4.s_addr) >> 24) == 127;
  if (IN6_IS_ADDR_LOOPBACK(&a.v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a.v6) && a.v6.s6_addr[12] == 127;
}

int sockopen_bound(const ip_address_t& a, unsigned short port) {
  if (a.family == AF_INET) return sockopen(nullptr, a.v4.s_addr, port);
  unique_fd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  if (!fd) return -1;
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return -1;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = a.v6;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd.release();
}

namespace {

// The address and port of a socket address record of either family; nothing for others.
std::optional<ip_address_t> from_storage(const sockaddr_storage& ss, in_port_t* port) {
  ip_address_t r;
  r.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    r.v4 = sa->sin_addr;
    *port = sa->sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    r.v6 = sa->sin6_addr;
    *port = sa->sin6_port;
  } else {
    return std::nullopt;
  }
  return r;
}

std::optional<ip_address_t> address_of(int fd, bool peer, in_port_t* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  sockaddr* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return std::nullopt;
  return from_storage(ss, port);
}

}  // namespace

std::optional<ip_address_t> sockaddress(int fd, bool peer) {
  in_port_t port = 0;
  return address_of(fd, peer, &port);
}

int socklocal(int fd, std::string* address, unsigned long* port) {
  in_port_t p = 0;
  std::optional<ip_address_t> a = address_of(fd, false, &p);
  if (!a) return -1;
  *address = ip_address_text(*a);
  *port = ntohs(p);
  return 0;
}
