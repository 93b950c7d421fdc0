// The listener with a service beside POP3: the service's own limit and busy line, room made
// only within a pool, the implicit TLS flag reaching the worker, and the orderly stop of every
// pool. popserver_start runs on a thread of the test on loopback ports; a tiny line service
// stands for IMAP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "metrics.h"
#include "pop3_mailbox_backend.h"
#include "popserver.h"
#include "threads.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

const char kPopGreeting[] = "+OK popserver 0.1.1 pop3 server ready\r\n";
const char kPopBusy[] = "-ERR [SYS/TEMP] TOO MANY CONNECTIONS\r\n";
const char kBusy[] = "* BYE [UNAVAILABLE] too many connections\r\n";

// The line service, following the register's contract as a real one must: "* HELLO" (or
// "* HELLO TLS" on the implicit TLS port), then LOGIN logs in, HOLD stays busy reading until
// the connection fails, QUIT gives the slot back before its reply, anything else is echoed.
void line_service(sock_ptr s, bool implicit_tls) {
  sock_send(s.get(), implicit_tls ? "* HELLO TLS" : "* HELLO");
  bool logged_in = false;
  char line[256];
  for (;;) {
    if (!thread_wait_client(!logged_in)) break;
    const int r = sock_receive(s.get(), line, sizeof line);
    if (!thread_serve_client() || r < 0) break;
    const std::string_view text(line);
    if (text == "LOGIN") {
      logged_in = true;
      sock_send(s.get(), "OK LOGGED IN");
    } else if (text == "HOLD") {
      sock_send(s.get(), "OK HOLDING");
      char byte;
      while (::recv(s->socket.get(), &byte, 1, 0) > 0) {
      }
      break;
    } else if (text == "QUIT") {
      thread_die(pthread_self());
      sock_send(s.get(), "OK BYE");
      break;
    } else {
      sock_send(s.get(), std::string("OK ") + line);
    }
  }
  thread_drop_client();
  sock_disconnect(std::move(s));
}

// A loopback port that was free a moment ago.
unsigned short free_port() {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len));
  return ntohs(a.sin_port);
}

// One client connection, reading lines with a 30-second guard instead of hanging.
class client {
 public:
  explicit client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return connected_; }

  // The next line with its CR LF; what came before the end when the server closed first.
  std::string line() {
    std::string got;
    char c;
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
      if (::recv(fd_.get(), &c, 1, 0) != 1) break;
      got += c;
    }
    return got;
  }
  void send(const std::string& text) {
    const std::string sent = text + "\r\n";
    ASSERT_EQ(static_cast<ssize_t>(sent.size()),
              ::send(fd_.get(), sent.data(), sent.size(), MSG_NOSIGNAL));
  }
  std::string ask(const std::string& text) {
    send(text);
    return line();
  }
  // What the client sees within a moment: "open", "closed" (an orderly end, nothing more
  // said) or "reset".
  std::string state() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) == 0) return "open";
    char byte;
    const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
    return n == 0 ? "closed" : n < 0 && errno == ECONNRESET ? "reset" : "data";
  }
  // Waits for the end: "closed" or "reset".
  std::string end() {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0) {
    }
    return n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "error";
  }

 private:
  unique_fd fd_;
  bool connected_ = false;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3_test_mailbox& box = pop3_test_box();
    box.messages = {{"u1", "Subject: one\r\n\r\nbody\r\n"}};
    box.pass = "secret";
    box.created = 0;
    box.released = 0;
  }

  void TearDown() override {
    if (listener_.joinable()) {
      EXPECT_EQ(0, stop());
    }
  }

  // Starts the listener: POP3 with pop3_limit slots, the line service with service_limit on a
  // plain and an implicit TLS port.
  void start(int pop3_limit, int service_limit) {
    pop3_port = free_port();
    service.name = "IMAP";
    service.port = free_port();
    service.tls_port = free_port();
    service.maxthreads = service_limit;
    service.worker = line_service;
    service.busy_line = "* BYE [UNAVAILABLE] too many connections";
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    std::promise<void> bound;
    tls_.ready = [&bound] { bound.set_value(); };
    listener_ = std::thread([this, pop3_limit] {
      left_ = popserver_start(pop3_test_functions(), ip_address_v4(htonl(INADDR_LOOPBACK)),
                              pop3_port, pop3_limit, &tls_, wake_read_.get(), {&service, 1});
    });
    bound.get_future().wait();
  }

  // Asks the listener to stop in order and waits for it: what popserver_start returned.
  int stop() {
    EXPECT_EQ(1, ::write(wake_write_.get(), &POPSERVER_WAKE_STOP, 1));
    listener_.join();
    return left_;
  }

  std::unique_ptr<client> logged_in_service(unsigned short port) {
    auto c = std::make_unique<client>(port);
    EXPECT_EQ("* HELLO\r\n", c->line());
    EXPECT_EQ("OK LOGGED IN\r\n", c->ask("LOGIN"));
    return c;
  }

  unsigned short pop3_port = 0;
  popserver_service_t service;

 private:
  popserver_tls_t tls_;
  unique_fd wake_read_, wake_write_;
  std::thread listener_;
  int left_ = -1;
};

