// imap_park_test.cpp - IMAP sessions parked with the register's idle loop: started in slots of
// the register as the listener starts them, they give up their threads while they wait, and
// go on where they stopped when the client sends a command (plain or through TLS), when new
// mail comes or DONE ends IDLE, at the autologout, and for the stop and a newcomer's room.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "idle_loop.h"
#include "imap_fake_account.h"
#include "imap_session.h"
#include "store.h"
#include "test_certs.h"
#include "threads.h"
#include "tls.h"
#include "toolkit_files.h"
#include "waits.h"

namespace {

using namespace std::string_literals;

const char kUser[] = "bob@example.com";
const char kPassword[] = "secret pw";
const std::string kMessage =
    "From: Alice <alice@example.com>\r\nSubject: new\r\n\r\nHello Bob.\r\n";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits (polling) at most 10 seconds for done().
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

struct worker_start {
  sock_ptr s;
  imap_session_config_t config;
};

void* registered_worker(void* p) {
  std::unique_ptr<worker_start> w(static_cast<worker_start*>(p));
  imap_session_run(std::move(w->s), w->config);
  return nullptr;
}

// The client's end of a session started in a slot of the register; through TLS when given the
// client's context (the session then starts with the handshake).
class client {
 public:
  client(imap_backend_t* backend, const tls_context* server, const tls_context* tls) {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fd_ = fds[0];
    pthread_t* t = nullptr;
    pthread_attr_t* a = nullptr;
    thread_get_free(&t, &a);
    EXPECT_NE(nullptr, t);
    auto* w = new worker_start{sock_adopt(fds[1], 4096, nullptr), {}};
    w->s->peer_loopback = true;
    w->config = imap_session_config_t{backend, server, tls != nullptr};
    thread_set_client(t, fds[1]);
    EXPECT_EQ(0, pthread_create(t, a, registered_worker, w));
    if (tls != nullptr) {
      tls_ = std::make_unique<tls_session>(*tls, fd_);
      EXPECT_TRUE(tls_->expect_host("localhost"));
      EXPECT_EQ(tls_status::done, tls_complete(fd_, 10000, [&] { return tls_->connect(); }));
    }
  }
  ~client() {
    tls_.reset();
    ::close(fd_);
  }

  void send(const std::string& bytes) {
    if (tls_) {
      std::size_t sent = 0;
      EXPECT_EQ(tls_status::done, tls_->write(bytes.data(), bytes.size(), &sent));
      return;
    }
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd_, bytes.data(), bytes.size()));
  }
  // One line; "" when the server closed or nothing came within 10 seconds.
  std::string line() {
    for (;;) {
      const std::size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buf_.substr(0, end + 2);
        buf_.erase(0, end + 2);
        return l;
      }
      if (!fill()) return "";
    }
  }
  // Every line up to one that starts with prefix (or the end).
  std::string until(const std::string& prefix) {
    std::string all;
    for (;;) {
      const std::string l = line();
      all += l;
      if (l.empty() || l.starts_with(prefix)) return all;
    }
  }
  std::string command(const std::string& tag, const std::string& text) {
    send(tag + " " + text + "\r\n");
    return until(tag + " ");
  }
  void login_and_select() {
    EXPECT_TRUE(line().starts_with("* OK")) << "the greeting";
    EXPECT_TRUE(has(command("L", "LOGIN "s + kUser + " \"" + kPassword + "\""), "L OK"));
    EXPECT_TRUE(has(command("S", "SELECT INBOX"), "S OK"));
  }
  bool closed() {
    while (fill()) {
    }
    return eof_;
  }

 private:
  bool fill() {
    char b[16384];
    if (tls_) {
      for (;;) {
        std::size_t n = 0;
        const tls_status st = tls_->read(b, sizeof b, &n);
        if (st == tls_status::done) {
          buf_.append(b, n);
          return true;
        }
        if (st != tls_status::want_read && st != tls_status::want_write) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
      }
      eof_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  std::unique_ptr<tls_session> tls_;
};

class ImapParkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new test_tls();
    server_tls_ = tls_->server.get();
    client_tls_ = tls_->client.get();
  }
  static void TearDownTestSuite() { delete tls_; }

  void SetUp() override {
    ASSERT_TRUE(server_tls_ && client_tls_);
    std::string why;
    auto store = imap_store::open(tmp_.path() + "/state", kUser, &why);
    ASSERT_TRUE(store) << why;
    account_ = std::make_shared<imap_fake_account>(std::move(store));
    backend_ = std::make_unique<imap_fake_backend>(account_, kUser, kPassword);
    // The few seconds before a session parks become a few milliseconds; 30 minutes, 6 s.
    waits_shorten_for_tests(300);
    thread_init(2);
    loop_ = std::make_unique<idle_loop>();
    thread_use_idle_loop(loop_.get());
  }
  void TearDown() override {
    // Every session ends (those still parked are woken by the stop), then the loop.
    thread_stop_clients();
    EXPECT_TRUE(thread_wait_all(10000));
    thread_clean();
    thread_use_idle_loop(nullptr);
    loop_.reset();
    waits_shorten_for_tests(1);
  }

  // A logged-in session in SELECTED state, parked.
  std::unique_ptr<client> parked_session(bool tls) {
    auto c = std::make_unique<client>(backend_.get(), server_tls_, tls ? client_tls_ : nullptr);
    c->login_and_select();
    EXPECT_TRUE(eventually([] { return thread_parked() == 1; })) << "the session parks";
    return c;
  }

  static test_tls* tls_;
  static tls_context* server_tls_;
  static tls_context* client_tls_;
  toolkit_tempdir tmp_;
  std::shared_ptr<imap_fake_account> account_;
  std::unique_ptr<imap_fake_backend> backend_;
  std::unique_ptr<idle_loop> loop_;
};

