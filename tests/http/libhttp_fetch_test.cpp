// libhttp_fetch_test.cpp - one GET against the loopback test server (as a proxy): request
// bytes, body framings in memory and streamed, early ends, limits and reconnection.
#include <gtest/gtest.h>

#include <thread>

#include "http_fixture.h"
#include "libhttp_internal.h"
#include "log_capture.h"

namespace {

// Ends with the blank line that closes a request, so a whole expected request is the request line
// followed by this string.
const std::string kHeader = "Host: web.test\r\n\r\n";

// Both members stay unset when a fetch fails. The optional body also keeps "no body" apart from a
// body of zero bytes, a difference that the framing tests check.
struct fetched_t {
  std::optional<std::string> header, body;
};

using FetchTest = HttpTest;

// The null channel makes httpget collect the body in memory. Its return value is dropped here, so
// the tests read success from whether the header was set.
fetched_t fetch(const char* file = "/page") {
  fetched_t f;
  httpget("web.test", file, kHeader, nullptr, &f.header, &f.body);
  return f;
}

// Streams one GET through a fresh channel and returns what the consumer saw.
consumed_t stream(fetched_t* f, std::optional<std::size_t> stop_after = std::nullopt) {
  // The fetch runs on its own thread while this one consumes, so the pieces are taken as they
  // come. Both threads work on the same channel, and the producer also writes into f through the
  // captured pointer.
  prod_cons_t* p = new_prodcons();
  std::thread producer([&] {
    httpget("web.test", "/page", kHeader, p, &f->header, &f->body);
    // If httpget returns with the channel still open, this ends it as failed, which gives the
    // consumer a last result to stop on.
    if (!p->ended) prodcons_fail(p);
  });
  consumed_t c = consume(p, stop_after);
  // The join has to come before the delete, because the producer still reads p->ended after
  // httpget returns. It also makes f complete before the caller looks at it.
  producer.join();
  delete_prodcons(p);
  return c;
}

TEST_F(FetchTest, RequestLineDirectAndThroughProxy) {
  // With false as its last argument buildrequest writes the path alone, the form for a direct
  // connection. The same path sent through the proxy further down carries the scheme and host in
  // front.
  EXPECT_EQ("GET /a?b=1 HTTP/1.1\r\n" + kHeader,
            buildrequest("web.test", "/a?b=1", kHeader, false));
  server.queue({http_raw(http_answer("200 OK", "Content-Length: 2\r\n", "ok"))});
  auto f = fetch("/a?b=1");
  EXPECT_EQ("ok", f.body.value_or("<none>"));
  auto got = server.requests();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("GET http://web.test/a?b=1 HTTP/1.1\r\n" + kHeader, got[0]);
}

TEST_F(FetchTest, BodyFramingsInMemory) {
  // In the first case the two framings disagree: counting 5 bytes would give "5\r\nhe", while
  // reading chunks gives "hello". In the extension case the size is hexadecimal and ends at the
  // semicolon, so 1a means the 26 letters that follow.
  static const struct {
    const char* name;
    std::string answer;
    std::optional<std::string> body;  // nothing: no body (header still present)
  } cases[] = {
      {"chunked wins over length",
       http_answer("200 OK", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                   "5\r\nhello\r\n0\r\n\r\n"),
       "hello"},
      {"lower case, no blank", http_answer("200 OK", "content-length:12\r\n", "0123456789ab"),
       "0123456789ab"},
      {"chunked",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n",
                   "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n"),
       "abcdefghi"},
      {"chunk extension",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n",
                   "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"),
       "abcdefghijklmnopqrstuvwxyz"},
      {"first chunk empty", http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       std::nullopt},
      {"until close", http_answer("200 OK", "X: y\r\n", "until the end"), "until the end"},
      {"NUL bytes survive", http_answer("200 OK", "Content-Length: 3\r\n", std::string("a\0b", 3)),
       std::string("a\0b", 3)},
      {"empty with length", http_answer("200 OK", "Content-Length: 0\r\n", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.queue({http_raw(c.answer)});
    auto f = fetch();
    ASSERT_TRUE(f.header.has_value());
    // The optionals are compared whole, so an unset body does not equal an empty one: a first
    // chunk of size 0 must leave the body unset, while Content-Length: 0 must give "".
    EXPECT_EQ(c.body, f.body);
  }
}

TEST_F(FetchTest, HeaderKeepsLastLineEndWithoutEmptyLine) {
  server.queue({http_raw("HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy")});
  auto f = fetch();
  // The header that comes back stops after the line end of its last field. The empty line that
  // separates it from the body belongs to neither part.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nA: b\r\n", f.header.value_or("<none>"));
  EXPECT_EQ("xy", f.body.value_or("<none>"));
}

TEST_F(FetchTest, EarlyEndsAndBadSizesFail) {
  // The bad sizes fail for different reasons: 99999999999999999999 and the 17 hex digits of
  // 1ffffffffffffffff do not fit in 64 bits, the negative ones are no sizes, and 300000000 and hex
  // 10000001 (268435457, one past 256 MiB) fit but are more than a body in memory may take.
  static const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"cut in header", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"cut before length", http_answer("200 OK", "Content-Length: 10\r\n", "abcd")},
      {"cut in chunk", http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "8\r\nabc")},
      {"cut in size line",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n1")},
      {"no last chunk", http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n")},
      {"size line without LF", http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "4\rXabcd")},
      {"length past 64 bits",
       http_answer("200 OK", "Content-Length: 99999999999999999999\r\n", "abc")},
      {"negative length", http_answer("200 OK", "Content-Length: -5\r\n", "abc")},
      {"chunk past 64 bits",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nab")},
      {"negative chunk", http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "-5\r\nabcde")},
      {"length past memory limit", http_answer("200 OK", "Content-Length: 300000000\r\n", "ab")},
      {"chunk past memory limit",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "10000001\r\nab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.queue({http_raw(c.answer)});
    auto f = fetch();
    // A failure part way through leaves nothing behind: even where the header had arrived
    // complete, it is not handed out with a missing or partial body.
    EXPECT_FALSE(f.header.has_value());
    EXPECT_FALSE(f.body.has_value());
  }
}

