// plain_relay.cpp - the floor of any relay, for the RETR benchmark: accepts TCP connections on
// a free loopback port and copies each one's bytes to and from a target port on loopback, in
// 64 KiB blocks (the size of a RETR piece), without looking at them. A download through it
// costs what the extra connection of any proxy costs, and nothing more.
//
//   plain_relay TARGET_PORT     prints "listening on 127.0.0.1:PORT", then relays until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace {

constexpr std::size_t kBlock = 65536;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Copies from one socket to the other until an end or an error, then ends the write side.
void pump(int from, int to) {
  std::vector<char> block(kBlock);
  for (;;) {
    ssize_t n = ::recv(from, block.data(), block.size(), 0);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::send(to, block.data() + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
      if (w <= 0) return;
      at += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// Relays one accepted connection to the target, both ways, and closes both when done.
void relay(unique_fd client, unsigned short target) {
  unique_fd site(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to = loopback(target);
  if (!site || ::connect(site.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  std::thread up(pump, client.get(), site.get());
  pump(site.get(), client.get());
  up.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plain_relay TARGET_PORT\n");
    return 2;
  }
  const auto target = static_cast<unsigned short>(std::atoi(argv[1]));
  unique_fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in here = loopback(0);
  socklen_t len = sizeof here;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&here), &len) != 0) {
    std::perror("plain_relay");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", ntohs(here.sin_port));
  std::fflush(stdout);
  for (;;) {
    unique_fd client(::accept(listener.get(), nullptr, nullptr));
    if (client) std::thread(relay, std::move(client), target).detach();
  }
}
