// popserver_signals.cpp - see popserver_signals.h.
#include "popserver_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "popserver.h"

namespace {

int wake_write_fd = -1;  // written by the signal handler only

void wake_listener(int sig) {
  const int saved = errno;
  const char byte = sig == SIGHUP ? POPSERVER_WAKE_REOPEN : POPSERVER_WAKE_STOP;
  // A full pipe drops the byte: the listener has many of them still to read.
  [[maybe_unused]] ssize_t n = ::write(wake_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

int popserver_wake_on_signals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wake_write_fd = ends[1];
  struct sigaction sa {};
  sa.sa_handler = wake_listener;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return ends[0];
}
