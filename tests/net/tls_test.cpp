// tls_test.cpp - the TLS module, its client and server sessions talking over a pair of
// non-blocking sockets: data both ways, close_notify against a cut, the certificate checks with
// OpenSSL's reasons, context failures, and a write to a peer that has gone.
#include "tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "test_certs.h"
#include "unique_fd.h"

namespace {

// Each test builds a client and a server context from generated certificates, joins two sessions
// over one socket pair, and runs the server on its own thread while the client stays on the test
// thread. The two sides need separate threads because a handshake advances only when both take
// part. Session calls are non-blocking steps, so the helpers repeat them through tls_complete
// until they finish, fail or reach the time bound. The server lambda borrows the contexts and the
// socket pair by reference, so a test joins the thread before those locals go out of scope.
constexpr long kWaitMs = 10000;  // a generous bound: nothing here should ever wait that long

// The certificates are made once for the whole suite and shared through the static pointer. Tests
// only take paths from them, so the order of tests doesn't matter; each one checks ok() first, as
// nothing else would work without the files.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = new test_certs(); }
  static void TearDownTestSuite() { delete certs; }
  static test_certs* certs;
};
test_certs* TlsTest::certs = nullptr;

// Owns both descriptors. Sessions get only the raw number from get(), so resetting a member closes
// the socket while its session still exists, which some tests do on purpose.
struct pair_t {
  unique_fd client, server;
};

pair_t socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // The current flags are read first and O_NONBLOCK is added to them, so the other flags stay as
  // they were.
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return {unique_fd(fds[0]), unique_fd(fds[1])};
}

std::unique_ptr<tls_context> client_ctx(const std::string& cafile) {
  std::string why;
  auto c = tls_context::client(cafile.c_str(), &why);
  EXPECT_TRUE(c) << why;
  return c;
}

std::unique_ptr<tls_context> server_ctx(const std::string& cert, const std::string& key) {
  std::string why;
  auto c = tls_context::server(cert.c_str(), key.c_str(), &why);
  EXPECT_TRUE(c) << why;
  return c;
}

// The flag picks the role: true runs connect, false runs accept. Both repeat on the session's own
// descriptor until the handshake ends.
tls_status handshake(tls_session& s, bool client) {
  return tls_complete(s.fd(), kWaitMs, [&] { return client ? s.connect() : s.accept(); });
}

// A write may take only part of the data, so each round offers what is left from `at`. That offset
// moves only after a finished write, so every retry inside tls_complete passes the same pointer
// and length, as OpenSSL expects by default.
void write_all(tls_session& s, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t n = 0;
    ASSERT_EQ(tls_status::done, tls_complete(s.fd(), kWaitMs, [&] {
                return s.write(data.data() + at, data.size() - at, &n);
              }));
    at += n;
  }
}

// Reads until the session ends or fails; the bytes and the status it ended with.
std::pair<std::string, tls_status> read_to_end(tls_session& s) {
  std::string all;
  for (;;) {
    char buf[4096];
    std::size_t n = 0;
    tls_status st = tls_complete(s.fd(), kWaitMs, [&] { return s.read(buf, sizeof buf, &n); });
    if (st != tls_status::done) return {all, st};
    all.append(buf, n);
  }
}

// The request is capped at what is still missing, so later bytes stay in the session: with len 4
// and 3 bytes already read, the next read asks for 1. An early end returns a shorter string, which
// then fails the caller's comparison.
std::string read_exactly(tls_session& s, std::size_t len) {
  std::string all;
  while (all.size() < len) {
    char buf[4096];
    std::size_t n = 0;
    tls_status st = tls_complete(
        s.fd(), kWaitMs, [&] { return s.read(buf, std::min(sizeof buf, len - all.size()), &n); });
    if (st != tls_status::done) break;
    all.append(buf, n);
  }
  return all;
}

