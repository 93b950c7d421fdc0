// The metrics: the text format (escaping, HELP and TYPE before every family's samples), the
// mail server's exposition of a snapshot, the connection gauge and the sources of state.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <string>

#include "metrics.h"
#include "metrics_text.h"

namespace {

TEST(MetricsText, EscapesLabelValuesAndHelp) {
  static const struct {
    const char* in;
    const char* label;
    const char* help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a\"b", "a\\\"b", "a\"b"},  // a quote ends a label value, not a HELP text
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n", "\\\\n", "\\\\n"},  // a backslash before n stays two bytes, not a line feed
      {"tab\tand\rcr", "tab\tand\rcr", "tab\tand\rcr"},  // no other byte is escaped
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.label, metrics_label_value(c.in));
    EXPECT_EQ(c.help, metrics_help_text(c.in));
  }
}

TEST(MetricsText, WritesFamiliesAndSamples) {
  metrics_text_t t;
  t.family("x_total", "What \"x\" counts\\\nso far.", "counter");
  t.sample("x_total", {}, 0);
  t.sample("x_total", {{"a", "1"}, {"b", "q\"\\\n"}}, 18446744073709551615u);
  EXPECT_EQ(
      "# HELP x_total What \"x\" counts\\\\\\nso far.\n"
      "# TYPE x_total counter\n"
      "x_total 0\n"
      "x_total{a=\"1\",b=\"q\\\"\\\\\\n\"} 18446744073709551615\n",
      t.text());
}

// Each family's HELP and TYPE lines, then its samples; every sample line of the form
// name{labels} value, of a family announced just before it.
void expect_well_formed(const std::string& text) {
  static const std::regex sample(
      R"(^([a-z_]+)(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? [0-9]+$)");
  std::istringstream in(text);
  std::string line, family, help_of;
  std::set<std::string> families;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    if (line.rfind("# HELP ", 0) == 0) {
      help_of = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(help_of).second) << "a family given twice";
    } else if (line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(help_of, family);
      const std::string type = line.substr(7 + family.size() + 1);
      EXPECT_TRUE(type == "counter" || type == "gauge") << type;
      EXPECT_EQ(type == "counter", family.ends_with("_total"));
    } else {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, sample));
      EXPECT_EQ(family, m[1].str());
    }
  }
  EXPECT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
}

// Each figure of the snapshot lands on its own line, under its own labels.
TEST(Metrics, TextShowsEachFigureUnderItsLabels) {
  metrics_snapshot_t s;
  const auto svc = [](metric_service_e e) { return static_cast<int>(e); };
  s.open[svc(metric_service_e::pop3s)] = 3;
  s.accepted[svc(metric_service_e::imap)] = 41;
  s.refused[svc(metric_service_e::imaps)] = 5;
  s.logins[svc(metric_service_e::imaps)][static_cast<int>(metric_login_e::in_use)] = 7;
  s.logins[svc(metric_service_e::pop3)][static_cast<int>(metric_login_e::unavailable)] = 8;
  s.web_ok[static_cast<int>(metric_web_e::inbox_page)] = 11;
  s.web_failed[static_cast<int>(metric_web_e::download)] = 12;
  s.counts[static_cast<int>(metric_e::site_bytes)] = 1000;
  s.counts[static_cast<int>(metric_e::client_bytes)] = 999;
  s.counts[static_cast<int>(metric_e::login_cache_hits)] = 13;
  s.counts[static_cast<int>(metric_e::login_cache_misses)] = 14;
  s.counts[static_cast<int>(metric_e::listings_failed)] = 15;
  s.state = {16, 17, 18, 19};
  const std::string text = metrics_text(s, "0.1.1");
  expect_well_formed(text);
  static const char* const lines[] = {
      "karvel_connections_open{service=\"pop3s\"} 3",
      "karvel_connections_open{service=\"pop3\"} 0",
      "karvel_connections_accepted_total{service=\"imap\"} 41",
      "karvel_connections_refused_total{service=\"imaps\"} 5",
      "karvel_logins_total{service=\"imaps\",outcome=\"in_use\"} 7",
      "karvel_logins_total{service=\"pop3\",outcome=\"unavailable\"} 8",
      "karvel_logins_total{service=\"pop3\",outcome=\"ok\"} 0",
      "karvel_web_requests_total{kind=\"inbox_page\",outcome=\"ok\"} 11",
      "karvel_web_requests_total{kind=\"download\",outcome=\"failed\"} 12",
      "karvel_web_requests_total{kind=\"deletion\",outcome=\"ok\"} 0",
      "karvel_site_downloaded_bytes_total 1000",
      "karvel_client_sent_bytes_total 999",
      "karvel_login_cache_hits_total 13",
      "karvel_login_cache_misses_total 14",
      "karvel_listings_failed_total 15",
      "karvel_accounts_open 16",
      "karvel_deletion_queue_length 17",
      "karvel_store_messages 18",
      "karvel_store_bytes 19",
      "karvel_build_info{version=\"0.1.1\"} 1",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, text.find(std::string("\n") + line + "\n"));
  }
}

