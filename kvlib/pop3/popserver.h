// popserver.h - the POP3 server: its listener (which serves other services beside POP3), the
// dialogue of one connection and the helpers of the command line. The backend it calls is
// declared in popserver_backend.h.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "metrics.h"
#include "popserver_backend.h"
#include "popstate.h"
#include "socketcommon.h"

class tls_context;

// TLS towards clients: the server context, and the port of implicit TLS (0: none).
struct popserver_tls_t {
  const tls_context* context = nullptr;
  unsigned short pop3s_port = 0;
  std::function<void()> ready;  // called once every port is bound, before the first accept
};

// What the listener is asked through its wake pipe, one byte each (see popserver_start).
constexpr char POPSERVER_WAKE_STOP = 'S';    // stop in order
constexpr char POPSERVER_WAKE_REOPEN = 'R';  // reopen the log file (after it was rotated)

// Another service that the listener serves beside POP3, on the same address, with slots of its
// own in the worker register.
//
// The worker runs in a worker thread of its own, owns the connection it is given, and keeps
// the register told what it does, as the POP3 dialogue does:
//   - before each wait for its client (a command line, a handshake, the rest of a literal)
//     it calls thread_wait_client(evictable), evictable while the client has not logged in
//     (the listener may then close it to make room); false means the daemon stops: end the
//     session without waiting;
//   - once something came (or the wait failed) it calls thread_serve_client() before it
//     serves it; false means the listener has shut the connection down (to make room, or for
//     the stop): end without serving it;
//   - before it closes the connection it calls thread_drop_client(), so that the listener
//     never touches a descriptor that may have been reused; it may give its slot back early
//     with thread_die(pthread_self()) (which forgets the connection too), for instance before
//     a final reply, so that a client that connects right after it finds the slot free.
// A worker may also run its connection as a task of the register (thread_run_task), which
// parks it, with no thread, while it waits for its client; it returns once the task is parked.
// A worker starts as waiting and evictable. When it returns, its slot is given back if it has
// not done so (a parked task's slot is no longer the returning thread's). When the daemon
// stops, workers that wait end at once, and those still busy after 10 seconds have their
// connections reset: their next send or receive fails.
struct popserver_service_t {
  const char* name = "";        // in the log: "IMAP"
  unsigned short port = 0;      // plain connections; 0: none
  unsigned short tls_port = 0;  // implicit TLS: the worker is told to start TLS; 0: none
  int maxthreads = 0;           // the slots of this service, shared by both ports
  std::function<void(sock_ptr, bool implicit_tls)> worker;
  std::string busy_line;  // sent to a newcomer turned away, without CR LF
  metric_service_e counted_as = metric_service_e::imap;  // its connections in the metrics
  metric_service_e counted_as_tls = metric_service_e::imaps;  // those of its TLS port
};

// Binds address:port, then accepts connections, each served by a worker thread while one of
// maxthreads slots is free. With every slot taken, the oldest connection that has not logged in
// (and waits for its client) is closed to make room; a newcomer is turned away only when none
// is. With tls, clients may start TLS with STLS, and a second socket on the same address and
// tls->pop3s_port (when not 0) serves implicit TLS: the handshake comes before the greeting.
// One loop serves both sockets with one register of slots.
//
// Each of services is bound on the same address (its port and its TLS port) and watched by the
// same loop; its connections go to its worker, in a pool of slots of its own in the register
// with the same rules: the oldest of its connections not logged in makes room, and a newcomer
// turned away gets its busy_line. A port that cannot be bound ends the process, as POP3's.
//
// wake_fd (or -1: none), the read end of a non-blocking pipe, is watched along with the
// sockets. POPSERVER_WAKE_STOP stops the server in order: it stops listening, ends the
// sessions that wait for their client, lets commands in progress complete for up to 10
// seconds, then resets the connections of those still busy; so for every service. Returns once
// the workers have ended: 0, or the number of workers that did not end even after their reset.
int popserver_start(const popserver_functions_t* f, const ip_address_t& address,
                    unsigned short port, int maxthreads, const popserver_tls_t* tls = nullptr,
                    int wake_fd = -1, std::span<const popserver_service_t> services = {});

// ---- The dialogue, for the listener and for tests that drive one session directly. ----

// The start record of a worker: its connection, the backend table and the session record.
// Heap-allocated by the listener; the worker takes it over and releases it first thing.
struct triplet_t {
  sock_ptr s;
  const popserver_functions_t* f;
  popstate_t* p;
  const tls_context* tls = nullptr;  // TLS is configured: STLS is offered
  bool implicit_tls = false;         // the handshake comes first (the implicit TLS port)
};

// The worker body: greets, runs the dialogue, has the backend release the session record
// exactly once, closes the connection and marks the worker's slot finished. data is a
// triplet_t*. Returns null.
void* pop3_thread(void* data);

// 1 when the line's first word is the command word, in any mix of upper and lower case: the
// word is followed by a blank or ends the line ("QUITE" is not QUIT).
int matches(const char* rfc_command, const char* received_string);

// Everything after the first blank of src into dest (cut to maxlen - 1 characters), blanks
// included: 0, or 1 when the line has no blank.
int extract_rest(const char* src, std::string& dest, std::size_t maxlen);

// The nth blank-separated parameter of src into dest (cut to maxlen - 1 characters): 0, or 1
// when the line has fewer than n blanks.
int extract_param(int n, const char* src, std::string& dest, std::size_t maxlen);

// The print callback of every POP3 connection: logs the socket layer's reports, with the
// password of a PASS line masked.
void debug(const char* text);