test_tls* ImapParkTest::tls_ = nullptr;
tls_context* ImapParkTest::server_tls_ = nullptr;
tls_context* ImapParkTest::client_tls_ = nullptr;

// Woken by a command, a parked session answers it in another thread and parks again; so for
// pipelined commands that arrive together (read at once, the second is answered from what was
// read, never left waiting), plain and through TLS.
TEST_F(ImapParkTest, ParkedSessionGoesOnWithTheNextCommand) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto c = parked_session(tls);
    EXPECT_EQ(1u, loop_->parked());
    EXPECT_EQ("n OK NOOP completed\r\n", c->command("n", "NOOP"));
    c->send("a NOOP\r\nb CAPABILITY\r\nc NOOP\r\n");
    EXPECT_TRUE(has(c->until("c "), "c OK NOOP completed"));
    EXPECT_TRUE(has(c->command("s", "STATUS INBOX (MESSAGES)"), "* STATUS INBOX (MESSAGES 0)"));
    EXPECT_TRUE(eventually([] { return thread_parked() == 1; })) << "parked again";
    EXPECT_EQ("* BYE Logging out\r\nq OK LOGOUT completed\r\n", c->command("q", "LOGOUT"));
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(thread_wait_all(10000)) << "the slot is given back";
    thread_clean();
  }
}

// In IDLE a session parks at once; new mail wakes it to announce the message, after which it
// parks again; DONE ends IDLE with its tagged reply; the account ending the session says BYE.
TEST_F(ImapParkTest, IdleParksAndWakesForMailDoneAndTheAccountsEnd) {
  for (const int n : {1, 2}) {  // the messages after the import: plain first, then TLS
    const bool tls = n == 2;
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::string seq = std::to_string(n);
    auto c = parked_session(tls);
    c->send("i IDLE\r\n");
    EXPECT_EQ("+ idling\r\n", c->line());
    EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
    ASSERT_NE(0u, account_->import(kMessage));
    EXPECT_EQ("* " + seq + " EXISTS\r\n", c->line()) << "new mail wakes it";
    EXPECT_EQ("* 1 RECENT\r\n", c->line());
    EXPECT_TRUE(eventually([] { return thread_parked() == 1; })) << "still idling, parked";
    c->send("DONE\r\n");
    EXPECT_EQ("i OK IDLE terminated\r\n", c->line());
    EXPECT_TRUE(has(c->command("f", "FETCH " + seq + " (FLAGS)"),
                    "* " + seq + " FETCH (FLAGS (\\Recent))"));

    c->send("j IDLE\r\n");
    EXPECT_EQ("+ idling\r\n", c->line());
    EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
    account_->end_sessions("Your password was changed");
    EXPECT_EQ("* BYE Your password was changed\r\n", c->line());
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(thread_wait_all(10000));
    thread_clean();
  }
}

// The autologout reaches a parked session as it would one that waits in its thread, between
// commands and in IDLE alike.
TEST_F(ImapParkTest, AutologoutEndsAParkedSession) {
  waits_shorten_for_tests(600);  // 30 minutes: 3 s; the login's 60 seconds: 100 ms
  static const struct {
    const char* name;
    const char* before;  // sent once the session has selected INBOX
    const char* answer;  // its first line
  } cases[] = {
      {"between commands", "", ""},
      {"in IDLE", "i IDLE\r\n", "+ idling\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = std::make_unique<client>(backend_.get(), server_tls_, nullptr);
    c->login_and_select();
    c->send(k.before);
    if (*k.answer != '\0') {
      EXPECT_EQ(k.answer, c->line());
    }
    EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
    EXPECT_EQ("* BYE Autologout: no command for 30 minutes\r\n", c->line());
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(thread_wait_all(10000));
    thread_clean();
  }
}

// A parked session keeps its slot; one that has not logged in is closed to make room for a
// newcomer, a logged-in one is not; the stop says goodbye to those parked, in IDLE too.
TEST_F(ImapParkTest, ParkedSessionsKeepTheirSlotsAndHearTheStop) {
  waits_shorten_for_tests(30);  // parked after 100 ms; the login's 60 seconds: 2 s
  auto newcomer = std::make_unique<client>(backend_.get(), server_tls_, nullptr);
  EXPECT_TRUE(newcomer->line().starts_with("* OK"));
  auto idling = std::make_unique<client>(backend_.get(), server_tls_, nullptr);
  idling->login_and_select();
  EXPECT_TRUE(eventually([] { return thread_parked() == 2; })) << "both park";
  pthread_t* t = nullptr;
  pthread_attr_t* a = nullptr;
  thread_get_free(&t, &a);
  EXPECT_EQ(nullptr, t) << "both slots stay taken";

  EXPECT_TRUE(thread_make_room(5000)) << "the parked session not logged in makes room";
  EXPECT_TRUE(newcomer->closed());
  thread_clean();
  thread_get_free(&t, &a);
  EXPECT_NE(nullptr, t);
  thread_notborn(t);

  idling->send("i IDLE\r\n");
  EXPECT_EQ("+ idling\r\n", idling->line());
  EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
  EXPECT_FALSE(thread_make_room(100)) << "a logged-in session is never closed to make room";
  thread_stop_clients();
  EXPECT_EQ("* BYE The server is shutting down\r\n", idling->line());
  EXPECT_TRUE(idling->closed());
  EXPECT_TRUE(thread_wait_all(10000));
  EXPECT_EQ(0, thread_parked());
}

}  // namespace