TEST_F(FetchTest, HeaderPastOneMebibyteFails) {
  // The field alone has 1100000 bytes against the 1048576 of a mebibyte. The header is otherwise
  // well formed and a body follows, so its size is the reason for the failure.
  server.queue({http_raw("HTTP/1.1 200 OK\r\nX: " + std::string(1100000, 'x') + "\r\n\r\nok")});
  EXPECT_FALSE(fetch().header.has_value());
}

TEST_F(FetchTest, StreamedFramings) {
  static const struct {
    const char* name;
    std::string answer;
    std::vector<std::string> pieces;
  } cases[] = {
      {"chunked: one piece per chunk",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n",
                   "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n"),
       {"abcd", "efghi"}},
      {"until close", http_answer("200 OK", "", "tail"), {"tail"}},
      {"length split over the header's block",
       http_answer("200 OK", "Content-Length: 6\r\n", "abcdef"),
       {"abcdef"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.queue({http_raw(c.answer)});
    fetched_t f;
    consumed_t got = stream(&f);
    EXPECT_EQ(PRODCONS_END, got.last);
    // Comparing the list of pieces, not the joined text, checks where the body was divided: the
    // chunks of 4 and 5 bytes must arrive as two pieces.
    EXPECT_EQ(c.pieces, got.pieces);
    EXPECT_TRUE(f.header.has_value());
    // In a streamed fetch the bytes go to the channel only, so body stays unset even on success
    // and the header is the sign that the fetch worked.
    EXPECT_FALSE(f.body.has_value());
  }
}

TEST_F(FetchTest, StreamedEmptyBodyIsAFailedFetch) {
  // Nothing has reached the consumer, so a retry may follow; the fetch itself fails.
  static const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"first chunk empty", http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n")},
      {"length 0", http_answer("200 OK", "Content-Length: 0\r\n", "")},
      {"closed at once", http_answer("200 OK", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.queue({http_raw(c.answer)});
    fetched_t f;
    consumed_t got = stream(&f);
    EXPECT_TRUE(got.pieces.empty());
    // The first two answers, fetched in memory, keep their header and count as success. Streamed,
    // a fetch succeeds only once a first piece exists, so the header is unset here.
    EXPECT_FALSE(f.header.has_value());
  }
}

TEST_F(FetchTest, StreamedLargeBodiesComeInPiecesOfAtMost64KiB) {
  for (const char* framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    server.queue({http_generate(300000, framing)});
    fetched_t f;
    consumed_t got = stream(&f);
    EXPECT_EQ(PRODCONS_END, got.last);
    std::string all = got.joined();
    // The size is checked as well as the content because the byte pattern repeats every 256 bytes:
    // a lost block of 512 bytes would leave the pattern intact and show only here.
    ASSERT_EQ(300000u, all.size());
    // Steps of 4099 are 16 * 256 + 3, so the expected value moves by 3 at each sample (0, 3, 6 and
    // so on) and a shift by anything but a multiple of 256 is noticed without comparing all 300000
    // bytes.
    for (std::size_t i = 0; i < all.size(); i += 4099)
      ASSERT_EQ(static_cast<char>(i % 256), all[i]) << "byte " << i;
    for (const auto& p : got.pieces) EXPECT_LE(p.size(), 65536u);
  }
}

TEST_F(FetchTest, StreamedErrorAnswerIsNeverHandedOver) {
  server.queue({http_raw(http_answer("404 Not Found", "Content-Length: 6\r\n", "secret"))});
  fetched_t f;
  consumed_t got = stream(&f);
  EXPECT_TRUE(got.pieces.empty());
  EXPECT_EQ(PRODCONS_FAILED, got.last);
  // The body is held back but the header is still returned, so a caller can tell a 404 from a
  // broken connection.
  EXPECT_EQ(404, status_code(f.header.value_or("")));
}

TEST_F(FetchTest, StreamedBodyCutShortIsAFailureAfterItsPieces) {
  server.queue({http_raw(http_answer("200 OK", "Content-Length: 10\r\n", "abcd"))});
  fetched_t f;
  // Taking the failure text also clears it, so what is read at the end cannot be left over from an
  // earlier fetch on this thread.
  http_take_failure();
  consumed_t got = stream(&f);
  // Six of the ten promised bytes are missing, yet the four that came are delivered first. A
  // consumer must therefore wait for the last result before it treats the pieces as a complete
  // body.
  EXPECT_EQ("abcd", got.joined());
  EXPECT_EQ(PRODCONS_FAILED, got.last);
  // The fetch ended with its first piece and left the rest to the consumer, whose thread
  // learns why the rest failed.
  EXPECT_TRUE(f.header.has_value());
  EXPECT_NE(std::string::npos,
            http_take_failure().find("the answer from the site ended early or could not be read"));
}

TEST_F(FetchTest, RefusedConnectionFailsAtOnce) {
  set_proxyaddr(("127.0.0.1:" + std::to_string(refused_port())).c_str());
  EXPECT_FALSE(fetch().header.has_value());
}

TEST_F(FetchTest, UnansweredRequestIsSentAgainOnEachOfFiveConnections) {
  log_capture log(2);
  // The default answer serves every connection, which a queue of single answers would not, so all
  // the attempts meet the same silence.
  server.set_default(http_hang());
  EXPECT_FALSE(fetch().header.has_value());
  auto got = server.requests();
  ASSERT_EQ(5u, got.size());
  for (const auto& r : got) EXPECT_EQ("GET http://web.test/page HTTP/1.1\r\n" + kHeader, r);

  // The logged time-outs are the shipped ones: 2^k + 13 + (0..4) seconds on attempt k.
  const std::string text = log.text();
  const std::string mark = "Connection timed-out when receiving (timeout was ";
  std::vector<long> seconds;
  // Finds each time-out line in turn and reads the number right after the mark; stol stops at the
  // first character that is no digit. Moving on by the mark's length keeps one line from being
  // counted twice.
  for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += mark.size())
    seconds.push_back(std::stol(text.substr(at + mark.size())));
  ASSERT_EQ(5u, seconds.size());
  // The attempts count from 1 and the vector from 0. Attempt 1 must log 15 to 19 seconds and
  // attempt 5 must log 45 to 49.
  for (std::size_t k = 1; k <= seconds.size(); ++k) {
    EXPECT_GE(seconds[k - 1], (1L << k) + 13) << "attempt " << k;
    EXPECT_LE(seconds[k - 1], (1L << k) + 17) << "attempt " << k;
  }
  EXPECT_NE(std::string::npos, text.find("max number or retries reached\n"));
}

TEST_F(FetchTest, ControlCharactersInPathOrHostAreRefusedBeforeSending) {
  std::optional<std::string> header, body;
  // A line break in the path would end the request line early and turn the rest into a header
  // field of its own; one in the host would do the same in the absolute request line.
  EXPECT_FALSE(httpget("web.test", "/a\r\nX: 1", kHeader, nullptr, &header, &body));
  EXPECT_FALSE(httpget("web.test\n", "/a", kHeader, nullptr, &header, &body));
  EXPECT_FALSE(httpget("web.test", "/a b\x01", kHeader, nullptr, &header, &body));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
