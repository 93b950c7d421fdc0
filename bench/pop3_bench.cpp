// pop3_bench.cpp - prints the throughput of the POP3 side: command lines carved by the line
// splitter, and a streamed RETR passed from a backend to the client through pop3_thread.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_clock.h"
#include "popserver.h"

namespace {

const std::size_t kMessage = 64u << 20;  // bytes streamed by RETR
const std::size_t kPiece = 16384;        // bytes per backend piece

int bench_pass(popstate_t*, const std::string&) {
  return 0;
}
int bench_user(popstate_t*, const std::string&) {
  return 0;
}
// Serves as both quit and quit_update, so whichever of the two ends the session frees the state
// made in bench_streamed_retr.
int bench_quit(popstate_t* p) {
  delete_popstate_t(p, nullptr);
  return 0;
}
// Keeps no buffer of its own between calls: a->other carries the running byte count cast to a
// pointer, so it has to start out null. With 16384-byte pieces, calls 1 to 4095 return 0 and call
// 4096 reaches 64 MiB and returns 7 along with the last piece.
int bench_retr(popstate_t*, int, std::optional<std::string>& piece, asyncop_t* a) {
  static const std::string chunk = [] {
    std::string c;
    while (c.size() < kPiece)
      c += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrs\r\n";
    // Leaves room for the final CR LF, so a piece is exactly kPiece bytes and ends on a line end;
    // its last line is merely shorter.
    c.resize(kPiece - 2);
    return c + "\r\n";
  }();
  auto sent = reinterpret_cast<std::size_t>(a->other);
  a->state = ASYNCOP_OLD;
  piece = chunk;
  sent += chunk.size();
  a->other = reinterpret_cast<void*>(sent);
  return sent >= kMessage ? 7 : 0;
}

void bench_line_splitter() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  const int kLines = 2000000;
  // The 24 MB of commands exceed what a socket buffer holds, so they are written from a second
  // thread while this one reads. Closing the descriptor afterwards is what ends the reading loop.
  std::thread writer([fd = sv[1]] {
    std::string block;
    for (int i = 0; i < 1000; ++i) block += "RETR 12345\r\n";
    for (int i = 0; i < kLines / 1000; ++i)
      if (::write(fd, block.data(), block.size()) < 0) break;
    ::close(fd);
  });
  recvbuffer_t rb(1024);
  char line[1024];
  auto t = std::chrono::steady_clock::now();
  int n = 0;
  while (recvstring(sv[0], line, sizeof line, &rb) >= 0) ++n;
  double s = seconds_since(t);
  writer.join();
  ::close(sv[0]);
  std::printf("line splitter: %d lines in %.3f s, %.2f M lines/s\n", n, s, n / s / 1e6);
}

void bench_streamed_retr() {
  popserver_functions_t f{};
  f.user = bench_user;
  f.pass = bench_pass;
  f.quit = bench_quit;
  f.quit_update = bench_quit;
  f.retr = bench_retr;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  auto* start = new triplet_t{sock_adopt(sv[0], 1024, nullptr), &f, new_popstate_t(nullptr)};
  std::thread worker(pop3_thread, start);
  // All four commands go out in one write; QUIT at the end lets the session finish, so the read
  // loop below sees the end of the stream.
  const std::string script = "USER a\r\nPASS b\r\nRETR 1\r\nQUIT\r\n";
  if (::write(sv[1], script.data(), script.size()) < 0) return;
  auto t = std::chrono::steady_clock::now();
  // Counts everything the session sends, replies included, so the total is not just the message.
  std::size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got += static_cast<std::size_t>(n);
  double s = seconds_since(t);
  worker.join();
  ::close(sv[1]);
  std::printf("streamed RETR: %zu bytes in %.3f s, %.1f MB/s\n", got, s, got / s / 1e6);
}

}  // namespace

int main() {
  bench_line_splitter();
  bench_streamed_retr();
}
