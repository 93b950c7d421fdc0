// metrics_http.h - the metrics endpoint: a tiny HTTP/1.1 server that answers GET /metrics with
// the text its owner makes, on a thread of its own.
//
// One client at a time, each closed after its answer: a request must come whole within
// metrics_http_request_seconds and within metrics_http_header_limit bytes, or it is answered
// with an error (or dropped, when it does not come in time). The endpoint reads nothing but the
// request line; its answers carry no secret, yet it should stay on a private address.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "altsocklib.h"
#include "unique_fd.h"

inline constexpr std::size_t metrics_http_header_limit = 4096;
inline constexpr long metrics_http_request_seconds = 5;

// The answer to one request header (up to and including its blank line), whole: 200 with
// body() for GET /metrics (a query is ignored), 405 for another method, 404 for another path,
// 400 for a header that is no HTTP/1.x request.
std::string metrics_http_answer(std::string_view header, const std::function<std::string()>& body);

class metrics_http_t {
 public:
  // Binds address:port (a port that cannot be bound ends the process, as the mail ports do),
  // then serves in its thread, calling body there for each scrape. body must outlive this.
  metrics_http_t(const ip_address_t& address, unsigned short port,
                 std::function<std::string()> body);
  ~metrics_http_t();  // stops the thread, leaving a request being served unanswered
  metrics_http_t(const metrics_http_t&) = delete;
  metrics_http_t& operator=(const metrics_http_t&) = delete;

 private:
  void run();
  void serve(unique_fd client);

  std::function<std::string()> body_;
  unique_fd listener_;
  unique_fd wake_read_, wake_write_;
  std::thread thread_;  // last: starts once everything above is set
};
