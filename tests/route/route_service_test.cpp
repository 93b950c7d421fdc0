// The route service's loop on loopback ports, over small greeting servers that stand for
// Karvel instances: routing follows the instances' health, slow and hostile clients hold no
// one up, a reread list that is bad leaves the old one in force, and the password never
// reaches the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "log_capture.h"
#include "popserver.h"
#include "route_hash.h"
#include "route_request.h"
#include "route_service.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 (port 0: any free one); its port.
unique_fd listen_on(unsigned short port, unsigned short* bound) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A restarted instance binds the port it had before, where connections it closed itself may
  // still be in TIME_WAIT; without this option that bind could fail.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On failure the result is an empty descriptor and *bound keeps its value.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0)
    return unique_fd();
  // For port 0 the system picks the port at bind, so it has to be read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  return fd;
}

// Stands for one Karvel instance: greets on its POP3 and IMAP ports and closes. Stopped when
// destroyed; started again on the same ports by restart().
class fake_instance {
 public:
  fake_instance() { start(0, 0); }
  ~fake_instance() { stop(); }
  void stop() {
    // Makes a second stop harmless: the destructor runs this again after a test has stopped the
    // instance itself.
    if (!thread_.joinable()) return;
    char b = 'S';
    // The serving thread waits in poll without a time limit; a byte in the pipe is what wakes it
    // to end.
    [[maybe_unused]] ssize_t n = ::write(stop_[1].get(), &b, 1);
    // The thread must be gone before the sockets are closed, as it still uses their descriptors.
    // Once they are closed, new connections to the ports are refused, which is how the monitor
    // sees a dead instance.
    thread_.join();
    pop3_.reset();
    imap_.reset();
  }
  void restart() { start(pop3_port, imap_port); }
  unsigned short pop3_port = 0, imap_port = 0;

 private:
  // Kept apart from the constructor because the ASSERT macros return from the function, which a
  // constructor does not allow. The ports come in by value, so listen_on can write the same
  // members that restart() passed.
  void start(unsigned short pop3, unsigned short imap) {
    pop3_ = listen_on(pop3, &pop3_port);
    imap_ = listen_on(imap, &imap_port);
    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    stop_[0].reset(ends[0]);
    stop_[1].reset(ends[1]);
    // Started last, since the thread reads the sockets and the pipe at once.
    thread_ = std::thread([this] { serve(); });
  }
  void serve() {
    for (;;) {
      pollfd fds[] = {{pop3_.get(), POLLIN, 0}, {imap_.get(), POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
      ::poll(fds, 3, -1);
      // Looked at before the listeners, so a stop wins over connections still waiting.
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i)
        if (fds[i].revents != 0) {
          // Closed at the end of this block, directly after the greeting.
          unique_fd c(::accept(fds[i].fd, nullptr, nullptr));
          const char* greeting = i == 0 ? "+OK ready\r\n" : "* OK ready\r\n";
          // MSG_NOSIGNAL because a peer that has already gone would otherwise raise SIGPIPE and
          // end the whole test process; the failed send itself does not matter.
          [[maybe_unused]] ssize_t n = ::send(c.get(), greeting, std::strlen(greeting), MSG_NOSIGNAL);
        }
    }
  }
  unique_fd pop3_, imap_, stop_[2];
  std::thread thread_;
};

// A client of the service.
unique_fd connect_to(unsigned short port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Bounds each receive to 10 seconds, so a service that does not answer makes a check fail
  // instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, const std::string& text) {
  // Expects a single send to take the whole text, which suits the short requests here.
  ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// Everything the service sends until it closes.
std::string read_all(int fd) {
  std::string got;
  char buffer[1024];
  // Ends on the service's close, but also on an error or the receive timeout; the caller then
  // compares whatever had arrived.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
  return got;
}

std::string auth_request(const std::string& user, const char* protocol = "pop3") {
  // The password is a fixed word that appears nowhere else in the request, so a search of the log
  // for it is conclusive.
  return "GET /auth HTTP/1.0\r\nHost: localhost\r\nAuth-Method: plain\r\nAuth-User: " + user +
         "\r\nAuth-Pass: s3cret-pass\r\nAuth-Protocol: " + protocol +
         "\r\nAuth-Login-Attempt: 1\r\nClient-IP: 127.0.0.1\r\n\r\n";
}

std::string ask(unsigned short port, const std::string& text) {
  unique_fd c = connect_to(port);
  send_all(c.get(), text);
  return read_all(c.get());
}

std::string instances_line(const std::string& name, const fake_instance& f, int weight = 1) {
  // The order of the fields is that of the instance file: name, host, POP3 port, IMAP port,
  // weight.
  return name + " 127.0.0.1 " + std::to_string(f.pop3_port) + " " + std::to_string(f.imap_port) +
         " " + std::to_string(weight) + "\n";
}

// The service's loop on a thread of the test, with its monitor over the file's list.
class RouteService : public ::testing::Test {
 protected:
  void SetUp() override { waits_shorten_for_tests(50); }  // 10 s for a request become 200 ms
  void TearDown() override {
    // The loop does not exist when an ASSERT in start() failed early.
    if (loop_.joinable()) {
      char b = POPSERVER_WAKE_STOP;
      [[maybe_unused]] ssize_t n = ::write(wake_[1].get(), &b, 1);
      // The join comes before the monitor is destroyed, because the loop works with a plain
      // pointer to it.
      loop_.join();
    }
    monitor_.reset();
    std::remove(file_.c_str());
    // The factor holds for the whole process, so it is put back for whatever runs next.
    waits_shorten_for_tests(1);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // reread can be asked for.
  void write_file(const std::string& text) { std::ofstream(file_) << text; }
  void start(const std::string& text) {
    write_file(text);
    std::vector<route_instance_t> list;
    std::string why;
    ASSERT_TRUE(route_load_instances(file_, &list, &why)) << why;
    // The monitor and the loop get the same counters: one supplies the instances that are up, the
    // other the outcomes of the requests.
    monitor_ = std::make_unique<route_monitor_t>(std::move(list), 50, 1000, &counters_);
    listener_ = listen_on(0, &port_);
    ::fcntl(listener_.get(), F_SETFL, O_NONBLOCK);
    int ends[2];
    // The write end is nonblocking too, so a test thread cannot get stuck on a full pipe.
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC | O_NONBLOCK));
    wake_[0].reset(ends[0]);
    wake_[1].reset(ends[1]);
    // Last, as the loop uses the listener, the pipe and the monitor from its first moment.
    loop_ = std::thread(
        [this] { route_loop(listener_.get(), wake_[0].get(), monitor_.get(), &counters_, file_); });
  }
  // Returns as soon as the byte is written, not when the list has been read; a test has to wait or
  // poll for the effect.
  void reread() {
    char b = POPSERVER_WAKE_REOPEN;
    ASSERT_EQ(1, ::write(wake_[1].get(), &b, 1));
  }
  // Asks until the answer names port (the monitor checks every 50 ms); the last answer.
  std::string answer_becomes(const std::string& user, unsigned short port) {
    const std::string want = "Auth-Port: " + std::to_string(port) + "\r\n";
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      // After 10 seconds the last answer is returned all the same, so the caller's own check
      // fails.
      got = ask(port_, auth_request(user));
      if (got.find(want) != std::string::npos) break;
    }
    return got;
  }

