// libhttp_fetch.cpp - one HTTP/1.1 GET: name lookup, non-blocking connect with growing
// time-outs and reconnection, the request, the header and the three body framings, in memory
// or streamed through a channel in pieces of at most 64 KiB.
//
// httpget keeps its state local; it shares only the settings, the resolver lock and rand().
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "altsocklib.h"
#include "libhttp_internal.h"
#include "log.h"
#include "regularexp.h"
#include "waits.h"

// A failed system call: a debug line, then the system's error text on standard error.
#define HTTP_SYSERR(fn)                      \
  do {                                       \
    int saved_errno_ = errno;                \
    KV_DEBUG("HTTP", "error in libhttp!  "); \
    errno = saved_errno_;                    \
    std::perror(fn);                         \
  } while (0)

namespace {

std::mutex gethostbyname_mutex;

// Outcome of reading one part of the answer.
enum class rd { ok, closed, error };

// Reads up to len bytes, repeating a read that a signal interrupted.
rd read_some(int fd, char* buf, std::size_t len, std::size_t* got) {
  for (;;) {
    errno = 0;
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return rd::ok;
    }
    if (n == 0) return rd::closed;
    if (errno == EINTR) continue;
    HTTP_SYSERR("httpget");
    return rd::error;
  }
}

// Reads exactly len bytes; an early close is a failure like an error.
bool read_exact(int fd, char* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    std::size_t got = 0;
    if (read_some(fd, buf + done, len - done, &got) != rd::ok) return false;
    done += got;
  }
  return true;
}

bool read_byte(int fd, char* c) {
  return read_exact(fd, c, 1);
}

// The header up to and including its last line's "\r\n" (the empty line dropped); nothing
// when the connection ends first or the header grows past its limit.
std::optional<std::string> read_header(int fd) {
  std::string h;
  h.reserve(256);
  char c;
  while (h.size() < 4 || h.compare(h.size() - 4, 4, "\r\n\r\n") != 0) {
    if (h.size() >= kHttpMaxHeader) {
      KV_ERROR("HTTP", "answer header too long, fetch failed\n");
      return std::nullopt;
    }
    if (!read_byte(fd, &c)) return std::nullopt;
    h += c;
  }
  h.resize(h.size() - 2);
  h.shrink_to_fit();
  return h;
}

// The Content-Length of header: 1 and *len when present and valid, 0 when absent, -1 when
// present but negative or too large for 64 bits.
int content_length(const std::string& header, std::uint64_t* len) {
  regmatch_t m = regfind(header.c_str(), "Content-Length:[[:space:]]*[[:digit:]]+");
  if (m.rm_so < 0) {
    if (regfind_start(header.c_str(), "Content-Length:[[:space:]]*[-+]") >= 0) return -1;
    return 0;
  }
  std::size_t i = static_cast<std::size_t>(m.rm_so) + 15;
  while (i < header.size() && std::strchr(" \t\r\n\v\f", header[i]) != nullptr) ++i;
  std::uint64_t n = 0;
  for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(header[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return -1;
    n = n * 10 + d;
  }
  *len = n;
  return 1;
}

// Reads one chunk-size line (a line end left by the previous chunk is skipped first) and the
// line feed after it. Its size in *size; false on an early end, a missing line feed, no hex
// digit, or a size past 64 bits.
bool read_chunk_size(int fd, std::uint64_t* size) {
  std::string line;
  char c;
  for (;;) {
    if (!read_byte(fd, &c)) return false;
    if (c == '\r' || c == '\n') {
      if (line.empty()) continue;
      break;
    }
    if (line.size() >= kHttpPiece) return false;
    line += c;
  }
  if (!read_byte(fd, &c) || c != '\n') return false;
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < line.size(); ++i, ++digits) {
    char h = line[i];
    unsigned d;
    if (h >= '0' && h <= '9')
      d = static_cast<unsigned>(h - '0');
    else if (h >= 'a' && h <= 'f')
      d = static_cast<unsigned>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F')
      d = static_cast<unsigned>(h - 'A' + 10);
    else
      break;
    if (n > (UINT64_MAX >> 4)) return false;
    n = (n << 4) | d;
  }
  if (digits == 0) return false;
  *size = n;
  return true;
}

// Result of reading a body: complete, failed, or cut short by the consumer.
enum class body { done, failed, stopped };

