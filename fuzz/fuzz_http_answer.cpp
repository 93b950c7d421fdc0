// fuzz_http_answer.cpp - an HTTP answer as a web site might send it, read by the fetch engine
// over a socket pair twice: in memory and streamed through a channel in pieces. Both readings
// must agree, and a body shorter than its Content-Length is never a success.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz_quiet.h"
#include "libhttp_internal.h"
#include "log.h"
#include "regularexp.h"
#include "unique_fd.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_http_answer: %s\n", what);
  std::abort();
}

// Writes the answer into one end of a new socket pair and closes it; the other end.
unique_fd serve(const std::string& answer, std::thread* writer) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  *writer = std::thread([fd = sv[0], answer] {
    std::size_t done = 0;
    while (done < answer.size()) {
      ssize_t n = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  return unique_fd(sv[1]);
}

struct streamed_t {
  bool ok = false;
  std::optional<std::string> header;
  std::string body;
};

streamed_t read_streamed(const std::string& answer) {
  streamed_t r;
  prod_cons_t* pc = new_prodcons();
  std::thread writer;
  unique_fd fd = serve(answer, &writer);
  std::thread producer([&] {
    std::optional<std::string> body;
    http_read_answer(fd.get(), pc, &r.header, &body);
    if (!pc->ended) prodcons_fail(pc);
  });
  std::optional<std::string> piece;
  for (;;) {
    prodcons_take_e t = prodcons_take(pc, piece);
    if (piece) {
      check(piece->size() <= kHttpPiece, "a piece larger than 64 KiB");
      r.body += *piece;
    }
    if (t != PRODCONS_PIECE) {
      r.ok = t == PRODCONS_END;
      break;
    }
  }
  producer.join();
  writer.join();
  delete_prodcons(pc);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_init("/dev/null", 0);
  quiet_stderr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> header, body;
  std::thread writer;
  {
    unique_fd fd = serve(answer, &writer);
    http_read_answer(fd.get(), nullptr, &header, &body);
  }
  writer.join();
  const bool memory_ok = header.has_value();
  check(memory_ok || !body, "a body without a header");

  streamed_t s = read_streamed(answer);
  if (!memory_ok) {
    check(!s.ok || s.header.has_value(), "a streamed success without a header");
    return 0;
  }
  const bool two_xx = status_code(*header) / 100 == 2;
  if (two_xx && body && !body->empty()) {
    check(s.ok && s.header == header, "the streamed reading failed where memory succeeded");
    check(s.body == *body, "the two readings give different bodies");
  }
  if (s.ok && two_xx) check(body && s.body == *body, "streamed success, memory disagrees");

  // A Content-Length that was read is what the body has, never less.
  regmatch_t m = regfind(header->c_str(), "Content-Length:[[:space:]]*[[:digit:]]+");
  if (m.rm_so >= 0 && body) {
    std::string digits = header->substr(static_cast<std::size_t>(m.rm_so) + 15);
    unsigned long long n = std::strtoull(digits.c_str(), nullptr, 10);
    if (n < (1ULL << 20)) check(body->size() == n, "a body of another length than announced");
  }
  return 0;
}
