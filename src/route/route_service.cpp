// route_service.cpp - see route_service.h. One poll loop holds every client: a request is read
// as its bytes come, answered once its header is whole, and the connection closed once the
// answer is out; a client that is too slow gets "Request timed out".
#include "route_service.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>

#include "log.h"
#include "metrics_http.h"
#include "popserver.h"
#include "route_hash.h"
#include "route_request.h"
#include "socketcommon.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The time an answer may take to leave once written.
constexpr long kSendMilliseconds = 2000;

struct client_t {
  unique_fd fd;
  std::string in;   // the request so far (wiped when it is done with: it holds the password)
  std::string out;  // the answer, once there is one
  std::size_t sent = 0;
  bool draining = false;  // the answer is out: what the client still sends is read and dropped
  std::size_t drained = 0;
  clock_type::time_point deadline;
};

// After its answer, a connection is read for this long at most (and this much), so that its
// close does not reset it while the client still sends, and the answer is not lost.
constexpr long kDrainMilliseconds = 1000;
constexpr std::size_t kDrainBytes = 65536;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void answer_with(client_t& c, std::string answer) {
  wipe(c.in);
  c.out = std::move(answer);
  c.deadline = clock_type::now() + std::chrono::milliseconds(kSendMilliseconds);
}

// Reads what the client sent; answers once the header is whole or too large. False when the
// connection is to be closed (the client went away).
bool take_input(client_t& c, const route_monitor_t& monitor, route_counters_t* counters) {
  char buffer[4096];
  const std::size_t room = route_header_limit + 1 - c.in.size();
  const ssize_t n = ::recv(c.fd.get(), buffer, std::min(room, sizeof buffer), 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  c.in.append(buffer, static_cast<std::size_t>(n));
  OPENSSL_cleanse(buffer, static_cast<std::size_t>(n));
  const std::size_t end = route_header_end(c.in);
  if (end != std::string::npos) {
    answer_with(c, route_answer(std::string_view(c.in).substr(0, end), *monitor.table(), counters));
  } else if (c.in.size() > route_header_limit) {
    KV_INFO("ROUTE", "request refused: %s\n", route_status_too_large);
    if (counters) counters->count(route_outcome_e::too_large);
    answer_with(c, route_answer_refused(route_status_too_large, route_wait_seconds));
  }
  return true;
}

// Sends what the socket takes of the answer; false when sending failed.
bool give_output(client_t& c) {
  const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  c.sent += static_cast<std::size_t>(n);
  return true;
}

// Reads and drops; false at the client's end, on an error, or past the limit.
bool drain(client_t& c) {
  char buffer[4096];
  const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  c.drained += static_cast<std::size_t>(n);
  return n > 0 && c.drained < kDrainBytes;
}

// One round of the loop for a client whose poll gave revents: false when its connection is
// to be closed.
bool step(client_t& c, short revents, clock_type::time_point now, const route_monitor_t& monitor,
          route_counters_t* counters) {
  if (c.draining) return c.deadline > now && (revents == 0 || drain(c));
  if (c.out.empty() && (revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
      !take_input(c, monitor, counters))
    return false;
  if (c.out.empty() && c.deadline <= now) {
    KV_INFO("ROUTE", "request refused: %s\n", route_status_timed_out);
    if (counters) counters->count(route_outcome_e::timed_out);
    answer_with(c, route_answer_refused(route_status_timed_out, route_wait_seconds));
  }
  if (c.out.empty()) return true;
  if (!give_output(c)) return false;  // at once: a new socket has room for a short answer
  if (c.sent == c.out.size()) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.draining = true;
    c.deadline = now + std::chrono::milliseconds(kDrainMilliseconds);
    return true;
  }
  return c.deadline > now;  // else the answer could not leave in time
}

// Takes the bytes of the wake pipe: reopens the log and rereads the file for
// POPSERVER_WAKE_REOPEN; true when POPSERVER_WAKE_STOP came (or the pipe is gone).
bool take_wake_bytes(int wake_fd, route_monitor_t* monitor, const std::string& file) {
  char bytes[64];
  ssize_t n;
  do {
    n = ::read(wake_fd, bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  bool stop = false, reload = false;
  for (ssize_t i = 0; i < n; ++i) {
    stop = stop || bytes[i] == POPSERVER_WAKE_STOP;
    reload = reload || bytes[i] == POPSERVER_WAKE_REOPEN;
  }
  if (reload && !stop) {
    log_reopen();
    std::vector<route_instance_t> list;
    std::string why;
    if (route_load_instances(file, &list, &why)) {
      logit("ROUTE", "instance file %s read again: %zu instances\n", file.c_str(), list.size());
      monitor->replace(std::move(list));
    } else {
      KV_ERROR("ROUTE", ("instance file " + file + " refused, the old list stays in force: " +
                         why + "\n").c_str());
    }
  }
  return stop;
}

int milliseconds_until(clock_type::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now());
  return static_cast<int>(std::max<long long>(0, ms.count()) + 1);
}

}  // namespace

std::string route_answer(std::string_view header, const route_table_t& table,
                         route_counters_t* counters) {
  route_request_t request;
  const char* status = nullptr;
  if (!route_parse_request(header, &request, &status)) {
    KV_INFO("ROUTE", "request refused: %s\n", status);
    if (counters) counters->count(route_outcome_e::refused);
    return route_answer_refused(status, route_wait_seconds);
  }
  const std::string account = route_account_key(request.user);
  const int i = route_pick(account, table.instances, table.up);
  if (i < 0) {
    KV_ERROR("ROUTE", "request refused: no instance is up\n");
    if (counters) counters->count(route_outcome_e::unavailable);
    return route_answer_refused(route_status_unavailable, route_wait_seconds);
  }
  const route_instance_t& in = table.instances[static_cast<std::size_t>(i)];
  const bool imap = request.protocol == route_protocol_e::imap;
  KV_DEBUG("ROUTE", "%s for %s to %s\n", imap ? "IMAP" : "POP3", log_escape(account).c_str(),
           in.name.c_str());
  if (counters) {
    counters->count(route_outcome_e::routed);
    counters->count_routed(in.name);
  }
  return route_answer_ok(in.address, imap ? in.imap_port : in.pop3_port);
}

void route_loop(int listen_fd, int wake_fd, route_monitor_t* monitor, route_counters_t* counters,
                const std::string& instances_file) {
  std::list<client_t> clients;
  const long request_ms = waits_milliseconds(route_request_seconds);
  for (;;) {
    std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
    const bool room = clients.size() < route_max_clients;
    fds.push_back({room ? listen_fd : -1, POLLIN, 0});
    int timeout = -1;
    for (const client_t& c : clients) {
      const bool reading = c.out.empty() || c.draining;
      fds.push_back({c.fd.get(), static_cast<short>(reading ? POLLIN : POLLOUT), 0});
      const int left = milliseconds_until(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      KV_ERROR("ROUTE", "poll failed\n");
      return;
    }
    if (fds[0].revents != 0 && take_wake_bytes(wake_fd, monitor, instances_file)) return;
    std::size_t k = 2;
    const auto now = clock_type::now();
    for (auto it = clients.begin(); it != clients.end(); ++k) {
      client_t& c = *it;
      const bool keep = step(c, fds[k].revents, now, *monitor, counters);
      if (keep) {
        ++it;
      } else {
        wipe(c.in);
        it = clients.erase(it);
      }
    }
    if (room && fds[1].revents != 0) {
      while (clients.size() < route_max_clients) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        client_t c;
        c.fd.reset(fd);
        c.deadline = clock_type::now() + std::chrono::milliseconds(request_ms);
        clients.push_back(std::move(c));
      }
    }
  }
}

int route_serve(const route_config_t& config, int wake_fd) {
  std::vector<route_instance_t> list;
  std::string why;
  if (!route_load_instances(config.instances_file, &list, &why)) {
    const std::string text = "instance file " + config.instances_file + ": " + why + "\n";
    std::fputs(text.c_str(), stderr);
    KV_ERROR("ROUTE", text.c_str());
    return 1;
  }
  sock_ptr listener = sock_bind(config.address, config.port, 1024, nullptr);
  if (!listener) KV_FATAL("ROUTE", "Unable to bind\n");
  const int fd = listener->socket.get();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    KV_FATAL("ROUTE", "Unable to make the listening socket non-blocking\n");
  route_counters_t counters;
  const std::size_t listed = list.size();
  route_monitor_t monitor(std::move(list), waits_milliseconds(route_check_seconds),
                          route_check_timeout_ms, &counters);
  const route_counts_t counts = counters.snapshot();
  std::unique_ptr<metrics_http_t> metrics;  // goes before the counters it reads
  if (config.metrics_port != 0)
    metrics = std::make_unique<metrics_http_t>(
        config.metrics_address, config.metrics_port,
        [&counters, &config] { return route_metrics_text(counters.snapshot(), config.version); });
  const std::string host = ip_address_text(config.address);
  logit("INTERNAL", "%s ready: route service on %s:%u for %zu instances from %s (%d up)\n",
        config.ready_prefix.c_str(),
        (config.address.family == AF_INET6 ? "[" + host + "]" : host).c_str(),
        static_cast<unsigned>(config.port), listed, config.instances_file.c_str(),
        counts.instances_up);
  route_loop(fd, wake_fd, &monitor, &counters, config.instances_file);
  logit("INTERNAL", "route service stopped\n");
  return 0;
}