  // One file a process: ctest runs the tests of this suite at once, each in its own.
  std::string file_ = ::testing::TempDir() + "route_service_test_instances." +
                      std::to_string(::getpid()) + ".txt";
  route_counters_t counters_;
  std::unique_ptr<route_monitor_t> monitor_;
  unique_fd listener_, wake_[2];
  unsigned short port_ = 0;
  std::thread loop_;
};

}  // namespace

// Goes through the states in order: both up, k1 down, both down, k1 back, both back. After each
// change the first check polls, since the monitor needs time to notice; later checks in the same
// state ask once.
TEST_F(RouteService, RoutingFollowsTheInstancesHealth) {
  log_capture log(3);
  fake_instance k1, k2;
  start(instances_line("k1", k1) + instances_line("k2", k2));
  // An account of k1's and one of k2's.
  std::vector<route_instance_t> list;
  std::string why;
  ASSERT_TRUE(route_load_instances(file_, &list, &why));
  std::string of_k1, of_k2;
  // Tries user0, user1 and so on until both instances have an account. The test hashes the account
  // key itself, with both marked up, so it knows the right instance independently of the service's
  // answers.
  for (int i = 0; of_k1.empty() || of_k2.empty(); ++i) {
    const std::string user = "user" + std::to_string(i);
    // Index 0 is k1 because the list keeps the order of the file written above.
    const int pick = route_pick(route_account_key(user), list, {true, true});
    (pick == 0 ? of_k1 : of_k2) = user;
  }
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: OK\r\nAuth-Server: 127.0.0.1\r\nAuth-Port: " +
                std::to_string(k1.imap_port) + "\r\n\r\n",
            ask(port_, auth_request(of_k1, "imap")));
  // The login name's other spellings are the same account.
  EXPECT_NE(std::string::npos, ask(port_, auth_request(of_k1 + "@zarneo.example"))
                                   .find("Auth-Port: " + std::to_string(k1.pop3_port) + "\r\n"));

  k1.stop();
  // With k1 down its account goes to the other instance, while the next check shows that k2's own
  // account has not moved.
  EXPECT_NE(std::string::npos, answer_becomes(of_k1, k2.pop3_port).find(std::to_string(k2.pop3_port)));
  EXPECT_NE(std::string::npos, ask(port_, auth_request(of_k2)).find(std::to_string(k2.pop3_port)));
  k2.stop();
  std::string none;
  // Polls for the refusal, because until the monitor has noticed, k2's address may still be given
  // out. The limit is 200 tries with 20 ms between them, about 4 seconds plus the requests.
  for (int i = 0; i < 200 && none.find("Temporary") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    none = ask(port_, auth_request(of_k2));
  }
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: Temporary server problem, try again later\r\n"
            "Auth-Wait: 3\r\n\r\n",
            none);
  k1.restart();
  // k2 is still down here, so its account goes to k1; once k2 is back, the account returns to it.
  EXPECT_NE(std::string::npos, answer_becomes(of_k2, k1.pop3_port).find(std::to_string(k1.pop3_port)));
  k2.restart();
  EXPECT_NE(std::string::npos, answer_becomes(of_k2, k2.pop3_port).find(std::to_string(k2.pop3_port)));
  EXPECT_NE(std::string::npos, ask(port_, auth_request(of_k1)).find(std::to_string(k1.pop3_port)));

  const route_counts_t counts = counters_.snapshot();
  // Lower bounds, because answer_becomes() asks an unknown number of times until the answer
  // changes.
  EXPECT_GE(counts.requests[static_cast<int>(route_outcome_e::routed)], 6u);
  EXPECT_GE(counts.requests[static_cast<int>(route_outcome_e::unavailable)], 1u);
  EXPECT_EQ(2, counts.instances_up);
  EXPECT_GE(counts.routed.at("k1"), 3u);
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("instance k1 (127.0.0.1) is down: POP3 port " +
                                         std::to_string(k1.pop3_port) + ": Connection refused"));
  EXPECT_NE(std::string::npos, text.find("instance k1 (127.0.0.1) is up"));
  // Searches for the beginning of the password, so a shortened form of it would be found too.
  EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
}

