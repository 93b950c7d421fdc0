// http_fixture.h - a GoogleTest fixture for HTTP client tests: a fresh loopback test server
// used as the proxy, cleared settings, shortened time-outs, and helpers that stream a page
// through a channel and collect what the consumer receives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "libhttp.h"

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  http_test_server server;
};

// What a consumer saw on a channel: every piece taken, and how the channel ended.
struct consumed_t {
  std::vector<std::string> pieces;
  prodcons_take_e last = PRODCONS_PIECE;
  std::string joined() const;
};

// Takes from p until the end or a failure (asking to stop after stop_after pieces, if given).
consumed_t consume(prod_cons_t* p, std::optional<std::size_t> stop_after = std::nullopt);

// A header + body answer with the given status line and header lines.
std::string http_answer(const std::string& status, const std::string& lines,
                        const std::string& body);

// The "name=value" of every cookie of cl, in order.
std::vector<std::string> cookie_pairs(const cookielist_t& cl);

// How a failing test shows a cookie.
void PrintTo(const http_cookie_t& c, std::ostream* os);

// A loopback port that refuses connections (bound, then closed).
unsigned short refused_port();