body read_length_body(int fd, std::uint64_t length, prod_cons_t* pc, std::string* out) {
  if (pc == nullptr) {
    if (length > kHttpMaxBody) {
      KV_ERROR("HTTP", "body too large to hold in memory, fetch failed\n");
      return body::failed;
    }
    out->assign(static_cast<std::size_t>(length), '\0');
    return read_exact(fd, out->data(), out->size()) ? body::done : body::failed;
  }
  std::uint64_t received = 0;
  while (received < length) {
    std::size_t want =
        static_cast<std::size_t>(length - received < kHttpPiece ? length - received : kHttpPiece);
    std::string piece(want, '\0');
    std::size_t got = 0;
    if (read_some(fd, piece.data(), want, &got) != rd::ok) return body::failed;
    piece.resize(got);
    received += got;
    if (!prodcons_put(pc, std::move(piece))) return body::stopped;
  }
  return body::done;
}

// A chunked body; *out stays empty (no body) when the first chunk has size 0.
body read_chunked_body(int fd, prod_cons_t* pc, std::optional<std::string>* out) {
  std::uint64_t total = 0;
  for (;;) {
    std::uint64_t size = 0;
    if (!read_chunk_size(fd, &size)) return body::failed;
    if (size == 0) return body::done;
    if (pc == nullptr) {
      if (size > kHttpMaxBody - total) {
        KV_ERROR("HTTP", "body too large to hold in memory, fetch failed\n");
        return body::failed;
      }
      if (!*out) *out = std::string();
      std::string& b = **out;
      std::size_t at = b.size();
      b.resize(at + static_cast<std::size_t>(size));
      if (!read_exact(fd, b.data() + at, static_cast<std::size_t>(size))) return body::failed;
      total += size;
      continue;
    }
    // A chunk is one piece; a chunk larger than a piece goes over in pieces of 64 KiB, so
    // that a huge announced size never turns into one huge buffer.
    while (size > 0) {
      std::size_t want = static_cast<std::size_t>(size < kHttpPiece ? size : kHttpPiece);
      std::string piece(want, '\0');
      if (!read_exact(fd, piece.data(), want)) return body::failed;
      size -= want;
      if (!prodcons_put(pc, std::move(piece))) return body::stopped;
    }
  }
}

body read_until_close(int fd, prod_cons_t* pc, std::string* out) {
  for (;;) {
    std::string piece(kHttpPiece, '\0');
    std::size_t got = 0;
    rd r = read_some(fd, piece.data(), piece.size(), &got);
    if (r == rd::error) return body::failed;
    piece.resize(r == rd::closed ? 0 : got);
    if (pc == nullptr) {
      if (r == rd::closed) return body::done;
      if (out->size() + got > kHttpMaxBody) {
        KV_ERROR("HTTP", "body too large to hold in memory, fetch failed\n");
        return body::failed;
      }
      out->append(piece);
      continue;
    }
    // The final, empty read is handed over too: it tells the consumer the page is over.
    if (!prodcons_put(pc, std::move(piece))) return body::stopped;
    if (r == rd::closed) return body::done;
  }
}

// Sends all of request, completing short writes.
bool send_all(unique_fd& sock, const std::string& request, int tries) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    errno = 0;
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (settimeout(sock, 0, tries) != 1) return false;
      continue;
    }
    HTTP_SYSERR("httpget");
    return false;
  }
  return true;
}

}  // namespace

std::optional<sockaddr_in> resolv(const char* server, unsigned short port) {
  if (server == nullptr || *server == '\0') return std::nullopt;
  std::optional<in_addr_t> a;
  {
    std::lock_guard<std::mutex> guard(gethostbyname_mutex);
    a = lookup_ipv4(server);
  }
  if (!a) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = *a;
  return addr;
}

int setnonblocking(int sockfd, int nonblock) {
  errno = 0;
  int flags = ::fcntl(sockfd, F_GETFL, 0);
  if (flags >= 0) {
    flags = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(sockfd, F_SETFL, flags) == 0) return 0;
  }
  HTTP_SYSERR("setnonblocking");
  return -1;
}

