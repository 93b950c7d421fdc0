// Socket layer: the CR LF line splitter, reports, the error latch, listening and connecting.
#include "socketcommon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The listener's reports come from its own thread in the loopback test: one lock for both.
std::mutex reports_lock;
std::vector<std::string> reports;
void capture(const char* text) {
  std::lock_guard<std::mutex> held(reports_lock);
  reports.emplace_back(text);
}

// A connected pair of descriptors: [0] for the code under test, [1] for the test's peer.
std::pair<unique_fd, unique_fd> socket_pair() {
  int sv[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  return {unique_fd(sv[0]), unique_fd(sv[1])};
}

void write_all(int fd, const std::string& data) {
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(fd, data.data(), data.size()));
}

struct line_t {
  int result;
  std::string text;
};

TEST(LineSplitter, CarvesCrLfLines) {
  const std::string x2000(2000, 'x');
  static const struct {
    const char* name;
    std::string input;  // all of it is written, then the peer closes
    int bufsize;        // receive buffer size: bounds each read
    int maxsize;
    std::vector<line_t> lines;
  } cases[] = {
      {"pipelined", "USER a\r\nPASS b\r\n", 1024, 1024, {{6, "USER a"}, {6, "PASS b"}, {-1, ""}}},
      {"empty line", "\r\n", 1024, 1024, {{0, ""}, {-1, ""}}},
      {"lone LF is a character", "abc\ndef\r\n", 1024, 1024, {{7, "abc\ndef"}, {-1, ""}}},
      {"lone CR stays in the line", "A\rB\r\n", 1024, 1024, {{3, "A\rB"}, {-1, ""}}},
      {"CR ends one read, LF starts the next",
       "A\r\nB\r\n",
       2,
       1024,
       {{1, "A"}, {1, "B"}, {-1, ""}}},
      {"one byte per read", "AB\rC\r\n", 1, 1024, {{4, "AB\rC"}, {-1, ""}}},
      {"long line: its first part, the rest dropped",
       x2000 + "\r\nNEXT\r\n",
       1024,
       1024,
       {{1024, std::string(1023, 'x')}, {4, "NEXT"}, {-1, ""}}},
      {"peer closes inside a long line",
       x2000,
       1024,
       1024,
       {{1024, std::string(1023, 'x')}, {-1, ""}}},
      {"peer closes mid-line", "abc", 1024, 1024, {{3, "abc"}, {-1, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, peer] = socket_pair();
    std::thread writer([&, fd = peer.get()] { write_all(fd, c.input); });
    writer.join();
    peer.reset();
    recvbuffer_t rb(c.bufsize);
    for (const line_t& want : c.lines) {
      std::vector<char> buffer(static_cast<std::size_t>(c.maxsize), '#');
      int got = recvstring(mine.get(), buffer.data(), c.maxsize, &rb);
      EXPECT_EQ(want.result, got);
      EXPECT_EQ(want.text, std::string(buffer.data()));
    }
  }
}

// Lines around the buffer's size (1023 characters fit in 1024 bytes), with reads of every
// size: a line that fits comes whole, a longer one is cut and the rest never comes back.
TEST(LineSplitter, LinesAtTheBufferEdge) {
  static const struct {
    std::size_t chars;  // characters before the CR LF
    int bufsize;        // bytes per read
  } cases[] = {
      {1022, 1024},  // CR LF both in the first read
      {1023, 1024},  // the CR ends the first read, the LF starts the next
      {1023, 1025},  // the CR LF right after a full buffer, in one read
      {1024, 1024},  // the first read is all text, one character too many
      {1024, 1025}, {1025, 1024}, {1022, 1}, {1023, 1}, {1024, 1}, {3000, 7}, {1023, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chars) + " characters, reads of " + std::to_string(c.bufsize));
    auto [mine, peer] = socket_pair();
    const std::string line(c.chars, 'x');
    std::thread writer([&, fd = peer.get()] { write_all(fd, line + "\r\nDELE 1\r\n"); });
    recvbuffer_t rb(c.bufsize);
    char buffer[1024];
    int got = recvstring(mine.get(), buffer, sizeof buffer, &rb);
    if (c.chars <= 1023) {
      EXPECT_EQ(static_cast<int>(c.chars), got);
      EXPECT_EQ(line, buffer);
    } else {
      EXPECT_EQ(1024, got);
      EXPECT_EQ(std::string(1023, 'x'), buffer);
    }
    EXPECT_EQ(6, recvstring(mine.get(), buffer, sizeof buffer, &rb));  // the next line, whole
    EXPECT_STREQ("DELE 1", buffer);
    writer.join();
  }
}

TEST(LineSplitter, LoneCrAtTheEdgeStillCounts) {
  auto [mine, peer] = socket_pair();
  // 1022 characters, a lone CR (the 1023rd) and one more character: too long.
  write_all(peer.get(), std::string(1022, 'x') + "\ry\r\nNOOP\r\n");
  recvbuffer_t rb(1024);
  char buffer[1024];
  EXPECT_EQ(1024, recvstring(mine.get(), buffer, sizeof buffer, &rb));
  EXPECT_EQ(std::string(1022, 'x') + "\r", buffer);
  EXPECT_EQ(4, recvstring(mine.get(), buffer, sizeof buffer, &rb));
  EXPECT_STREQ("NOOP", buffer);
}

// The line's time limit covers the whole line: bytes that trickle in do not extend it.
TEST(LineSplitter, WholeLineLimit) {
  auto [mine, peer] = socket_pair();
  recvbuffer_t rb(1024);
  char buffer[64];
  write_all(peer.get(), "NOOP\r\n");
  EXPECT_EQ(4, recvstring_within(mine.get(), buffer, sizeof buffer, &rb, 5000));
  EXPECT_STREQ("NOOP", buffer);

  std::thread trickle([fd = peer.get()] {
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::write(fd, "a", 1) != 1) return;
    }
  });
  EXPECT_EQ(-2, recvstring_within(mine.get(), buffer, sizeof buffer, &rb, 300));
  EXPECT_STREQ("", buffer);
  trickle.join();
}

