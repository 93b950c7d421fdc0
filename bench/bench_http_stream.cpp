// bench_http_stream.cpp - streams a 100 MB page through the channel for each body framing and
// prints the peak of live heap bytes and the growth of the resident set while streaming.
//
// Starts its own loopback server in a child process (a plain proxy answering every request
// with the body) and stops it by its process id. Figures, not a pass/fail check: with pieces of
// 64 KiB, the rest of the page read by the consumer into the piece it has used, the live heap
// stays near one piece whatever the page size.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bench_heap.h"
#include "libhttp.h"

namespace {

constexpr long long kBodySize = 100LL * 1000 * 1000;

// Writes all of len bytes; false once the client has gone.
bool write_all(int fd, const char* p, std::size_t len) {
  while (len > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return; SIGPIPE would end the server for the later framings.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: answers each connection with the framing named by the request's path.
[[noreturn]] void serve(int listener) {
  static char block[1 << 20];
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>('a' + i % 26);
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char ch;
    while (req.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) req += ch;
    bool chunked = req.find("/chunked") != std::string::npos;
    bool close_framed = req.find("/close") != std::string::npos;
    std::string head = "HTTP/1.1 200 OK\r\n";
    // With "/close" neither header is sent, and the close(c) below is what marks the end of the
    // body.
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (!close_framed)
      head += "Content-Length: " + std::to_string(kBodySize) + "\r\n";
    head += "\r\n";
    bool ok = write_all(c, head.data(), head.size());
    for (long long left = kBodySize; ok && left > 0;) {
      // 100,000,000 bytes make 95 full blocks of 1,048,576 and a last one of 385,280; chunked,
      // their size lines read "100000" and "5e100" in hex.
      std::size_t n = static_cast<std::size_t>(left < (1 << 20) ? left : (1 << 20));
      if (chunked) {
        char size_line[32];
        int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        ok = write_all(c, size_line, static_cast<std::size_t>(k));
      }
      ok = ok && write_all(c, block, n);
      if (chunked) ok = ok && write_all(c, "\r\n", 2);
      left -= static_cast<long long>(n);
    }
    // The zero-length chunk ends a chunked body; it is left out after a failed write.
    if (ok && chunked) write_all(c, "0\r\n\r\n", 5);
    close(c);
  }
}

// A high-water mark that never falls, so a later framing shows growth only beyond the peak of
// those before it.
long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("bench_http_stream: listen");
    return 1;
  }
  pid_t server = fork();
  if (server == 0) serve(listener);
  close(listener);

  std::string proxy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  set_proxyaddr(proxy.c_str());
  std::printf("streaming %lld bytes per framing through the channel\n", kBodySize);
  std::printf("%-8s %14s %10s %16s %18s\n", "framing", "bytes", "pieces", "peak live heap",
              "max RSS growth");
  int status = 0;
  for (const char* framing : {"length", "chunked", "close"}) {
    long rss_before = max_rss_kib();
    live_bytes = 0;
    peak_bytes = 0;
    cookielist_t cl;
    prod_cons_t* p = new_prodcons();
    if (p == nullptr) {
      status = 1;
      break;
    }
    p->bt.host = "bench.test";
    p->bt.file = std::string("/") + framing;
    p->bt.clp = &cl;
    long long base = live_bytes.load();
    peak_bytes = base;
    if (prodcons_start(p) != 0) {
      std::perror("bench_http_stream: thread");
      delete_prodcons(p);
      status = 1;
      break;
    }
    long long bytes = 0, pieces = 0;
    prodcons_take_e r;
    do {
      std::optional<std::string> piece;
      r = prodcons_take(p, piece);
      if (piece) {
        bytes += static_cast<long long>(piece->size());
        ++pieces;
      }
    } while (r == PRODCONS_PIECE);
    prodcons_join(p);
    long long peak = peak_bytes.load() - base;
    delete_prodcons(p);
    std::printf("%-8s %14lld %10lld %12.1f KiB %14ld KiB%s\n", framing, bytes, pieces,
                static_cast<double>(peak) / 1024.0, max_rss_kib() - rss_before,
                r == PRODCONS_END && bytes == kBodySize ? "" : "  (FAILED)");
    if (r != PRODCONS_END || bytes != kBodySize) status = 1;
  }
  std::printf(
      "one piece is at most 64 KiB; in a sanitizer build the RSS figure also holds the\n"
      "allocator's quarantine of freed pieces, so read it from a plain release build\n");
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return status;
}
