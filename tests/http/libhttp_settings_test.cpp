// libhttp_settings_test.cpp - proxy choice and parsing, the request header block, Basic
// credentials and the proxy-credentials warning.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libhttp.h"
#include "libhttp_internal.h"
#include "log_capture.h"

namespace {

// Checks proxy settings, header building and credentials by calling the library directly and
// comparing whole results. The proxy address, the proxy credentials and the environment outlast a
// single call, so tests that change them must put them back. The ProxyEnv fixture does so for the
// address and these four variables, listed from strongest to weakest. Header tests append a
// varying tail to kFixed, and tests of refusals and warnings read the log through a log_capture.
const char* const kProxyVars[] = {"HTTP_PROXY", "http_proxy", "PROXY", "proxy"};

// Ends without CR LF, so whatever follows must begin with its own; a caller that adds no more
// fields appends "\r\n\r\n".
const std::string kFixed =
    "Accept: text/html, text/*;q=0.9, */*;q=0.1\r\nAccept-Encoding: "
    "identity\r\nAccept-Charset: iso-8859-1, utf-8;q=0.5, *;q=0.5\r\nAccept-Language: en, it";

// Clears the proxy settings and variables for one test and puts the variables back after.
class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) {
      const char* old = std::getenv(v);
      // Copied before unsetenv, which may invalidate the pointer from getenv. nullopt keeps an
      // unset variable apart from an empty one, a difference getproxy itself makes.
      saved_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    set_proxyaddr(nullptr);
  }
  void TearDown() override {
    // saved_[i] belongs to kProxyVars[i], so SetUp must push one entry per variable, in array
    // order.
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kProxyVars[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kProxyVars[i]);
    }
    set_proxyaddr(nullptr);
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ProxyEnv, CommandLineWinsThenVariablesInOrder) {
  EXPECT_FALSE(getproxy().has_value());
  // Variables are set from weakest to strongest and left in place, so each check shows that the
  // newest one outranks those already set.
  setenv("proxy", "p4", 1);
  EXPECT_EQ("p4", getproxy().value_or("<none>"));
  setenv("PROXY", "p3", 1);
  EXPECT_EQ("p3", getproxy().value_or("<none>"));
  setenv("http_proxy", "p2", 1);
  EXPECT_EQ("p2", getproxy().value_or("<none>"));
  setenv("HTTP_PROXY", "", 1);  // set to the empty text still counts
  EXPECT_EQ("", getproxy().value_or("<none>"));
  set_proxyaddr("cmdline:1");
  EXPECT_EQ("cmdline:1", getproxy().value_or("<none>"));
}

// The empty value is still a proxy choice, so the fetch must fail rather than go straight to the
// host; the header then stays without a value.
TEST_F(ProxyEnv, EmptyProxyVariableFailsTheFetchAtResolution) {
  setenv("HTTP_PROXY", "", 1);
  std::optional<std::string> header, body;
  EXPECT_FALSE(httpget("example.test", "/", kFixed + "\r\n\r\n", nullptr, &header, &body));
  EXPECT_FALSE(header.has_value());
}

TEST(ProxySettings, SplitsHostAndPort) {
  static const struct {
    const char* in;
    const char* host;
    unsigned short port;
  } cases[] = {
      {"http://cache:3128/", "cache", 3128},  // trailing slash ignored
      {"HTTP://cache", "cache", 8080},        // scheme matched without regard to case
      {"cache", "cache", 8080},
      {"cache:", "cache", 0},      // no digits after the colon
      {"cache: 81", "cache", 81},  // leading blanks allowed
      {"10.0.0.1:3128", "10.0.0.1", 3128},
      {"", "", 8080},
      {"[::1]:3128", "::1", 3128},  // an IPv6 address in brackets
      {"http://[2001:db8::7]:81/", "2001:db8::7", 81},
      {"[::1]", "::1", 8080},
      {"[::1]3128", "::1", 8080},  // no colon after the bracket: no port
      {"[::1:3128", "[", 0},       // unclosed: split at the first colon, as any other text
  };
  // In the unclosed "[::1:3128" the first colon is at index 1: the host is "[" and the port text
  // ":1:3128" starts with no digit, giving 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Neither starting value is expected by any case, so an output left unwritten shows up as a
    // failure.
    std::string host = "unset";
    unsigned short port = 1;
    getproxysettings(c.in, &host, &port);
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
  }
}