int settimeout(unique_fd& sock, int reading, int tries) {
  long r = static_cast<long>(5.0 * std::rand() / 2147483648.0);
  long seconds = (1L << tries) + r + 13;
  long ms = waits_milliseconds(seconds);
  // poll rather than select: a descriptor number past FD_SETSIZE must not overrun an fd_set.
  for (;;) {
    pollfd pfd{sock.get(), static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    errno = 0;
    int n = ::poll(&pfd, 1, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      HTTP_SYSERR("settimeout");
      return -1;
    }
    if (n > 0) return 1;
    break;
  }
  KV_DEBUG("HTTP",
           "Connection timed-out when %s (timeout was %ld): ", reading ? "receiving" : "sending",
           seconds);
  if (tries > 4) {
    KV_DEBUG("HTTP", "max number or retries reached\n");
    return -1;
  }
  KV_DEBUG("HTTP", "reconnecting\n");
  sock.reset();
  return 0;
}

std::string buildrequest(const char* server, const char* file, const std::string& reqheader,
                         bool proxied) {
  std::string req =
      proxied ? std::string("GET http://") + server + file : std::string("GET ") + file;
  req += " HTTP/1.1\r\n";
  req += reqheader;
  return req;
}

std::optional<std::string> httpget(const char* server, const char* file,
                                   const std::string& reqheader, prod_cons_t* pc,
                                   std::optional<std::string>* headerp,
                                   std::optional<std::string>* bodyp) {
  headerp->reset();
  bodyp->reset();
  if (server == nullptr || file == nullptr || has_control_chars(server, false) ||
      has_control_chars(file, false)) {
    KV_ERROR("HTTP", "host or path holds control characters, request refused\n");
    return std::nullopt;
  }

  std::string dest = server;
  unsigned short port = 80;
  auto proxy = getproxy();
  if (proxy) {
    getproxysettings(*proxy, &dest, &port);
    KV_DEBUG("HTTP", "Using proxy server %s at port %u\n", dest.c_str(), unsigned{port});
  }
  auto addr = resolv(dest.c_str(), port);
  if (!addr) {
    std::fprintf(stderr, "httpget - getsockbyname(%s)\n", dest.c_str());
    return std::nullopt;
  }

  const std::string request = buildrequest(server, file, reqheader, proxy.has_value());
  unique_fd sock;
  for (int connections = 1;; ++connections) {
    errno = 0;
    sock.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (!sock) {
      HTTP_SYSERR("httpget");
      return std::nullopt;
    }
    if (setnonblocking(sock.get(), 1) < 0) {
      HTTP_SYSERR("httpget");
      return std::nullopt;
    }
    errno = 0;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0 &&
        errno != EINPROGRESS) {
      HTTP_SYSERR("httpget");
      return std::nullopt;
    }
    int w = settimeout(sock, 0, connections);
    if (w < 0) return std::nullopt;
    if (w == 0) continue;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr != 0) {
      errno = soerr;
      HTTP_SYSERR("httpget");
      return std::nullopt;
    }
    if (!send_all(sock, request, connections)) return std::nullopt;
    int r = settimeout(sock, 1, connections);
    if (r < 0) return std::nullopt;
    if (r == 1) break;
  }

  if (setnonblocking(sock.get(), 0) < 0) {
    HTTP_SYSERR("httpget");
    return std::nullopt;
  }
  auto header = read_header(sock.get());
  if (!header) return std::nullopt;

  // A non-2xx answer is read to its end and dropped: it never reaches a consumer.
  prod_cons_t* channel = pc;
  if (pc != nullptr && status_code(*header) / 100 != 2) channel = nullptr;

  std::optional<std::string> bodytext;
  body result;
  std::uint64_t length = 0;
  int cl = content_length(*header, &length);
  if (cl < 0) {
    KV_ERROR("HTTP", "invalid Content-Length, fetch failed\n");
    return std::nullopt;
  }
  if (cl > 0) {
    bodytext = std::string();
    result = read_length_body(sock.get(), length, channel, &*bodytext);
  } else if (regfind_start(header->c_str(), "Transfer-Encoding:[[:space:]]*chunked") >= 0) {
    result = read_chunked_body(sock.get(), channel, &bodytext);
  } else {
    bodytext = std::string();
    result = read_until_close(sock.get(), channel, &*bodytext);
  }
  if (result == body::failed) {
    KV_DEBUG("HTTP", "answer ended early or could not be read\n");
    return std::nullopt;
  }
  if (channel != nullptr) {
    prodcons_end(channel);
    bodytext.reset();
  } else if (pc != nullptr) {
    bodytext.reset();  // the dropped body of a non-2xx answer
  }
  *headerp = std::move(header);
  *bodyp = std::move(bodytext);
  return *bodyp;
}
