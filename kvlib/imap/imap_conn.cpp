// imap_conn.cpp - see imap_conn.h.
#include "imap_conn.h"

#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tls.h"

namespace {

constexpr std::size_t kReadBlock = 16 * 1024;

using clock_type = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting for ever.
long milliseconds_left(clock_type::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
  return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// 1 readable, 0 timed out, -1 failed.
int wait_readable(int fd, short events, long milliseconds) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(milliseconds));
  while (r < 0 && errno == EINTR);
  return r;
}

// Keeps a SIGPIPE that a send to a connection the client has closed raises in this thread
// from reaching the process (sendfile has no MSG_NOSIGNAL): blocked while it lives, and taken
// if one came.
class sigpipe_held {
 public:
  sigpipe_held() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~sigpipe_held() {
    sigset_t pending;
    sigpending(&pending);
    // The signal is taken only if the thread had not blocked SIGPIPE beforehand; a caller that had
    // keeps its pending signal. Taking it must come before the old mask returns, or it would be
    // delivered at that moment.
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&before_, SIGPIPE) == 0) {
      const timespec now{0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  sigpipe_held(const sigpipe_held&) = delete;
  sigpipe_held& operator=(const sigpipe_held&) = delete;

 private:
  sigset_t pipe_{}, before_{};
};

}  // namespace

void imap_conn::line(std::string_view text) {
  out_.append(text);
  out_.append("\r\n");
  if (out_.size() >= kFlushAt) flush();
}

void imap_conn::raw(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() >= kFlushAt) flush();
}

void imap_conn::flush() {
  if (out_.empty()) return;
  if (!broken()) sock_sendraw(s_, out_);
  // The buffer is emptied on a broken connection too, so replies nobody can receive do not pile
  // up.
  out_.clear();
  // One large reply should not pin its memory for the session: capacity above 256 KiB is given
  // back.
  if (out_.capacity() > 4 * kFlushAt) out_.shrink_to_fit();
}

bool imap_conn::send_file(int fd, std::uint64_t offset, std::uint64_t length) {
  if (!s_->tls && length > kFileBlock) {
    flush();
    return send_file_plain(fd, offset, length);
  }
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileBlock));
    if (!append_file(fd, offset, n)) return false;
    offset += n;
    length -= n;
  }
  return !broken();
}

bool imap_conn::append_file(int fd, std::uint64_t offset, std::size_t length) {
  if (broken()) return false;
  const std::size_t at = out_.size();
  out_.resize(at + length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out_.data() + at + got, length - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the file is shorter than its literal said: it cannot be completed
      out_.resize(at);
      sock_abort(s_);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  if (out_.size() >= kFlushAt) flush();
  return true;
}

// Without TLS the kernel copies the file to the socket itself (sendfile), with the socket's
// send time-out as for every other send.
bool imap_conn::send_file_plain(int fd, std::uint64_t offset, std::uint64_t length) {
  if (broken()) return false;
  sigpipe_held held;
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const std::size_t want = length < (1u << 30) ? static_cast<std::size_t>(length) : 1u << 30;
    // sendfile advances at by what it sent, so a partial send resumes at the right byte with only
    // length to adjust.
    const ssize_t n = ::sendfile(s_->socket.get(), fd, &at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {  // the file is shorter than its literal said: it cannot be completed
      sock_abort(s_);
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) s_->send_timed_out = 1;
      sock_error("sendfile", -1, s_);
      return false;
    }
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

void imap_conn::consume(std::size_t n) {
  // Views obtained from input() must not be used after this, as the buffer may be cleared.
  in_pos_ += n;
  if (in_pos_ >= in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
}

void imap_conn::trim() {
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  in_.shrink_to_fit();
  out_.shrink_to_fit();
}

void imap_conn::drop_input() {
  in_.clear();
  in_pos_ = 0;
}

bool imap_conn::input_waiting() const {
  if (in_pos_ < in_.size()) return true;
  // Bytes already decrypted inside TLS do not show up in poll on the socket, so they are asked for
  // first.
  if (s_->tls && s_->tls->pending() > 0) return true;
  return wait_readable(s_->socket.get(), POLLIN, 0) != 0;
}

long imap_conn::read_some(char* buf, std::size_t n, long milliseconds) {
  // Returns the byte count, 0 when the peer has closed, -1 on failure and -2 on time-out. The
  // fixed end time keeps several TLS rounds within one limit.
  const auto end = clock_type::now() + std::chrono::milliseconds(milliseconds);
  if (s_->tls) {
    for (;;) {
      std::size_t got = 0;
      const tls_status st = s_->tls->read(buf, n, &got);
      if (st == tls_status::done) return static_cast<long>(got);
      if (st == tls_status::closed || st == tls_status::cut) return 0;
      if (st == tls_status::failed) return -1;
      // TLS may need the socket readable or writable to go on; st says which.
      const int w = tls_poll(s_->tls->fd(), st, milliseconds_left(end));
      if (w == 0) return -2;
      if (w < 0) return -1;
    }
  }
  const int w = wait_readable(s_->socket.get(), POLLIN, milliseconds);
  if (w == 0) return -2;
  if (w < 0) return -1;
  ssize_t r;
  do r = ::recv(s_->socket.get(), buf, n, 0);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<long>(r);
}

imap_conn::read_e imap_conn::fill(long milliseconds) {
  if (broken()) return READ_CLOSED;
  char buf[kReadBlock];
  const long r = read_some(buf, sizeof buf, milliseconds < 0 ? 0 : milliseconds);
  if (r == -2) return READ_TIMEOUT;
  if (r <= 0) {
    // A close or failure latches the error, while a time-out leaves the connection usable for
    // another fill.
    s_->error_occurred = 1;
    return READ_CLOSED;
  }
  if (in_pos_ > 0 && in_pos_ == in_.size()) drop_input();
  in_.append(buf, static_cast<std::size_t>(r));
  return READ_OK;
}