TEST(RequestHeader, FixedTextAndFieldOrder) {
  // Guards the expected text itself: an accidental edit to kFixed that changes its length stops
  // the test here.
  ASSERT_EQ(144u, kFixed.size());
  // An empty list must give the same block as a null one, with no Cookie line; two cookies share
  // one line, joined by "; ".
  const cookielist_t none;
  const cookielist_t one = {"a=1"};
  const cookielist_t two = {"a=1", "b=2"};
  static const struct {
    const char *ua, *ref, *auth;
    const cookielist_t* cl;
    const char* tail;  // after the fixed text
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "\r\nHost: web.test\r\n\r\n"},
      {nullptr, nullptr, nullptr, &none, "\r\nHost: web.test\r\n\r\n"},
      {nullptr, nullptr, nullptr, &one, "\r\nHost: web.test\r\nCookie: a=1\r\n\r\n"},
      {"UA/1", nullptr, nullptr, &two,
       "\r\nUser-Agent: UA/1\r\nHost: web.test\r\nCookie: a=1; b=2\r\n\r\n"},
      {"UA/1", "http://web.test/x", "Basic dTpw", &two,
       "\r\nUser-Agent: UA/1\r\nReferer: http://web.test/x\r\nProxy-Authorization: Basic dTpw"
       "\r\nHost: web.test\r\nCookie: a=1; b=2\r\n\r\n"},
      {nullptr, "http://r/", nullptr, nullptr, "\r\nReferer: http://r/\r\nHost: web.test\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    auto h = buildreqheader("web.test", c.ua, c.ref, c.auth, c.cl);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(kFixed + c.tail, *h);
  }
}

TEST(RequestHeader, RefusesMissingHostAndLineBreakingTexts) {
  EXPECT_FALSE(buildreqheader(nullptr, "UA", nullptr, nullptr, nullptr).has_value());
  // The bad text sits in the second cookie, so checking just the first would not pass.
  const cookielist_t bad_cookie = {"a=1", "b=2\r\nX-Injected: 1"};
  EXPECT_FALSE(buildreqheader("web.test", nullptr, nullptr, nullptr, &bad_cookie).has_value());
  static const struct {
    const char *host, *ua, *ref, *auth;
  } cases[] = {
      {"web.test\r\nX: 1", nullptr, nullptr, nullptr},
      {"web\ttest", nullptr, nullptr, nullptr},
      {"web.test", "UA\nX: 1", nullptr, nullptr},
      {"web.test", nullptr, "http://r/\r", nullptr},
      {"web.test", nullptr, nullptr, "Basic x\x01"},
      {"web.test", "UA\x7f", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.ua ? c.ua : "") + (c.ref ? c.ref : ""));
    // A fresh capture for each case, so a message logged for an earlier one cannot satisfy this
    // check.
    log_capture log(0);
    EXPECT_FALSE(buildreqheader(c.host, c.ua, c.ref, c.auth, nullptr).has_value());
    // Always logged: a browser list with CR LF line ends must not fail every fetch silently.
    EXPECT_NE(std::string::npos,
              log.text().find("a header field holds control characters, request refused\n"));
  }
}

TEST(Credentials, BasicOfTheWholeText) {
  EXPECT_EQ("Basic dXNlcjpwYXNz", basic_credentials("user:pass").value_or("<none>"));
  EXPECT_EQ("Basic Og==", basic_credentials(":").value_or("<none>"));
  EXPECT_FALSE(basic_credentials(nullptr).has_value());
  // 161 bytes encode to 216 base64 characters, long enough for an encoder that wraps its lines to
  // show it. A line break here would make buildreqheader refuse the header.
  auto longer = basic_credentials((std::string(80, 'u') + ":" + std::string(80, 'p')).c_str());
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(std::string::npos, longer->find_first_of("\r\n"));
}

TEST(Credentials, WarnsAboutTextWithoutColonAndStoresIt) {
  const std::string warning =
      "warning: authentication provided is not in the form username:password\n";
  {
    log_capture log(1);
    set_proxyauth("nocolon");
    EXPECT_NE(std::string::npos, log.text().find(warning));
    EXPECT_EQ("nocolon", get_proxyauth().value_or("<none>"));
    set_proxyauth("user:pass");
    // Integer division counts the warnings: one plus a short prefix gives 1, two give at least 2.
    // It holds while any other logged text is shorter than one warning.
    EXPECT_EQ(1u, log.text().size() / warning.size());  // no second warning
  }
  {
    log_capture log(0);
    set_proxyauth("nocolon");
    EXPECT_EQ("", log.text());
  }
  // Clears the stored credentials so that they don't leak into later tests, and shows that null
  // unsets them.
  set_proxyauth(nullptr);
  EXPECT_FALSE(get_proxyauth().has_value());
}

}  // namespace
