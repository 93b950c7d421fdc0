// socketcommon.cpp - connections, reports and the error latch; see socketcommon.h.
#include "socketcommon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "tls.h"

namespace {

// Sends "[N] " (the connection's number, when it has one), prefix, text and a line feed to the
// print callback, cut to maxlinelen - 1 characters.
// Only the part that survives the cut is copied, so a large piece costs nothing here.
void report(const sock_state_t* s, std::string_view prefix, std::string_view text) {
  if (s->print == nullptr) return;
  std::size_t limit = s->maxlinelen > 1 ? static_cast<std::size_t>(s->maxlinelen) - 1 : 0;
  std::string line;
  line.reserve(std::min(limit, prefix.size() + text.size() + 24));
  if (s->connection != 0) line.append("[" + std::to_string(s->connection) + "] ");
  line.append(prefix);
  if (line.size() > limit) line.resize(limit);
  line.append(text.substr(0, limit - line.size()));
  if (line.size() < limit) line.push_back('\n');
  s->print(line.c_str());
}

// The peer's address as the log shows it: an IPv4 client that reached an IPv6 socket
// (::ffff:a.b.c.d) by its IPv4 address, which a firewall bans; empty without one.
std::string peer_text(const std::optional<ip_address_t>& peer) {
  if (!peer) return {};
  if (peer->family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&peer->v6)) {
    in_addr_t v4;
    std::memcpy(&v4, &peer->v6.s6_addr[12], sizeof v4);
    return ip_address_text(ip_address_v4(v4));
  }
  return ip_address_text(*peer);
}

// A raw send carries message text, which is never reported: only its size is.
std::string raw_size(std::string_view text) {
  return "[" + std::to_string(text.size()) + " bytes]";
}

void skip_send(sock_state_t* s, std::string_view text) {
  std::string notice = "A previous error occurred, skipping : sock_send(\"";
  std::size_t limit = static_cast<std::size_t>(s->maxlinelen);
  notice.append(text.substr(0, limit));
  notice.append("\")");
  sock_info(notice, s);
}

void send_common(sock_state_t* s, std::string_view text, bool raw) {
  if (s->error_occurred) {
    skip_send(s, raw ? raw_size(text) : text);
    return;
  }
  int r;
  if (s->tls)
    r = raw ? senddata_raw_tls(s->tls.get(), text.data(), text.size(), s->send_ms)
            : senddata_tls(s->tls.get(), text.data(), text.size(), s->send_ms);
  else
    r = raw ? senddata_raw(s->socket.get(), text.data(), text.size())
            : senddata(s->socket.get(), text.data(), text.size());
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) s->send_timed_out = 1;
    sock_error("sendstring", r, s);
  } else {
    if (s->counted.service()) metrics_add(metric_e::client_bytes, text.size() + (raw ? 0 : 2));
    report(s, "-> ", raw ? raw_size(text) : text);
  }
}

void address_notice(sock_state_t* s) {
  get_info(s);
  char notice[96];
  std::snprintf(notice, sizeof notice, "Ip address %s real port %ld", s->ipaddress.c_str(),
                static_cast<long>(s->realport));
  sock_info(notice, s);
}

// A whole-line receive on s, through its TLS session when it has one.
int receive_within(sock_state_t* s, char* buffer, int maxlen, long milliseconds) {
  if (s->tls) return recvstring_within_tls(s->tls.get(), buffer, maxlen, &s->prb, milliseconds);
  return recvstring_within(s->socket.get(), buffer, maxlen, &s->prb, milliseconds);
}

// No limit, for the receives that wait for ever (about 24 days, as far as poll can wait).
constexpr long kForever = 2147483647L;

}  // namespace

sock_state_t::sock_state_t(int maxlen, void (*p)(const char*))
    : prb(maxlen), print(p), maxlinelen(maxlen) {}

sock_state_t::~sock_state_t() = default;

void sock_info(std::string_view text, sock_state_t* s) {
  report(s, "?? ", text);
}

void sock_error(const char* step, int code, sock_state_t* s) {
  char text[128];
  std::snprintf(text, sizeof text, "Error calling \"%s\" (code %d)", step, code);
  report(s, "!! ", text);
  s->error_occurred = 1;
}

