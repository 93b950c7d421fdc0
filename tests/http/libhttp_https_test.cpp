// libhttp_https_test.cpp - the fetch engine over TLS against the loopback test server: the
// three framings in memory and streamed, an end without close_notify, a silent server after
// the handshake, CONNECT tunnels through a proxy (407 first), a refused certificate, the
// referrer's scheme; and IPv6: the resolver's order and a proxy on ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "http_fixture.h"
#include "libhttp_internal.h"
#include "log_capture.h"
#include "test_certs.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

// Names the host without a port, and ends with the blank line, so that httpget has only the
// request line to add.
const std::string kHeader = "Host: localhost\r\n\r\n";

struct fetched_t {
  std::optional<std::string> header, body;
};

// No scheme is passed: whether httpget speaks TLS depends on the process-wide setting that trust()
// makes through set_https.
fetched_t fetch() {
  fetched_t f;
  httpget("localhost", "/page", kHeader, nullptr, &f.header, &f.body);
  return f;
}

// Settings as the daemon has them with --https, and no proxy from the environment.
class HttpsTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by all tests of the suite, so a test may read their
  // files but must not change them.
  static void SetUpTestSuite() { certs = new test_certs(); }
  static void TearDownTestSuite() { delete certs; }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with
    // certificates that could not be made.
    ASSERT_TRUE(certs->ok());
    // A proxy named in the environment of the machine could take the requests away from the local
    // server, so the variables are removed before the settings are reset.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "PROXY", "proxy"}) ::unsetenv(name);
    waits_shorten_for_tests(25);
    set_useragent(nullptr);
    set_proxyauth(nullptr);
    set_proxyaddr(nullptr);
    use_proxyauth = 0;
    trust("ca.pem");
  }

  void TearDown() override {
    // A connection kept from this test must not serve a later one, whose server is another. The
    // settings below are process-wide too, and each is put back to its neutral value for the tests
    // that follow.
    http_close_idle();
    std::string why;
    set_https(false, nullptr, &why);
    http_resolve_for_tests(0);
    set_proxyaddr(nullptr);
    set_proxyauth(nullptr);
    use_proxyauth = 0;
  }

  // Switches TLS on with the given file as the only authority named. ASSERT_TRUE returns from this
  // helper alone, but as SetUp calls it, a failure still stops the test before its body.
  void trust(const char* cafile) {
    std::string why;
    ASSERT_TRUE(set_https(true, certs->path(cafile).c_str(), &why)) << why;
  }

  // A test server that speaks TLS on every connection, reached directly through the mapping.
  void direct(const char* cert = "site") {
    // The server has to run before its port is known, so it is created first and the mapping set
    // after it. The mapping leads the name localhost to that port, while requests go on naming the
    // host as usual.
    server = std::make_unique<http_test_server>(std::vector<std::string>{
        "--tls", certs->path(std::string(cert) + ".pem"), certs->path(std::string(cert) + ".key")});
    http_resolve_for_tests(server->port());
  }

  // A test server used as the proxy, speaking TLS inside its CONNECT tunnels.
  void proxied() {
    // Assigning to server also ends the one from an earlier call, so a test that calls direct()
    // and then proxied() has one server at a time.
    server = std::make_unique<http_test_server>(
        std::vector<std::string>{"--tunnel-tls", certs->path("site.pem"), certs->path("site.key")});
    set_proxyaddr(server->proxy().c_str());
  }

  static test_certs* certs;
  std::unique_ptr<http_test_server> server;
};
test_certs* HttpsTest::certs = nullptr;

