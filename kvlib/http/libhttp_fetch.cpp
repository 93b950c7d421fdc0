// libhttp_fetch.cpp - one HTTP/1.1 GET: name lookup (IPv4 and IPv6), non-blocking connect
// with growing time-outs and reconnection, with HTTPS a CONNECT tunnel through the proxy and
// the TLS handshake, the request, the header and the three body framings, in memory or
// streamed through a channel in pieces of at most 64 KiB. Every byte goes through one
// transport, the plain socket or a TLS session on it, so the reading is the same for both.
//
// httpget keeps its state local; it shares only the settings, the resolver lock and rand().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "deadline.h"
#include "hangup.h"
#include "libhttp_internal.h"
#include "log.h"
#include "metrics.h"
#include "waits.h"

// A failed system call: a debug line with the system's error text. Nothing goes to standard
// output or standard error: the cause of a failed fetch reaches the log through
// http_failure_note, once for the command that needed the page.
#define HTTP_SYSERR(fn)                                                               \
  do {                                                                                \
    int saved_errno_ = errno;                                                         \
    KV_DEBUG("HTTP", "error in libhttp!  %s: %s\n", fn, std::strerror(saved_errno_)); \
    errno = saved_errno_;                                                             \
  } while (0)

namespace {

std::mutex gethostbyname_mutex;

// The stop flag of the channel this thread fetches for, if any: a wait gives up as soon as
// the consumer no longer wants the page.
thread_local const std::atomic<int>* fetch_stop = nullptr;

// What the consumer that reads the rest of an answer watches while it waits for the site
// (http_rest_next): its client, and its deadline. Set when the wait gave up for either.
struct rest_watch_t {
  int client_fd = -1;
  deadline_t deadline;
  bool gone = false;
  bool late = false;
};

// Waits until fd is ready for events, for at most ms: 1 ready, 0 timed out, -1 the wait
// failed, -2 the consumer asked to stop or the client this thread works for hung up (hangup.h),
// or what watch (when given) watches gave up (noted in it). Waits in short slices to notice
// any of them.
int wait_for(int fd, short events, long ms, rest_watch_t* watch = nullptr) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (fetch_stop != nullptr && fetch_stop->load() == 1) return -2;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    pollfd pfd{fd, events, 0};
    errno = 0;
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<long>(static_cast<long>(left), 50)));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
    if (watch != nullptr) {
      // The thread's own watch knows more of the client (a TLS connection's close, hangup.h).
      watch->gone = hangup_seen(watch->client_fd) || hangup_client_gone();
      watch->late =
          !watch->gone && watch->deadline && std::chrono::steady_clock::now() >= *watch->deadline;
      if (watch->gone || watch->late) return -2;
    } else if (hangup_client_gone()) {
      return -2;
    }
  }
}

// Outcome of reading one part of the answer.
enum class rd { ok, closed, error };

// Whether the last fetch on this thread failed in a way that another attempt right away
// cannot mend (the site stayed silent, its name cannot be resolved, or the command's deadline
// passed): callers must not start such a fetch again.
thread_local bool last_timed_out = false;

// Whether the last answer read on this thread had its body ended by the close of the
// connection (no Content-Length, no chunked framing): nothing in it tells a cut from the end.
thread_local bool last_close_framed = false;

// The work of this thread's http_while_waiting, until a request has gone out.
thread_local std::function<void()> waiting_work;

// A request has gone out: the work waiting for that runs now, once.
void run_waiting_work() {
  if (!waiting_work) return;
  std::function<void()> work = std::move(waiting_work);
  waiting_work = nullptr;
  work();
}

// Outcome of one receive or send that does not wait.
enum class io { ok, closed, want_read, want_write, error };

// The connection under the fetch engine: the plain socket, or a TLS session on it. Neither
// waits; the reader and the sender wait on fd() with the fetch's time-outs.
class transport {
 public:
  explicit transport(int fd) : fd_(fd) {}
  virtual ~transport() = default;
  int fd() const { return fd_; }
  virtual io recv(char* out, std::size_t len, std::size_t* got) = 0;
  virtual io send(const char* data, std::size_t len, std::size_t* sent) = 0;
  // After a complete answer: TLS sends its close_notify.
  virtual void finish() {}

 private:
  int fd_;
};

class plain_transport : public transport {
 public:
  using transport::transport;

  io recv(char* out, std::size_t len, std::size_t* got) override {
    for (;;) {
      errno = 0;
      ssize_t n = ::recv(fd(), out, len, 0);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        metrics_add(metric_e::site_bytes, *got);
        return io::ok;
      }
      if (n == 0) return io::closed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return io::want_read;
      HTTP_SYSERR("httpget");
      return io::error;
    }
  }

  io send(const char* data, std::size_t len, std::size_t* sent) override {
    for (;;) {
      errno = 0;
      ssize_t n = ::send(fd(), data, len, MSG_NOSIGNAL);
      if (n > 0) {
        *sent = static_cast<std::size_t>(n);
        return io::ok;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return io::want_write;
      HTTP_SYSERR("httpget");
      return io::error;
    }
  }
};

// An end of the connection counts only with close_notify: without it (a cut, which OpenSSL
// reports as an error) the answer may be incomplete and the fetch fails.
class tls_transport : public transport {
 public:
  explicit tls_transport(tls_session& s) : transport(s.fd()), s_(s) {}