void get_info(sock_state_t* s) {
  std::string address;
  unsigned long port = 0;
  if (socklocal(s->socket.get(), &address, &port) != 0) {
    sock_error("sockinfo", -1, s);
    return;
  }
  s->ipaddress = address;
  s->realport = port;
}

std::string bind_failure_text(const ip_address_t& a, unsigned short port, int error, bool root) {
  const std::string host = ip_address_text(a);
  std::string text = "cannot listen on " + (a.family == AF_INET6 ? "[" + host + "]" : host) + ":" +
                     std::to_string(port) + ": " + std::strerror(error);
  if (error == EACCES && port < 1024 && !root)
    text +=
        " (a port below 1024 needs root: run karvel as root, use the system unit, or "
        "choose a port above 1023 with -p)";
  return text + "\n";
}

sock_ptr sock_bind(in_addr_t bind_add, unsigned short port, int maxlinelen,
                   void (*print)(const char*)) {
  return sock_bind(ip_address_v4(bind_add), port, maxlinelen, print);
}

sock_ptr sock_bind(const ip_address_t& bind_add, unsigned short port, int maxlinelen,
                   void (*print)(const char*)) {
  auto s = std::make_unique<sock_state_t>(maxlinelen, print);
  int fd = sockopen_bound(bind_add, port);
  if (fd < 0) {
    const int why = errno;  // the system's reason, before anything else can change it
    sock_error("sockopen", fd, s.get());
    // One report, with the system's reason: on standard error, and in the log unless the log
    // is standard error itself.
    const std::string text = bind_failure_text(bind_add, port, why, ::geteuid() == 0);
    if (!log_on_stderr()) KV_ERROR("SOCK", text.c_str());
    std::fputs(text.c_str(), stderr);
    s.reset();
    std::exit(1);
  }
  s->socket.reset(fd);
  address_notice(s.get());
  // The system's largest listen queue: a burst of clients waits to be accepted instead of
  // having its connections dropped by the kernel.
  if (::listen(fd, SOMAXCONN) != 0) std::exit(1);
  return s;
}

