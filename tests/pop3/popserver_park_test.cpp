// popserver_park_test.cpp - POP3 dialogues parked with the register's idle loop between
// commands: started in slots of the register as the listener starts them, they give up their
// threads while they wait and go on when the client sends, at the time limits and at the stop,
// with the session record released once.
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
#include "log_capture.h"
#include "pop3_mailbox_backend.h"
#include "popserver.h"
#include "threads.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

const char kGreeting[] = "+OK popserver 0.1.1 pop3 server ready\r\n";

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// What comes within 10 seconds, up to and with the first line that ends with end (or all
// until the server closes when end is empty).
std::string read_until(int fd, const std::string& end) {
  std::string got;
  char buf[4096];
  while (end.empty() || !got.ends_with(end)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void send(int fd, const std::string& text) {
  EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
}

class Pop3ParkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3_test_mailbox& box = pop3_test_box();
    box.messages = {{"u1", "Subject: one\r\n\r\nbody\r\n"}};  // 22 bytes
    box.created = 0;
    box.released = 0;
    box.deleted.clear();
    waits_shorten_for_tests(100);  // parked after 30 ms; 60 s to log in: 600 ms
    thread_init(2);
    loop_ = std::make_unique<idle_loop>();
    thread_use_idle_loop(loop_.get());
  }
  void TearDown() override {
    thread_stop_clients();
    EXPECT_TRUE(thread_wait_all(10000));
    thread_clean();
    thread_use_idle_loop(nullptr);
    loop_.reset();
    waits_shorten_for_tests(1);
  }

  // Starts a dialogue in a slot of the register; the client's end.
  unique_fd start_session() {
    int sv[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    pthread_t* t = nullptr;
    pthread_attr_t* a = nullptr;
    thread_get_free(&t, &a);
    EXPECT_NE(nullptr, t);
    const popserver_functions_t* f = pop3_test_functions();
    auto* start = new triplet_t{sock_adopt(sv[0], 1024, debug), f, new_popstate_t(f->new_other)};
    thread_set_client(t, sv[0]);
    EXPECT_EQ(0, pthread_create(t, a, pop3_thread, start));
    return unique_fd(sv[1]);
  }

  void expect_ended_and_released() {
    EXPECT_TRUE(thread_wait_all(10000));
    thread_clean();
    EXPECT_EQ(1, pop3_test_box().created.load());
    EXPECT_EQ(1, pop3_test_box().released.load());
  }

  std::unique_ptr<idle_loop> loop_;
};

// Each command wakes the parked dialogue, which answers and parks again, in either state; a
// line sent in two parts with a pause between is one command.
TEST_F(Pop3ParkTest, ParkedDialogueGoesOnWithEachCommand) {
  unique_fd c = start_session();
  EXPECT_EQ(kGreeting, read_until(c.get(), "\r\n"));
  EXPECT_TRUE(eventually([] { return thread_parked() == 1; })) << "parked before login";
  send(c.get(), "USER alice\r\n");
  EXPECT_EQ("+OK PLEASE ENTER PASSWORD\r\n", read_until(c.get(), "\r\n"));
  EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
  send(c.get(), "PASS secret\r\n");
  EXPECT_EQ("+OK ACCESS ALLOWED\r\n", read_until(c.get(), "\r\n"));
  EXPECT_TRUE(eventually([] { return thread_parked() == 1; })) << "parked after login";
  send(c.get(), "ST");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send(c.get(), "AT\r\n");
  EXPECT_EQ("+OK 1 22\r\n", read_until(c.get(), "\r\n"));
  EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
  send(c.get(), "DELE 1\r\nQUIT\r\n");
  EXPECT_EQ("+OK MESSAGE MARKED FOR DELETION\r\n+OK BYE BYE, UPDATING\r\n",
            read_until(c.get(), ""));
  expect_ended_and_released();
  EXPECT_EQ(std::vector<std::string>{"u1"}, pop3_test_box().deleted);
}

// The time to log in and the autologout end a parked dialogue as they end one that waits in
// its thread, with the same log lines.
TEST_F(Pop3ParkTest, TimeLimitsEndAParkedDialogue) {
  static const struct {
    const char* name;
    const char* sent;  // at once, before the greeting is read
    const char* log;
  } cases[] = {
      {"before login", "", "Not logged in after 60 seconds: connection closed"},
      {"after login", "USER alice\r\nPASS secret\r\n",
       "No complete command line for 600 seconds: connection closed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    waits_shorten_for_tests(300);  // 60 s to log in: 200 ms; 600 s without a command: 2 s
    log_capture log(1);
    unique_fd c = start_session();
    send(c.get(), k.sent);
    EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
    const std::string got = read_until(c.get(), "");
    EXPECT_TRUE(got.starts_with(kGreeting)) << got;
    expect_ended_and_released();
    EXPECT_NE(std::string::npos, log.text().find(k.log)) << log.text();
  }
}

// A parked dialogue keeps its slot; before login it makes room for a newcomer, after login it
// does not; the stop ends it.
TEST_F(Pop3ParkTest, ParkedDialoguesKeepTheirSlotsMakeRoomAndStop) {
  waits_shorten_for_tests(10);  // parked after 300 ms; 6 s to log in
  unique_fd waiting = start_session();
  unique_fd logged_in = start_session();
  send(logged_in.get(), "USER alice\r\nPASS secret\r\n");
  EXPECT_TRUE(eventually([] { return thread_parked() == 2; }));
  pthread_t* t = nullptr;
  pthread_attr_t* a = nullptr;
  thread_get_free(&t, &a);
  EXPECT_EQ(nullptr, t) << "both slots stay taken";
  EXPECT_TRUE(thread_make_room(5000));
  EXPECT_EQ(kGreeting, read_until(waiting.get(), "")) << "closed to make room";
  EXPECT_TRUE(eventually([] { return thread_parked() == 1; }));
  thread_clean();
  EXPECT_FALSE(thread_make_room(100));
  thread_stop_clients();
  EXPECT_EQ(std::string(kGreeting) + "+OK PLEASE ENTER PASSWORD\r\n+OK ACCESS ALLOWED\r\n",
            read_until(logged_in.get(), ""));
  EXPECT_TRUE(thread_wait_all(10000));
  thread_clean();
  EXPECT_EQ(2, pop3_test_box().released.load());
}

}  // namespace
