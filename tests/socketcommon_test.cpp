// Socket layer: the CR LF line splitter, reports, the error latch, listening and connecting.
#include "socketcommon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The report callback is a plain function without a context argument, so its texts go into this
// shared vector; a test that checks them clears it first.
std::vector<std::string> reports;
void capture(const char* text) {
  reports.emplace_back(text);
}

// A connected pair of descriptors: [0] for the code under test, [1] for the test's peer.
std::pair<unique_fd, unique_fd> socket_pair() {
  // A local stream pair behaves like a connection but needs no port. Each end closes with its
  // unique_fd unless it is released.
  int sv[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  return {unique_fd(sv[0]), unique_fd(sv[1])};
}

// Expects a single write to take the whole text. ASSERT_EQ returns from this helper alone, not
// from the test that calls it.
void write_all(int fd, const std::string& data) {
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(fd, data.data(), data.size()));
}

// What one recvstring call should give: the length without CR LF and the text, or -1 with an empty
// text once the peer has closed and nothing is left. A result equal to maxsize means a piece of a
// longer line, with maxsize - 1 characters.
struct line_t {
  int result;
  std::string text;
};

TEST(LineSplitter, CarvesCrLfLines) {
  // Longer than the 1024-byte line buffer: the first call returns 1023 characters and a NUL, the
  // second the remaining 2000 - 1023 = 977.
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
      {"long line split",
       x2000 + "\r\n",
       1024,
       1024,
       {{1024, std::string(1023, 'x')}, {977, std::string(977, 'x')}, {-1, ""}}},
      {"peer closes mid-line", "abc", 1024, 1024, {{3, "abc"}, {-1, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, peer] = socket_pair();
    std::thread writer([&, fd = peer.get()] { write_all(fd, c.input); });
    // Joined before the peer closes, so the whole input is queued and the reads meet the end of
    // the stream after the last byte.
    writer.join();
    peer.reset();
    recvbuffer_t rb(c.bufsize);
    for (const line_t& want : c.lines) {
      // The filler makes a missing NUL visible. The last call of each case must store an empty
      // string too, although it returns -1.
      std::vector<char> buffer(static_cast<std::size_t>(c.maxsize), '#');
      int got = recvstring(mine.get(), buffer.data(), c.maxsize, &rb);
      EXPECT_EQ(want.result, got);
      EXPECT_EQ(want.text, std::string(buffer.data()));
    }
  }
}

TEST(LineSplitter, PipelinedLinesNeedOneRead) {
  auto [mine, peer] = socket_pair();
  write_all(peer.get(), "STAT\r\nLIST 2\r\n");
  recvbuffer_t rb(1024);
  char buffer[1024];
  ASSERT_EQ(4, recvstring(mine.get(), buffer, sizeof buffer, &rb));
  // The first call read all 14 bytes and used up the 6 of "STAT" with its CR LF; the 8 of "LIST 2"
  // with its CR LF stay between bufp and bufe.
  EXPECT_EQ(8u, rb.bufe - rb.bufp);  // the second line waits in the buffer
  ASSERT_EQ(6, recvstring(mine.get(), buffer, sizeof buffer, &rb));
  EXPECT_STREQ("LIST 2", buffer);
}

TEST(LineSplitter, LoneLfKeepsWaiting) {
  auto [mine, peer] = socket_pair();
  write_all(peer.get(), "abc\n");
  recvbuffer_t rb(1024);
  char buffer[64];
  // The peer stays open and sends no CR LF, so neither a line nor the end of the stream arrives,
  // and the wait ends with -2.
  EXPECT_EQ(-2, recvstring_with_timeout(mine.get(), buffer, sizeof buffer, &rb, 1));
}

class SockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    auto [mine, p] = socket_pair();
    // release() hands the descriptor to the new record, which must be its single owner. The 1024
    // is the line length that also bounds the reports.
    s = sock_adopt(mine.release(), 1024, capture);
    peer = std::move(p);
  }
  // Does a single read, which is enough for the short texts sent here; the end of the stream and
  // an error both give an empty string.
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
  // A report shows a line without its CR LF and adds a newline of its own; raw text appears as
  // sent, followed by the same newline.
  EXPECT_EQ((std::vector<std::string>{"-> +OK hello\n", "-> raw\r\n.\n", "<- NOOP\n"}), reports);
  EXPECT_EQ(0, s->error_occurred);
}

TEST_F(SockTest, SendToClosedPeerFailsAndLatches) {
  peer.reset();
  sock_send(s.get(), "+OK nobody listens");  // must not raise SIGPIPE
  EXPECT_EQ(1, s->error_occurred);
  char line[1024] = "untouched";
  // The latch makes the call return before it touches the socket or the buffer, so the old text
  // must survive and the report says "skipping" instead of naming a new error.
  EXPECT_EQ(-1, sock_receive(s.get(), line, sizeof line));
  EXPECT_STREQ("untouched", line);
  sock_sendraw(s.get(), "x");
  EXPECT_EQ(
      (std::vector<std::string>{"!! Error calling \"sendstring\" (code -1)\n",
                                "?? A previous error occurred, skipping : sock_receive\n",
                                "?? A previous error occurred, skipping : sock_send(\"x\")\n"}),
      reports);
}