// The service's slots are its own, shared by its two ports: a full service turns newcomers
// away with its own line while POP3 still serves, and the other way round.
TEST_F(ListenerTest, EachServiceHasItsOwnLimit) {
  log_capture log(1);
  start(1, 2);
  auto first = logged_in_service(service.port);
  client second(service.tls_port);
  EXPECT_EQ("* HELLO TLS\r\n", second.line());  // the worker knows the port it came on
  EXPECT_EQ("OK LOGGED IN\r\n", second.ask("LOGIN"));
  for (unsigned short port : {service.port, service.tls_port}) {
    client third(port);
    EXPECT_EQ(kBusy, third.line());
    EXPECT_EQ("closed", third.end());
  }
  EXPECT_NE(std::string::npos, log.text().find("connection refused: all 2 IMAP worker slots are "
                                               "busy\n"));

  client pop(pop3_port);  // POP3's one slot is still free
  EXPECT_EQ(kPopGreeting, pop.line());
  EXPECT_EQ("+OK PLEASE ENTER PASSWORD\r\n", pop.ask("USER alice"));
  EXPECT_EQ("+OK ACCESS ALLOWED\r\n", pop.ask("PASS secret"));
  client pop_again(pop3_port);
  EXPECT_EQ(kPopBusy, pop_again.line());
  EXPECT_EQ("closed", pop_again.end());  // the listener has logged why by then
  EXPECT_NE(std::string::npos,
            log.text().find("connection refused: all 1 worker slots are busy\n"));

  // A slot given back is found by the next newcomer, whatever port it comes on.
  EXPECT_EQ("OK BYE\r\n", first->ask("QUIT"));
  client fourth(service.tls_port);
  EXPECT_EQ("* HELLO TLS\r\n", fourth.line());
  EXPECT_EQ("OK again\r\n", second.ask("again"));
  EXPECT_EQ("+OK 1 22\r\n", pop.ask("LIST 1"));
  EXPECT_EQ(0, stop());  // before the log capture ends: the workers write to the log
}

// The metrics count each connection under the service of the port it came on (POP3 and its
// TLS port as pop3 and pop3s, the other service as its counted_as and counted_as_tls): accepted
// and open while it lasts, or refused when it is turned away; and each POP3 login's outcome.
TEST_F(ListenerTest, MetricsCountConnectionsAndLoginsByService) {
  const auto pop3 = static_cast<int>(metric_service_e::pop3);
  const auto imap = static_cast<int>(metric_service_e::imap);
  const auto imaps = static_cast<int>(metric_service_e::imaps);
  const auto ok = static_cast<int>(metric_login_e::ok);
  const auto refused = static_cast<int>(metric_login_e::refused);
  const metrics_snapshot_t before = metrics_snapshot();
  start(1, 1);
  {
    client wrong(pop3_port);
    EXPECT_EQ(kPopGreeting, wrong.line());
    EXPECT_EQ("+OK PLEASE ENTER PASSWORD\r\n", wrong.ask("USER alice"));
    EXPECT_EQ("-ERR [AUTH] AUTH FAILED\r\n", wrong.ask("PASS guess"));
    EXPECT_EQ("closed", wrong.end());
  }
  client pop(pop3_port);
  EXPECT_EQ(kPopGreeting, pop.line());
  EXPECT_EQ("+OK PLEASE ENTER PASSWORD\r\n", pop.ask("USER alice"));
  EXPECT_EQ("+OK ACCESS ALLOWED\r\n", pop.ask("PASS secret"));
  client pop_busy(pop3_port);
  EXPECT_EQ(kPopBusy, pop_busy.line());
  auto imap_client = logged_in_service(service.port);
  client imaps_busy(service.tls_port);
  EXPECT_EQ(kBusy, imaps_busy.line());

  const metrics_snapshot_t during = metrics_snapshot();
  EXPECT_EQ(1u, during.open[pop3] - before.open[pop3]);
  EXPECT_EQ(1u, during.open[imap] - before.open[imap]);
  EXPECT_EQ(2u, during.accepted[pop3] - before.accepted[pop3]);
  EXPECT_EQ(1u, during.accepted[imap] - before.accepted[imap]);
  EXPECT_EQ(0u, during.accepted[imaps] - before.accepted[imaps]);
  EXPECT_EQ(1u, during.refused[pop3] - before.refused[pop3]);
  EXPECT_EQ(0u, during.refused[imap] - before.refused[imap]);
  EXPECT_EQ(1u, during.refused[imaps] - before.refused[imaps]);
  EXPECT_EQ(1u, during.logins[pop3][ok] - before.logins[pop3][ok]);
  EXPECT_EQ(1u, during.logins[pop3][refused] - before.logins[pop3][refused]);
  // Every byte sent on an accepted connection, CR LF included; the busy lines go out before
  // their connections would have been accepted, and are not counted.
  const std::size_t sent = 2 * (std::strlen(kPopGreeting) + 27) + 25 + 20 + 9 + 14;
  EXPECT_EQ(sent, during.counts[static_cast<int>(metric_e::client_bytes)] -
                      before.counts[static_cast<int>(metric_e::client_bytes)]);

  EXPECT_EQ(0, stop());
  const metrics_snapshot_t after = metrics_snapshot();
  EXPECT_EQ(before.open[pop3], after.open[pop3]);
  EXPECT_EQ(before.open[imap], after.open[imap]);
}

