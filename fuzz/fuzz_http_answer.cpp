// fuzz_http_answer.cpp - an HTTP answer as a web site might send it, read by the fetch engine
// over a socket pair twice: in memory and streamed through a channel in pieces. Both readings
// must agree, an answer whose header or framing cannot be read is never a success, and a body
// shorter than its Content-Length is never one either. The cookies it sets never break the
// Cookie line of a later request.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz_quiet.h"
#include "libhttp_internal.h"
#include "log.h"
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

  // A header given back reads as fields with a final status, and its framing decided the
  // body: a Content-Length that was read is what the body has, never less.
  std::optional<http_head_t> head = parse_head(*header);
  check(head.has_value(), "a header given back that does not parse");
  check(head->status >= 200 && head->status <= 599, "an interim or impossible status given back");
  std::uint64_t length = 0;
  const http_framing_e framing = framing_of(*head, &length);
  check(framing != HTTP_FRAMING_BAD, "an answer read although its framing cannot be");
  if (framing == HTTP_FRAMING_LENGTH && body && length < (1ULL << 20))
    check(body->size() == length, "a body of another length than announced");

  // The cookies it sets are stored within bounds, and none can add a line to a request.
  cookielist_t cl = {"kept=1"};
  addcookies(*header, &cl, "wpop1.zarneo.example", "/cgi-bin/webmail?ID=1");
  check(cl.size() <= kHttpMaxCookies, "more cookies kept than the bound");
  const std::string sent = cookie_header(cl, "wpop1.zarneo.example", "/cgi-bin/webmail");
  check(!has_control_chars(sent, false), "a control byte in the Cookie line");
  return 0;
}
