// libhttp_keepalive_test.cpp - kept connections against the loopback test server (as a proxy):
// answers read to their framed end carry the next request, answers that end their connection
// or leave bytes past their end do not, a kept connection that the server closes before
// answering, downloads streamed through a channel, and the work a thread does while its fetch
// waits for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_fixture.h"
#include "libhttp_internal.h"

namespace {

const std::string kHeader = "Host: web.test\r\n\r\n";

struct fetched_t {
  std::optional<std::string> header, body;
};

fetched_t fetch(const char* file = "/page", bool resend = true) {
  fetched_t f;
  httpget("web.test", file, kHeader, nullptr, &f.header, &f.body, nullptr, resend);
  return f;
}

std::string length_answer(const std::string& body) {
  return http_answer("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

using KeepAliveTest = HttpTest;

TEST_F(KeepAliveTest, AnswersReadToTheirEndCarryTheNextRequests) {
  server.queue({
      http_keep(http_raw(length_answer("one"))),
      // A trailer section after the last chunk is read too: the next answer starts after it.
      http_keep(http_raw(http_answer("200 OK", "Transfer-Encoding: chunked\r\n",
                                     "3\r\ntwo\r\n0\r\nX-Sum: 1\r\n\r\n"))),
      http_keep(http_raw(http_answer("404 Not Found", "Content-Length: 4\r\n", "gone"))),
      http_keep(http_raw(http_answer("200 OK", "Connection: keep-alive\r\nContent-Length: 4\r\n",
                                     "four"))),
      http_raw(length_answer("five")),
  });
  for (const char* want : {"one", "two", "gone", "four", "five"}) {
    SCOPED_TRACE(want);
    auto f = fetch();
    ASSERT_TRUE(f.header.has_value());
    EXPECT_EQ(want, f.body.value_or("<none>"));
  }
  EXPECT_EQ(1, server.connections());
  auto got = server.requests();
  ASSERT_EQ(5u, got.size());
  for (const auto& r : got) EXPECT_EQ(std::string::npos, r.find("Connection:")) << r;
}

// The server keeps every connection open: a client that reused one of these would read its
// second answer wrong, or wait on the first connection for an answer that never comes.
TEST_F(KeepAliveTest, AnswersThatEndTheirConnectionOrOverrunItAreNotReused) {
  static const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"Connection: close", http_answer("200 OK", "Connection: close\r\nContent-Length: 3\r\n",
                                        "one")},
      {"close among other tokens",
       http_answer("200 OK", "Connection: keep-alive ,CLOSE\r\nContent-Length: 3\r\n", "one")},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none"},
      {"bytes past the length", http_answer("200 OK", "Content-Length: 3\r\n", "oneHTTP/1.1")},
      {"bytes past the last chunk",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "3\r\none\r\n0\r\n\r\nHTTP")},
  };
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.queue({http_keep(http_raw(c.answer)), http_raw(length_answer("two"))});
    EXPECT_EQ("one", fetch().body.value_or("<none>"));
    EXPECT_EQ("two", fetch().body.value_or("<none>"));
    EXPECT_EQ(connections + 2, server.connections());
    connections = server.connections();
  }
}

