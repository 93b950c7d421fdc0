// hangup_test.cpp - telling a client that hung up from one that is only quiet, on real loopback
// TCP connections: a normal close and a reset are hang-ups, pending input is not.
#include "hangup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "unique_fd.h"

namespace {

// A connected pair: the server's end (the one watched) and the client's.
struct tcp_pair {
  unique_fd server;
  unique_fd client;
};

tcp_pair connected() {
  unique_fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, ::listen(listener.get(), 1));
  EXPECT_EQ(0, ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len));
  tcp_pair p;
  p.client.reset(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(0, ::connect(p.client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  p.server.reset(::accept(listener.get(), nullptr, nullptr));
  return p;
}

void send_text(int fd, const char* text) {
  ASSERT_EQ(static_cast<ssize_t>(std::strlen(text)), ::send(fd, text, std::strlen(text), 0));
}

// Closes with a reset instead of a normal close.
void reset(unique_fd& fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

TEST(Hangup, TellsAHangUpFromAQuietOrPipeliningClient) {
  // Over TLS, bytes left unread before the end are the close_notify of a client that has gone.
  static const struct {
    const char* name;
    void (*client)(unique_fd&);
    bool hung_up;
    bool hung_up_over_tls;
  } cases[] = {
      {"open and quiet", [](unique_fd&) {}, false, false},
      {"sent a command", [](unique_fd& c) { send_text(c.get(), "NOOP\r\n"); }, false, false},
      {"closed", [](unique_fd& c) { c.reset(); }, true, true},
      {"closed its sending side", [](unique_fd& c) { ::shutdown(c.get(), SHUT_WR); }, true, true},
      {"sent a command, then closed its sending side",
       [](unique_fd& c) {
         send_text(c.get(), "QUIT\r\n");
         ::shutdown(c.get(), SHUT_WR);
       },
       false, true},
      {"reset", [](unique_fd& c) { reset(c); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp_pair p = connected();
    c.client(p.client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the segment has arrived
    EXPECT_EQ(c.hung_up, hangup_seen(p.server.get()));
    EXPECT_EQ(c.hung_up, hangup_seen(p.server.get()));  // looking consumed nothing
    EXPECT_EQ(c.hung_up_over_tls, hangup_seen(p.server.get(), true));
  }
  EXPECT_FALSE(hangup_seen(-1));
}

TEST(Hangup, TheWatchBelongsToTheCommandAndCanBeSuspended) {
  tcp_pair p = connected();
  hangup_watch(p.server.get());
  EXPECT_FALSE(hangup_client_gone());
  p.client.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    hangup_unwatched_scope unwatched;  // work that goes on whether the client listens or not
    EXPECT_EQ(-1, hangup_watched_fd());
    EXPECT_FALSE(hangup_client_gone());
  }
  EXPECT_TRUE(hangup_client_gone());
  hangup_watch(-1);  // the next command, with its input already received
  EXPECT_FALSE(hangup_client_gone());
}

}  // namespace