TEST_F(HttpsTest, FramingsInMemory) {
  direct();
  // Without a length or chunks only close_notify proves that the body is whole, so the same kind
  // of answer succeeds with it and fails after a cut. Where the length was reached ("ok" has its 2
  // bytes), a cut afterwards changes nothing.
  static const struct {
    const char* name;
    std::string answer;               // raw bytes, then close_notify
    bool cut;                         // the connection ends without close_notify
    std::optional<std::string> body;  // nothing: the fetch fails
  } cases[] = {
      {"length", http_answer("200 OK", "Content-Length: 5\r\n", "hello"), false, "hello"},
      {"chunked",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       false, "abcde"},
      {"until close_notify", http_answer("200 OK", "X: y\r\n", "to the end"), false, "to the end"},
      {"until a cut", http_answer("200 OK", "X: y\r\n", "to the cut"), true, std::nullopt},
      {"length, then a cut", http_answer("200 OK", "Content-Length: 2\r\n", "ok"), true, "ok"},
      {"short of its length", http_answer("200 OK", "Content-Length: 9\r\n", "short"), false,
       std::nullopt},
      {"chunked, cut in a chunk",
       http_answer("200 OK", "Transfer-Encoding: chunked\r\n", "9\r\nabc"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = http_raw(c.answer);
    server->queue({c.cut ? http_cut(a) : a});
    auto f = fetch();
    // Header and body succeed or fail together in this table, so the expected body also tells
    // whether a header is due.
    EXPECT_EQ(c.body.has_value(), f.header.has_value());
    EXPECT_EQ(c.body.value_or("<none>"), f.body.value_or("<none>"));
  }
  auto got = server->requests();
  // One request per case, the failed ones included: httpget does not repeat a request once an
  // answer has begun and then broken off.
  ASSERT_EQ(std::size(cases), got.size());
  EXPECT_EQ("GET /page HTTP/1.1\r\n" + kHeader, got[0]);  // origin form, as to any site
}

TEST_F(HttpsTest, StreamedInPiecesOfAtMost64KiB) {
  direct();
  for (const char* framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    server->queue({http_generate(300000, framing)});
    prod_cons_t* p = new_prodcons();
    fetched_t f;
    std::thread producer([&] {
      httpget("localhost", "/page", kHeader, p, &f.header, &f.body);
      // Covers a fetch that returns without ending the channel; the consumer would otherwise have
      // no last result to stop on.
      if (!p->ended) prodcons_fail(p);
    });
    consumed_t c = consume(p);
    producer.join();
    delete_prodcons(p);
    EXPECT_EQ(PRODCONS_END, c.last);
    EXPECT_EQ(300000u, c.joined().size());
    for (const auto& piece : c.pieces) EXPECT_LE(piece.size(), kHttpPiece);
    // The generated byte at position i is i % 256, so the last one is 299999 % 256 = 223. The cast
    // gives it the same signedness as the char it is compared with.
    EXPECT_EQ(static_cast<char>(299999 % 256), c.joined().back());
  }
}

TEST_F(HttpsTest, SilentServerAfterTheHandshakeIsTriedOnFiveConnections) {
  direct();
  server->set_default(http_hang());
  auto f = fetch();
  EXPECT_FALSE(f.header);
  // Tells silence from the other failures: the handshake worked and the request was read, so only
  // the missing answer is left as the cause.
  EXPECT_TRUE(http_timed_out());
  EXPECT_EQ(5u, server->requests().size());
}

// The reason is the fetch's cause, for the one line of the failed command; the HTTP client
// itself writes nothing at level 0.
TEST_F(HttpsTest, RefusedCertificateFailsWithTheReason) {
  // This certificate does not lead to the authority in ca.pem that SetUp trusts, so the handshake
  // has to fail on the client's side.
  direct("untrusted");
  log_capture log(0);
  // Drops any reason still stored for this thread, since the comparison below is with the whole
  // text.
  http_take_failure();
  EXPECT_FALSE(getpage("localhost", "/page", nullptr, 0, nullptr));
  EXPECT_TRUE(server->requests().empty());  // no request ever left over an unchecked line
  EXPECT_EQ(
      "https://localhost/page: TLS handshake with localhost failed: unable to get local issuer "
      "certificate",
      http_take_failure());
  EXPECT_EQ("", http_take_failure());  // taken once
  EXPECT_EQ("", log.text());
}

TEST_F(HttpsTest, TunnelThroughTheProxyWithCredentialsAfterA407) {
  proxied();
  set_proxyauth("u:p");
  // Each entry holds the answer to a CONNECT and what then follows inside the tunnel. The first
  // has nothing to send inside, because a 407 opens no tunnel.
  server->queue({
      http_connect("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
                   http_raw("")),
      http_connect("HTTP/1.1 200 Connection established\r\n\r\n",
                   http_raw(http_answer("200 OK", "Content-Length: 2\r\n", "ok"))),
  });
  std::string ref;
  auto page = getpage("localhost", "/page?x=1", &ref, 1, nullptr);
  EXPECT_EQ("ok", page.value_or("<none>"));
  EXPECT_EQ("https://localhost/page?x=1", ref);
  auto got = server->requests();
  // The two CONNECTs and the GET count as separate requests. Credentials are set from the start
  // but go out only after the proxy has asked, so the first CONNECT lacks them.
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n", got[0]);
  EXPECT_EQ(
      "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n"
      "Proxy-Authorization: Basic dTpw\r\n\r\n",
      got[1]);
  EXPECT_EQ(0u, got[2].rfind("GET /page?x=1 HTTP/1.1\r\n", 0)) << got[2];
  // The GET travels through the tunnel to the site, so a credential line in it would hand the
  // proxy password to the site.
  EXPECT_EQ(std::string::npos, got[2].find("Proxy-Authorization")) << got[2];
}

// A kept connection carries its TLS session (and, through a proxy, its tunnel) to the next
// request: no new handshake, no new CONNECT.
TEST_F(HttpsTest, AKeptConnectionKeepsItsTlsSession) {
  // A stated length lets the client know where the answer ends without a close, which is what
  // makes the connection fit for another request.
  const std::string one = http_answer("200 OK", "Content-Length: 3\r\n", "one");
  const std::string two = http_answer("200 OK", "Content-Length: 3\r\n", "two");
  static const struct {
    const char* name;
    bool proxy;
    std::size_t requests;  // a CONNECT, then the two GETs
  } cases[] = {{"direct", false, 2}, {"in a tunnel", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy) {
      proxied();
      // Only the first answer is wrapped to keep its connection open; the second GET has to arrive
      // on that same connection and so needs no CONNECT answer of its own.
      server->queue({http_connect("HTTP/1.1 200 Connection established\r\n\r\n",
                                  http_keep(http_raw(one))),
                     http_raw(two)});
    } else {
      direct();
      server->queue({http_keep(http_raw(one)), http_raw(two)});
    }
    EXPECT_EQ("one", fetch().body.value_or("<none>"));
    EXPECT_EQ("two", fetch().body.value_or("<none>"));
    // The decisive check: both bodies would also arrive over two connections, but then the count
    // would be 2.
    EXPECT_EQ(1, server->connections());
    auto got = server->requests();
    ASSERT_EQ(c.requests, got.size());
    EXPECT_EQ(0u, got.back().rfind("GET /page HTTP/1.1\r\n", 0)) << got.back();
    // The next case starts another server, so the idle connection, the proxy address and the port
    // mapping of this one are all dropped first.
    http_close_idle();
    set_proxyaddr(nullptr);
    http_resolve_for_tests(0);
  }
}

TEST_F(HttpsTest, ATunnelRefusedByTheProxyIsAFailedAttempt) {
  proxied();
  // Set as the default because the refusal has to meet every attempt. A 502, unlike a 407 with
  // credentials at hand, does not raise the limit of three.
  server->set_default(
      http_connect("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", http_raw("")));
  EXPECT_FALSE(getpage("localhost", "/page", nullptr, 0, nullptr));
  auto got = server->requests();
  ASSERT_EQ(3u, got.size());  // three attempts, each a CONNECT that went no further
  for (const auto& r : got) EXPECT_EQ(0u, r.rfind("CONNECT localhost:443 ", 0)) << r;
}

// --- IPv6 ---------------------------------------------------------------------------------

bool has_ipv6_loopback() {
  // Tries the address instead of asking for a list of interfaces: the zeroed structure leaves the
  // port 0, so the system picks a free one, and the descriptor is closed on return.
  unique_fd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // A machine without IPv6 may fail at the socket already; the test of fd then skips the bind.
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The port sits in a different structure for each family and is stored in network byte order, so
// the family is looked at first and ntohs applied last. Any family but AF_INET is read as IPv6.
unsigned short port_of(const http_addr_t& a) {
  return ntohs(a.addr.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port
                   : reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_port);
}

TEST(HttpResolve, BothFamiliesIpv4First) {
  auto v4 = resolv("127.0.0.1", 80);
  ASSERT_EQ(1u, v4.size());
  EXPECT_EQ(AF_INET, v4[0].addr.ss_family);
  EXPECT_EQ(80, port_of(v4[0]));
  auto v6 = resolv("::1", 443);
  ASSERT_EQ(1u, v6.size());
  EXPECT_EQ(AF_INET6, v6[0].addr.ss_family);
  EXPECT_EQ(443, port_of(v6[0]));
  // A name may resolve to one family or to both, depending on the machine, so the test fixes the
  // order and the port but not the number of addresses.
  auto both = resolv("localhost", 8080);
  ASSERT_FALSE(both.empty());
  // Once an IPv6 address has been seen, an IPv4 one may not follow. A list with one family only
  // passes as well.
  bool seen_v6 = false;
  for (const auto& a : both) {
    if (a.addr.ss_family == AF_INET6) seen_v6 = true;
    if (a.addr.ss_family == AF_INET) {
      EXPECT_FALSE(seen_v6) << "an IPv4 address after an IPv6 one";
    }
    EXPECT_EQ(8080, port_of(a));
  }
  EXPECT_TRUE(resolv("", 80).empty());
}

// Runs without the fixture, so it clears the proxy variables, shortens the waits and resets the
// proxy address itself.
TEST(HttpIpv6, ProxyOnTheIpv6Loopback) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  for (const char* name : {"HTTP_PROXY", "http_proxy", "PROXY", "proxy"}) ::unsetenv(name);
  waits_shorten_for_tests(25);
  http_test_server server({"--ipv6"});
  // The brackets keep the colons of the address apart from the one before the port, and
  // set_proxyaddr has to accept this form.
  ASSERT_EQ(0u, server.proxy().rfind("[::1]:", 0));
  set_proxyaddr(server.proxy().c_str());
  server.queue({http_raw(http_answer("200 OK", "Content-Length: 4\r\n", "six!"))});
  fetched_t f;
  httpget("web.test", "/v6", "Host: web.test\r\n\r\n", nullptr, &f.header, &f.body);
  // Reset before the checks, because a failed ASSERT leaves the test at once and would carry the
  // address into the next one.
  set_proxyaddr(nullptr);
  EXPECT_EQ("six!", f.body.value_or("<none>"));
  auto got = server.requests();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].rfind("GET http://web.test/v6 HTTP/1.1\r\n", 0));
}

}  // namespace
