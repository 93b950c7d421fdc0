// libhttp_answers_test.cpp - hostile and unusual answers, fetched in memory (getpage) and
// streamed (a page-fetch thread): a page is delivered byte for byte or not at all, every refused
// answer is a failed attempt that the retry rules repeat, and the cookies it sets are kept only
// as the cookie rules allow.
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "libhttp_internal.h"

namespace {

using AnswersTest = HttpTest;

// The 602-byte download of the report: named after a subject that the sender chose.
const std::string kMail = [] {
  // These 41 bytes put a mail header and its blank line at the start of the body, so the page
  // itself holds text that looks like a length field and the end of a head.
  std::string m = "Subject: Re: Content-Length: 12 bytes\r\n\r\n";
  while (m.size() < 602) m += "line of the body\r\n";
  // The loop adds lines of 18 bytes and stops at 617. Cutting to 600 leaves a lone "l" from the
  // last line, and the CR LF added next brings the total to exactly 602 and ends the page with a
  // line break.
  m.resize(600);
  return m + "\r\n";
}();

// The quoted file name carries "Content-Length: 12", so a parser that searched the head for that
// text, instead of reading field names at line starts, would cut the 602-byte page to 12 bytes.
const std::string kNamed =
    "Content-Disposition: attachment; filename=\"Re: Content-Length: 12 bytes.eml\"\r\n";

// Gives a whole header line with its own CR LF, counted in bytes. The caller still adds the empty
// line that ends the head.
std::string length_of(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// One row of the table that both fetch tests run, so a row's expectations must hold for the
// in-memory and the streamed path alike.
struct hostile_t {
  const char* name;
  // Sent byte for byte, status line included. Rows with a NUL join it on as a char, because a
  // string built from a plain literal would stop there.
  std::string answer;
  std::optional<std::string> body;               // nothing: the answer is refused
  // Both tests start with old=1 in the list, so a row that leaves this out expects the fetch to
  // change no cookie. The 103 row relies on that: its early=1 must not be kept.
  std::vector<std::string> cookies = {"old=1"};  // the cookie list afterwards
};

// Chunks of 4 and 5 bytes, then the closing zero chunk, decode to the 9 bytes "abcdefghi". The
// rows that add a length of 5 or 99 thereby show that the chunked framing decides and the length
// is ignored.
const std::string kChunked = "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n";

// Rows without a length or a coding, such as "DEL in a value", have a body that runs until the
// connection closes. To add a case, give the exact page expected, or nullopt when the answer must
// be refused.
std::vector<hostile_t> hostile_answers() {
  return {
      {"field name inside another field's value",
       "HTTP/1.1 200 OK\r\n" + kNamed + length_of(kMail) + "\r\n" + kMail, kMail},
      {"field name inside a value, body until close",
       "HTTP/1.1 200 OK\r\n" + kNamed + "\r\n" + kMail, kMail},
      {"field name inside a folded value",
       "HTTP/1.1 200 OK\r\nX-Note: a\r\n Content-Length: 3\r\n" + length_of(kMail) + "\r\n" + kMail,
       kMail},
      {"chunked with a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunked,
       "abcdefghi"},
      {"chunked in any case, length first",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n" + kChunked,
       "abcdefghi"},
      {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       std::nullopt},
      {"chunked after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + kChunked, std::nullopt},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           kChunked,
       std::nullopt},
      {"two lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", std::nullopt},
      {"a list of lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5, 3\r\n\r\nabcde",
       std::nullopt},
      {"the same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", "abcde"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcde",
       std::nullopt},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nabcde", std::nullopt},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabcde", std::nullopt},
      {"a blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nabcde",
       std::nullopt},
      {"status past 16 bits", "HTTP/1.1 65736 OK\r\nContent-Length: 5\r\n\r\nerror", std::nullopt},
      {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 5\r\n\r\nerror", std::nullopt},
      {"status above 599", "HTTP/1.1 600 Odd\r\nContent-Length: 5\r\n\r\nerror", std::nullopt},
      {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 5\r\n\r\nerror", std::nullopt},
      {"another protocol", "HTTP/2 200 OK\r\nContent-Length: 5\r\n\r\nerror", std::nullopt},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"1xx before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
       "Set-Cookie: early=1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok"},
      {"101 without an upgrade asked for",
       "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt},
      {"no body after 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nabcde",
       std::nullopt},
      {"bare LF line ends",
       "HTTP/1.1 200 OK\nSet-Cookie: old=2\nContent-Length: 4\n\nab\r\n",
       "ab\r\n",
       {"old=2"}},
      {"bare LF and CR LF mixed", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok", "ok"},
      {"NUL in a header",
       std::string("HTTP/1.1 200 OK\r\nX-Name: ab") + '\0' + "Content-Length: 1\r\n" +
           length_of(kMail) + "\r\n" + kMail,
       std::nullopt},
      {"bare CR in a header", "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 1\r\n\r\nabc",
       std::nullopt},
      {"bare LF inside a value", "HTTP/1.1 200 OK\r\nX-A: 1\nb\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt},
      // RFC 9110 section 5.5: a value's other control bytes are no reason to refuse the answer.
      {"DEL in a value", "HTTP/1.1 200 OK\r\nX-A: \x7f\r\n\r\nabc", "abc"},
      {"control bytes in values and folds",
       "HTTP/1.1 200 OK\r\nX-A: a\x01b\x1f\r\nX-B: 1\r\n \x02\r\n" + length_of("ok") + "\r\nok",
       "ok"},
      {"control byte in a field name", "HTTP/1.1 200 OK\r\nX\x01: 1\r\n\r\nabc", std::nullopt},
      {"control byte in the status line", "HTTP/1.1 200 O\x01K\r\n\r\nabc", std::nullopt},
      {"a fold before the first field", "HTTP/1.1 200 OK\r\n Content-Length: 1\r\n\r\nabc",
       std::nullopt},
      {"a tab in a value", "HTTP/1.1 200 OK\r\nX-A: a\tb\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"cookie set again",
       "HTTP/1.1 200 OK\r\nSet-Cookie: old=2\r\n" + length_of("ok") + "\r\nok",
       "ok",
       {"old=2"}},
      {"cookie expired",
       "HTTP/1.1 200 OK\r\nSet-Cookie: old=; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"
       "Set-Cookie: new=1; Max-Age=60\r\n" +
           length_of("ok") + "\r\nok",
       "ok",
       {"new=1"}},
      {"cookie with a tab",
       "HTTP/1.1 200 OK\r\nSet-Cookie: old=a\tb\r\n" + length_of("ok") + "\r\nok", "ok"},
      // A cookie that holds a control byte is ignored, as browsers ignore it; the others of
      // the same answer are kept.
      {"cookie with a control byte in its value",
       "HTTP/1.1 200 OK\r\nSet-Cookie: old=a\x01b\r\nSet-Cookie: new=1\r\n" + length_of("ok") +
           "\r\nok",
       "ok",
       {"old=1", "new=1"}},
      {"cookie with a control byte in its name or an attribute",
       "HTTP/1.1 200 OK\r\nSet-Cookie: o\x7f=2\r\nSet-Cookie: old=3; Path=/\x01\r\n"
       "Set-Cookie: new=1; Path=/\r\n\r\nok",
       "ok",
       {"old=1", "new=1"}},
      {"cookie with a NUL",
       std::string("HTTP/1.1 200 OK\r\nSet-Cookie: old=a") + '\0' + "b\r\n" + length_of("ok") +
           "\r\nok",
       std::nullopt},
  };
}

TEST_F(AnswersTest, InMemoryAPageIsExactOrAFailedAttempt) {
  for (const hostile_t& c : hostile_answers()) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps the request count below to that row alone.
    http_test_server s;
    set_proxyaddr(s.proxy().c_str());
    // The default answer is repeated for each request, so a retry meets the same refused answer
    // again and cannot succeed by chance.
    s.set_default(http_raw(c.answer));
    cookielist_t cl = {"old=1"};
    std::optional<std::string> page = getpage("web.test", "/msg", nullptr, 0, &cl);
    // Compares optionals, so a refused row needs no page at all: an empty page would fail it.
    EXPECT_EQ(c.body, page);
    // A refused answer is one failed attempt of three; an accepted one is fetched once.
    EXPECT_EQ(c.body ? 1u : 3u, s.requests().size());
    // Order counts here: a cookie set again keeps its place in the list, and a new one follows it.
    EXPECT_EQ(c.cookies, cookie_pairs(cl));
  }
}

TEST_F(AnswersTest, StreamedAPageIsExactOrNothingReachesTheConsumer) {
  for (const hostile_t& c : hostile_answers()) {
    SCOPED_TRACE(c.name);
    http_test_server s;
    set_proxyaddr(s.proxy().c_str());
    s.set_default(http_raw(c.answer));
    cookielist_t cl = {"old=1"};
    prod_cons_t* p = new_prodcons();
    p->bt.host = "web.test";
    p->bt.file = "/msg";
    // The channel holds only a pointer to the list, so cl has to outlive the fetch thread.
    p->bt.clp = &cl;
    ASSERT_EQ(0, prodcons_start(p));
    consumed_t got = consume(p);
    // The join comes before the channel is freed and before the cookies are compared, since the
    // thread may use both until it ends.
    prodcons_join(p);
    delete_prodcons(p);
    if (c.body) {
      EXPECT_EQ(PRODCONS_END, got.last);
      // The pieces are joined because their boundaries follow the framing: the chunked rows may
      // arrive as "abcd" and "efghi", yet must add up to the same page.
      EXPECT_EQ(*c.body, got.joined());
      EXPECT_EQ(1u, s.requests().size());
    } else {
      EXPECT_EQ(PRODCONS_FAILED, got.last);
      // A failure alone would not be enough, as a download cut off midway also ends that way after
      // handing over pieces.
      EXPECT_TRUE(got.pieces.empty());
      // Three attempts are possible only because nothing was handed over. Once a piece has gone
      // out, the fetch is not started again.
      EXPECT_EQ(3u, s.requests().size());
    }
    EXPECT_EQ(c.cookies, cookie_pairs(cl));
  }
}

TEST(AnswerHeader, FieldsAreLookedUpByName) {
  // The head is passed without the empty line that would end it. It holds a real Location twice in
  // different case, a decoy inside the X-Note value, and a folded Connection value.
  auto head = parse_head(
      "HTTP/1.1 200 OK\r\nLocation: /a\r\nX-Note: Location: /evil\r\nlocation:  /b \r\n"
      "Connection: close\r\n\tkeep-alive\r\n");
  // Stops the test here on a refused head, since the lines below dereference the optional.
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(200, head->status);
  // Names match in any case, values come in the order sent, and the blanks around "/b" are
  // trimmed. "/evil" stays out because it belongs to X-Note.
  EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), head->values("LOCATION"));
  // The line break and the tab of the fold become a single space.
  EXPECT_EQ((std::vector<std::string>{"close keep-alive"}), head->values("Connection"));
  // A field that is absent gives an empty list.
  EXPECT_TRUE(head->values("Proxy-Authenticate").empty());
}

}  // namespace
