// route_health.cpp - see route_health.h. A round opens every port's connection at once (non-
// blocking) and polls them together, so one round takes at most the time-out however many
// instances there are.
#include "route_health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"
#include "unique_fd.h"

namespace {

// Tests whether mail instances answer on their ports and publishes the result as a table that is
// not changed afterwards. start opens a probe for one port and advance moves it through connecting
// and reading to a verdict; route_check_instances drives these probes and joins their verdicts per
// instance. The monitor runs that check once in its constructor, then on its own thread, and
// check_and_publish puts each new table in place of the old. lock_ guards table_, pending_ and
// stop_ but is not held during a check, so readers of the table do not wait for the network.
constexpr std::size_t kGreetingLimit = 512;

struct probe_t {
  std::size_t instance = 0;
  bool imap = false;
  unique_fd fd;
  bool connected = false;
  std::string got;
  std::optional<std::string> verdict;  // set when done: "" up, else why not
};

std::string port_words(const route_instance_t& in, bool imap) {
  return std::string(imap ? "IMAP" : "POP3") + " port " +
         std::to_string(imap ? in.imap_port : in.pop3_port);
}

// Starts the connection of a probe; false with the verdict set when it failed at once.
void start(probe_t& p, const route_instance_t& in) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  const unsigned short port = p.imap ? in.imap_port : in.pop3_port;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, in.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, in.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    p.verdict = "no numeric address";
    return;
  }
  p.fd.reset(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (p.fd.get() < 0) {
    p.verdict = std::string("no socket: ") + std::strerror(errno);
    return;
  }
  // A non-blocking connect normally fails with EINPROGRESS; the verdict then stays unset and poll
  // reports the outcome later.
  if (::connect(p.fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) {
    p.connected = true;
  } else if (errno != EINPROGRESS) {
    p.verdict = std::strerror(errno);
  }
}

// Goes on with a probe whose socket poll found ready.
void advance(probe_t& p, short revents) {
  if (!p.connected) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(p.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    // poll also reports a failed connect as ready, so the socket's pending error is what tells a
    // refusal from a connection.
    if (error != 0) {
      p.verdict = std::strerror(error);
      return;
    }
    if ((revents & POLLOUT) == 0 && (revents & POLLIN) == 0) return;
    p.connected = true;
    // A connecting probe is polled for POLLOUT alone, so it usually leaves here and the next round
    // waits for POLLIN.
    if ((revents & POLLIN) == 0) return;
  }
  char buffer[kGreetingLimit];
  const ssize_t n = ::recv(p.fd.get(), buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    p.verdict = n == 0 ? "closed without a greeting" : std::strerror(errno);
    return;
  }
  p.got.append(buffer, static_cast<std::size_t>(n));
  const std::size_t lf = p.got.find('\n');
  // A greeting may come in pieces: without a line end the probe stays open until 512 bytes have
  // gathered. An endless line is then judged by what has come, as substr with npos takes the whole
  // text.
  if (lf == std::string::npos && p.got.size() < kGreetingLimit) return;
  std::string line = p.got.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  p.verdict = route_greeting_up(p.imap, line)
                  ? ""
                  : "greeting '" + log_escape(line.substr(0, 80)) + "' is no " +
                        (p.imap ? "\"* OK\"" : "\"+OK\"");
}

}  // namespace

// Compares only the start of the line, case included: "-ERR [SYS/TEMP] busy" counts as up, a plain
// "-ERR" as down.
bool route_greeting_up(bool imap, std::string_view line) {
  if (imap) return line.starts_with("* OK") || line.starts_with("* BYE [UNAVAILABLE]");
  return line.starts_with("+OK") || line.starts_with("-ERR [SYS/TEMP]");
}