  io recv(char* out, std::size_t len, std::size_t* got) override {
    const io r = outcome(s_.read(out, len, got), "receiving");
    if (r == io::ok) metrics_add(metric_e::site_bytes, *got);
    return r;
  }
  io send(const char* data, std::size_t len, std::size_t* sent) override {
    return outcome(s_.write(data, len, sent), "sending");
  }
  void finish() override { s_.shutdown(); }

 private:
  io outcome(tls_status st, const char* what) {
    switch (st) {
      case tls_status::done:
        return io::ok;
      case tls_status::closed:
        return io::closed;
      case tls_status::want_read:
        return io::want_read;
      case tls_status::want_write:
        return io::want_write;
      case tls_status::cut:
        KV_DEBUG("HTTP", "TLS connection ended without close_notify when %s: %s\n", what,
                 s_.error().c_str());
        return io::error;
      case tls_status::failed:
        break;
    }
    KV_ERROR("HTTP", ("TLS error when " + std::string(what) + ": " + s_.error() + "\n").c_str());
    return io::error;
  }

  tls_session& s_;
};

// Reads the answer in blocks into a buffer, so that the header costs a few receives and the
// body bytes that came with it are kept. Every receive waits at most the time-out of the
// attempt (and never past the thread's deadline), so a site that stops sending in the middle
// of an answer fails the fetch instead of holding it for ever.
class answer_reader {
 public:
  answer_reader(transport& t, long wait_seconds)
      : t_(t), wait_seconds_(wait_seconds), buf_(kBlock, '\0') {}

  bool timed_out() const { return timed_out_; }

  // Makes every later wait watch what w names as well (null: nothing more).
  void watch(rest_watch_t* w) { watch_ = w; }

  // The first receive, waiting as settimeout does (so a silent site is reconnected to): 1
  // something came (bytes, or an end that the next read reports), 0 and -1 as settimeout.
  int first(unique_fd& sock, int tries) {
    for (;;) {
      std::size_t got = 0;
      io r = t_.recv(buf_.data(), buf_.size(), &got);
      at_ = 0;
      end_ = r == io::ok ? got : 0;
      if (r == io::ok) return 1;
      if (r == io::closed || r == io::error) {
        early_ = r == io::closed ? rd::closed : rd::error;
        return 1;
      }
      int w = settimeout(sock, r == io::want_read ? 1 : 0, tries);
      if (w != 1) return w;
    }
  }

  // Bytes received and not yet taken.
  std::size_t buffered() const { return end_ - at_; }
  // After first: whether the connection ended (or failed) before a byte came.
  bool ended_at_once() const { return early_.has_value() && end_ == 0; }
  // Whether nothing has come past what was read, and the connection has not ended: after a
  // complete answer, the connection may carry the next request.
  bool clean() const { return buffered() == 0 && !early_; }
  const char* data() const { return buf_.data() + at_; }
  void consume(std::size_t n) { at_ += n; }

  // Receives what comes next into the buffer, after what it still holds (moved to its front;
  // the buffer grows only when a header fills it).
  rd fill() {
    if (at_ > 0) {
      std::memmove(buf_.data(), buf_.data() + at_, buffered());
      end_ -= at_;
      at_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() + kBlock);
    std::size_t got = 0;
    rd r = receive(buf_.data() + end_, buf_.size() - end_, &got);
    end_ += got;
    return r;
  }

  // Up to len bytes into out: buffered ones first, else one receive straight into out. A small
  // read (a chunk's size line, a short chunk) receives a whole block into the buffer instead,
  // so that it costs no receive of its own.
  rd read_some(char* out, std::size_t len, std::size_t* got) {
    if (buffered() == 0 && len < kBlock) {
      rd r = fill();
      if (r != rd::ok) return r;
    }
    if (buffered() > 0) {
      *got = std::min(len, buffered());
      std::memcpy(out, data(), *got);
      consume(*got);
      return rd::ok;
    }
    return receive(out, len, got);
  }

  // Up to len bytes into out: what read_some gives, then whatever more has already arrived,
  // without waiting, so that a fast download goes over in full pieces. An end or a failure met
  // after the first bytes is reported by the next read.
  rd read_available(char* out, std::size_t len, std::size_t* got) {
    rd r = read_some(out, len, got);
    while (r == rd::ok && *got < len && !early_) {
      std::size_t more = 0;
      io x = t_.recv(out + *got, len - *got, &more);
      if (x == io::ok) {
        *got += more;
        continue;
      }
      if (x == io::closed || x == io::error) early_ = x == io::closed ? rd::closed : rd::error;
      break;
    }
    return r;
  }

  // Up to len bytes, waiting until there are len or the answer ends: ok with *got > 0 (fewer
  // than len only at the end, which the next read reports), or what a read that gave nothing
  // gave.
  rd read_full(char* out, std::size_t len, std::size_t* got) {
    *got = 0;
    while (*got < len) {
      std::size_t more = 0;
      rd r = read_available(out + *got, len - *got, &more);
      if (r != rd::ok) return *got > 0 && r == rd::closed ? rd::ok : r;
      *got += more;
    }
    return rd::ok;
  }

  // Exactly len bytes; an early end is a failure like an error.
  bool read_exact(char* out, std::size_t len) {
    std::size_t got = 0;
    return read_full(out, len, &got) == rd::ok && got == len;
  }

  bool read_byte(char* c) { return read_exact(c, 1); }