sock_ptr sock_listen(sock_state_t* listener) {
  int fd;
  do {
    fd = ::accept(listener->socket.get(), nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Replies are whole lines sent at once: deliver each without waiting to coalesce it with
  // the next (which would wait for the client's delayed acknowledgement).
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto s = std::make_unique<sock_state_t>(listener->maxlinelen, listener->print);
  s->socket.reset(fd);
  std::optional<ip_address_t> peer = sockaddress(fd, true);
  s->peer_loopback = peer && ip_address_is_loopback(*peer);
  s->peer_address = peer_text(peer);
  address_notice(s.get());
  return s;
}

sock_ptr sock_connect(const char* hostname, unsigned short port, int maxlinelen,
                      void (*print)(const char*)) {
  auto s = std::make_unique<sock_state_t>(maxlinelen, print);
  s->hostname = hostname;
  int fd = sockopen(hostname, INADDR_ANY, port);
  if (fd < 0) {
    sock_error("sockopen", fd, s.get());
  } else {
    s->socket.reset(fd);
    address_notice(s.get());
  }
  std::string welcome(static_cast<std::size_t>(maxlinelen > 0 ? maxlinelen : 1), '\0');
  int n = sock_receive(s.get(), welcome.data(), maxlinelen);
  welcome.resize(n > 0 ? std::min(n, maxlinelen - 1) : 0);
  s->welcomestring = std::move(welcome);
  return s;
}

sock_ptr sock_adopt(int fd, int maxlinelen, void (*print)(const char*)) {
  auto s = std::make_unique<sock_state_t>(maxlinelen, print);
  s->socket.reset(fd);
  std::optional<ip_address_t> peer = sockaddress(fd, true);
  s->peer_loopback = !peer || ip_address_is_loopback(*peer);
  s->peer_address = peer_text(peer);
  return s;
}

void sock_disconnect(sock_ptr s) {
  if (!s) return;
  if (s->tls && s->socket && !s->error_occurred)
    tls_complete(s->socket.get(), 1000, [&] { return s->tls->shutdown(); });
  s->tls.reset();
  if (s->socket) {
    int r = sockclose(s->socket.release());
    if (r == -1) sock_error("socketclose", r, s.get());
  }
}

void sock_send(sock_state_t* s, std::string_view text) {
  send_common(s, text, false);
}

void sock_sendraw(sock_state_t* s, std::string_view text) {
  send_common(s, text, true);
}

namespace {

// What every receive does first: with the latch set, the skip notice and -1, without a read.
bool receive_skipped(sock_state_t* s) {
  if (!s->error_occurred) return false;
  sock_info("A previous error occurred, skipping : sock_receive", s);
  return true;
}

// What every receive does with its result r: a failure is reported under the name of its step
// (timeout_step for -2, error_step for the others), a line as received.
int receive_done(sock_state_t* s, int r, const char* timeout_step, const char* error_step,
                 const char* buffer) {
  if (r == -2)
    sock_error(timeout_step, r, s);
  else if (r < 0)
    sock_error(error_step, r, s);
  else
    report(s, "<- ", buffer);
  return r;
}

}  // namespace

int sock_receive(sock_state_t* s, char* buffer, int maxlen) {
  if (receive_skipped(s)) return -1;
  int r = s->tls ? receive_within(s, buffer, maxlen, kForever)
                 : recvstring(s->socket.get(), buffer, maxlen, &s->prb);
  return receive_done(s, r, "recvstring", "recvstring", buffer);
}

int sock_receive_with_timeout(sock_state_t* s, char* buffer, int maxlen, int timeout) {
  if (receive_skipped(s)) return -1;
  // Through TLS the limit holds for the whole line rather than for each read.
  int r = s->tls ? receive_within(s, buffer, maxlen, timeout < 0 ? 0L : timeout * 1000L)
                 : recvstring_with_timeout(s->socket.get(), buffer, maxlen, &s->prb, timeout);
  return receive_done(s, r, "recvstring_with_timeout timeout", "recvstring_with_timeout error",
                      buffer);
}

void sock_abort(sock_state_t* s) {
  s->tls.reset();  // freeing the session sends nothing: no close_notify before the reset
  if (s->socket) {
    linger l{1, 0};
    ::setsockopt(s->socket.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s->socket.reset();
  }
  sock_info("connection reset: the answer could not be completed", s);
  s->error_occurred = 1;
}

int sock_receive_within(sock_state_t* s, char* buffer, int maxlen, long milliseconds) {
  if (receive_skipped(s)) return -1;
  int r = receive_within(s, buffer, maxlen, milliseconds);
  return receive_done(s, r, "recvstring_with_timeout timeout", "recvstring", buffer);
}

int sock_send_timeout(sock_state_t* s, long milliseconds) {
  s->send_ms = milliseconds;  // the waits of TLS sends, on a non-blocking socket
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
  return ::setsockopt(s->socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int sock_start_tls(sock_state_t* s, const tls_context& ctx, long milliseconds, std::string* why) {
  // Whatever came in the clear after the command that starts TLS is dropped unread.
  s->prb.bufp = s->prb.bufe = 0;
  s->prb.state = recvbuffer_t::stData;
  if (s->error_occurred) {
    sock_info("A previous error occurred, skipping : sock_start_tls", s);
    *why = "the connection had failed";
    return -1;
  }
  const int fd = s->socket.get();
  const int flags = ::fcntl(fd, F_GETFL);
  auto tls = std::make_unique<tls_session>(ctx, fd);
  int r = -1;
  if (!tls->ok() || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *why = tls->ok() ? std::strerror(errno) : tls->error();
  } else {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      tls_status st = tls->accept();
      if (st == tls_status::done) {
        r = 0;
        break;
      }
      if (st != tls_status::want_read && st != tls_status::want_write) {
        *why = tls->error().empty() ? "the client ended the handshake" : tls->error();
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || tls_poll(fd, st, static_cast<long>(left.count())) != 1) {
        *why = "the handshake did not complete in time";
        r = -2;
        break;
      }
    }
  }
  if (r != 0) {
    sock_error("tls_accept", r, s);
    sock_info("TLS handshake failed: " + *why, s);
    return r;
  }
  s->tls = std::move(tls);
  sock_info("TLS session started", s);
  return 0;
}

bool sock_input_pending(const sock_state_t* s) {
  return s->prb.bufp != s->prb.bufe || (s->tls && s->tls->pending() > 0);
}