TEST(LineSplitter, PipelinedLinesNeedOneRead) {
  auto [mine, peer] = socket_pair();
  write_all(peer.get(), "STAT\r\nLIST 2\r\n");
  recvbuffer_t rb(1024);
  char buffer[1024];
  ASSERT_EQ(4, recvstring(mine.get(), buffer, sizeof buffer, &rb));
  EXPECT_EQ(8u, rb.bufe - rb.bufp);  // the second line waits in the buffer
  ASSERT_EQ(6, recvstring(mine.get(), buffer, sizeof buffer, &rb));
  EXPECT_STREQ("LIST 2", buffer);
}

TEST(LineSplitter, LoneLfKeepsWaiting) {
  auto [mine, peer] = socket_pair();
  write_all(peer.get(), "abc\n");
  recvbuffer_t rb(1024);
  char buffer[64];
  EXPECT_EQ(-2, recvstring_with_timeout(mine.get(), buffer, sizeof buffer, &rb, 1));
}

// A reply line is one send: on a packet socket each send arrives as one packet, so the peer's
// first receive holds the text and its CR LF together (two sends would give two packets).
TEST(SendLine, TextAndLineEndLeaveInOneSend) {
  const std::string long_line(3000, 'x');
  static const struct {
    const char* name;
    std::string text;
  } cases[] = {{"status line", "+OK 2 320"}, {"empty line", ""}, {"long line", long_line}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
    unique_fd mine(sv[0]), peer(sv[1]);
    EXPECT_EQ(static_cast<int>(c.text.size()), senddata(mine.get(), c.text.data(), c.text.size()));
    std::vector<char> packet(8192);
    ssize_t n = ::recv(peer.get(), packet.data(), packet.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 0);
    EXPECT_EQ(c.text + "\r\n", std::string(packet.data(), static_cast<std::size_t>(n)));

    reports.clear();
    sock_ptr s = sock_adopt(mine.release(), 1024, capture);
    sock_send(s.get(), c.text);
    n = ::recv(peer.get(), packet.data(), packet.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 0);
    EXPECT_EQ(c.text + "\r\n", std::string(packet.data(), static_cast<std::size_t>(n)));
    EXPECT_EQ(-1, ::recv(peer.get(), packet.data(), packet.size(), MSG_DONTWAIT));  // no more
    EXPECT_EQ(0, s->error_occurred);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].find("-> " + c.text.substr(0, 100)));
  }
}

