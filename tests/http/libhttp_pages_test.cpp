// libhttp_pages_test.cpp - getpage and getpage_hidepassw: retries, 2xx only, proxy
// credentials after a 407, cookies, the referrer, the full request bytes and what the log shows.
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "libhttp_internal.h"
#include "log_capture.h"

namespace {

using PagesTest = HttpTest;

// The fields that open every header here, in the order they are sent. The last has no line end, so
// whatever is appended starts with one.
const std::string kFixed =
    "Accept: text/html, text/*;q=0.9, */*;q=0.1\r\nAccept-Encoding: "
    "identity\r\nAccept-Charset: iso-8859-1, utf-8;q=0.5, *;q=0.5\r\nAccept-Language: en, it";

// Each extra line must bring its own CRLF, as Content-Length is appended right behind. The length
// is computed from the body, so the two cannot disagree.
std::string ok_page(const std::string& body, const std::string& lines = "") {
  return http_raw(http_answer(
      "200 OK", lines + "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
}

// Asks for a line end on both sides, so that a field whose name or value merely contains the text
// does not count. The request line has none before it and cannot match; the last field can, thanks
// to the blank line.
bool has_line(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(PagesTest, FullRequestWithUserAgentReferrerAndCookies) {
  set_useragent("TestBrowser/1.0");
  std::string ref = "http://web.test/start";
  cookielist_t cl = {"s=1", "t=2"};
  server.queue({ok_page("hi")});
  // The path is a printf-style format and the arguments after the cookie list fill it: %d with 7
  // gives /p?n=7.
  EXPECT_EQ("hi", getpage("web.test", "/p?n=%d", &ref, 0, &cl, 7).value_or("<none>"));
  auto got = server.requests();
  ASSERT_EQ(1u, got.size());
  // Compared byte for byte, which fixes the order as well: the fixed fields, user agent, referrer,
  // host, then all cookies in one line.
  EXPECT_EQ("GET http://web.test/p?n=7 HTTP/1.1\r\n" + kFixed +
                "\r\nUser-Agent: TestBrowser/1.0\r\nReferer: http://web.test/start"
                "\r\nHost: web.test\r\nCookie: s=1; t=2\r\n\r\n",
            got[0]);
  EXPECT_EQ("http://web.test/start", ref);  // updateref 0 keeps it
}

TEST_F(PagesTest, OnlyA2xxAnswerWithABodyCounts) {
  // Each answer fails for its own reason: the 200 has the right status but no body, the 500 has a
  // body but the wrong status, and the 302 would need a second address to be fetched.
  static const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"200 with empty body", http_raw(http_answer("200 OK", "Content-Length: 0\r\n", ""))},
      {"302 not followed",
       http_raw(http_answer("302 Found",
                            "Location: /else\r\nSet-Cookie: r=1\r\nContent-Length: 0\r\n", ""))},
      {"500", http_raw(http_answer("500 Oops", "Set-Cookie: r=1\r\n", "error page"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, so that the request count starts from zero and the default answer of
    // one case does not reach the next.
    http_test_server s;
    set_proxyaddr(s.proxy().c_str());
    s.set_default(c.answer);
    std::string ref = "http://web.test/old";
    cookielist_t cl = {"k=0"};
    EXPECT_FALSE(getpage("web.test", "/x", &ref, 1, &cl).has_value());
    // All three are attempts at the same page; a redirect that was followed would have added
    // requests to the count.
    EXPECT_EQ(3u, s.requests().size());
    EXPECT_EQ(cookielist_t{"k=0"}, cl);  // cookies of a failed answer are not kept
    EXPECT_EQ("http://web.test/old", ref);
  }
}

TEST_F(PagesTest, RetrySucceedsAfterAFailedAttempt) {
  // The answers are used up in order, one per attempt, so the first attempt meets the 503 and the
  // second the page.
  server.queue({http_raw(http_answer("503 Busy", "Content-Length: 0\r\n", "")), ok_page("fine")});
  EXPECT_EQ("fine", getpage("web.test", "/x", nullptr, 0, nullptr).value_or("<none>"));
  EXPECT_EQ(2u, server.requests().size());
}

TEST_F(PagesTest, ProxyCredentialsAfterA407) {
  // Used as the default answer below, so that the number of requests is set by the client giving
  // up and not by the server running out of answers.
  const std::string deny =
      http_raw(http_answer("407 Proxy Authentication Required", "Content-Length: 0\r\n", ""));
  const std::string auth_line = "Proxy-Authorization: Basic dXNlcjpwYXNz";  // user:pass

  // Without configured credentials: three attempts, none with the line.
  server.set_default(deny);
  EXPECT_FALSE(getpage("web.test", "/x", nullptr, 0, nullptr).has_value());
  auto got = server.requests();
  ASSERT_EQ(3u, got.size());
  for (const auto& r : got) EXPECT_FALSE(has_line(r, auth_line));
  // With nothing to send, a 407 does not switch the credentials on; the flag would otherwise
  // affect later requests.
  EXPECT_EQ(0, use_proxyauth.load());

  // With credentials and a proxy that keeps refusing: four attempts, the last three with them.
  http_test_server refusing;
  set_proxyaddr(refusing.proxy().c_str());
  set_proxyauth("user:pass");
  refusing.set_default(deny);
  EXPECT_FALSE(getpage("web.test", "/x", nullptr, 0, nullptr).has_value());
  got = refusing.requests();
  // The attempt that learns of the 407 does not use up one of the three: the limit rises to four,
  // which leaves three tries with credentials.
  ASSERT_EQ(4u, got.size());
  EXPECT_FALSE(has_line(got[0], auth_line));
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(has_line(got[i], auth_line)) << i;
  // The flag is shared by the whole process and outlasts the failed fetch, and the next part
  // relies on that.
  EXPECT_EQ(1, use_proxyauth.load());

  // From then on every request carries them at once.
  http_test_server accepting;
  set_proxyaddr(accepting.proxy().c_str());
  accepting.set_default(http_auth("Basic dXNlcjpwYXNz", ok_page("in"), deny));
  EXPECT_EQ("in", getpage("web.test", "/y", nullptr, 0, nullptr).value_or("<none>"));
  // The server here would also refuse a request without credentials, so a count of one shows that
  // the first request had them.
  EXPECT_EQ(1u, accepting.requests().size());
}

// The retry notice comes before every attempt after the first of a three-attempt fetch, and
// only before the last two when a 407 has raised the limit to four.
TEST_F(PagesTest, RetriesAndTheFinalFailureAreLogged) {
  static const struct {
    const char* name;
    const char* auth;  // proxy credentials, or none
    std::string answer;
    std::size_t attempts;
    const char* status;  // the logged status line
  } cases[] = {
      {"busy server", nullptr, http_answer("503 Busy", "Content-Length: 0\r\n", ""), 3,
       "web server: Busy (503)\n"},
      {"proxy asking for credentials", "user:pass",
       http_answer("407 Proxy Authentication Required", "Content-Length: 0\r\n", ""), 4,
       "web server: Proxy Authentication Required (407)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test_server s;
    set_proxyaddr(s.proxy().c_str());
    set_proxyauth(c.auth);
    // The 407 case switches this on, and it would stay on. Cleared here, each case begins with a
    // request that carries no credentials.
    use_proxyauth = 0;
    s.set_default(http_raw(c.answer));
    log_capture log(2);
    EXPECT_FALSE(getpage("web.test", "/x", nullptr, 0, nullptr).has_value());
    EXPECT_EQ(c.attempts, s.requests().size());
    const std::string text = log.text();
    // Counts the occurrences of a text in the log, stepping over each match whole so that none is
    // counted twice.
    auto count = [&text](const std::string& line) {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
        ++n;
      return n;
    };
    // Two in both cases: with three attempts before the second and third, with four before the
    // third and fourth. The move from the first to the second after a 407 is not logged as a
    // retry.
    EXPECT_EQ(2u, count("Error while getting page, retrying\n"));
    EXPECT_EQ(1u, count("httpget failed!\n"));
    EXPECT_EQ(c.attempts, count(c.status));
    // One line per attempt shows that each attempt connected anew through the proxy.
    EXPECT_EQ(c.attempts,
              count("Using proxy server 127.0.0.1 at port " + std::to_string(s.port()) + "\n"));
  }
}

TEST_F(PagesTest, ProxyAsksOnceThenAcceptsTheCredentials) {
  set_proxyauth("user:pass");
  const std::string deny =
      http_raw(http_answer("407 Proxy Authentication Required", "Content-Length: 0\r\n", ""));
  server.set_default(http_auth("Basic dXNlcjpwYXNz", ok_page("in"), deny));
  EXPECT_EQ("in", getpage("web.test", "/x", nullptr, 0, nullptr).value_or("<none>"));
  // One refusal and one accepted request: the page comes from the second attempt of the same
  // getpage call, without the caller doing anything.
  EXPECT_EQ(2u, server.requests().size());
}

TEST_F(PagesTest, CookiesSetAgainReplaceTheStoredOnes) {
  cookielist_t cl;
  // The second answer writes the field name in lower case with no blank after the colon, and must
  // still replace a. The third sets nothing and only serves to show what is sent by then.
  server.queue({ok_page("1", "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n"),
                ok_page("2", "set-cookie:a=3\r\n"), ok_page("3")});
  ASSERT_TRUE(getpage("web.test", "/1", nullptr, 0, &cl));
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), cookie_pairs(cl));
  ASSERT_TRUE(getpage("web.test", "/2", nullptr, 0, &cl));
  // The new value takes the place of the old one, so a stays ahead of b and the Cookie line keeps
  // its order.
  EXPECT_EQ((std::vector<std::string>{"a=3", "b=2"}), cookie_pairs(cl));
  ASSERT_TRUE(getpage("web.test", "/3", nullptr, 0, &cl));
  auto got = server.requests();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(std::string::npos, got[0].find("Cookie:"));
  EXPECT_TRUE(has_line(got[1], "Cookie: a=1; b=2"));
  EXPECT_TRUE(has_line(got[2], "Cookie: a=3; b=2"));
}

TEST(Cookies, SetCookieFieldsAsRfc6265ReadsThem) {
  // A field counts only at the start of a line: one that begins with a blank continues the field
  // above it. A bad cookie is dropped alone, so u=1 survives the tab before it, whereas a NUL byte
  // discards the whole header. That byte is appended as a char, since a C string would end there.
  static const struct {
    const char* name;
    std::string header;
    std::vector<std::string> cookies;
  } cases[] = {
      {"attributes dropped", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\n", {"a=1"}},
      {"bare line feed", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\nX-Injected: 1\r\n", {"a=1"}},
      {"empty field", "HTTP/1.1 200 OK\r\nSet-Cookie:\r\nX-Other: v\r\n", {}},
      {"empty value", "HTTP/1.1 200 OK\r\nSet-Cookie: e=\r\n", {"e="}},
      {"not at line start", "HTTP/1.1 200 OK\r\nX-Set-Cookie: z=9\r\n", {}},
      {"inside another field's value",
       "HTTP/1.1 200 OK\r\nX-Note: x\r\n Set-Cookie: f=1\r\nX-Other: Set-Cookie: g=1\r\n",
       {}},
      {"no equals sign", "HTTP/1.1 200 OK\r\nSET-COOKIE:   flag\r\n", {}},
      {"no name", "HTTP/1.1 200 OK\r\nSet-Cookie: =v\r\n", {}},
      {"tab inside the value",
       "HTTP/1.1 200 OK\r\nSet-Cookie: t=a\tb\r\nSet-Cookie: u=1\r\n",
       {"u=1"}},
      {"set twice in one answer",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: a=2\r\n",
       {"a=2"}},
      {"too long", "HTTP/1.1 200 OK\r\nSet-Cookie: big=" + std::string(5000, 'x') + "\r\n", {}},
      {"a control byte makes the header unreadable",
       std::string("HTTP/1.1 200 OK\r\nSet-Cookie: n=a") + '\0' + "b\r\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cookielist_t cl;
    // The host and path stand for the page that was fetched; they supply the defaults for cookies
    // that name no domain or path.
    addcookies(c.header, &cl, "web.test", "/");
    EXPECT_EQ(c.cookies, cookie_pairs(cl));
  }
}

TEST(Cookies, ExpiryRemovesAndLaterAnswersKeepTheListBounded) {
  cookielist_t cl;
  // Every call plays one more answer of the same site and adds to the same list, so the steps
  // below build on each other and their order matters.
  auto set = [&](const std::string& fields) {
    addcookies("HTTP/1.1 200 OK\r\n" + fields, &cl, "wpop3.zarneo.example", "/cgi-bin/webmail");
  };
  set("Set-Cookie: s=1; Max-Age=3600\r\nSet-Cookie: t=1\r\nSet-Cookie: u=1\r\n");
  EXPECT_EQ((std::vector<std::string>{"s=1", "t=1", "u=1"}), cookie_pairs(cl));
  set("Set-Cookie: s=gone; Max-Age=0\r\n"
      "Set-Cookie: t=x; Expires=Thu, 01 Jan 1970 00:00:01 GMT\r\n"
      "Set-Cookie: u=2; expires=Fri, 31-Dec-2099 23:59:59 GMT\r\n"
      "Set-Cookie: w=1; expires=Fri, 31 Dec 9999 23:59:59 GMT\r\n"
      "Set-Cookie: x=1; Max-Age=99999999999999999999\r\n"
      "Set-Cookie: y=1; expires=Mon, 01 Jan 1601 00:00:00 GMT\r\n");
  // Far dates stay far (no overflow of the clock), a date before 1970 has passed.
  EXPECT_EQ((std::vector<std::string>{"u=2", "w=1", "x=1"}), cookie_pairs(cl));
  set("Set-Cookie: v=1; Max-Age=-1\r\nSet-Cookie: w=; Max-Age=0\r\nSet-Cookie: x=; Max-Age=0\r\n");
  // A lifetime of zero or less removes a stored cookie whatever its value, so w and x go although
  // their fields are empty.
  EXPECT_EQ((std::vector<std::string>{"u=2"}), cookie_pairs(cl));  // v=1 was never stored
  // A site that sets its session cookie on every answer: one cookie, whatever the count.
  for (int i = 0; i < 200; ++i) set("Set-Cookie: ZS=" + std::to_string(i) + "; path=/\r\n");
  // Each of the 200 answers replaces the one before, so the last value, 199, is left and u=2 is
  // not pushed out.
  EXPECT_EQ((std::vector<std::string>{"u=2", "ZS=199"}), cookie_pairs(cl));
  // Many names: the oldest go first, the list stays at its bound.
  for (int i = 0; i < 120; ++i) set("Set-Cookie: n" + std::to_string(i) + "=1\r\n");
  // The 120 names are more than the bound allows, so an equal size shows both that the list filled
  // up and that it stopped growing.
  EXPECT_EQ(kHttpMaxCookies, cl.size());
  EXPECT_EQ("n119=1", cookie_pairs(cl).back());
}

TEST(Cookies, DomainAndPathDecideWhereACookieGoes) {
  cookielist_t cl;
  addcookies(
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: all=1; path=/; domain=.zarneo.example\r\n"
      "Set-Cookie: host=1\r\n"
      "Set-Cookie: cgi=1; Path=/cgi-bin; Domain=zarneo.example\r\n"
      "Set-Cookie: other=1; domain=elsewhere.example\r\n"
      "Set-Cookie: tls=1; Secure\r\n",
      &cl, "www.zarneo.example", "/index.html");
  // The cookie for elsewhere.example is refused on arrival because the answering host does not
  // belong to that domain. The Secure one is stored, and whether it may be sent is decided later.
  EXPECT_EQ((std::vector<std::string>{"all=1", "host=1", "cgi=1", "tls=1"}), cookie_pairs(cl));
  // cgi=1 is missing because "/" lies outside its path, and tls=1 because the request is not made
  // over TLS.
  EXPECT_EQ("all=1; host=1", cookie_header(cl, "www.zarneo.example", "/"));
  // On a sibling host host=1 drops out, as it named no domain and so belongs to the host that set
  // it. The cookie with the longer path comes first, although it was stored later.
  EXPECT_EQ("cgi=1; all=1", cookie_header(cl, "wpop7.zarneo.example", "/cgi-bin/webmail?ID=1"));
  // A path matches only up to a slash or its end, so /cgi-bin covers /cgi-bin/webmail but not
  // /cgi-binx.
  EXPECT_EQ("all=1", cookie_header(cl, "wpop7.zarneo.example", "/cgi-binx"));
  // The domain has to be the end of the host name, on a label boundary; standing at its beginning
  // is not enough.
  EXPECT_EQ("", cookie_header(cl, "zarneo.example.evil", "/"));
  // The same name for another path is another cookie; set again for its own path, replaced.
  addcookies(
      "HTTP/1.1 200 OK\r\nSet-Cookie: all=2; path=/cgi-bin; domain=zarneo.example\r\n"
      "Set-Cookie: all=3; path=/; domain=zarneo.example\r\n",
      &cl, "www.zarneo.example", "/");
  // all=3 has replaced all=1, which had the same name, domain and path, while all=2 lives beside
  // it. The two cookies for /cgi-bin come first, the older one ahead.
  EXPECT_EQ("cgi=1; all=2; all=3", cookie_header(cl, "wpop1.zarneo.example", "/cgi-bin/webmail"));
}

TEST(Status, CodeOfTheStatusLine) {
  EXPECT_EQ(200, parseheader(std::string("HTTP/1.1 200 OK\r\n")));
  EXPECT_EQ(407, parseheader(std::string("HTTP/1.0 407 Proxy Authentication Required\r\n")));
  // Zero stands for "no status", both when there is no header and when the text is no status line,
  // so callers can test for 2xx without a separate check.
  EXPECT_EQ(0, parseheader(std::nullopt));
  EXPECT_EQ(0, parseheader(std::string("garbage")));
}

TEST_F(PagesTest, ReferrerBecomesTheFetchedPage) {
  std::string ref;
  server.queue({ok_page("a"), ok_page("b")});
  // The referrer starts empty and updateref is 1, so this fetch sends none but leaves its own
  // address for the next one.
  ASSERT_TRUE(getpage("web.test", "/x?y=%d", &ref, 1, nullptr, 1));
  // The stored address has the arguments filled in: y=1, not the format with %d.
  EXPECT_EQ("http://web.test/x?y=1", ref);
  ASSERT_TRUE(getpage("web.test", "/next", &ref, 1, nullptr));
  auto got = server.requests();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(std::string::npos, got[0].find("Referer:"));  // an empty referrer is not sent
  EXPECT_TRUE(has_line(got[1], "Referer: http://web.test/x?y=1"));
  EXPECT_EQ("http://web.test/next", ref);
}

TEST_F(PagesTest, SecretsNeverReachTheLog) {
  log_capture log(2);
  cookielist_t cl;
  // A default answer, because all three fetches below get the same page and each of them sets the
  // secret cookie again.
  server.set_default(ok_page("x", "Set-Cookie: sess=cookiesecret; path=/\r\n"));
  ASSERT_TRUE(getpage_hidepassw("web.test", "/login?u=me&PASSWD=%s&ID=%s&lang=en", nullptr, 0, &cl,
                                "pwsecret", "idsecret"));
  // An empty value is masked like a full one, so the log does not even show that no password was
  // given.
  ASSERT_TRUE(getpage_hidepassw("web.test", "/login?u=me&PASSWD=%s&x=1", nullptr, 0, &cl, ""));
  // The plain getpage masks the ID parameter too, so a caller need not use the other function for
  // that.
  ASSERT_TRUE(getpage("web.test", "/inbox?ID=%s", nullptr, 0, &cl, "idsecret"));
  std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("Connecting... server: web.test, url: "
                                         "/login?u=me&PASSWD=*********&ID=*********&lang=en\n"));
  EXPECT_NE(std::string::npos,
            text.find("Connecting... server: web.test, url: /login?u=me&PASSWD=*********&x=1\n"));
  EXPECT_NE(std::string::npos,
            text.find("Connecting... server: web.test, url: /inbox?ID=*********\n"));
  EXPECT_NE(std::string::npos, text.find("New cookie received: sess=*********\n"));
  // Searches the whole log for the values themselves, which also catches a leak in a line that the
  // checks above do not look for.
  for (const char* secret : {"pwsecret", "idsecret", "cookiesecret"})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  // The requests themselves carry the real values.
  auto got = server.requests();
  ASSERT_EQ(3u, got.size());
  // The blank after the address marks its end, so the match covers the complete address and not
  // just its beginning.
  EXPECT_EQ(0u, got[0].find("GET http://web.test/login?u=me&PASSWD=pwsecret&ID=idsecret&lang=en "));
}

TEST(MaskSecrets, OnlyTheNamedParameters) {
  static const struct {
    const char *in, *out;
  } cases[] = {
      {"/a?ID=1&x=2", "/a?ID=*********&x=2"},
      {"/a?x=1&id=7", "/a?x=1&id=*********"},
      {"/a?MSGID=5&SID=6", "/a?MSGID=5&SID=6"},  // other names ending in ID stay
      {"/a?PASSWD=&x", "/a?PASSWD=*********&x"},
      {"/a?PASSWD=p", "/a?PASSWD=*********"},
      {"/plain", "/plain"},
  };
  // A name has to match as a whole, in either case: id=7 is masked, while MSGID=5 and SID=6 are
  // not. The mask has one fixed width, so it does not give away the length of the value.
  for (const auto& c : cases) EXPECT_EQ(c.out, mask_secrets(c.in)) << c.in;
}

TEST_F(PagesTest, PathWithLineBreakIsRefused) {
  // The format itself is harmless; the line break comes in with the argument. The check therefore
  // has to look at the path after the arguments are filled in.
  EXPECT_FALSE(getpage("web.test", "/a%sb", nullptr, 0, nullptr, "\r\nX-Injected: 1").has_value());
  // An empty list shows that the refusal came before sending, and that none of the retries let the
  // path through.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
