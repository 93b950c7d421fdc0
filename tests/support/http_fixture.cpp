// http_fixture.cpp - see http_fixture.h.
#include "http_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libhttp_internal.h"
#include "waits.h"

// Gives each HTTP client test a known starting state and the helpers to judge what the client did.
// SetUp() names the fixture's own loopback server as the client's proxy, and TearDown() withdraws
// that process-wide setting before the server member is destroyed. consume() drains a channel up
// to its end code, and joined() turns the collected pieces back into one body.
void HttpTest::SetUp() {
  // 15-49 s time-outs become 0.6-2 s: short, yet far above what a loaded test server needs
  // to answer, so a slow answer is never taken for a silent server.
  waits_shorten_for_tests(25);
  set_useragent(nullptr);
  set_proxyauth(nullptr);
  set_proxyaddr(server.proxy().c_str());
  use_proxyauth = 0;
}

void HttpTest::TearDown() {
  http_close_idle();
  set_proxyaddr(nullptr);
  set_proxyauth(nullptr);
  use_proxyauth = 0;
}

std::vector<std::string> cookie_pairs(const cookielist_t& cl) {
  std::vector<std::string> out;
  for (const http_cookie_t& c : cl) out.push_back(c.name + "=" + c.value);
  return out;
}

void PrintTo(const http_cookie_t& c, std::ostream* os) {
  *os << c.name << "=" << c.value << " (domain " << c.domain << ", path " << c.path << ")";
}

std::string consumed_t::joined() const {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

consumed_t consume(prod_cons_t* p, std::optional<std::size_t> stop_after) {
  consumed_t c;
  for (;;) {
    std::optional<std::string> piece;
    c.last = prodcons_take(p, piece);
    if (piece) c.pieces.push_back(*piece);
    if (c.last != PRODCONS_PIECE) return c;
    // Asking does not leave the loop: pieces are still collected until a take returns another
    // code, so c.last shows how the channel really ended.
    if (stop_after && c.pieces.size() == *stop_after) prodcons_ask_stop(p);
  }
}

std::string http_answer(const std::string& status, const std::string& lines,
                        const std::string& body) {
  // The lone CRLF forms the blank line after the header, so each line in lines must bring its own.
  return "HTTP/1.1 " + status + "\r\n" + lines + "\r\n" + body;
}

unsigned short refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel choose a free one; getsockname() then reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}
