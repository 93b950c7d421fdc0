// hangup.cpp - see hangup.h.
#include "hangup.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "log.h"

namespace {
thread_local int watched = -1;
thread_local bool watched_tls = false;
thread_local bool gone = false;
}  // namespace

bool hangup_seen(int fd, bool tls) {
  if (fd < 0) return false;
  // On Linux an end of stream always comes with POLLIN: only a look at the data tells a
  // closed stream from pending input.
  pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (tls && (pfd.revents & POLLRDHUP)) return true;
  if (!(pfd.revents & (POLLIN | POLLRDHUP))) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // the end of the stream, and nothing before it
    if (n > 0) return false;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset, or another error
  }
}

void hangup_watch(int fd, bool tls) {
  watched = fd;
  watched_tls = tls;
  gone = false;
}

int hangup_watched_fd() {
  return watched;
}

bool hangup_client_gone() {
  if (gone) return true;
  if (!hangup_seen(watched, watched_tls)) return false;
  gone = true;
  KV_INFO("SOCK", "The client hung up while its command waits for the web site\n");
  return true;
}

hangup_unwatched_scope::hangup_unwatched_scope()
    : saved_fd_(watched), saved_tls_(watched_tls), saved_gone_(gone) {
  watched = -1;
  gone = false;
}

hangup_unwatched_scope::~hangup_unwatched_scope() {
  watched = saved_fd_;
  watched_tls = saved_tls_;
  gone = saved_gone_;
}
