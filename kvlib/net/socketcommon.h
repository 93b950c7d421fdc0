// socketcommon.h - TCP connections with line-oriented receiving for the POP3 server.
//
// A connection belongs to one thread at a time. Every line sent and received, every notice
// and every failure goes to the connection's print callback ("<- ", "-> ", "?? ", "!! ").
// A failure sets the connection's error latch, after which every send and receive only
// reports a skip: callers test the latch after each step.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "altsocklib.h"
#include "metrics.h"
#include "unique_fd.h"

class tls_context;
class tls_session;

// One connection.
struct sock_state_t {
  sock_state_t(int maxlen, void (*p)(const char*));
  ~sock_state_t();
  sock_state_t(const sock_state_t&) = delete;
  sock_state_t& operator=(const sock_state_t&) = delete;

  unique_fd socket;                           // closed by sock_disconnect or on destruction
  std::string hostname = "localhost";         // the server's name for a client connection
  std::optional<std::string> welcomestring;   // client connections: the server's first line
  std::string ipaddress = "255.255.255.255";  // own address, dotted
  unsigned long realport = 0;                 // own port, host order
  recvbuffer_t prb;
  void (*print)(const char*);  // may be null: reports are then dropped
  int error_occurred = 0;      // the error latch: 1 after the first failure
  int send_timed_out = 0;      // 1 when the latch came from a send time-out (sock_send_timeout)
  int maxlinelen;              // receive buffer size; reports cut to this - 1
  // After sock_start_tls every receive and send goes through this session (and the socket
  // is non-blocking). Declared after socket, so it goes before the socket is closed.
  std::unique_ptr<tls_session> tls;
  long send_ms = -1;          // the send time-out of sock_send_timeout; negative: none
  bool peer_loopback = true;  // accepted connections: the peer has a loopback address
  // Accepted connections: the peer's address as inet_ntop writes it (an IPv4 client of an
  // IPv6 socket as IPv4), empty when it has none (a socket pair).
  std::string peer_address;
  // The number the listener gave the connection at accept (0: none), shown as "[N] " in front
  // of every report and every log line of the connection.
  unsigned long connection = 0;
  metrics_connection_t counted;  // the listener's connections: open under their service
};

using sock_ptr = std::unique_ptr<sock_state_t>;

// "cannot listen on A:P: reason\n" for a bind that failed with errno error, with a hint for a
// port below 1024 that a user other than root may not bind.
std::string bind_failure_text(const ip_address_t& a, unsigned short port, int error, bool root);

// A listening socket on bind_add:port (network-order address, host-order port). When the
// address cannot be bound: bind_failure_text on standard error (and in the log) and exit status 1;
// when listening fails: exit status 1.
sock_ptr sock_bind(in_addr_t bind_add, unsigned short port, int maxlinelen,
                   void (*print)(const char*));
// As above, for an IPv4 or an IPv6 address.
sock_ptr sock_bind(const ip_address_t& bind_add, unsigned short port, int maxlinelen,
                   void (*print)(const char*));

// Waits for the next client; its connection, or null when accepting failed (not reported).
sock_ptr sock_listen(sock_state_t* listener);

// A client connection to hostname:port with the server's first line in welcomestring; when
// opening fails the failure is reported and the latch set, and the record is still returned.
sock_ptr sock_connect(const char* hostname, unsigned short port, int maxlinelen,
                      void (*print)(const char*));

// A connection record for a descriptor that is already connected (it takes the descriptor);
// the address is not queried, so any connected stream socket will do. A peer without an IP
// address (a socket pair) counts as a loopback peer.
sock_ptr sock_adopt(int fd, int maxlinelen, void (*print)(const char*));

// Closes the connection ("socketclose" is reported when the close fails) and releases it.
// With TLS, close_notify goes first unless the connection has failed.
void sock_disconnect(sock_ptr s);

// Sends text followed by CR LF.
void sock_send(sock_state_t* s, std::string_view text);

// Sends text unchanged. Its report gives only its size ("-> [N bytes]"): raw sends carry
// message text, which stays out of the log.
void sock_sendraw(sock_state_t* s, std::string_view text);

// Receives one line into buffer (see recvstring); a negative result sets the latch.
int sock_receive(sock_state_t* s, char* buffer, int maxlen);

// As sock_receive, waiting at most timeout seconds for each read (-2 on time-out).
int sock_receive_with_timeout(sock_state_t* s, char* buffer, int maxlen, int timeout);

// Reports a notice ("?? ").
void sock_info(std::string_view text, sock_state_t* s);

// Reports the failure of step with its result code ("!! ") and sets the latch.
void sock_error(const char* step, int code, sock_state_t* s);

// Fills ipaddress and realport from the socket's own address.
void get_info(sock_state_t* s);

// Resets the connection at once (SO_LINGER with no linger time, then close, without an
// orderly shutdown before it, nor a TLS close_notify) and sets the latch: the peer sees an
// error, never a clean end.
// Used when an answer has begun and cannot be completed.
void sock_abort(sock_state_t* s);

// As sock_receive, for a whole line that must be complete within the given milliseconds
// (however slowly its bytes come): -2 when it is not, reported as a time-out with the latch.
int sock_receive_within(sock_state_t* s, char* buffer, int maxlen, long milliseconds);

// Every later send on s fails (and sets the latch) when the peer takes in nothing for the
// given milliseconds. 0, or -1 when the option cannot be set.
int sock_send_timeout(sock_state_t* s, long milliseconds);

// Runs the server side of a TLS handshake on s, complete within the given milliseconds, after
// which every receive and send of s goes through TLS. Bytes received before it and not yet
// handed out are dropped first: they were sent in the clear and are never read as if they had
// come through TLS. 0; or -1 (-2 when it did not complete in time) with the failure reported,
// the latch set and *why holding OpenSSL's reason.
int sock_start_tls(sock_state_t* s, const tls_context& ctx, long milliseconds, std::string* why);

// Whether input has arrived that a receive would hand out without reading the socket (in the
// receive buffer, or decrypted in the TLS session).
bool sock_input_pending(const sock_state_t* s);
