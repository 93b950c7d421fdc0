// libhttp_fetch.cpp - one HTTP/1.1 GET: name lookup, non-blocking connect with growing
// time-outs and reconnection, the request, the header and the three body framings, in memory
// or streamed through a channel in pieces of at most 64 KiB.
//
// httpget keeps its state local; it shares only the settings, the resolver lock and rand().
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "altsocklib.h"
#include "deadline.h"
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

// The stop flag of the channel this thread fetches for, if any: a wait gives up as soon as
// the consumer no longer wants the page.
thread_local const std::atomic<int>* fetch_stop = nullptr;

// Waits until fd is ready for events, for at most ms: 1 ready, 0 timed out, -1 the wait
// failed, -2 the consumer asked to stop. Waits in short slices to notice the stop.
int wait_for(int fd, short events, long ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (fetch_stop != nullptr && fetch_stop->load() == 1) return -2;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    pollfd pfd{fd, events, 0};
    errno = 0;
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<long>(static_cast<long>(left), 200)));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// Outcome of reading one part of the answer.
enum class rd { ok, closed, error };

// Whether the last fetch on this thread failed in a way that another attempt right away
// cannot mend (the site stayed silent, its name cannot be resolved, or the command's deadline
// passed): callers must not start such a fetch again.
thread_local bool last_timed_out = false;

// The answer's socket once the request has gone out. Reads in blocks into a buffer, so that
// the header costs a few receives and the body bytes that came with it are kept; every
// receive waits at most the time-out of the attempt (and never past the thread's deadline),
// so a site that stops sending in the middle of an answer fails the fetch instead of holding
// it for ever.
class answer_reader {
 public:
  answer_reader(int fd, long wait_seconds) : fd_(fd), wait_seconds_(wait_seconds) {}

  bool timed_out() const { return timed_out_; }

  // Bytes received and not yet taken.
  std::size_t buffered() const { return buf_.size() - at_; }
  const char* data() const { return buf_.data() + at_; }
  void consume(std::size_t n) { at_ += n; }

  // Receives what comes next into the buffer.
  rd fill() {
    if (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kBlock);
    std::size_t got = 0;
    rd r = receive(buf_.data() + old, kBlock, &got);
    buf_.resize(old + got);
    return r;
  }

  // Up to len bytes into out: buffered ones first, else one receive straight into out.
  rd read_some(char* out, std::size_t len, std::size_t* got) {
    if (buffered() > 0) {
      *got = std::min(len, buffered());
      std::memcpy(out, data(), *got);
      consume(*got);
      return rd::ok;
    }
    return receive(out, len, got);
  }

  // Exactly len bytes; an early end is a failure like an error.
  bool read_exact(char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
      std::size_t got = 0;
      if (read_some(out + done, len - done, &got) != rd::ok) return false;
      done += got;
    }
    return true;
  }

  bool read_byte(char* c) { return read_exact(c, 1); }

 private:
  static constexpr std::size_t kBlock = 16384;

  // One receive into out, waiting for data at most the attempt's time-out.
  rd receive(char* out, std::size_t len, std::size_t* got) {
    for (;;) {
      errno = 0;
      ssize_t n = ::recv(fd_, out, len, 0);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return rd::ok;
      }
      if (n == 0) return rd::closed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        HTTP_SYSERR("httpget");
        return rd::error;
      }
      int w = wait_for(fd_, POLLIN, deadline_cap_ms(waits_milliseconds(wait_seconds_)));
      if (w == -2) return rd::error;
      if (w < 0) {
        HTTP_SYSERR("httpget");
        return rd::error;
      }
      if (w == 0) {
        KV_DEBUG("HTTP", "Connection timed-out when %s (timeout was %ld): ", "receiving",
                 wait_seconds_);
        KV_DEBUG("HTTP", "the answer stopped, fetch failed\n");
        timed_out_ = deadline_passed();
        return rd::error;
      }
    }
  }

  int fd_;
  long wait_seconds_;
  std::string buf_;
  std::size_t at_ = 0;
  bool timed_out_ = false;
};

