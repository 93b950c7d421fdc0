// tls.cpp - see tls.h.
//
// Sessions talk to their socket through a BIO of their own that sends with MSG_NOSIGNAL (the
// daemon never ignores SIGPIPE, and a peer that has gone must give an error, not end it) and
// that remembers the end of the stream, so that OpenSSL can tell a missing close_notify.
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// One per BIO: the session's constructor allocates it and bio_destroy frees it. The descriptor is
// only borrowed, so freeing this leaves the socket open. bio_read sets eof, and bio_ctrl hands it
// to OpenSSL.
struct sock_bio_t {
  int fd;
  bool eof = false;
};

sock_bio_t* bio_sock(BIO* b) {
  return static_cast<sock_bio_t*>(BIO_get_data(b));
}

// Returns what the socket took, possibly less than len. The retry flag tells a full socket from a
// real failure: with it SSL_get_error reports a wait, without it an error. It is cleared first so
// that a flag left by an earlier call can't make a failure look like a wait.
int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(bio_sock(b)->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bio_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(bio_sock(b)->fd, out, static_cast<std::size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // A zero return carries no retry flag, so the end of the stream is never taken for a wait.
      bio_sock(b)->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// BIO lengths are int, so a longer text is cut to INT_MAX rather than wrapping to a negative
// length.
int bio_puts(BIO* b, const char* text) {
  return bio_write(b, text, static_cast<int>(std::min<std::size_t>(std::strlen(text), INT_MAX)));
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, so a flush has nothing to do, but it must report success: OpenSSL
    // flushes during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return bio_sock(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_data(b, nullptr);
  // OpenSSL refuses reads and writes on a BIO that is not initialised, so none can reach the null
  // data before the session's constructor attaches a sock_bio_t.
  BIO_set_init(b, 0);
  return 1;
}

int bio_destroy(BIO* b) {
  // The data is still null when SSL_new failed and the constructor frees the bare BIO; deleting
  // null does nothing.
  delete bio_sock(b);
  BIO_set_data(b, nullptr);
  return 1;
}

// The method table, made once for the process (a static local: safe for concurrent first use).
const BIO_METHOD* sock_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kvsocket");
    if (bm == nullptr) return bm;
    BIO_meth_set_write(bm, bio_write);
    BIO_meth_set_read(bm, bio_read);
    BIO_meth_set_puts(bm, bio_puts);
    BIO_meth_set_ctrl(bm, bio_ctrl);
    BIO_meth_set_create(bm, bio_create);
    BIO_meth_set_destroy(bm, bio_destroy);
    return bm;
  }();
  return m;
}

// The oldest OpenSSL error queued on this thread as text, or fallback when there is none.
std::string queued_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // Only the oldest error is told. The rest are dropped so that they can't be taken for the reason
  // of a later failure on this thread.
  ERR_clear_error();
  return buf;
}