TEST(Metrics, VersionIsEscaped) {
  const std::string text = metrics_text(metrics_snapshot_t{}, "1.0 \"x\"\\");
  EXPECT_NE(std::string::npos, text.find("karvel_build_info{version=\"1.0 \\\"x\\\"\\\\\"} 1\n"));
}

// A connection counts as open from open() to its end, once however often open() is called;
// a login counts only on a connection that a listener opened.
TEST(Metrics, ConnectionsAndLogins) {
  const int imaps = static_cast<int>(metric_service_e::imaps);
  const int in_use = static_cast<int>(metric_login_e::in_use);
  const metrics_snapshot_t before = metrics_snapshot();
  {
    metrics_connection_t unopened;
    metrics_login(unopened, metric_login_e::in_use);
    metrics_connection_t c;
    c.open(metric_service_e::imaps);
    c.open(metric_service_e::pop3);
    EXPECT_EQ(metric_service_e::imaps, c.service());
    metrics_login(c, metric_login_e::in_use);
    const metrics_snapshot_t during = metrics_snapshot();
    EXPECT_EQ(before.open[imaps] + 1, during.open[imaps]);
    EXPECT_EQ(before.accepted[imaps] + 1, during.accepted[imaps]);
    EXPECT_EQ(before.logins[imaps][in_use] + 1, during.logins[imaps][in_use]);
    for (int i = 0; i < metric_service_count; ++i) {
      if (i != imaps) {
        EXPECT_EQ(before.accepted[i], during.accepted[i]) << i;
      }
    }
  }
  EXPECT_EQ(before.open[imaps], metrics_snapshot().open[imaps]);
}

// The figures of state are the sum over the sources registered at the scrape.
TEST(Metrics, SourcesAreSummedWhileRegistered) {
  const metrics_state_t base = metrics_snapshot().state;
  metrics_source_t a([](metrics_state_t* s) {
    s->accounts_open += 1;
    s->store_messages += 10;
    s->store_bytes += 1000;
  });
  {
    metrics_source_t b([](metrics_state_t* s) {
      s->accounts_open += 1;
      s->deletion_queue += 3;
      s->store_bytes += 5;
    });
    const metrics_state_t both = metrics_snapshot().state;
    EXPECT_EQ(base.accounts_open + 2, both.accounts_open);
    EXPECT_EQ(base.deletion_queue + 3, both.deletion_queue);
    EXPECT_EQ(base.store_messages + 10, both.store_messages);
    EXPECT_EQ(base.store_bytes + 1005, both.store_bytes);
  }
  const metrics_state_t one = metrics_snapshot().state;
  EXPECT_EQ(base.accounts_open + 1, one.accounts_open);
  EXPECT_EQ(base.deletion_queue, one.deletion_queue);
}

// Counters bumped from many threads at once lose nothing.
TEST(Metrics, CountsFromManyThreads) {
  const auto hits = static_cast<int>(metric_e::login_cache_hits);
  const std::uint64_t before = metrics_snapshot().counts[hits];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) metrics_add(metric_e::login_cache_hits);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(before + 80000, metrics_snapshot().counts[hits]);
}

}  // namespace