// The header up to and including its last line's "\r\n" (the empty line dropped); nothing
// when the connection ends first or the header grows past its limit.
std::optional<std::string> read_header(answer_reader& in) {
  std::size_t searched = 0;
  for (;;) {
    std::string_view seen(in.data(), in.buffered());
    std::size_t end = seen.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (end != std::string_view::npos) {
      std::string h(seen.substr(0, end + 2));
      in.consume(end + 4);
      return h;
    }
    searched = seen.size();
    if (searched >= kHttpMaxHeader) {
      KV_ERROR("HTTP", "answer header too long, fetch failed\n");
      return std::nullopt;
    }
    if (in.fill() != rd::ok) return std::nullopt;
  }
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
bool read_chunk_size(answer_reader& in, std::uint64_t* size) {
  std::string line;
  char c;
  for (;;) {
    if (!in.read_byte(&c)) return false;
    if (c == '\r' || c == '\n') {
      if (line.empty()) continue;
      break;
    }
    if (line.size() >= kHttpPiece) return false;
    line += c;
  }
  if (!in.read_byte(&c) || c != '\n') return false;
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

// Hands a piece to the consumer, keeping count of the bytes handed.
bool hand_over(prod_cons_t* pc, std::string piece, std::uint64_t* handed) {
  *handed += piece.size();
  bool taken = prodcons_put(pc, std::move(piece));
  // The consumer keeps the command's deadline until it answers its client; from then on the
  // download runs as long as the site keeps sending.
  deadline_lift();
  return taken;
}

body read_length_body(answer_reader& in, std::uint64_t length, prod_cons_t* pc, std::string* out,
                      std::uint64_t* handed) {
  if (pc == nullptr) {
    if (length > kHttpMaxBody) {
      KV_ERROR("HTTP", "body too large to hold in memory, fetch failed\n");
      return body::failed;
    }
    out->assign(static_cast<std::size_t>(length), '\0');
    return in.read_exact(out->data(), out->size()) ? body::done : body::failed;
  }
  std::uint64_t received = 0;
  while (received < length) {
    std::size_t want =
        static_cast<std::size_t>(length - received < kHttpPiece ? length - received : kHttpPiece);
    std::string piece(want, '\0');
    std::size_t got = 0;
    if (in.read_some(piece.data(), want, &got) != rd::ok) return body::failed;
    piece.resize(got);
    received += got;
    if (!hand_over(pc, std::move(piece), handed)) return body::stopped;
  }
  return body::done;
}

// A chunked body; *out stays empty (no body) when the first chunk has size 0.
body read_chunked_body(answer_reader& in, prod_cons_t* pc, std::optional<std::string>* out,
                       std::uint64_t* handed) {
  std::uint64_t total = 0;
  for (;;) {
    std::uint64_t size = 0;
    if (!read_chunk_size(in, &size)) return body::failed;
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
      if (!in.read_exact(b.data() + at, static_cast<std::size_t>(size))) return body::failed;
      total += size;
      continue;
    }
    // A chunk is one piece; a chunk larger than a piece goes over in pieces of 64 KiB, so
    // that a huge announced size never turns into one huge buffer.
    while (size > 0) {
      std::size_t want = static_cast<std::size_t>(size < kHttpPiece ? size : kHttpPiece);
      std::string piece(want, '\0');
      if (!in.read_exact(piece.data(), want)) return body::failed;
      size -= want;
      if (!hand_over(pc, std::move(piece), handed)) return body::stopped;
    }
  }
}

body read_until_close(answer_reader& in, prod_cons_t* pc, std::string* out, std::uint64_t* handed) {
  for (;;) {
    std::string piece(kHttpPiece, '\0');
    std::size_t got = 0;
    rd r = in.read_some(piece.data(), piece.size(), &got);
    if (r == rd::error) return body::failed;
    if (r == rd::closed) return body::done;
    piece.resize(got);
    if (pc == nullptr) {
      if (out->size() + got > kHttpMaxBody) {
        KV_ERROR("HTTP", "body too large to hold in memory, fetch failed\n");
        return body::failed;
      }
      out->append(piece);
      continue;
    }
    if (!hand_over(pc, std::move(piece), handed)) return body::stopped;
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

long attempt_seconds(int tries) {
  long r = static_cast<long>(5.0 * std::rand() / 2147483648.0);
  return (1L << tries) + r + 13;
}

bool http_timed_out() {
  return last_timed_out;
}

void http_watch_stop(const std::atomic<int>* stop) {
  fetch_stop = stop;
}

int settimeout(unique_fd& sock, int reading, int tries) {
  long seconds = attempt_seconds(tries);
  long ms = deadline_cap_ms(waits_milliseconds(seconds));
  // poll rather than select: a descriptor number past FD_SETSIZE must not overrun an fd_set.
  int n = wait_for(sock.get(), static_cast<short>(reading ? POLLIN : POLLOUT), ms);
  if (n == -2) return -1;  // the consumer no longer wants the page
  if (n < 0) {
    HTTP_SYSERR("settimeout");
    return -1;
  }
  if (n > 0) return 1;
  KV_DEBUG("HTTP",
           "Connection timed-out when %s (timeout was %ld): ", reading ? "receiving" : "sending",
           seconds);
  if (deadline_passed()) {
    KV_DEBUG("HTTP", "no time left for this command\n");
    return -1;
  }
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
  last_timed_out = false;
  if (deadline_passed()) {
    KV_DEBUG("HTTP", "no time left for this command, fetch not started\n");
    last_timed_out = true;
    return std::nullopt;
  }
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
    last_timed_out = true;  // a name that cannot be resolved now will not be in a moment
    return std::nullopt;
  }

  const std::string request = buildrequest(server, file, reqheader, proxy.has_value());
  unique_fd sock;
  int attempt = 1;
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
    if (w < 0) {
      last_timed_out = true;
      return std::nullopt;
    }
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
    if (r < 0) {
      last_timed_out = true;
      return std::nullopt;
    }
    if (r == 1) {
      attempt = connections;
      break;
    }
  }

  // The socket stays non-blocking: every later receive waits with the attempt's time-out.
  answer_reader in(sock.get(), attempt_seconds(attempt));
  auto header = read_header(in);
  if (!header) {
    last_timed_out = in.timed_out();
    return std::nullopt;
  }

  // A non-2xx answer is read to its end and dropped: it never reaches a consumer.
  prod_cons_t* channel = pc;
  if (pc != nullptr && status_code(*header) / 100 != 2) channel = nullptr;

  std::optional<std::string> bodytext;
  body result;
  std::uint64_t length = 0, handed = 0;
  int cl = content_length(*header, &length);
  if (cl < 0) {
    KV_ERROR("HTTP", "invalid Content-Length, fetch failed\n");
    return std::nullopt;
  }
  if (cl > 0) {
    bodytext = std::string();
    result = read_length_body(in, length, channel, &*bodytext, &handed);
  } else if (regfind_start(header->c_str(), "Transfer-Encoding:[[:space:]]*chunked") >= 0) {
    result = read_chunked_body(in, channel, &bodytext, &handed);
  } else {
    bodytext = std::string();
    result = read_until_close(in, channel, &*bodytext, &handed);
  }
  if (result == body::failed) {
    KV_DEBUG("HTTP", "answer ended early or could not be read\n");
    last_timed_out = in.timed_out();
    return std::nullopt;
  }
  // A streamed page without a byte of body is a failed attempt, as it is in memory: nothing
  // has reached the consumer, so the fetch may be tried again.
  if (channel != nullptr && result == body::done && handed == 0) {
    KV_DEBUG("HTTP", "empty answer, fetch failed\n");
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
