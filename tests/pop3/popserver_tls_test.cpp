// POP3 over TLS: STLS and the fresh dialogue after it, clear-text bytes pipelined behind STLS,
// implicit TLS, USER and PASS refused in the clear from a peer off loopback, and failed
// handshakes. Each session runs pop3_thread on one end of a socket pair; the test is the
// client, with its own TLS session trusting the tests' CA.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "pop3_mailbox_backend.h"
#include "popserver.h"
#include "test_certs.h"
#include "tls.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

class PopTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    waits_shorten_for_tests(25);  // the handshake limit: 10 s become 0.4 s
    tls_ = new test_tls();
    server_ctx = tls_->server.get();
    client_ctx = tls_->client.get();
  }
  static void TearDownTestSuite() { delete tls_; }

  void SetUp() override {
    ASSERT_TRUE(server_ctx && client_ctx);
    pop3_test_mailbox& box = pop3_test_box();
    box.messages = {{"u1", "Subject: one\r\n\r\n.dot\r\nbody\r\n"}};
    box.pass = "secret";
    box.piece_size = 5;
    box.fail_message = 0;
    box.quit_update_code = 0;
    box.created = 0;
    box.released = 0;
    box.deleted.clear();
    box.deleted_file.clear();
  }

  void TearDown() override {
    tls.reset();
    peer.reset();
    if (worker.joinable()) worker.join();
  }

  // Starts a worker; peer_loopback false stands for a client on another machine.
  void start(bool configured, bool implicit, bool peer_loopback = true) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    const popserver_functions_t* f = pop3_test_functions();
    sock_ptr s = sock_adopt(sv[0], 1024, debug);
    s->peer_loopback = peer_loopback;
    auto* t = new triplet_t{std::move(s), f, new_popstate_t(f->new_other),
                            configured ? server_ctx : nullptr, implicit};
    worker = std::thread(pop3_thread, t);
    peer.reset(sv[1]);
  }

  // A line in the clear, read a byte at a time so that nothing of a handshake is taken.
  std::string plain_line() {
    std::string line;
    char c;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      if (::read(peer.get(), &c, 1) != 1) return line + "<closed>";
      line += c;
    }
    return line;
  }

  std::string plain_cmd(const std::string& text) {
    std::string line = text + "\r\n";
    EXPECT_EQ(static_cast<ssize_t>(line.size()), ::write(peer.get(), line.data(), line.size()));
    return plain_line();
  }

  bool handshake() {
    tls = std::make_unique<tls_session>(*client_ctx, peer.get());
    if (!tls->expect_host("localhost")) return false;
    return tls_complete(peer.get(), 10000, [&] { return tls->connect(); }) == tls_status::done;
  }

  void tls_send(const std::string& text) {
    std::size_t sent = 0;
    EXPECT_EQ(tls_status::done, tls->write(text.data(), text.size(), &sent));
    EXPECT_EQ(text.size(), sent);
  }

  // Reads through TLS until the text ends with end (or the connection ends).
  std::string tls_until(const std::string& end) {
    std::string got;
    char buf[4096];
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
      std::size_t n = 0;
      if (tls->read(buf, sizeof buf, &n) != tls_status::done) return got + "<closed>";
      got.append(buf, n);
    }
    return got;
  }

  std::string tls_cmd(const std::string& text) {
    tls_send(text + "\r\n");
    return tls_until("\r\n");
  }

  static test_tls* tls_;
  static tls_context* server_ctx;
  static tls_context* client_ctx;
  unique_fd peer;
  std::unique_ptr<tls_session> tls;
  std::thread worker;
};

test_tls* PopTlsTest::tls_ = nullptr;
tls_context* PopTlsTest::server_ctx = nullptr;
tls_context* PopTlsTest::client_ctx = nullptr;

const char kGreeting[] = "+OK popserver 0.1.1 pop3 server ready\r\n";
const char kCapaPlain[] =
    "+OK ANSWER FOLLOW\r\nTOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n.\r\n";
const char kCapaStls[] =
    "+OK ANSWER FOLLOW\r\nTOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\nSTLS\r\n.\r\n";
const char kRetr[] = "+OK ANSWER FOLLOW\r\nSubject: one\r\n\r\n..dot\r\nbody\r\n.\r\n";