// The server reads the second request on the kept connection and closes it without a word, as
// a server does whose idle time ran out just as the request came.
TEST_F(KeepAliveTest, AKeptConnectionClosedBeforeTheAnswer) {
  static const struct {
    const char* name;
    bool resend;
    std::optional<std::string> body;  // of the second fetch
    std::size_t requests;
    int connections;
  } cases[] = {
      {"sent again on a new connection", true, "again", 3, 2},
      {"a single-attempt request is not", false, std::nullopt, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test_server site;
    set_proxyaddr(site.proxy().c_str());
    site.queue({http_keep(http_raw(length_answer("first"))), http_raw(""),
                http_raw(length_answer("again"))});
    EXPECT_EQ("first", fetch().body.value_or("<none>"));
    auto f = fetch("/page", c.resend);
    EXPECT_EQ(c.body, f.body);
    EXPECT_FALSE(http_timed_out());
    auto got = site.requests();
    ASSERT_EQ(c.requests, got.size());
    EXPECT_EQ(got[1], got.back());  // the same request, byte for byte
    EXPECT_EQ(c.connections, site.connections());
    if (!c.resend) {
      EXPECT_NE(std::string::npos, http_take_failure().find("closed the connection"));
      EXPECT_EQ("again", fetch().body.value_or("<none>"));  // the next fetch connects anew
    }
    http_close_idle();
  }
}

// A streamed download hands its connection to the consumer with its first piece: read to its
// end, the connection serves the consumer's thread next; stopped early, it is closed.
TEST_F(KeepAliveTest, ADownloadLeavesItsConnectionOnlyWhenReadToItsEnd) {
  static const struct {
    const char* name;
    const char* framing;
    std::optional<std::size_t> stop_after;
    int connections;  // after the download and one page
  } cases[] = {
      {"length, read to the end", "length", std::nullopt, 1},
      {"chunked, read to the end", "chunked", std::nullopt, 1},
      {"stopped after its first piece", "length", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test_server site;
    set_proxyaddr(site.proxy().c_str());
    site.queue({http_keep(http_generate(300000, c.framing)), http_raw(length_answer("page"))});
    cookielist_t cookies;
    prod_cons_t* p = new_prodcons();
    p->bt.host = "web.test";
    p->bt.file = "/big";
    p->bt.clp = &cookies;
    ASSERT_EQ(0, prodcons_start(p));
    consumed_t got = consume(p, c.stop_after);
    prodcons_join(p);
    delete_prodcons(p);
    if (!c.stop_after) {
      EXPECT_EQ(300000u, got.joined().size());
    }
    EXPECT_EQ("page", common_getpage("web.test", "/page", nullptr, 0, &cookies, nullptr)
                          .value_or("<none>"));
    EXPECT_EQ(c.connections, site.connections());
    http_close_idle();
  }
}

// The work of http_while_waiting runs once, after the request went out: the server has it by
// the time the work looks, and a request that goes out a second time on a new connection runs
// it no more. A fetch that sends nothing leaves the work to done(); a scope that ends without
// done() drops it.
TEST_F(KeepAliveTest, WorkWhileWaitingRunsOnceAfterTheRequestWentOut) {
  static const struct {
    const char* name;
    bool kept_then_closed;  // a kept connection that ends before its answer: sent again
    bool refused;           // no connection at all
  } cases[] = {
      {"a new connection", false, false},
      {"sent again after a kept connection ended", true, false},
      {"nothing sent", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test_server site;
    const std::string refused = "127.0.0.1:" + std::to_string(refused_port());
    set_proxyaddr(c.refused ? refused.c_str() : site.proxy().c_str());
    if (c.kept_then_closed) {
      site.queue({http_keep(http_raw(length_answer("first"))), http_raw(""),
                  http_raw(length_answer("page"))});
      EXPECT_EQ("first", fetch().body.value_or("<none>"));
    } else {
      site.queue({http_raw(length_answer("page"))});
    }
    const std::size_t before = site.requests().size();
    int runs = 0;
    bool request_there = false;
    http_while_waiting work([&] {
      ++runs;
      // The server reads on a thread of its own: the request is there, or on its way.
      for (int k = 0; k < 500 && !c.refused && site.requests().size() == before; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      request_there = site.requests().size() > before;
    });
    const fetched_t f = fetch();
    EXPECT_EQ(c.refused ? 0 : 1, runs);
    work.done();
    EXPECT_EQ(1, runs);
    EXPECT_EQ(!c.refused, request_there);
    if (!c.refused) EXPECT_EQ("page", f.body.value_or("<none>"));
    http_close_idle();
  }

  http_test_server site;
  set_proxyaddr(site.proxy().c_str());
  site.queue({http_raw(length_answer("page"))});
  int dropped = 0;
  { http_while_waiting unused([&] { ++dropped; }); }
  EXPECT_EQ("page", fetch().body.value_or("<none>"));
  EXPECT_EQ(0, dropped);
}

}  // namespace