// Lines larger than the socket's buffers leave in several sends and arrive whole.
TEST(SendLine, LinesLargerThanTheBuffersArriveWhole) {
  auto [mine, peer] = socket_pair();
  int small = 4096;
  ASSERT_EQ(0, ::setsockopt(mine.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&, fd = peer.get()] {
    char buf[1000];  // small reads: the sender must go on after partial sends
    while (got.size() < text.size() + 2) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(static_cast<int>(text.size()), senddata(mine.get(), text.data(), text.size()));
  reader.join();
  EXPECT_TRUE(got == text + "\r\n") << got.size() << " bytes";
}

// A peer gone before the line is sent: the text's failure (-1), never a signal.
TEST(SendLine, ClosedPeerFailsOnTheText) {
  auto [mine, peer] = socket_pair();
  peer.reset();
  EXPECT_EQ(-1, senddata(mine.get(), "+OK", 3));
}

class SockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    auto [mine, p] = socket_pair();
    s = sock_adopt(mine.release(), 1024, capture);
    peer = std::move(p);
  }
  std::string peer_read() {
    char buf[4096];
    ssize_t n = ::read(peer.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  sock_ptr s;
  unique_fd peer;
};

TEST_F(SockTest, SendsAndReceivesWithReports) {
  sock_send(s.get(), "+OK hello");
  EXPECT_EQ("+OK hello\r\n", peer_read());
  sock_sendraw(s.get(), "raw\r\n.");
  EXPECT_EQ("raw\r\n.", peer_read());
  write_all(peer.get(), "NOOP\r\n");
  char line[1024];
  EXPECT_EQ(4, sock_receive(s.get(), line, sizeof line));
  EXPECT_STREQ("NOOP", line);
  // A raw send is message text: its report gives the size only.
  EXPECT_EQ((std::vector<std::string>{"-> +OK hello\n", "-> [6 bytes]\n", "<- NOOP\n"}), reports);
  EXPECT_EQ(0, s->error_occurred);
}

TEST_F(SockTest, SendToClosedPeerFailsAndLatches) {
  peer.reset();
  sock_send(s.get(), "+OK nobody listens");  // must not raise SIGPIPE
  EXPECT_EQ(1, s->error_occurred);
  char line[1024] = "untouched";
  EXPECT_EQ(-1, sock_receive(s.get(), line, sizeof line));
  EXPECT_STREQ("untouched", line);
  sock_sendraw(s.get(), "x");
  EXPECT_EQ((std::vector<std::string>{
                "!! Error calling \"sendstring\" (code -1)\n",
                "?? A previous error occurred, skipping : sock_receive\n",
                "?? A previous error occurred, skipping : sock_send(\"[1 bytes]\")\n"}),
            reports);
}

TEST_F(SockTest, PeerClosingEndsReceivingWithTheLatch) {
  write_all(peer.get(), "abc");
  peer.reset();
  char line[1024];
  EXPECT_EQ(3, sock_receive(s.get(), line, sizeof line));
  EXPECT_EQ(0, s->error_occurred);
  EXPECT_EQ(-1, sock_receive(s.get(), line, sizeof line));
  EXPECT_EQ(1, s->error_occurred);
  EXPECT_EQ("!! Error calling \"recvstring\" (code -1)\n", reports.back());
}

// The connection's number goes in front of each report, inside the same cut.
TEST_F(SockTest, ReportsAreCutToTheLineLength) {
  static const struct {
    unsigned long connection;
    int maxlen;
    std::string report;
  } cases[] = {
      {0, 16, "-> " + std::string(12, 'y')},
      {7, 16, "[7] -> " + std::string(8, 'y')},
      {7, 1024, "[7] -> " + std::string(40, 'y') + "\n"},
      {1234567890, 8, "[123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    unique_fd other(sv[1]);
    auto small = sock_adopt(sv[0], c.maxlen, capture);
    small->connection = c.connection;
    reports.clear();
    sock_send(small.get(), std::string(40, 'y'));
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(c.report, reports[0]);
  }
}

TEST_F(SockTest, SendToAPeerThatReadsNothingTimesOut) {
  ASSERT_EQ(0, sock_send_timeout(s.get(), 200));
  const std::string big(1 << 20, 'm');
  for (int i = 0; i < 64 && !s->error_occurred; ++i) sock_sendraw(s.get(), big);
  EXPECT_EQ(1, s->error_occurred);
  EXPECT_EQ(1, s->send_timed_out);
  EXPECT_EQ("!! Error calling \"sendstring\" (code -1)\n", reports.back());
}

TEST_F(SockTest, WholeLineTimeOutLatches) {
  char line[64];
  write_all(peer.get(), "NO");
  EXPECT_EQ(-2, sock_receive_within(s.get(), line, sizeof line, 100));
  EXPECT_EQ("!! Error calling \"recvstring_with_timeout timeout\" (code -2)\n", reports.back());
  EXPECT_EQ(1, s->error_occurred);
  EXPECT_EQ(0, s->send_timed_out);
}

TEST_F(SockTest, ReceiveTimesOut) {
  char line[64];
  EXPECT_EQ(-2, sock_receive_with_timeout(s.get(), line, sizeof line, 1));
  EXPECT_EQ("!! Error calling \"recvstring_with_timeout timeout\" (code -2)\n", reports.back());
  EXPECT_EQ(1, s->error_occurred);
}

TEST(SockTcp, ListensAcceptsAndConnectsOnLoopback) {
  reports.clear();
  sock_ptr listener = sock_bind(htonl(INADDR_LOOPBACK), 0, 1024, capture);
  ASSERT_TRUE(listener);
  unsigned long port = listener->realport;
  ASSERT_NE(0u, port);
  EXPECT_EQ("127.0.0.1", listener->ipaddress);
  EXPECT_EQ("?? Ip address 127.0.0.1 real port " + std::to_string(port) + "\n", reports.at(0));

  sock_ptr accepted;
  std::thread server([&] {
    accepted = sock_listen(listener.get());
    if (accepted) sock_send(accepted.get(), "+OK welcome");
  });
  sock_ptr client = sock_connect("localhost", static_cast<unsigned short>(port), 1024, capture);
  server.join();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(port, accepted->realport);  // the local side of the accepted connection
  EXPECT_EQ("127.0.0.1", accepted->peer_address);
  EXPECT_EQ(0u, accepted->connection);  // numbered by the listener that takes it
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(0, ::getsockopt(accepted->socket.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
  EXPECT_NE(0, nodelay);  // replies are not held back to be coalesced
  EXPECT_EQ(0, client->error_occurred);
  EXPECT_EQ("+OK welcome", client->welcomestring.value_or("<none>"));
  sock_disconnect(std::move(client));
  sock_disconnect(std::move(accepted));
}

// The peer's address for the log: an IPv6 one as inet_ntop writes it, an IPv4 client of a
// socket bound to :: as its IPv4 address; none for a socket pair.
TEST(SockTcp, PeerAddressIsTheClientsOwn) {
  static const struct {
    int family;
    const char* client;
    const char* shown;
  } cases[] = {{AF_INET6, "::1", "::1"}, {AF_INET, "127.0.0.1", "127.0.0.1"}};
  sock_ptr listener = sock_bind(*parse_ipv6("::"), 0, 1024, nullptr);
  ASSERT_TRUE(listener);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    unique_fd fd(::socket(c.family, SOCK_STREAM, 0));
    ASSERT_TRUE(fd);
    sockaddr_storage ss{};
    socklen_t len;
    if (c.family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<unsigned short>(listener->realport));
      ASSERT_EQ(1, ::inet_pton(AF_INET6, c.client, &sa->sin6_addr));
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<unsigned short>(listener->realport));
      ASSERT_EQ(1, ::inet_pton(AF_INET, c.client, &sa->sin_addr));
      len = sizeof *sa;
    }
    ASSERT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len));
    sock_ptr accepted = sock_listen(listener.get());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(c.shown, accepted->peer_address);
  }
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  unique_fd other(sv[1]);
  EXPECT_EQ("", sock_adopt(sv[0], 1024, nullptr)->peer_address);
}

