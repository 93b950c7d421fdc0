// popserver.h - the POP3 server: its listener, the dialogue of one connection and the helpers
// of the command line. The backend it calls is declared in popserver_backend.h.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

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

// Binds address:port, then accepts connections, each served by a worker thread while one of
// maxthreads slots is free. With every slot taken, the oldest connection that has not logged in
// (and waits for its client) is closed to make room; a newcomer is turned away only when none
// is. With tls, clients may start TLS with STLS, and a second socket on the same address and
// tls->pop3s_port (when not 0) serves implicit TLS: the handshake comes before the greeting.
// One loop serves both sockets with one register of slots.
//
// wake_fd (or -1: none), the read end of a non-blocking pipe, is watched along with the
// sockets. POPSERVER_WAKE_STOP stops the server in order: it stops listening, ends the
// sessions that wait for their client, lets commands in progress complete for up to 10
// seconds, then resets the connections of those still busy. Returns once the workers have
// ended: 0, or the number of workers that did not end even after their reset.
int popserver_start(const popserver_functions_t* f, const ip_address_t& address,
                    unsigned short port, int maxthreads, const popserver_tls_t* tls = nullptr,
                    int wake_fd = -1);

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