std::vector<std::optional<std::string>> route_check_instances(
    const std::vector<route_instance_t>& instances, long timeout_ms) {
  std::vector<probe_t> probes;
  for (std::size_t i = 0; i < instances.size(); ++i)
    for (bool imap : {false, true}) {
      probe_t p;
      p.instance = i;
      p.imap = imap;
      start(p, instances[i]);
      probes.push_back(std::move(p));
    }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<pollfd> fds;
    // open[i] belongs to fds[i]. The pointers hold because probes is complete before the loop and
    // does not grow in it.
    std::vector<probe_t*> open;
    for (probe_t& p : probes)
      if (!p.verdict) {
        fds.push_back(pollfd{p.fd.get(), static_cast<short>(p.connected ? POLLIN : POLLOUT), 0});
        open.push_back(&p);
      }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A rest below 1 ms is cut to 0 and ends the round; a negative value must not reach poll,
    // which would wait without limit.
    if (open.empty() || left <= 0) break;
    // After an interrupted poll the loop comes round with the remaining time worked out anew; on
    // another failure the open probes are reported like timed-out ones.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) advance(*open[i], fds[i].revents);
  }
  std::vector<std::optional<std::string>> result(instances.size());
  for (probe_t& p : probes) {
    if (p.verdict && p.verdict->empty()) continue;
    // No verdict means that time ran out; connected tells which half was missing, as in "no
    // greeting within 500 ms".
    std::string why = p.verdict ? *p.verdict
                                : (p.connected ? "no greeting" : "no connection") +
                                      std::string(" within ") + std::to_string(timeout_ms) +
                                      " ms";
    std::optional<std::string>& r = result[p.instance];
    const std::string text = port_words(instances[p.instance], p.imap) + ": " + why;
    // When both ports fail, the reasons are joined, POP3 first because its probe was added first.
    r = r ? *r + "; " + text : text;
  }
  return result;
}

// counters is kept as a plain pointer, so the object must outlive the monitor.
route_monitor_t::route_monitor_t(std::vector<route_instance_t> list, long interval_ms,
                                 long timeout_ms, route_counters_t* counters)
    : interval_ms_(interval_ms), timeout_ms_(timeout_ms), counters_(counters) {
  check_and_publish(std::move(list));
  thread_ = std::thread([this] { run(); });
}

route_monitor_t::~route_monitor_t() {
  {
    std::lock_guard<std::mutex> held(lock_);
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a check in progress to finish, so this can take about timeout_ms.
  thread_.join();
}

// The caller shares ownership, so its table stays valid after a newer one is published.
std::shared_ptr<const route_table_t> route_monitor_t::table() const {
  std::lock_guard<std::mutex> held(lock_);
  return table_;
}

void route_monitor_t::replace(std::vector<route_instance_t> list) {
  {
    std::lock_guard<std::mutex> held(lock_);
    // A second list given before the thread takes the first replaces it; only the latest is
    // checked.
    pending_ = std::move(list);
  }
  wake_.notify_all();
}

void route_monitor_t::run() {
  for (;;) {
    std::vector<route_instance_t> list;
    {
      std::unique_lock<std::mutex> held(lock_);
      // The condition is tested before sleeping, so a list that came during a check is taken at
      // once. The interval counts from the end of the last check.
      wake_.wait_for(held, std::chrono::milliseconds(interval_ms_),
                     [this] { return stop_ || pending_.has_value(); });
      if (stop_) return;
      if (pending_) {
        list = std::move(*pending_);
        // Moving the list out leaves the optional engaged; without the reset the next wait would
        // return immediately.
        pending_.reset();
      } else {
        list = table_->instances;
      }
    }
    check_and_publish(std::move(list));
  }
}

void route_monitor_t::check_and_publish(std::vector<route_instance_t> list) {
  const std::vector<std::optional<std::string>> why = route_check_instances(list, timeout_ms_);
  auto table = std::make_shared<route_table_t>();
  table->instances = std::move(list);
  int up = 0;
  for (const std::optional<std::string>& w : why) {
    table->up.push_back(!w.has_value());
    up += w ? 0 : 1;
  }
  // Null only in the constructor's call, which therefore logs every instance.
  std::shared_ptr<const route_table_t> before = this->table();
  // What was up (or down) under its name stays unlogged; a new name, or a change, is logged.
  for (std::size_t i = 0; i < table->instances.size(); ++i) {
    const route_instance_t& in = table->instances[i];
    std::optional<bool> was;
    // Matched by name, not position, because a replaced list may be ordered differently.
    if (before)
      for (std::size_t j = 0; j < before->instances.size(); ++j)
        if (before->instances[j].name == in.name) was = before->up[j];
    if (was && *was == table->up[i]) continue;
    if (table->up[i])
      logit("ROUTE", "instance %s (%s) is up\n", in.name.c_str(), in.address.c_str());
    else
      KV_ERROR("ROUTE", ("instance " + in.name + " (" + in.address + ") is down: " + *why[i] +
                         "\n").c_str());
  }
  if (counters_ != nullptr) counters_->set_instances(up, static_cast<int>(table->instances.size()));
  // Taken only now: table() above locks the same mutex, which is not recursive.
  std::lock_guard<std::mutex> held(lock_);
  table_ = std::move(table);
}