// A burst of clients that connect before the listener accepts any of them: the kernel
// completes every connection into the listen queue instead of dropping them.
TEST(SockTcp, ABurstOfConnectionsWaitsInTheListenQueue) {
  sock_ptr listener = sock_bind(htonl(INADDR_LOOPBACK), 0, 1024, nullptr);
  ASSERT_TRUE(listener);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<unsigned short>(listener->realport));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int kClients = 100;
  std::vector<unique_fd> clients;
  std::vector<pollfd> polls;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(clients.back());
    int r = ::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    polls.push_back({clients.back().get(), POLLOUT, 0});
  }
  // Wait until every connection is established; a dropped one would stay pending for good
  // (while nothing is accepted), and the wait gives up after ten seconds.
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!polls.empty() && std::chrono::steady_clock::now() < deadline) {
    ::poll(polls.data(), polls.size(), 100);
    std::vector<pollfd> pending;
    for (const pollfd& p : polls)
      if (p.revents & POLLOUT)
        ++connected;
      else
        pending.push_back({p.fd, POLLOUT, 0});
    polls = std::move(pending);
  }
  EXPECT_EQ(kClients, connected);
}

TEST(SockTcp, ConnectFailureLatchesButReturnsTheRecord) {
  reports.clear();
  // A port that was free a moment ago has no listener.
  sock_ptr probe = sock_bind(htonl(INADDR_LOOPBACK), 0, 1024, nullptr);
  unsigned short port = static_cast<unsigned short>(probe->realport);
  probe.reset();
  sock_ptr c = sock_connect("127.0.0.1", port, 1024, capture);
  ASSERT_TRUE(c);
  EXPECT_EQ(1, c->error_occurred);
  EXPECT_EQ("!! Error calling \"sockopen\" (code -1)\n", reports.at(0));
}