TEST_F(SockTest, PeerClosingEndsReceivingWithTheLatch) {
  write_all(peer.get(), "abc");
  peer.reset();
  char line[1024];
  // The unfinished line is delivered as a normal one. Just the next call, which finds nothing
  // left, sets the latch.
  EXPECT_EQ(3, sock_receive(s.get(), line, sizeof line));
  EXPECT_EQ(0, s->error_occurred);
  EXPECT_EQ(-1, sock_receive(s.get(), line, sizeof line));
  EXPECT_EQ(1, s->error_occurred);
  EXPECT_EQ("!! Error calling \"recvstring\" (code -1)\n", reports.back());
}

TEST_F(SockTest, ReportsAreCutToTheLineLength) {
  auto small = sock_adopt(peer.release(), 16, capture);
  sock_send(small.get(), std::string(40, 'y'));
  ASSERT_EQ(1u, reports.size());
  // With a length of 16 there is room for 15 characters and a NUL: 3 for the arrow and space, then
  // 12 of the 40. The closing newline is cut off as well.
  EXPECT_EQ("-> " + std::string(12, 'y'), reports[0]);
}

TEST_F(SockTest, ReceiveTimesOut) {
  char line[64];
  EXPECT_EQ(-2, sock_receive_with_timeout(s.get(), line, sizeof line, 1));
  EXPECT_EQ("!! Error calling \"recvstring_with_timeout timeout\" (code -2)\n", reports.back());
  EXPECT_EQ(1, s->error_occurred);
}

TEST(SockTcp, ListensAcceptsAndConnectsOnLoopback) {
  reports.clear();
  // Port 0 lets the system pick a free one, which is then read from realport.
  sock_ptr listener = sock_bind(htonl(INADDR_LOOPBACK), 0, 1024, capture);
  ASSERT_TRUE(listener);
  unsigned long port = listener->realport;
  ASSERT_NE(0u, port);
  EXPECT_EQ("127.0.0.1", listener->ipaddress);
  EXPECT_EQ("?? Ip address 127.0.0.1 real port " + std::to_string(port) + "\n", reports.at(0));

  sock_ptr accepted;
  // Accepting needs a thread of its own because sock_connect returns with the welcome line already
  // read, so both sides must run at once. The test looks at accepted after the join.
  std::thread server([&] {
    accepted = sock_listen(listener.get());
    if (accepted) sock_send(accepted.get(), "+OK welcome");
  });
  sock_ptr client = sock_connect("localhost", static_cast<unsigned short>(port), 1024, capture);
  server.join();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(port, accepted->realport);  // the local side of the accepted connection
  EXPECT_EQ(0, client->error_occurred);
  EXPECT_EQ("+OK welcome", client->welcomestring.value_or("<none>"));
  sock_disconnect(std::move(client));
  sock_disconnect(std::move(accepted));
}

TEST(SockTcp, ConnectFailureLatchesButReturnsTheRecord) {
  reports.clear();
  // A port that was free a moment ago has no listener.
  sock_ptr probe = sock_bind(htonl(INADDR_LOOPBACK), 0, 1024, nullptr);
  unsigned short port = static_cast<unsigned short>(probe->realport);
  // Closing the probe leaves the port without a listener, so the connection is refused.
  probe.reset();
  sock_ptr c = sock_connect("127.0.0.1", port, 1024, capture);
  ASSERT_TRUE(c);
  EXPECT_EQ(1, c->error_occurred);
  EXPECT_EQ("!! Error calling \"sockopen\" (code -1)\n", reports.at(0));
}

TEST(SockTcpDeathTest, BindingAPortInUseExitsWithStatusOne) {
  sock_ptr first = sock_bind(htonl(INADDR_LOOPBACK), 0, 1024, nullptr);
  unsigned long port = first->realport;
  // Listening makes the port firmly taken: on Linux a port that is merely bound can be bound again
  // if both sockets set SO_REUSEADDR.
  ASSERT_TRUE(::listen(first->socket.get(), 5) == 0);
  EXPECT_EXIT(sock_bind(htonl(INADDR_LOOPBACK), static_cast<unsigned short>(port), 1024, nullptr),
              ::testing::ExitedWithCode(1),
              "Unable to bind on 127.0.0.1:" + std::to_string(port) +
                  "\ncannot listen on 127.0.0.1:" + std::to_string(port) +
                  ": Address already in use\n");
}

TEST(Resolver, FindsIpv4Addresses) {
  // Addresses come back in network byte order, hence the htonl.
  EXPECT_EQ(htonl(INADDR_LOOPBACK), gethostbyname_thsafe("127.0.0.1"));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), gethostbyname_thsafe("localhost"));
  // The first label is longer than DNS allows, so the lookup fails without a query leaving
  // the machine.
  EXPECT_EQ(INADDR_NONE, gethostbyname_thsafe((std::string(64, 'x') + ".invalid").c_str()));
}

}  // namespace
