// metrics_http.cpp - see metrics_http.h.
#include "metrics_http.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "log.h"
#include "socketcommon.h"
#include "waits.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The length counts the line feed added to the body, so "404 Not Found" announces 14 bytes. A
// non-empty extra is spliced in before Content-Length and must be whole header lines, each with
// its own CR LF.
std::string status_answer(const char* status, const char* extra = "") {
  const std::string body = std::string(status) + "\n";
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The offset just past the blank line ending the header (lines end in CR LF or LF); npos
// while it has not come.
std::size_t header_end(std::string_view data) {
  // Each line feed is tested for a second one right after it, with or without a CR between. For
  // "GET / HTTP/1.0\r\n\r\n" the first LF is at 15 and the result is 18. When the bytes after an
  // LF have not arrived both tests fail, and the caller scans again with more data.
  for (std::size_t lf = data.find('\n'); lf != data.npos; lf = data.find('\n', lf + 1)) {
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
  }
  return std::string_view::npos;
}

// The cast drops fractions of a millisecond and a past deadline gives 0. A negative value must not
// reach poll, which would take it as no limit.
int milliseconds_until(clock_type::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now());
  return static_cast<int>(std::max<long long>(0, ms.count()));
}

// Waits for events on fd until the deadline: false when it passed first, the wait failed or
// the stop came through wake_fd (which stays readable from then on).
bool wait_until(int fd, short events, clock_type::time_point deadline, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, milliseconds_until(deadline));
    // The stop wins even when fd is ready too. An error or hang-up on fd also counts as ready, and
    // the caller's next recv or send finds it out.
    if (n > 0) return p[1].revents == 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

void make_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// Checks run from shape to version, method and path, so a POST with an unknown version gets 400,
// not 405. body runs only once all of them have passed.
std::string metrics_http_answer(std::string_view header,
                                const std::function<std::string()>& body) {
  const std::size_t lf = header.find('\n');
  std::string_view line = header.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == line.npos ? line.npos : line.find(' ', first + 1);
  // Refuses an empty method, a missing second space and an empty target. In "GET /metrics?x=1
  // HTTP/1.1" the spaces are at 3 and 16, which leaves a target of 12 characters.
  if (first == 0 || second == line.npos || second == first + 1)
    return status_answer("400 Bad Request");
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return status_answer("400 Bad Request");
  if (method != "GET") return status_answer("405 Method Not Allowed", "Allow: GET\r\n");
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return status_answer("404 Not Found");
  const std::string text = body();
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

metrics_http_t::metrics_http_t(const ip_address_t& address, unsigned short port,
                               std::function<std::string()> body)
    : body_(std::move(body)) {
  sock_ptr s = sock_bind(address, port, 1024, nullptr);  // ends the process when it cannot
  listener_.reset(s->socket.release());
  // A client may be gone between poll and accept; a blocking accept would then hold the thread
  // where the wake pipe cannot reach it.
  make_nonblocking(listener_.get());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    KV_FATAL("METRICS", "Unable to make the metrics endpoint's wake pipe\n");
  }
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  // The stop signals stay blocked in this thread, so that they reach the listener's.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  // A new thread inherits the signal mask of its creator, so the block has to come before this
  // line and the restore after it.
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

metrics_http_t::~metrics_http_t() {
  // Nobody reads this byte, so the pipe stays readable and ends whichever wait the thread is in or
  // enters next. The join must follow, since destroying a joinable thread ends the process.
  const char stop = 'S';
  [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &stop, 1);
  thread_.join();
}

void metrics_http_t::run() {
  for (;;) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the listener, so a stop is not delayed by a client already waiting.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) serve(unique_fd(fd));
  }
}

// One deadline covers both reading the request and sending the answer, so a slow client cannot
// hold the single thread for longer by trickling bytes.
void metrics_http_t::serve(unique_fd client) {
  const auto deadline =
      clock_type::now() + std::chrono::milliseconds(waits_milliseconds(metrics_http_request_seconds));
  std::string in;
  std::size_t end = std::string::npos;
  while (end == std::string::npos && in.size() <= metrics_http_header_limit) {
    if (!wait_until(client.get(), POLLIN, deadline, wake_read_.get())) return;  // too slow: dropped
    char buffer[1024];
    const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    in.append(buffer, static_cast<std::size_t>(n));
    end = header_end(in);
  }
  // The last read can carry the input past the limit and still complete the header: 4000 bytes
  // plus 200 may end it at 4150, which is refused as well. Bytes after the blank line are not
  // passed on.
  const std::string out =
      end == std::string::npos || end > metrics_http_header_limit
          ? status_answer("431 Request Header Fields Too Large")
          : metrics_http_answer(std::string_view(in).substr(0, end), body_);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(client.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_until(client.get(), POLLOUT, deadline, wake_read_.get())) return;
    } else {
      return;
    }
  }
  ::shutdown(client.get(), SHUT_WR);
  // What the client still sends is read for a moment, so that the close does not reset the
  // connection before it has read the answer.
  char drop[1024];
  // The 200 ms never extend the request's own deadline: with 100 ms left, the drain gets 100.
  const auto drained_by = std::min(deadline, clock_type::now() + std::chrono::milliseconds(200));
  while (wait_until(client.get(), POLLIN, drained_by, wake_read_.get()) &&
         ::recv(client.get(), drop, sizeof drop, 0) > 0) {
  }
}