TEST(SockTcpDeathTest, BindingAPortInUseExitsWithStatusOne) {
  sock_ptr first = sock_bind(htonl(INADDR_LOOPBACK), 0, 1024, nullptr);
  unsigned long port = first->realport;
  ASSERT_TRUE(::listen(first->socket.get(), 5) == 0);
  EXPECT_EXIT(
      sock_bind(htonl(INADDR_LOOPBACK), static_cast<unsigned short>(port), 1024, nullptr),
      ::testing::ExitedWithCode(1),
      "^cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n$");
}

TEST(SockTcp, BindFailureTextHintsAtRootBelowPort1024) {
  const ip_address_t lo = ip_address_v4(htonl(INADDR_LOOPBACK));
  const std::string hint =
      " (a port below 1024 needs root: run karvel as root, use the system unit, or choose a "
      "port above 1023 with -p)";
  EXPECT_EQ("cannot listen on 127.0.0.1:110: Permission denied" + hint + "\n",
            bind_failure_text(lo, 110, EACCES, false));
  EXPECT_EQ("cannot listen on 127.0.0.1:110: Permission denied\n",
            bind_failure_text(lo, 110, EACCES, true));
  EXPECT_EQ("cannot listen on 127.0.0.1:2110: Permission denied\n",
            bind_failure_text(lo, 2110, EACCES, false));
  EXPECT_EQ("cannot listen on [::1]:110: Address already in use\n",
            bind_failure_text(*parse_ipv6("::1"), 110, EADDRINUSE, false));
}

TEST(Resolver, FindsIpv4Addresses) {
  EXPECT_EQ(htonl(INADDR_LOOPBACK), gethostbyname_thsafe("127.0.0.1"));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), gethostbyname_thsafe("localhost"));
  // The first label is longer than DNS allows, so the lookup fails without a query leaving
  // the machine.
  EXPECT_EQ(INADDR_NONE, gethostbyname_thsafe((std::string(64, 'x') + ".invalid").c_str()));
}

}  // namespace
