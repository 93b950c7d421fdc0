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

// The shared body of the receives. A line too long for the buffer keeps its first
// maxsize - 1 characters; the rest, up to its CR LF, is read and dropped, and the result is
// maxsize. per_read_ms < 0 and no deadline wait for ever.
int receive_line(int fd, char* buffer, int maxsize, recvbuffer_t* rb, long per_read_ms,
                 std::optional<clock_type::time_point> deadline) {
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
      long wait = read_wait(per_read_ms, deadline);
      if (wait >= 0) {
        int w = wait_readable(fd, wait);
        if (w <= 0) {
          buffer[0] = '\0';
          return w == 0 ? -2 : -1;
        }
      }
      ssize_t n = fill(fd, rb);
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
  return receive_line(fd, buffer, maxsize, rb, -1, std::nullopt);
}

int recvstring_with_timeout(int fd, char* buffer, int maxsize, recvbuffer_t* rb, int timeout) {
  return receive_line(fd, buffer, maxsize, rb, timeout < 0 ? 0L : timeout * 1000L, std::nullopt);
}

int recvstring_within(int fd, char* buffer, int maxsize, recvbuffer_t* rb, long milliseconds) {
  return receive_line(fd, buffer, maxsize, rb, -1,
                      clock_type::now() + std::chrono::milliseconds(std::max(0L, milliseconds)));
}
