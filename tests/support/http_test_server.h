// http_test_server.h - starts the scripted loopback HTTP server (http_test_server.py) for a
// test, feeds it answers and reads back the exact bytes of every request it received.
//
// One object per test; the destructor stops the server by its process id. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class http_test_server {
 public:
  // args go to http_test_server.py ("--ipv6", "--tls CERT KEY", "--tunnel-tls CERT KEY").
  // Fails the calling test (ADD_FAILURE) when the server cannot start.
  explicit http_test_server(const std::vector<std::string>& args = {});
  ~http_test_server();
  http_test_server(const http_test_server&) = delete;
  http_test_server& operator=(const http_test_server&) = delete;

  unsigned short port() const { return port_; }
  std::string proxy() const;  // "127.0.0.1:PORT" ("[::1]:PORT" with --ipv6), for set_proxyaddr

  // Answers for the next connections, in order (JSON answer objects, see below).
  void queue(const std::vector<std::string>& answers);
  // The answer once the queue is empty.
  void set_default(const std::string& answer);
  // Every request received so far, byte for byte, in arrival order.
  std::vector<std::string> requests();
  // How many connections the server has accepted.
  int connections();

 private:
  std::string command(const std::string& json);
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  unsigned short port_ = 0;
  bool ipv6_ = false;
};

// Answer objects.
std::string http_raw(const std::string& bytes);  // sent as they are, then the server closes
// The same, in writes of step bytes, pause_ms apart.
std::string http_trickle(const std::string& bytes, std::size_t step, int pause_ms);
std::string http_hang();  // reads the request and never answers
std::string http_auth(const std::string& credentials, const std::string& ok,
                      const std::string& deny);  // ok when Proxy-Authorization matches
std::string http_generate(long long length, const std::string& framing);  // 200 with a body
// answer, ended without close_notify over TLS.
std::string http_cut(const std::string& answer);
// answer, after which the connection stays open for the next request (and answer).
std::string http_keep(const std::string& answer);
// To a CONNECT: reply (raw bytes); after a 2xx reply, then inside the tunnel.
std::string http_connect(const std::string& reply, const std::string& then);