 private:
  static constexpr std::size_t kBlock = 16384;

  // One receive into out, waiting for data at most the attempt's time-out.
  rd receive(char* out, std::size_t len, std::size_t* got) {
    if (early_) return *early_;
    for (;;) {
      io r = t_.recv(out, len, got);
      if (r == io::ok) return rd::ok;
      if (r == io::closed) return rd::closed;
      if (r == io::error) return rd::error;
      short events = r == io::want_write ? POLLOUT : POLLIN;
      int w = wait_for(t_.fd(), events, deadline_cap_ms(waits_milliseconds(wait_seconds_)), watch_);
      if (w == -2) {
        timed_out_ = true;  // nobody wants the answer any more: not to be tried again
        return rd::error;
      }
      if (w < 0) {
        HTTP_SYSERR("httpget");
        return rd::error;
      }
      if (w == 0) {
        KV_DEBUG("HTTP", "Connection timed-out when %s (timeout was %ld)\n", "receiving",
                 wait_seconds_);
        KV_DEBUG("HTTP", "the answer stopped, fetch failed\n");
        timed_out_ = deadline_passed();
        return rd::error;
      }
    }
  }

  transport& t_;
  long wait_seconds_;
  std::string buf_;  // buf_[at_, end_) is received and not yet taken
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::optional<rd> early_;  // the connection ended (or failed) when it was not yet asked for
  bool timed_out_ = false;
  rest_watch_t* watch_ = nullptr;
};

// The header up to its empty line, each line ending "\r\n" (a bare LF ends a line too, and
// is given back as CR LF), the empty line dropped; nothing when the connection ends first or
// the header grows past its limit.
std::optional<std::string> read_header(answer_reader& in) {
  std::size_t line = 0;  // where the line being looked for begins, from in.data()
  for (;;) {
    std::string_view seen(in.data(), in.buffered());
    for (std::size_t nl; (nl = seen.find('\n', line)) != std::string_view::npos; line = nl + 1) {
      std::size_t len = nl - line;
      if (len > 0 && seen[nl - 1] == '\r') --len;
      if (len > 0) continue;
      std::string h;
      h.reserve(line + 16);
      for (std::size_t at = 0; at < line;) {
        std::size_t end = seen.find('\n', at);
        std::size_t stop = end > at && seen[end - 1] == '\r' ? end - 1 : end;
        h.append(seen.substr(at, stop - at)).append("\r\n");
        at = end + 1;
      }
      in.consume(nl + 1);
      return h;
    }
    if (seen.size() >= kHttpMaxHeader) {
      KV_ERROR("HTTP", "answer header too long, fetch failed\n");
      return std::nullopt;
    }
    if (in.fill() != rd::ok) return std::nullopt;
  }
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

// Reads the trailer section after the last chunk, up to its empty line. false when the
// connection ends first or a line grows past a piece: the connection is then not reused.
bool read_trailers(answer_reader& in) {
  std::size_t len = 0;
  for (char c; in.read_byte(&c);) {
    if (c == '\n') {
      if (len == 0) return true;
      len = 0;
    } else if (c != '\r' && ++len > kHttpPiece) {
      return false;
    }
  }
  return false;
}

// Result of reading a body: complete, failed, cut short by the consumer, or its rest handed
// over to the consumer with the first piece.
enum class body { done, failed, stopped, handed };

// Makes piece hold want bytes to receive into, with room left for a consumer to append a short
// ending (a line end, a terminating line) to a last piece without a new, larger buffer.
void size_piece(std::string& piece, std::size_t want) {
  constexpr std::size_t kRoom = 16;
  if (piece.capacity() < want + kRoom) piece.reserve(want + kRoom);
  piece.resize(want);
}

// Where a streamed body stands, and how its next piece is read: as full as what has arrived
// allows, received into the storage the caller gives (a piece already sent, so that a download
// reuses a few buffers and writes no zeros over what the last piece left in it). The first
// piece is received whole (a full piece, or the whole body when it is shorter), so that a
// consumer can judge the beginning of a page from its first piece alone, without holding a
// second. A chunk is one piece; a chunk larger than a piece goes over in pieces of 64 KiB, so
// that a huge announced size never turns into one huge buffer.
class body_cursor {
 public:
  enum class next_e { piece, end, failed };

  body_cursor(http_framing_e framing, std::uint64_t length)
      : framing_(framing), left_(framing == HTTP_FRAMING_LENGTH ? length : 0) {}

  // Whether every byte of the body has been read (known only with a length).
  bool over() const { return framing_ == HTTP_FRAMING_LENGTH && left_ == 0; }
  bool chunked() const { return framing_ == HTTP_FRAMING_CHUNKED; }

  next_e next(answer_reader& in, std::string& piece) {
    const bool first = std::exchange(first_, false);
    std::size_t got = 0;
    if (framing_ == HTTP_FRAMING_CHUNKED) {
      if (left_ == 0) {
        if (!read_chunk_size(in, &left_)) return next_e::failed;
        if (left_ == 0) return next_e::end;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kHttpPiece));
      size_piece(piece, want);
      if (!in.read_exact(piece.data(), want)) return next_e::failed;
      left_ -= want;
      return next_e::piece;
    }
    const bool length = framing_ == HTTP_FRAMING_LENGTH;
    if (length && left_ == 0) return next_e::end;
    size_piece(piece, length ? static_cast<std::size_t>(std::min<std::uint64_t>(left_, kHttpPiece))
                             : kHttpPiece);
    rd r = first ? in.read_full(piece.data(), piece.size(), &got)
                 : in.read_available(piece.data(), piece.size(), &got);
    if (r == rd::closed && !length) return next_e::end;  // the close is the end of this body
    if (r != rd::ok) return next_e::failed;
    piece.resize(got);
    if (length) left_ -= got;
    return next_e::piece;
  }

 private:
  http_framing_e framing_;
  std::uint64_t left_;  // length: bytes still to come; chunked: of the current chunk
  bool first_ = true;
};