TEST_F(TlsTest, DataBothWaysThenCloseNotify) {
  ASSERT_TRUE(certs->ok());
  auto cctx = client_ctx(certs->path("ca.pem"));
  auto sctx = server_ctx(certs->path("site.pem"), certs->path("site.key"));
  pair_t p = socket_pair();
  // A TLS record carries at most 16384 bytes, so the 300004 bytes of the reply need at least 19
  // records.
  const std::string big(300000, 'x');  // many records, and more than a socket buffer holds
  std::thread server([&] {
    tls_session s(*sctx, p.server.get());
    ASSERT_EQ(tls_status::done, handshake(s, false));
    EXPECT_EQ("ping", read_exactly(s, 4));
    write_all(s, "pong" + big);
    EXPECT_EQ(tls_status::done, tls_complete(s.fd(), kWaitMs, [&] { return s.shutdown(); }));
  });
  tls_session c(*cctx, p.client.get());
  ASSERT_TRUE(c.expect_host("www.zarneo.example"));
  ASSERT_EQ(tls_status::done, handshake(c, true)) << c.error();
  write_all(c, "ping");
  // Reading comes before the join: the server can't finish writing until the client drains the
  // socket, so joining first would stall both.
  auto [data, end] = read_to_end(c);
  server.join();
  EXPECT_EQ("pong" + big, data);
  EXPECT_EQ(tls_status::closed, end);
}

TEST_F(TlsTest, AnEndWithoutCloseNotifyIsACut) {
  ASSERT_TRUE(certs->ok());
  auto cctx = client_ctx(certs->path("ca.pem"));
  auto sctx = server_ctx(certs->path("site.pem"), certs->path("site.key"));
  pair_t p = socket_pair();
  std::thread server([&] {
    tls_session s(*sctx, p.server.get());
    ASSERT_EQ(tls_status::done, handshake(s, false));
    write_all(s, "partial");
    p.server.reset();  // the socket closes under the session: no close_notify
  });
  tls_session c(*cctx, p.client.get());
  ASSERT_TRUE(c.expect_host("www.zarneo.example"));
  ASSERT_EQ(tls_status::done, handshake(c, true)) << c.error();
  auto [data, end] = read_to_end(c);
  server.join();
  EXPECT_EQ("partial", data);
  EXPECT_EQ(tls_status::cut, end);
  EXPECT_NE("", c.error());
  EXPECT_EQ(tls_status::failed, c.shutdown());  // nothing more may be sent after a cut
}

TEST_F(TlsTest, CertificateChecks) {
  ASSERT_TRUE(certs->ok());
  static const struct {
    const char* cert;    // the server's, from the script
    const char* host;    // what the client expects
    const char* cafile;  // "": the system's trust store
    // Compared with the whole of error(), not searched for within it.
    const char* reason;  // null: accepted
  } cases[] = {
      {"site", "www.zarneo.example", "ca.pem", nullptr},
      {"site", "wpop7.zarneo.example", "ca.pem", nullptr},
      {"site", "wpop21.tarsia.zarneo.example", "ca.pem", nullptr},
      {"site", "WPOP3.VELMO.ZARNEO.EXAMPLE", "ca.pem", nullptr},  // names ignore case
      {"site", "127.0.0.1", "ca.pem", nullptr},
      {"site", "::1", "ca.pem", nullptr},
      {"site", "wpop1.deep.velmo.zarneo.example", "ca.pem", "hostname mismatch"},  // one label
      {"site", "zarneo.example", "ca.pem", "hostname mismatch"},
      {"site", "127.0.0.2", "ca.pem", "IP address mismatch"},
      {"other", "www.zarneo.example", "ca.pem", "hostname mismatch"},
      {"expired", "www.zarneo.example", "ca.pem", "certificate has expired"},
      {"untrusted", "www.zarneo.example", "ca.pem", "unable to get local issuer certificate"},
      {"site", "www.zarneo.example", "", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host);
    auto cctx = client_ctx(*c.cafile ? certs->path(c.cafile) : "");
    auto sctx = server_ctx(certs->path(std::string(c.cert) + ".pem"),
                           certs->path(std::string(c.cert) + ".key"));
    pair_t p = socket_pair();
    std::thread server([&] {
      tls_session s(*sctx, p.server.get());
      handshake(s, false);  // fails when the client refuses
    });
    // Kept outside the block so that the client session is destroyed before its socket is closed,
    // while the status survives for the check after the join.
    tls_status st;
    {
      tls_session cl(*cctx, p.client.get());
      ASSERT_TRUE(cl.expect_host(c.host));
      st = handshake(cl, true);
      if (c.reason) {
        EXPECT_EQ(c.reason, cl.error());
      }
    }
    p.client.reset();  // lets a server that still waits see the end
    server.join();
    EXPECT_EQ(c.reason ? tls_status::failed : tls_status::done, st);
  }
}