SSL_CTX* new_ctx(const SSL_METHOD* method, std::string* why) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    *why = queued_error("cannot make a TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A write may send part of the buffer, and be repeated from a moved buffer after a wait.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

std::unique_ptr<tls_context> tls_context::client(const char* cafile, std::string* why) {
  SSL_CTX* ctx = new_ctx(TLS_client_method(), why);
  if (ctx == nullptr) return nullptr;
  // From here c owns ctx, so each early return below frees it.
  std::unique_ptr<tls_context> c(new tls_context(ctx));
  // The handshake fails unless the server's chain verifies. This says nothing about whose
  // certificate it is: the name is checked only after expect_host.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (cafile != nullptr && *cafile != '\0') {
    // A given CA file stands in place of the system's store, which is then not loaded at all.
    if (SSL_CTX_load_verify_locations(ctx, cafile, nullptr) != 1) {
      *why = std::string("cannot read the CA file ") + cafile + ": " +
             queued_error("no certificate in it");
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    *why = "cannot load the system's trust store: " + queued_error("unknown reason");
    return nullptr;
  }
  return c;
}

std::unique_ptr<tls_context> tls_context::server(const char* certfile, const char* keyfile,
                                                 std::string* why) {
  SSL_CTX* ctx = new_ctx(TLS_server_method(), why);
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<tls_context> c(new tls_context(ctx));
  if (SSL_CTX_use_certificate_chain_file(ctx, certfile) != 1) {
    *why = std::string("cannot read the certificate file ") + certfile + ": " +
           queued_error("no certificate in it");
    return nullptr;
  }
  // The certificate is loaded before the key, so that the key can be checked against it.
  if (SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *why = std::string("cannot use the key file ") + keyfile + ": " +
           queued_error("the key does not match the certificate");
    return nullptr;
  }
  return c;
}

tls_context::~tls_context() {
  SSL_CTX_free(ctx_);
}

tls_session::tls_session(const tls_context& ctx, int fd) : fd_(fd) {
  ERR_clear_error();
  const BIO_METHOD* m = sock_method();
  BIO* bio = m != nullptr ? BIO_new(m) : nullptr;
  ssl_ = bio != nullptr ? SSL_new(ctx.get()) : nullptr;
  // On failure ssl_ stays null and ok() gives false. The handshake, read and write steps don't
  // test for that, so callers check ok() first. BIO_free accepts the null left when no BIO could
  // be made.
  if (ssl_ == nullptr) {
    BIO_free(bio);
    error_ = queued_error("cannot make a TLS session");
    return;
  }
  BIO_set_data(bio, new sock_bio_t{fd});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference, owned by the session from now on
}

tls_session::~tls_session() {
  // Also frees the BIO, and through bio_destroy its sock_bio_t. No close_notify is sent here; that
  // takes an earlier shutdown().
  SSL_free(ssl_);
}

bool tls_session::expect_host(const std::string& host) {
  ERR_clear_error();
  in6_addr a6;
  in_addr a4;
  bool literal =
      inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  bool set = false;
  if (literal) {
    set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    // A wildcard must fill its whole label: "*" can match, "w*" can't.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set =
        SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
  }
  if (!set) error_ = queued_error("cannot set the expected host name");
  return set;
}

// Turns the result of an SSL call into a status. SSL_get_error also looks at the thread's error
// queue, so each step empties the queue and zeroes errno just before its call; otherwise an old
// error could be blamed on this step.
tls_status tls_session::finish(int ret) {
  int saved_errno = errno;
  int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_NONE:
      return tls_status::done;
    case SSL_ERROR_WANT_READ:
      return tls_status::want_read;
    case SSL_ERROR_WANT_WRITE:
      return tls_status::want_write;
    case SSL_ERROR_ZERO_RETURN:
      return tls_status::closed;
    case SSL_ERROR_SYSCALL:
      // With errno still 0 no system call failed, so the stream simply ended.
      error_ = queued_error(saved_errno != 0 ? std::strerror(saved_errno)
                                             : "the connection ended without close_notify");
      broken_ = true;
      return tls_status::cut;
    default:
      break;
  }
  // Peeked, not taken: queued_error below still needs the entry for its text. An end without
  // close_notify can arrive here as a library error as well as through SSL_ERROR_SYSCALL, and both
  // give cut.
  unsigned long last = ERR_peek_last_error();
  bool eof = ERR_GET_LIB(last) == ERR_LIB_SSL &&
             ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  long verify = SSL_get_verify_result(ssl_);
  // A refused certificate is explained by the verifier's own text, which says more than the
  // general handshake error in the queue.
  if (verify != X509_V_OK) {
    error_ = X509_verify_cert_error_string(verify);
    ERR_clear_error();
  } else {
    error_ = queued_error("TLS failure");
  }
  broken_ = true;
  return eof ? tls_status::cut : tls_status::failed;
}

tls_status tls_session::connect() {
  ERR_clear_error();
  errno = 0;
  return finish(SSL_connect(ssl_));
}

tls_status tls_session::accept() {
  ERR_clear_error();
  errno = 0;
  return finish(SSL_accept(ssl_));
}

tls_status tls_session::read(char* out, std::size_t len, std::size_t* got) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  int ret = SSL_read_ex(ssl_, out, len, &n);
  *got = n;
  return ret == 1 ? tls_status::done : finish(ret);
}

tls_status tls_session::write(const char* data, std::size_t len, std::size_t* sent) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  // With partial writes on, success may cover only the first part: if 16384 of 40000 bytes go,
  // *sent is 16384 and the caller sends the remaining 23616 itself.
  int ret = SSL_write_ex(ssl_, data, len, &n);
  *sent = n;
  return ret == 1 ? tls_status::done : finish(ret);
}

tls_status tls_session::shutdown() {
  // After a fatal error or a cut OpenSSL must not be asked to send anything more.
  if (broken_) return tls_status::failed;
  if (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) return tls_status::done;
  ERR_clear_error();
  errno = 0;
  int ret = SSL_shutdown(ssl_);
  // 0 means the peer's close_notify has not been seen yet, 1 that both sides have closed; either
  // is enough here.
  if (ret >= 0) return tls_status::done;
  return finish(ret);
}

int tls_poll(int fd, tls_status status, long ms) {
  pollfd pfd{fd, static_cast<short>(status == tls_status::want_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    // A negative ms becomes 0, a check without waiting, since poll would take a negative time as
    // no limit.
    int n = ::poll(&pfd, 1, static_cast<int>(std::clamp<long>(ms, 0, INT_MAX)));
    // An error or hang-up on the socket also counts as ready; the repeated step then meets it and
    // reports it.
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}
