// fuzz_pop3.cpp - the POP3 dialogue over a socket pair with the in-memory test backend: the
// input is everything the client sends. A writer thread sends it and then closes the client's
// sending side, the fuzzer reads whatever the server answers until it closes, and the worker
// must end on its own (a hang is a finding, through libFuzzer's time-out).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log.h"
#include "pop3_mailbox_backend.h"
#include "popserver.h"
#include "popstate.h"
#include "unique_fd.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_pop3: %s\n", what);
  std::abort();
}

// Sends all of data, stopping early when the server has closed. libFuzzer's time-out alarm
// interrupts system calls, so EINTR is retried here and in the reading below.
void send_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  log_init("/dev/null", 0);
  pop3_test_mailbox& box = pop3_test_box();
  box.messages = {
      {"u1", "Subject: one\r\n\r\nbody\r\n"},
      {"u2", "Subject: two\r\n\r\n.dot first\r\nline 2\r\n..\r\nline 4\r\n"},
      {"u3", std::string(300, 'a') + "\r\n.\r\n" + std::string(300, 'b')},
      {"u4", "Subject: fails\r\n\r\n" + std::string(100, 'c') + "\r\n"},
  };
  box.piece_size = 16;
  box.fail_message = 4;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  int sv[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair failed");
  unique_fd client(sv[1]);
  const popserver_functions_t* f = pop3_test_functions();
  auto* start = new triplet_t{sock_adopt(sv[0], 1024, debug), f, new_popstate_t(f->new_other)};
  std::thread worker(pop3_thread, start);

  std::thread writer([&] {
    send_all(client.get(), data, size);
    ::shutdown(client.get(), SHUT_WR);
  });
  char buf[4096];
  std::size_t answered = 0;
  for (;;) {
    ssize_t n = ::read(client.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's own timer signal
    if (n <= 0) break;
    answered += static_cast<std::size_t>(n);
  }
  writer.join();
  worker.join();
  check(answered > 0, "no greeting");

  pop3_test_mailbox& box = pop3_test_box();
  check(box.created.load() == box.released.load(), "session record not released exactly once");
  std::lock_guard<std::mutex> g(box.mutex);
  box.deleted.clear();
  return 0;
}