// From a peer off loopback, USER and PASS wait for TLS; after STLS the whole session runs
// through it, a streamed answer among it, and CAPA no longer offers STLS, which is refused.
TEST_F(PopTlsTest, StlsFromAPeerOffLoopback) {
  start(true, false, false);
  EXPECT_EQ(kGreeting, plain_line());
  EXPECT_EQ("-ERR [AUTH] USE STLS FIRST\r\n", plain_cmd("USER alice"));
  EXPECT_EQ("-ERR [AUTH] USE STLS FIRST\r\n", plain_cmd("PASS secret"));
  plain_cmd("CAPA");  // the status line; the rest follows line by line
  std::string capa = "+OK ANSWER FOLLOW\r\n";
  while (capa.size() < 7 || capa.compare(capa.size() - 5, 5, "\r\n.\r\n") != 0)
    capa += plain_line();
  EXPECT_EQ(kCapaStls, capa);
  EXPECT_EQ("+OK BEGIN TLS NEGOTIATION\r\n", plain_cmd("STLS"));
  ASSERT_TRUE(handshake());
  tls_send("CAPA\r\n");
  EXPECT_EQ(kCapaPlain, tls_until("\r\n.\r\n"));
  EXPECT_EQ("-ERR TLS IS ALREADY ON\r\n", tls_cmd("STLS"));
  EXPECT_EQ("+OK PLEASE ENTER PASSWORD\r\n", tls_cmd("USER alice"));
  EXPECT_EQ("+OK ACCESS ALLOWED\r\n", tls_cmd("PASS secret"));
  tls_send("RETR 1\r\n");
  EXPECT_EQ(kRetr, tls_until("\r\n.\r\n"));
  EXPECT_EQ("+OK BYE BYE, UPDATING\r\n", tls_cmd("QUIT"));
  std::size_t n = 0;
  char c;
  EXPECT_EQ(tls_status::closed, tls->read(&c, 1, &n));  // close_notify, then the end
}

// Commands pipelined in the clear behind STLS are dropped, and a USER given before STLS is
// forgotten: inside TLS the dialogue starts afresh.
TEST_F(PopTlsTest, NothingSentInTheClearCountsInsideTls) {
  const struct {
    const char* name;
    const char* before;  // commands in the clear, before STLS is answered
    const char* first;   // the first command through TLS
    const char* reply;   // its reply (a PASS without a USER fails, and ends the session)
  } cases[] = {
      {"pipelined login", "STLS\r\nUSER alice\r\nPASS secret\r\n", "STAT",
       "-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n"},
      {"pipelined user", "STLS\r\nUSER alice\r\n", "PASS secret", "-ERR [AUTH] AUTH FAILED\r\n"},
      {"user before stls", "USER alice\r\nSTLS\r\n", "PASS secret", "-ERR [AUTH] AUTH FAILED\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true, false);
    EXPECT_EQ(kGreeting, plain_line());
    std::string script = c.before;
    ASSERT_EQ(static_cast<ssize_t>(script.size()),
              ::write(peer.get(), script.data(), script.size()));
    std::string reply = plain_line();
    if (reply == "+OK PLEASE ENTER PASSWORD\r\n") reply = plain_line();
    EXPECT_EQ("+OK BEGIN TLS NEGOTIATION\r\n", reply);
    ASSERT_TRUE(handshake());
    EXPECT_EQ(c.reply, tls_cmd(c.first));
    if (std::strncmp(c.first, "PASS", 4) != 0) {
      EXPECT_EQ("+OK BYE BYE\r\n", tls_cmd("QUIT"));
    }
    TearDown();
  }
}

// Without TLS configured nothing changes: STLS is an unknown command, CAPA does not offer it,
// and a peer off loopback may log in in the clear.
TEST_F(PopTlsTest, WithoutTlsConfigured) {
  start(false, false, false);
  EXPECT_EQ(kGreeting, plain_line());
  EXPECT_EQ("-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n", plain_cmd("STLS"));
  EXPECT_EQ("+OK PLEASE ENTER PASSWORD\r\n", plain_cmd("USER alice"));
  EXPECT_EQ("+OK ACCESS ALLOWED\r\n", plain_cmd("PASS secret"));
  EXPECT_EQ("+OK BYE BYE, UPDATING\r\n", plain_cmd("QUIT"));
}

// Implicit TLS: the handshake comes first, the greeting through it; no STLS on offer.
TEST_F(PopTlsTest, ImplicitTls) {
  start(true, true, false);
  ASSERT_TRUE(handshake());
  EXPECT_EQ(kGreeting, tls_until("\r\n"));
  tls_send("CAPA\r\n");
  EXPECT_EQ(kCapaPlain, tls_until("\r\n.\r\n"));
  EXPECT_EQ("-ERR TLS IS ALREADY ON\r\n", tls_cmd("STLS"));
  EXPECT_EQ("+OK PLEASE ENTER PASSWORD\r\n", tls_cmd("USER alice"));
  EXPECT_EQ("+OK ACCESS ALLOWED\r\n", tls_cmd("PASS secret"));
  EXPECT_EQ("+OK BYE BYE, UPDATING\r\n", tls_cmd("QUIT"));
}

// A handshake that fails (bytes that are no TLS) or stalls (nothing at all) ends the session,
// which releases its record and closes the connection: the client reads the end.
TEST_F(PopTlsTest, FailedAndStalledHandshakesEndTheSession) {
  for (const char* sent : {"USER alice\r\n", ""}) {
    SCOPED_TRACE(*sent ? "garbage" : "silence");
    start(true, true);
    if (*sent) {
      ASSERT_EQ(static_cast<ssize_t>(std::strlen(sent)),
                ::write(peer.get(), sent, std::strlen(sent)));
    }
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(peer.get(), buf, sizeof buf)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(std::string::npos, got.find("+OK")) << got;  // never a greeting in the clear
    worker.join();
    EXPECT_EQ(1, pop3_test_box().released.load());
    pop3_test_box().created = 0;
    pop3_test_box().released = 0;
    TearDown();
  }
}

}  // namespace
