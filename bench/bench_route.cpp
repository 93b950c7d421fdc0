// bench_route.cpp - prints the route service's answers per second (the answer alone, in one
// thread; and over loopback through its loop, from several clients, a connection each as
// nginx makes it), and the spread of 100,000 accounts over 4 instances of equal weight, each
// of which should be within 5 % of an equal share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "popserver.h"
#include "route_hash.h"
#include "route_request.h"
#include "route_service.h"
#include "unique_fd.h"

namespace {

unique_fd listen_any(unsigned short* port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd.get(), 1024);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

std::string request(int i) {
  return "GET /auth HTTP/1.0\r\nHost: localhost\r\nAuth-Method: plain\r\nAuth-User: user" +
         std::to_string(i) +
         "@zarneo.example\r\nAuth-Pass: secret\r\nAuth-Protocol: imap\r\n"
         "Auth-Login-Attempt: 1\r\nClient-IP: 127.0.0.1\r\n\r\n";
}

std::vector<route_instance_t> four_instances(const std::vector<unsigned short>& ports) {
  std::vector<route_instance_t> list;
  for (int i = 0; i < 4; ++i) {
    route_instance_t in;
    in.name = "k" + std::to_string(i + 1);
    in.host = in.address = "127.0.0.1";
    in.pop3_port = ports.empty() ? static_cast<unsigned short>(2001 + 2 * i) : ports[2 * i];
    in.imap_port = ports.empty() ? static_cast<unsigned short>(2002 + 2 * i) : ports[2 * i + 1];
    list.push_back(in);
  }
  return list;
}

void spread() {
  const int accounts = 100000;
  const std::vector<route_instance_t> list = four_instances({});
  const std::vector<bool> up(4, true);
  std::map<std::string, int> count;
  for (int i = 0; i < accounts; ++i)
    ++count[list[static_cast<std::size_t>(
        route_pick(route_account_key("user" + std::to_string(i)), list, up))].name];
  double worst = 0;
  std::printf("spread of %d accounts over 4 instances (equal share %d):\n", accounts, accounts / 4);
  for (const auto& [name, n] : count) {
    const double off = 100.0 * (n - accounts / 4.0) / (accounts / 4.0);
    worst = std::max(worst, std::fabs(off));
    std::printf("  %s %6d  %+5.2f %%\n", name.c_str(), n, off);
  }
  std::printf("  largest difference from an equal share: %.2f %% (%s 5 %%)\n", worst,
              worst <= 5 ? "within" : "NOT within");
}

void answers_alone() {
  const std::vector<route_instance_t> list = four_instances({});
  route_table_t table{list, std::vector<bool>(4, true)};
  const int n = 200000;
  std::vector<std::string> requests;
  for (int i = 0; i < 1000; ++i) requests.push_back(request(i));
  std::size_t bytes = 0;
  const double s = best_of(3, [&] {
    for (int i = 0; i < n; ++i) bytes += route_answer(requests[i % 1000], table, nullptr).size();
  });
  std::printf("answers alone (parse, hash, answer), one thread: %.0f a second\n", n / s);
}

// Greets on every listening socket until stop is set, as instances would.
void greeter(std::vector<unique_fd>* listeners, std::atomic<bool>* stop) {
  while (!*stop) {
    std::vector<pollfd> fds;
    for (const unique_fd& l : *listeners) fds.push_back({l.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) {
        unique_fd c(::accept(fds[i].fd, nullptr, nullptr));
        const char* g = i % 2 == 0 ? "+OK\r\n" : "* OK\r\n";
        [[maybe_unused]] ssize_t w = ::send(c.get(), g, std::strlen(g), MSG_NOSIGNAL);
      }
  }
}

void answers_over_loopback() {
  std::vector<unique_fd> instance_ports;
  std::vector<unsigned short> ports;
  for (int i = 0; i < 8; ++i) {
    unsigned short p = 0;
    instance_ports.push_back(listen_any(&p));
    ports.push_back(p);
  }
  std::atomic<bool> stop{false};
  std::thread greet(greeter, &instance_ports, &stop);
  route_counters_t counters;
  route_monitor_t monitor(four_instances(ports), 5000, 3000, &counters);
  unsigned short port = 0;
  unique_fd listener = listen_any(&port);
  ::fcntl(listener.get(), F_SETFL, O_NONBLOCK);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  std::thread loop(route_loop, listener.get(), wake[0], &monitor, &counters, std::string());

  const int clients = 8, each = 5000;
  std::atomic<int> answered{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      char buffer[512];
      for (int i = 0; i < each; ++i) {
        unique_fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
        const std::string r = request(t * each + i);
        [[maybe_unused]] ssize_t w = ::send(c.get(), r.data(), r.size(), MSG_NOSIGNAL);
        std::string got;
        for (ssize_t n; (n = ::recv(c.get(), buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
        if (got.find("Auth-Status: OK\r\n") != std::string::npos) ++answered;
      }
    });
  for (std::thread& t : threads) t.join();
  const double s = seconds_since(t0);
  std::printf("answers over loopback, %d clients, a connection each: %.0f a second (%d of %d)\n",
              clients, answered / s, answered.load(), clients * each);
  const char b = POPSERVER_WAKE_STOP;
  [[maybe_unused]] ssize_t w = ::write(wake[1], &b, 1);
  loop.join();
  ::close(wake[0]);
  ::close(wake[1]);
  stop = true;
  greet.join();
}

}  // namespace

int main() {
  answers_alone();
  answers_over_loopback();
  spread();
  return 0;
}