body read_length_body(answer_reader& in, std::uint64_t length, std::string* out) {
  if (length > kHttpMaxBody) {
    KV_ERROR("HTTP", "body too large to hold in memory, fetch failed\n");
    return body::failed;
  }
  out->assign(static_cast<std::size_t>(length), '\0');
  return in.read_exact(out->data(), out->size()) ? body::done : body::failed;
}

// A chunked body; *out stays empty (no body) when the first chunk has size 0.
body read_chunked_body(answer_reader& in, std::optional<std::string>* out) {
  std::uint64_t total = 0;
  for (;;) {
    std::uint64_t size = 0;
    if (!read_chunk_size(in, &size)) return body::failed;
    if (size == 0) return body::done;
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
  }
}

body read_until_close(answer_reader& in, std::string* out) {
  std::string piece;
  for (;;) {
    size_piece(piece, kHttpPiece);
    std::size_t got = 0;
    rd r = in.read_available(piece.data(), piece.size(), &got);
    if (r == rd::error) return body::failed;
    if (r == rd::closed) return body::done;
    if (out->size() + got > kHttpMaxBody) {
      KV_ERROR("HTTP", "body too large to hold in memory, fetch failed\n");
      return body::failed;
    }
    out->append(piece.data(), got);
  }
}

// Sends all of request, completing short writes.
bool send_all(transport& t, unique_fd& sock, const std::string& request, int tries) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    std::size_t n = 0;
    io r = t.send(request.data() + sent, request.size() - sent, &n);
    if (r == io::ok) {
      sent += n;
      continue;
    }
    if (r == io::want_read || r == io::want_write) {
      if (settimeout(sock, r == io::want_read ? 1 : 0, tries) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::vector<http_addr_t> resolv(const char* server, unsigned short port) {
  std::vector<http_addr_t> out;
  if (server == nullptr || *server == '\0') return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  {
    std::lock_guard<std::mutex> guard(gethostbyname_mutex);
    if (::getaddrinfo(server, nullptr, &hints, &res) != 0) res = nullptr;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    http_addr_t a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    if (ai->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
    out.push_back(a);
  }
  if (res != nullptr) ::freeaddrinfo(res);
  // IPv4 first, each family in the resolver's order: a set-up that worked over IPv4 alone
  // reaches the same address as before.
  std::stable_partition(out.begin(), out.end(),
                        [](const http_addr_t& a) { return a.addr.ss_family == AF_INET; });
  return out;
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

bool http_last_close_framed() {
  return last_close_framed;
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
  if (n == -2) return -1;  // the consumer or the client no longer wants the page
  if (n < 0) {
    HTTP_SYSERR("settimeout");
    return -1;
  }
  if (n > 0) return 1;
  KV_DEBUG("HTTP",
           "Connection timed-out when %s (timeout was %ld)\n", reading ? "receiving" : "sending",
           seconds);
  if (deadline_passed()) {
    KV_DEBUG("HTTP", "no time left for this command\n");
    http_failure_note("no answer in the time a command may take");
    return -1;
  }
  if (tries > 4) {
    KV_DEBUG("HTTP", "max number or retries reached\n");
    http_failure_note("no answer through " + std::to_string(tries) + " connection attempts");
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

std::string buildconnect(const char* server, const char* proxyauth) {
  std::string target = std::string(server) + ":443";
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxyauth != nullptr) req.append("Proxy-Authorization: ").append(proxyauth).append("\r\n");
  return req + "\r\n";
}

namespace {

// "127.0.0.1:3128", "[::1]:3128": the address of a connection attempt, for the log.
std::string address_text(const http_addr_t& a) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (a.addr.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
    port = ntohs(sa->sin6_port);
    return std::string("[") + host + "]:" + std::to_string(port);
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&a.addr);
  ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
  port = ntohs(sa->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Records why connecting to a failed (errno: the system's reason).
void note_connect_failure(const http_addr_t& a, int error) {
  if (error == ECONNREFUSED)
    http_failure_note("connection refused by " + address_text(a));
  else
    http_failure_note("cannot connect to " + address_text(a) + ": " + std::strerror(error));
}

// What one connection attempt came to: go on, connect again (the wait timed out and the
// socket is closed), or give up the fetch (after a time-out, which must not be retried at
// once, or after another failure).
enum class step { ok, again, timed_out, failed };

step from_wait(int w) {
  return w == 1 ? step::ok : w == 0 ? step::again : step::timed_out;
}

// One connection of a fetch: the socket, and with HTTPS the TLS session on it; t is what the
// request and the answer go through. Members end in reverse order: the session before its
// socket.
struct connection_t {
  unique_fd sock;
  std::unique_ptr<tls_session> tls;
  std::unique_ptr<transport> t;

  void reset() {
    t.reset();
    tls.reset();
    sock.reset();
  }
};

}  // namespace

// Idle connections, each kept after an answer read to its framed end, for the next request to
// the same place (scheme, host and the address connected to: the site's, or the proxy's). A
// pool belongs to one thread at a time: its own, or the page-fetch thread it has lent it to.
struct http_pool_t {
  struct idle_t {
    std::string key;
    connection_t c;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<idle_t> idle;

  // A kept connection for key that is still fit for a request: not idle past kHttpIdleKeep and
  // silent (a readable idle connection has been closed by the server, or holds bytes nobody
  // asked for). Stale ones are closed on the way.
  std::optional<connection_t> take(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<connection_t> found;
    for (auto it = idle.begin(); it != idle.end();) {
      const bool stale = now - it->since > kHttpIdleKeep;
      if (!stale && !found && it->key == key) {
        pollfd pfd{it->c.sock.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) == 0) found = std::move(it->c);
        it = idle.erase(it);
      } else if (stale) {
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  void put(std::string key, connection_t c) {
    if (idle.size() >= kHttpIdleMax) idle.erase(idle.begin());  // the longest idle goes
    idle.push_back({std::move(key), std::move(c), std::chrono::steady_clock::now()});
  }
};

void http_pool_free_t::operator()(http_pool_t* p) const {
  delete p;
}

namespace {

// This thread's own idle connections, closed when the thread ends; and the pool it fetches
// with while it runs for a channel (lent by the thread that started it).
thread_local http_pool_t own_pool;
thread_local http_pool_t* lent_pool = nullptr;

http_pool_t& this_pool() {
  return lent_pool != nullptr ? *lent_pool : own_pool;
}

// What a kept connection serves: the scheme, the site's host, the address connected to.
std::string pool_key(bool https, const char* server, const std::string& dest, unsigned short port,
                     bool proxied) {
  return std::string(https ? "https " : "http ") + server + (proxied ? " via " : " at ") + dest +
         ":" + std::to_string(port);
}

// Whether the connection of an answer may carry another request: HTTP/1.1, and the answer
// does not say "Connection: close".
bool keeps_alive(const http_head_t& head, const std::string& header) {
  if (header.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  for (const std::string& v : head.values("Connection")) {
    std::size_t at = 0;
    while (at <= v.size()) {
      std::size_t end = std::min(v.find(',', at), v.size());
      std::string_view token(v.data() + at, end - at);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (http_name_is(token, "close")) return false;
      at = end + 1;
    }
  }
  return true;
}

// Connects to the address *next of addrs, then to the following ones while a socket cannot be
// made or a connection is refused; *next is left at the address to use after a time-out (the
// following one).
step open_socket(const std::vector<http_addr_t>& addrs, std::size_t* next, connection_t& c,
                 int connections) {
  for (std::size_t tried = 0; tried < addrs.size(); ++tried) {
    const http_addr_t& a = addrs[*next];
    *next = (*next + 1) % addrs.size();
    c.reset();
    errno = 0;
    c.sock.reset(::socket(a.addr.ss_family, SOCK_STREAM, 0));
    if (!c.sock || setnonblocking(c.sock.get(), 1) < 0) {
      HTTP_SYSERR("httpget");  // e.g. no IPv6 on this machine: the next address may do
      continue;
    }
    errno = 0;
    if (::connect(c.sock.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) < 0 &&
        errno != EINPROGRESS) {
      note_connect_failure(a, errno);
      HTTP_SYSERR("httpget");
      continue;
    }
    step w = from_wait(settimeout(c.sock, 0, connections));
    if (w != step::ok) return w;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(c.sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr != 0) {
      errno = soerr;
      note_connect_failure(a, soerr != 0 ? soerr : errno);
      HTTP_SYSERR("httpget");
      continue;
    }
    c.t = std::make_unique<plain_transport>(c.sock.get());
    return step::ok;
  }
  return step::failed;
}

// Asks the proxy for a tunnel to server:443. A refusal gives failed with the proxy's answer
// header in *refusal (a 407 among them, which the caller handles as for a plain request).
step open_tunnel(connection_t& c, const char* server, const char* proxyauth, int connections,
                 std::optional<std::string>* refusal) {
  if (!send_all(*c.t, c.sock, buildconnect(server, proxyauth), connections)) return step::failed;
  answer_reader in(*c.t, attempt_seconds(connections));
  int w = in.first(c.sock, connections);
  if (w != 1) return from_wait(w);
  auto header = read_header(in);
  if (!header) {
    KV_DEBUG("HTTP", "no answer from the proxy to CONNECT %s:443\n", server);
    http_failure_note("no answer from the proxy to CONNECT " + std::string(server) + ":443");
    return in.timed_out() ? step::timed_out : step::failed;
  }
  if (status_code(*header) / 100 != 2) {
    KV_DEBUG("HTTP", "the proxy refused CONNECT %s:443\n", server);
    http_failure_note("the proxy refused CONNECT " + std::string(server) + ":443 (HTTP " +
                      std::to_string(status_code(*header)) + ")");
    *refusal = std::move(header);
    return step::failed;
  }
  if (in.buffered() > 0) {
    KV_ERROR("HTTP", "the proxy sent bytes before the TLS handshake, fetch failed\n");
    return step::failed;
  }
  return step::ok;
}

// The TLS handshake with server over the connection, each wait with the attempt's time-out.
// A refused certificate fails the fetch with OpenSSL's reason in the log.
step start_tls(connection_t& c, const tls_context& ctx, const char* server, int connections) {
  c.t.reset();
  c.tls = std::make_unique<tls_session>(ctx, c.sock.get());
  if (!c.tls->ok() || !c.tls->expect_host(server)) {
    http_failure_note("TLS session for " + std::string(server) + " not made: " + c.tls->error());
    return step::failed;
  }
  for (;;) {
    tls_status st = c.tls->connect();
    if (st == tls_status::done) break;
    if (st == tls_status::want_read || st == tls_status::want_write) {
      step w = from_wait(settimeout(c.sock, st == tls_status::want_read ? 1 : 0, connections));
      if (w != step::ok) return w;
      continue;
    }
    // The certificate's fault, in OpenSSL's words, e.g. "certificate has expired".
    http_failure_note("TLS handshake with " + std::string(server) + " failed: " + c.tls->error());
    KV_DEBUG("HTTP", "TLS handshake with %s failed\n", server);
    return step::failed;
  }
  c.t = std::make_unique<tls_transport>(*c.tls);
  return step::ok;
}

}  // namespace

namespace {

// Whether the answer's Content-Type is text/html (parameters and letter case aside).
bool is_html(const http_head_t& head) {
  const std::vector<std::string> types = head.values("Content-Type");
  if (types.empty()) return false;
  std::string type = types.back().substr(0, types.back().find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  return http_name_is(type, "text/html");
}

}  // namespace

// The rest of a streamed answer: its connection, what has been received of it and not yet
// taken, and where its body stands. The reader refers to the connection's transport, so it
// goes first when the rest ends.
struct http_rest_t {
  connection_t c;
  answer_reader in;
  body_cursor cursor;
  std::string asked;  // what the fetch asked for, for the cause of a failure
  std::string failure;
  bool timed_out = false;
  std::string keep_key;  // not empty: the connection is kept at the body's end
};

void http_rest_free_t::operator()(http_rest_t* r) const {
  delete r;
}

rest_step http_rest_next(http_rest_t* r, std::string& piece, int client_fd, deadline_t deadline) {
  rest_watch_t watch{client_fd, deadline};
  // The consumer keeps its deadline only through the watch: past it, the download runs as
  // long as the site keeps sending, as it does once the fetch thread has handed a piece over.
  deadline_scope unbounded(std::nullopt);
  r->in.watch(&watch);
  const body_cursor::next_e got = r->cursor.next(r->in, piece);
  r->in.watch(nullptr);
  if (got == body_cursor::next_e::piece) return rest_step::piece;
  if (watch.gone) return rest_step::gone;
  if (watch.late) return rest_step::late;
  if (got == body_cursor::next_e::end) {
    // Read to its end: the connection goes to the consumer's pool when it may be reused.
    if (!r->keep_key.empty() && (!r->cursor.chunked() || read_trailers(r->in)) && r->in.clean())
      this_pool().put(std::move(r->keep_key), std::move(r->c));
    else
      r->c.t->finish();
    return rest_step::end;
  }
  KV_DEBUG("HTTP", "answer ended early or could not be read\n");
  const std::string cause = "the answer from the site ended early or could not be read";
  r->failure = r->asked.empty() ? cause : r->asked + ": " + cause;
  r->timed_out = r->in.timed_out();
  return rest_step::failed;
}

bool http_rest_timed_out(const http_rest_t* r) {
  return r->timed_out;
}

const std::string& http_rest_failure(const http_rest_t* r) {
  return r->failure;
}

namespace {

// Reads the first piece of a streamed body and hands it over. When more may follow, the rest
// of the answer (c, in and where the body stands) goes over with it: handed.
body stream_body(connection_t& c, answer_reader& in, body_cursor cursor, prod_cons_t* pc,
                 std::uint64_t* handed, const std::string& keep_key) {
  std::string piece;
  const body_cursor::next_e got = cursor.next(in, piece);
  if (got == body_cursor::next_e::failed) return body::failed;
  if (got == body_cursor::next_e::end) return body::done;  // nothing handed: an empty page
  *handed += piece.size();
  std::unique_ptr<http_rest_t, http_rest_free_t> rest;
  if (!cursor.over())
    rest.reset(new http_rest_t{std::move(c), std::move(in), cursor, http_failure_asked(), {},
                               false, keep_key});
  const bool more = rest != nullptr;
  const bool taken = prodcons_put(pc, std::move(piece), nullptr, std::move(rest));
  // The consumer keeps the command's deadline until it answers its client; from then on the
  // download runs as long as the site keeps sending.
  deadline_lift();
  if (!taken) return body::stopped;
  return more ? body::handed : body::done;
}

// Reads the answer (header and body in its framing) that has begun to arrive on in, over c:
// as httpget describes its outputs and result. A streamed body longer than its first piece
// leaves c and in to the consumer. With keep_key, a connection that may carry another request
// once the answer is read to its end goes to the pool under that key.
std::optional<std::string> read_answer(connection_t& c, answer_reader& in, prod_cons_t* pc,
                                       std::optional<std::string>* headerp,
                                       std::optional<std::string>* bodyp,
                                       const std::string* keep_key) {
  std::optional<std::string> header;
  std::optional<http_head_t> head;
  // Interim answers (100 Continue, 103 Early Hints) come before the final one and are skipped.
  for (int interim = 0;; ++interim) {
    header = read_header(in);
    if (!header) {
      last_timed_out = in.timed_out();
      http_failure_note("no complete answer from the site");
      return std::nullopt;
    }
    head = parse_head(*header);
    if (!head) {
      KV_ERROR("HTTP", "malformed answer header, fetch failed\n");
      http_failure_note("a malformed answer from the site");
      return std::nullopt;
    }
    if (head->status / 100 != 1) break;
    if (head->status == 101 || interim >= kHttpMaxInterim) {
      KV_ERROR("HTTP", "unexpected interim answer, fetch failed\n");
      http_failure_note("an unexpected interim answer from the site");
      return std::nullopt;
    }
    KV_DEBUG("HTTP", "interim answer %d skipped\n", head->status);
  }

  // A non-2xx answer is read to its end and dropped: it never reaches a consumer.
  prod_cons_t* channel = pc;
  if (pc != nullptr && head->status / 100 != 2) channel = nullptr;

  std::optional<std::string> bodytext;
  body result;
  std::uint64_t length = 0, handed = 0;
  http_framing_e framing = framing_of(*head, &length);
  last_close_framed = framing == HTTP_FRAMING_CLOSE;
  // A close-framed answer ends with its connection; any other may leave it for the next
  // request, once read to its end.
  const bool keep = keep_key != nullptr && framing != HTTP_FRAMING_CLOSE &&
                    framing != HTTP_FRAMING_BAD && keeps_alive(*head, *header);
  if (pc != nullptr) {
    pc->close_framed = last_close_framed;
    pc->html = is_html(*head);
  }
  if (framing == HTTP_FRAMING_BAD) {
    KV_ERROR("HTTP",
             "answer framing cannot be read (Transfer-Encoding or Content-Length), fetch failed\n");
    http_failure_note("an answer from the site whose length cannot be read");
    return std::nullopt;
  }
  if (framing == HTTP_FRAMING_NONE) {
    bodytext = std::string();
    result = body::done;
  } else if (channel != nullptr) {
    result = stream_body(c, in, body_cursor(framing, length), channel, &handed,
                         keep ? *keep_key : std::string());
  } else if (framing == HTTP_FRAMING_LENGTH) {
    bodytext = std::string();
    result = read_length_body(in, length, &*bodytext);
  } else if (framing == HTTP_FRAMING_CHUNKED) {
    result = read_chunked_body(in, &bodytext);
  } else {
    bodytext = std::string();
    result = read_until_close(in, &*bodytext);
  }
  if (result == body::failed) {
    KV_DEBUG("HTTP", "answer ended early or could not be read\n");
    http_failure_note("the answer from the site ended early or could not be read");
    last_timed_out = in.timed_out();
    return std::nullopt;
  }
  if (result == body::done) {
    if (keep && (framing != HTTP_FRAMING_CHUNKED || read_trailers(in)) && in.clean())
      this_pool().put(*keep_key, std::move(c));
    else
      c.t->finish();
  }
  // A streamed page without a byte of body is a failed attempt, as it is in memory: nothing
  // has reached the consumer, so the fetch may be tried again.
  if (channel != nullptr && result == body::done && handed == 0) {
    KV_DEBUG("HTTP", "empty answer, fetch failed\n");
    http_failure_note("an empty page from the site");
    return std::nullopt;
  }
  if (channel != nullptr) {
    if (result != body::handed) prodcons_end(channel);  // else the consumer reads to the end
    bodytext.reset();
  } else if (pc != nullptr) {
    bodytext.reset();  // the dropped body of a non-2xx answer
  }
  *headerp = std::move(header);
  *bodyp = std::move(bodytext);
  return *bodyp;
}

// What became of a request on a kept connection.
enum class kept {
  none,       // no kept connection (or one that ended before answering: sent again anew)
  answering,  // the answer has begun to arrive on it
  failed,     // the fetch failed and must not be sent again
};

// Sends request on this thread's kept connection for key, if there is one, and waits for the
// first bytes of the answer. A connection that ends before a byte of the answer came may have
// been closed by the server just as the request went out: with resend the request goes out
// again on a new connection, as for an idempotent request; without, the fetch fails.
kept send_on_kept(const std::string& key, const std::string& request, bool resend,
                  connection_t& c, std::optional<answer_reader>& in) {
  std::optional<connection_t> idle = this_pool().take(key);
  if (!idle) return kept::none;
  c = std::move(*idle);
  in.emplace(*c.t, attempt_seconds(1));
  int w = 0;
  if (send_all(*c.t, c.sock, request, 1)) {
    run_waiting_work();
    w = in->first(c.sock, 1);
  }
  if (w == 1 && !in->ended_at_once()) return kept::answering;
  in.reset();
  c.reset();
  if (w < 0) {
    last_timed_out = true;  // the wait gave up: the deadline passed, or nobody wants the page
    return kept::failed;
  }
  if (!resend) {
    KV_DEBUG("HTTP", "a kept connection ended before the answer, not sent again\n");
    http_failure_note(w == 0 ? "no answer from the site on a kept connection"
                             : "the site closed the connection before answering");
    return kept::failed;
  }
  KV_DEBUG("HTTP", "a kept connection ended before the answer, sending again\n");
  return kept::none;
}

}  // namespace

std::optional<std::string> httpget(const char* server, const char* file,
                                   const std::string& reqheader, prod_cons_t* pc,
                                   std::optional<std::string>* headerp,
                                   std::optional<std::string>* bodyp, const char* connect_auth,
                                   bool resend) {
  headerp->reset();
  bodyp->reset();
  last_timed_out = false;
  last_close_framed = false;
  if (deadline_passed()) {
    KV_DEBUG("HTTP", "no time left for this command, fetch not started\n");
    http_failure_begin(server != nullptr ? server : "");
    http_failure_note("no time left for the command");
    last_timed_out = true;
    return std::nullopt;
  }
  if (hangup_client_gone()) {
    KV_DEBUG("HTTP", "the client has hung up, fetch not started\n");
    last_timed_out = true;
    return std::nullopt;
  }
  if (server == nullptr || file == nullptr || has_control_chars(server, false) ||
      has_control_chars(file, false)) {
    KV_ERROR("HTTP", "host or path holds control characters, request refused\n");
    return std::nullopt;
  }
  if (connect_auth != nullptr && has_control_chars(connect_auth, true)) {
    KV_ERROR("HTTP", "a header field holds control characters, request refused\n");
    return std::nullopt;
  }

  std::shared_ptr<tls_context> https = get_https_context();
  std::string dest = server;
  unsigned short port = https ? 443 : 80;
  auto proxy = getproxy();
  if (proxy) {
    getproxysettings(*proxy, &dest, &port);
    KV_DEBUG("HTTP", "Using proxy server %s at port %u\n", dest.c_str(), unsigned{port});
  }
  http_failure_begin(std::string(https ? "https://" : "http://") + server + mask_secrets(file) +
                     (proxy ? " through proxy " + dest + ":" + std::to_string(port) : ""));
  const bool mapped = !proxy && get_test_resolve_port() != 0;
  const std::string key = pool_key(https != nullptr, server, mapped ? "127.0.0.1" : dest,
                                   mapped ? get_test_resolve_port() : port, proxy.has_value());
  // Through a proxy, HTTPS goes in a tunnel: the request inside is in origin form.
  const std::string request =
      buildrequest(server, file, reqheader, proxy.has_value() && https == nullptr);
  connection_t c;
  std::optional<answer_reader> in;
  switch (send_on_kept(key, request, resend, c, in)) {
    case kept::answering:
      return read_answer(c, *in, pc, headerp, bodyp, &key);
    case kept::failed:
      return std::nullopt;
    case kept::none:
      break;
  }

  std::vector<http_addr_t> addrs;
  if (mapped)
    addrs = resolv("127.0.0.1", get_test_resolve_port());
  else
    addrs = resolv(dest.c_str(), port);
  if (addrs.empty()) {
    KV_DEBUG("HTTP", "httpget - getsockbyname(%s)\n", dest.c_str());
    http_failure_note("name not found: " + dest);
    last_timed_out = true;  // a name that cannot be resolved now will not be in a moment
    return std::nullopt;
  }

  std::size_t next = 0;
  for (int connections = 1;; ++connections) {
    step s = open_socket(addrs, &next, c, connections);
    if (s == step::ok && proxy && https)
      s = open_tunnel(c, server, connect_auth, connections, headerp);
    if (s == step::ok && https) s = start_tls(c, *https, server, connections);
    if (s == step::ok && !send_all(*c.t, c.sock, request, connections)) s = step::failed;
    if (s == step::ok) {
      run_waiting_work();
      // The socket stays non-blocking: every later receive waits with the attempt's time-out.
      in.emplace(*c.t, attempt_seconds(connections));
      s = from_wait(in->first(c.sock, connections));
    }
    if (s == step::ok) break;
    if (s == step::again) continue;
    last_timed_out = s == step::timed_out;
    return std::nullopt;
  }

  return read_answer(c, *in, pc, headerp, bodyp, &key);
}

http_while_waiting::http_while_waiting(std::function<void()> work) {
  waiting_work = std::move(work);
}

http_while_waiting::~http_while_waiting() {
  waiting_work = nullptr;
}

void http_while_waiting::done() {
  run_waiting_work();
}

void http_close_idle() {
  this_pool().idle.clear();
}

std::unique_ptr<http_pool_t, http_pool_free_t> http_pool_lend() {
  std::unique_ptr<http_pool_t, http_pool_free_t> lent(new http_pool_t);
  lent->idle = std::move(own_pool.idle);
  own_pool.idle.clear();
  return lent;
}

void http_pool_use(http_pool_t* pool) {
  lent_pool = pool;
}

void http_pool_return(std::unique_ptr<http_pool_t, http_pool_free_t> pool) {
  if (!pool) return;
  // Each keeps the time it has been idle; the longest idle go when there are too many.
  for (auto& i : pool->idle) own_pool.idle.push_back(std::move(i));
  std::stable_sort(own_pool.idle.begin(), own_pool.idle.end(),
                   [](const auto& a, const auto& b) { return a.since < b.since; });
  while (own_pool.idle.size() > kHttpIdleMax) own_pool.idle.erase(own_pool.idle.begin());
}

std::optional<std::string> http_read_answer(int fd, prod_cons_t* pc,
                                            std::optional<std::string>* headerp,
                                            std::optional<std::string>* bodyp) {
  headerp->reset();
  bodyp->reset();
  connection_t c;  // fd stays the caller's: only the transport is made here
  c.t = std::make_unique<plain_transport>(fd);
  answer_reader in(*c.t, attempt_seconds(1));
  return read_answer(c, in, pc, headerp, bodyp, nullptr);
}
