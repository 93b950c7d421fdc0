// The metrics endpoint: the answers to requests, and the server on a loopback port (a scrape,
// a request too large, a client that never sends, the stop).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "metrics_http.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

std::string body() {
  return "m_total 1\n";
}

TEST(MetricsHttp, Answers) {
  static const struct {
    const char* request;
    const char* status;  // the first line of the answer
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET http://h/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {" GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = metrics_http_answer(c.request, body);
    EXPECT_EQ(c.status, answer.substr(0, answer.find("\r\n")));
    EXPECT_NE(std::string::npos, answer.find("\r\nConnection: close\r\n"));
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    const std::string content = answer.substr(end + 4);
    EXPECT_NE(std::string::npos,
              answer.find("\r\nContent-Length: " + std::to_string(content.size()) + "\r\n"));
    if (std::string(c.status).ends_with("200 OK")) {
      EXPECT_EQ(body(), content);
      EXPECT_NE(std::string::npos,
                answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    }
  }
  EXPECT_NE(std::string::npos,
            metrics_http_answer("PUT /metrics HTTP/1.1\r\n\r\n", body).find("\r\nAllow: GET\r\n"));
}

unsigned short free_port() {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len));
  return ntohs(a.sin_port);
}

unique_fd connect_to(unsigned short port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends request and reads until the server closes.
std::string scrape(unsigned short port, const std::string& request) {
  unique_fd fd = connect_to(port);
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

class MetricsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    waits_shorten_for_tests(25);  // the 5-second request limit takes 200 ms
    port_ = free_port();
    server_ = std::make_unique<metrics_http_t>(ip_address_v4(htonl(INADDR_LOOPBACK)), port_, [this] {
      ++scrapes_;
      return std::string("scrape ") + std::to_string(scrapes_.load()) + "\n";
    });
  }
  void TearDown() override {
    server_.reset();
    waits_shorten_for_tests(1);
  }

  unsigned short port_ = 0;
  std::atomic<int> scrapes_{0};
  std::unique_ptr<metrics_http_t> server_;
};

TEST_F(MetricsServer, AnswersEachScrapeAfresh) {
  const std::string first = scrape(port_, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(0u, first.find("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nscrape 1\n")) << first;
  EXPECT_TRUE(scrape(port_, "GET /metrics HTTP/1.0\r\n\r\n").ends_with("scrape 2\n"));
  EXPECT_EQ(0u, scrape(port_, "GET /other HTTP/1.1\r\n\r\n").find("HTTP/1.1 404 Not Found"));
  EXPECT_EQ(2, scrapes_.load());  // a request for another path makes no text
}

TEST_F(MetricsServer, RefusesAHeaderPastTheLimit) {
  const std::string big = "GET /metrics HTTP/1.1\r\nX: " + std::string(metrics_http_header_limit, 'a');
  EXPECT_EQ(0u, scrape(port_, big).find("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  // A header that just fits is answered.
  std::string fits = "GET /metrics HTTP/1.1\r\nX: ";
  fits += std::string(metrics_http_header_limit - fits.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(metrics_http_header_limit, fits.size());
  EXPECT_EQ(0u, scrape(port_, fits).find("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(1, scrapes_.load());
}

// A client that sends nothing (or half a request) is dropped at the time limit, and the next
// scrape is served after it.
TEST_F(MetricsServer, DropsASilentClient) {
  unique_fd silent = connect_to(port_);
  unique_fd half = connect_to(port_);
  ::send(half.get(), "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(scrape(port_, "GET /metrics HTTP/1.1\r\n\r\n").ends_with("scrape 1\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  char byte;
  EXPECT_EQ(0, ::recv(silent.get(), &byte, 1, 0));  // closed without an answer
  EXPECT_EQ(0, ::recv(half.get(), &byte, 1, 0));
}

// The stop ends the thread at once while it waits for the rest of a request (the time limit
// is the shipped one here: the stop does not wait for it).
TEST_F(MetricsServer, StopsWhileAClientWaits) {
  waits_shorten_for_tests(1);
  unique_fd half = connect_to(port_);
  ::send(half.get(), "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // being served by then
  const auto began = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began,
            std::chrono::milliseconds(metrics_http_request_seconds * 1000 / 2));
  char byte;
  EXPECT_EQ(0, ::recv(half.get(), &byte, 1, 0));
  unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  EXPECT_NE(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));  // not listening
}

}  // namespace