TEST_F(RouteService, SlowAndHostileClientsHoldNoOneUp) {
  fake_instance k1;
  start(instances_line("k1", k1));
  const std::string ok = "Auth-Port: " + std::to_string(k1.pop3_port) + "\r\n";
  // Waits for a good answer first, so that the checks below cannot fail merely because the
  // instance was not yet known to be up.
  ASSERT_NE(std::string::npos, answer_becomes("first", k1.pop3_port).find(ok)) << "k1 is up";
  // One that sends half a request and waits, one that never ends its header.
  unique_fd slow = connect_to(port_);
  send_all(slow.get(), auth_request("slow").substr(0, 40));
  unique_fd flood = connect_to(port_);
  // The value alone fills the limit, so the request line and "X: " push it over, and no empty line
  // ever follows.
  std::string junk = "GET / HTTP/1.0\r\nX: " + std::string(route_header_limit, 'a');
  send_all(flood.get(), junk);
  unique_fd silent = connect_to(port_);
  // Others are answered meanwhile.
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(std::string::npos, ask(port_, auth_request("u" + std::to_string(i))).find(ok));
  // Refused for its size without waiting for the end of the header.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: Request too large\r\nAuth-Wait: 3\r\n\r\n",
            read_all(flood.get()));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: Request timed out\r\nAuth-Wait: 3\r\n\r\n",
            read_all(slow.get()));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: Request timed out\r\nAuth-Wait: 3\r\n\r\n",
            read_all(silent.get()));
  // Complete but without Auth-Method and Auth-Protocol, so it is refused at once and not by the
  // timeout.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nAuth-Status: Invalid request\r\nAuth-Wait: 3\r\n\r\n",
            ask(port_, "GET / HTTP/1.0\r\nAuth-User: a\r\n\r\n"));
  // A client that goes away before its answer costs nothing.
  { unique_fd gone = connect_to(port_); send_all(gone.get(), "GET / HT"); }
  EXPECT_NE(std::string::npos, ask(port_, auth_request("after")).find(ok));
  const route_counts_t counts = counters_.snapshot();
  // Exact counts: the slow and the silent client timed out, the flood was too large, and one
  // request was refused. The client that left early must not appear in any of the three.
  EXPECT_EQ(2u, counts.requests[static_cast<int>(route_outcome_e::timed_out)]);
  EXPECT_EQ(1u, counts.requests[static_cast<int>(route_outcome_e::too_large)]);
  EXPECT_EQ(1u, counts.requests[static_cast<int>(route_outcome_e::refused)]);
}

TEST_F(RouteService, ABadListIsRefusedAndTheOldOneStays) {
  log_capture log(1);
  fake_instance k1, k2;
  start(instances_line("k1", k1));
  const std::string to_k1 = "Auth-Port: " + std::to_string(k1.pop3_port) + "\r\n";
  // The first line is good and the second has 3 fields instead of 5; the good line must not be
  // taken on its own.
  write_file(instances_line("k1", k1) + "k2 127.0.0.1 2001\n");
  reread();
  // There is no change in the answers to poll for, since the old list should stay, so the test
  // gives the loop a fixed time to read the file.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(std::string::npos, ask(port_, auth_request("u")).find(to_k1));
  EXPECT_NE(std::string::npos,
            log.text().find("instance file " + file_ + " refused, the old list stays in force: line "
                            "2: expected 5 fields (name host pop3port imapport weight), found 3"));
  // A good list comes into force once checked: k2 alone now takes every account.
  write_file(instances_line("k2", k2));
  reread();
  // Naming k2's port proves the switch, because the list in force before had no k2 at all.
  EXPECT_NE(std::string::npos, answer_becomes("u", k2.pop3_port).find(std::to_string(k2.pop3_port)));
  EXPECT_NE(std::string::npos, log.text().find("instance file " + file_ + " read again: 1 instances"));
}