// Room is made by closing the oldest connection of the newcomer's own service that has not
// logged in; a connection of another pool that has not logged in is never taken for it.
TEST_F(ListenerTest, RoomIsMadeWithinTheNewcomersServiceOnly) {
  start(1, 2);
  client silent_pop(pop3_port);
  EXPECT_EQ(kPopGreeting, silent_pop.line());
  client a(service.port);
  EXPECT_EQ("* HELLO\r\n", a.line());
  auto b = logged_in_service(service.port);

  client c(service.tls_port);  // a goes, silently
  EXPECT_EQ("* HELLO TLS\r\n", c.line());
  EXPECT_EQ("closed", a.end());
  client d(service.port);  // then c, the newcomer that stayed silent
  EXPECT_EQ("* HELLO\r\n", d.line());
  EXPECT_EQ("closed", c.end());
  EXPECT_EQ("OK still\r\n", b->ask("still"));

  EXPECT_EQ("OK LOGGED IN\r\n", d.ask("LOGIN"));
  client e(service.port);  // every IMAP slot logged in: turned away, POP3 untouched
  EXPECT_EQ(kBusy, e.line());
  EXPECT_EQ("open", silent_pop.state());

  client pop(pop3_port);  // and a POP3 newcomer takes the silent POP3 slot, not an IMAP one
  EXPECT_EQ(kPopGreeting, pop.line());
  EXPECT_EQ("closed", silent_pop.end());
  EXPECT_EQ("open", b->state());
  EXPECT_EQ("open", d.state());
}

// The stop covers every pool: connections that wait end at once, logged in or not, and a
// worker still busy when the stop's time is up (10 s, shortened here) has its connection reset.
TEST_F(ListenerTest, StopEndsWaitingSessionsAndResetsBusyOnes) {
  waits_shorten_for_tests(10);
  log_capture log(1);
  start(2, 3);
  client silent(service.port);
  EXPECT_EQ("* HELLO\r\n", silent.line());
  auto idle = logged_in_service(service.port);
  auto busy = logged_in_service(service.port);
  EXPECT_EQ("OK HOLDING\r\n", busy->ask("HOLD"));
  client pop(pop3_port);
  EXPECT_EQ(kPopGreeting, pop.line());

  EXPECT_EQ(0, stop());
  EXPECT_EQ("closed", silent.end());
  EXPECT_EQ("closed", idle->end());
  EXPECT_EQ("closed", pop.end());
  EXPECT_EQ("reset", busy->end());
  EXPECT_NE(std::string::npos,
            log.text().find("1 session still busy after 10 seconds: connection reset"));
  for (unsigned short port : {pop3_port, service.port, service.tls_port}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(client(port).connected());  // nothing listens any more
  }
  waits_shorten_for_tests(1);
}

}  // namespace