TEST_F(TlsTest, ContextFailuresSayWhy) {
  ASSERT_TRUE(certs->ok());
  const std::string missing = certs->path("missing.pem");
  std::string why;
  EXPECT_FALSE(tls_context::client(missing.c_str(), &why));
  EXPECT_NE(std::string::npos, why.find("cannot read the CA file " + missing)) << why;
  EXPECT_FALSE(tls_context::server(missing.c_str(), certs->path("site.key").c_str(), &why));
  EXPECT_NE(std::string::npos, why.find("cannot read the certificate file " + missing)) << why;
  // Both files exist here; the key belongs to another certificate, so the mismatch itself is what
  // must be reported.
  EXPECT_FALSE(
      tls_context::server(certs->path("site.pem").c_str(), certs->path("other.key").c_str(), &why));
  EXPECT_NE(std::string::npos, why.find("cannot use the key file")) << why;
}

TEST_F(TlsTest, WritingToAPeerThatHasGoneFailsWithoutASignal) {
  ASSERT_TRUE(certs->ok());
  auto cctx = client_ctx(certs->path("ca.pem"));
  auto sctx = server_ctx(certs->path("site.pem"), certs->path("site.key"));
  pair_t p = socket_pair();
  std::thread server([&] {
    tls_session s(*sctx, p.server.get());
    ASSERT_EQ(tls_status::done, handshake(s, false));
    p.server.reset();
  });
  tls_session c(*cctx, p.client.get());
  ASSERT_TRUE(c.expect_host("www.zarneo.example"));
  ASSERT_EQ(tls_status::done, handshake(c, true)) << c.error();
  // Joining first makes sure the server's end is already closed before the first write.
  server.join();
  // A SIGPIPE would end the test program here.
  const std::string block(65536, 'y');
  tls_status st = tls_status::done;
  // write is called directly, without tls_complete, so the loop stops at the first status other
  // than done. At most 100 blocks, 6553600 bytes, are offered; a peer that was still there but not
  // reading would give neither of the accepted results.
  for (int i = 0; i < 100 && st == tls_status::done; ++i) {
    std::size_t n = 0;
    st = c.write(block.data(), block.size(), &n);
  }
  EXPECT_TRUE(st == tls_status::failed || st == tls_status::cut) << static_cast<int>(st);
}

TEST_F(TlsTest, APeerLimitedToTls12IsAccepted) {
  ASSERT_TRUE(certs->ok());
  auto cctx = client_ctx(certs->path("ca.pem"));
  auto sctx = server_ctx(certs->path("site.pem"), certs->path("site.key"));
  // The cap must be set before the server session is created, because a session takes its protocol
  // limits from the context at that moment.
  SSL_CTX_set_max_proto_version(sctx->get(), TLS1_2_VERSION);
  pair_t p = socket_pair();
  std::thread server([&] {
    tls_session s(*sctx, p.server.get());
    EXPECT_EQ(tls_status::done, handshake(s, false));
  });
  tls_session c(*cctx, p.client.get());
  ASSERT_TRUE(c.expect_host("www.zarneo.example"));
  EXPECT_EQ(tls_status::done, handshake(c, true)) << c.error();
  server.join();
}

}  // namespace
