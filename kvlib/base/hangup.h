// hangup.h - whether the client that a thread's command is for has hung up.
//
// Thread-local, like deadline.h: a POP3 worker names its client's connection when it has read a
// command line, and every wait for the web site in that thread gives up once that client has
// gone, so that a client that leaves frees its worker at once, however it leaves.
#pragma once

// Whether the peer of the connected socket fd has hung up: an error or a reset, or the end of
// its stream with nothing left to read. Pending input is no hang-up (a client that sent more
// commands and then closed its side still reads the answers), except with tls: TLS ends with a
// close_notify record before the end of the stream, so there the end of the peer's sending side
// is a hang-up whatever is left unread. Does not wait; false for fd < 0.
bool hangup_seen(int fd, bool tls = false);

// Watches fd (negative: nothing), a TLS connection when tls, for this thread's current
// command; forgets an earlier hang-up.
void hangup_watch(int fd, bool tls = false);

// The descriptor this thread watches, or -1.
int hangup_watched_fd();

// Whether this thread's watched client has hung up. Once seen, it stays seen for the command.
bool hangup_client_gone();

// Suspends the watch for the scope's life, for work that must be done whether or not the client
// still listens (the deletion that a QUIT asked for); restores it after.
class hangup_unwatched_scope {
 public:
  hangup_unwatched_scope();
  ~hangup_unwatched_scope();
  hangup_unwatched_scope(const hangup_unwatched_scope&) = delete;
  hangup_unwatched_scope& operator=(const hangup_unwatched_scope&) = delete;

 private:
  int saved_fd_;
  bool saved_tls_;
  bool saved_gone_;
};
