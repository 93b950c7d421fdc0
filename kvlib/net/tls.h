// tls.h - TLS over a connected non-blocking socket, with OpenSSL: client contexts (TLS 1.2 or
// newer, the system's trust store or a CA file, SNI and host-name checks), server contexts (a
// certificate and its key), and sessions whose every step returns at once, saying what it
// waits for, so that the caller waits on the socket with its own time-outs.
//
// A context may be shared by any number of threads once made; a session belongs to one thread
// at a time. Nothing here logs: a failure's reason (OpenSSL's text) is kept for the caller.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

// What one step of a session came to.
enum class tls_status {
  done,        // the step is complete (for read: bytes arrived)
  want_read,   // wait until the socket is readable, then repeat the step
  want_write,  // wait until the socket is writable, then repeat the step
  closed,      // the peer ended the session properly (close_notify)
  cut,         // the connection ended without close_notify: the data may be incomplete
  failed,      // an error, a refused certificate among them; error() tells why
};

class tls_context {
 public:
  // A client context: TLS 1.2 or newer, peers checked against the CAs of cafile, or against
  // the system's trust store when cafile is null or empty. Null on failure, *why saying why.
  static std::unique_ptr<tls_context> client(const char* cafile, std::string* why);

  // A server context with the certificate chain of certfile and the private key of keyfile.
  // Null on failure (unreadable files, a key that does not match), *why saying why.
  static std::unique_ptr<tls_context> server(const char* certfile, const char* keyfile,
                                             std::string* why);

  ~tls_context();
  tls_context(const tls_context&) = delete;
  tls_context& operator=(const tls_context&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit tls_context(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// One TLS session over the connected socket fd, which it neither owns nor closes: the socket
// must stay open while the session lives. Sends and receives never raise SIGPIPE.
class tls_session {
 public:
  tls_session(const tls_context& ctx, int fd);
  ~tls_session();
  tls_session(const tls_session&) = delete;
  tls_session& operator=(const tls_session&) = delete;

  // Whether the session could be made (error() tells why not).
  bool ok() const { return ssl_ != nullptr; }

  // Client only, before connect: the host name sent as SNI that the peer's certificate must
  // carry (an IP address literal is checked against the certificate's addresses, no SNI).
  bool expect_host(const std::string& host);

  // One step of the handshake, as client or as server.
  tls_status connect();
  tls_status accept();

  // One receive of up to len bytes into out (*got bytes when done), or one send of up to len
  // bytes (*sent when done; a part may go).
  tls_status read(char* out, std::size_t len, std::size_t* got);
  tls_status write(const char* data, std::size_t len, std::size_t* sent);

  // One step of sending close_notify: done once it has gone (the peer's is not awaited);
  // failed after a failure or a cut, when nothing more may be sent.
  tls_status shutdown();

  // Why the last step failed or was cut: OpenSSL's reason (a certificate check's own text
  // when the certificate was refused).
  const std::string& error() const { return error_; }

  int fd() const { return fd_; }

  // Decrypted bytes that a read would return without waiting for the socket.
  std::size_t pending() const {
    return ssl_ != nullptr ? static_cast<std::size_t>(SSL_pending(ssl_)) : 0;
  }

 private:
  tls_status finish(int ret);
  SSL* ssl_ = nullptr;
  int fd_;
  bool broken_ = false;  // a failure or a cut: nothing more may be sent
  std::string error_;
};

// Waits until fd is ready for what status asks (want_read or want_write), at most ms:
// 1 ready, 0 timed out, -1 the wait failed.
int tls_poll(int fd, tls_status status, long ms);

// Repeats step (a call of one session method) until it no longer asks to wait, waiting with
// tls_poll at most ms each time. A wait that times out gives failed.
template <typename Step>
tls_status tls_complete(int fd, long ms, Step step) {
  for (;;) {
    tls_status s = step();
    if (s != tls_status::want_read && s != tls_status::want_write) return s;
    if (tls_poll(fd, s, ms) != 1) return tls_status::failed;
  }
}
