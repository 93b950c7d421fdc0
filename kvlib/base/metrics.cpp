// metrics.cpp - see metrics.h. The counters are relaxed atomics: each is exact on its own, and
// a scrape reads them one by one.
#include "metrics.h"

#include <atomic>
#include <map>
#include <mutex>

#include "metrics_text.h"

namespace {

using counter = std::atomic<std::uint64_t>;

struct counters_t {
  counter open[metric_service_count] = {};
  counter accepted[metric_service_count] = {};
  counter refused[metric_service_count] = {};
  counter logins[metric_service_count][metric_login_count] = {};
  counter web_ok[metric_web_count] = {};
  counter web_failed[metric_web_count] = {};
  counter counts[metric_count] = {};
};

// The process's counters: constant-initialised, so that they are there before any constructor
// runs and after every destructor.
constinit counters_t counters;

struct sources_t {
  std::mutex lock;  // held while a scrape reads the sources
  std::uint64_t next = 1;
  std::map<std::uint64_t, metrics_source_fn> fns;
};

sources_t& sources() {
  static sources_t s;
  return s;
}

void bump(counter& c, std::uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t read(const counter& c) {
  return c.load(std::memory_order_relaxed);
}

int index(metric_service_e s) {
  return static_cast<int>(s);
}

}  // namespace

const char* metric_service_name(metric_service_e s) {
  switch (s) {
    case metric_service_e::pop3: return "pop3";
    case metric_service_e::pop3s: return "pop3s";
    case metric_service_e::imap: return "imap";
    case metric_service_e::imaps: return "imaps";
  }
  return "unknown";
}

const char* metric_login_name(metric_login_e o) {
  switch (o) {
    case metric_login_e::ok: return "ok";
    case metric_login_e::refused: return "refused";
    case metric_login_e::in_use: return "in_use";
    case metric_login_e::unavailable: return "unavailable";
  }
  return "unknown";
}

const char* metric_web_name(metric_web_e k) {
  switch (k) {
    case metric_web_e::login: return "login";
    case metric_web_e::inbox_page: return "inbox_page";
    case metric_web_e::download: return "download";
    case metric_web_e::deletion: return "deletion";
  }
  return "unknown";
}

void metrics_add(metric_e what, std::uint64_t n) {
  bump(counters.counts[static_cast<int>(what)], n);
}

void metrics_web(metric_web_e kind, bool ok) {
  bump((ok ? counters.web_ok : counters.web_failed)[static_cast<int>(kind)]);
}

void metrics_refused(metric_service_e service) {
  bump(counters.refused[index(service)]);
}

metrics_connection_t::~metrics_connection_t() {
  if (service_) counters.open[index(*service_)].fetch_sub(1, std::memory_order_relaxed);
}

void metrics_connection_t::open(metric_service_e service) {
  if (service_) return;
  service_ = service;
  bump(counters.accepted[index(service)]);
  bump(counters.open[index(service)]);
}

void metrics_login(const metrics_connection_t& c, metric_login_e outcome) {
  if (c.service())
    bump(counters.logins[index(*c.service())][static_cast<int>(outcome)]);
}

metrics_source_t::metrics_source_t(metrics_source_fn fn) {
  sources_t& s = sources();
  std::lock_guard<std::mutex> held(s.lock);
  id_ = s.next++;
  s.fns.emplace(id_, std::move(fn));
}

metrics_source_t::~metrics_source_t() {
  sources_t& s = sources();
  std::lock_guard<std::mutex> held(s.lock);
  s.fns.erase(id_);
}

metrics_snapshot_t metrics_snapshot() {
  metrics_snapshot_t s;
  for (int i = 0; i < metric_service_count; ++i) {
    s.open[i] = read(counters.open[i]);
    s.accepted[i] = read(counters.accepted[i]);
    s.refused[i] = read(counters.refused[i]);
    for (int j = 0; j < metric_login_count; ++j) s.logins[i][j] = read(counters.logins[i][j]);
  }
  for (int i = 0; i < metric_web_count; ++i) {
    s.web_ok[i] = read(counters.web_ok[i]);
    s.web_failed[i] = read(counters.web_failed[i]);
  }
  for (int i = 0; i < metric_count; ++i) s.counts[i] = read(counters.counts[i]);
  sources_t& src = sources();
  std::lock_guard<std::mutex> held(src.lock);
  for (const auto& [id, fn] : src.fns) fn(&s.state);
  return s;
}

std::string metrics_text(std::string_view version) {
  return metrics_text(metrics_snapshot(), version);
}

namespace {

// A family with one sample per service.
void by_service(metrics_text_t& t, const char* name, const char* help, const char* type,
                const std::uint64_t (&values)[metric_service_count]) {
  t.family(name, help, type);
  for (int i = 0; i < metric_service_count; ++i)
    t.sample(name, {{"service", metric_service_name(static_cast<metric_service_e>(i))}},
             values[i]);
}

void single(metrics_text_t& t, const char* name, const char* help, const char* type,
            std::uint64_t value) {
  t.family(name, help, type);
  t.sample(name, {}, value);
}

}  // namespace

std::string metrics_text(const metrics_snapshot_t& s, std::string_view version) {
  metrics_text_t t;
  by_service(t, "karvel_connections_open", "Client connections open.", "gauge", s.open);
  by_service(t, "karvel_connections_accepted_total", "Client connections accepted.", "counter",
             s.accepted);
  by_service(t, "karvel_connections_refused_total",
             "Client connections turned away: every slot of the service was taken.", "counter",
             s.refused);
  t.family("karvel_logins_total", "Logins of mail clients, by how they ended.", "counter");
  for (int i = 0; i < metric_service_count; ++i)
    for (int j = 0; j < metric_login_count; ++j)
      t.sample("karvel_logins_total",
               {{"service", metric_service_name(static_cast<metric_service_e>(i))},
                {"outcome", metric_login_name(static_cast<metric_login_e>(j))}},
               s.logins[i][j]);
  t.family("karvel_web_requests_total",
           "Requests to the web site by kind; failed: the site gave no usable answer.",
           "counter");
  for (int i = 0; i < metric_web_count; ++i)
    for (bool ok : {true, false})
      t.sample("karvel_web_requests_total",
               {{"kind", metric_web_name(static_cast<metric_web_e>(i))},
                {"outcome", ok ? "ok" : "failed"}},
               ok ? s.web_ok[i] : s.web_failed[i]);
  const auto count = [&s](metric_e e) { return s.counts[static_cast<int>(e)]; };
  single(t, "karvel_site_downloaded_bytes_total", "Bytes received from the web site (answers and their headers).", "counter",
         count(metric_e::site_bytes));
  single(t, "karvel_client_sent_bytes_total", "Bytes sent to mail clients.", "counter",
         count(metric_e::client_bytes));
  single(t, "karvel_login_cache_hits_total", "Logins that took the web login kept in memory.",
         "counter", count(metric_e::login_cache_hits));
  single(t, "karvel_login_cache_misses_total", "Logins that logged in to the web site.",
         "counter", count(metric_e::login_cache_misses));
  single(t, "karvel_listings_failed_total", "Inbox listings that failed after their attempts.",
         "counter", count(metric_e::listings_failed));
  single(t, "karvel_deletion_queue_length",
         "Site deletions queued in the stores of the open IMAP accounts.", "gauge",
         s.state.deletion_queue);
  single(t, "karvel_accounts_open", "IMAP accounts open.", "gauge", s.state.accounts_open);
  single(t, "karvel_store_messages", "Messages in the stores of the open IMAP accounts.",
         "gauge", s.state.store_messages);
  single(t, "karvel_store_bytes", "Bytes of the messages in the stores of the open IMAP accounts.",
         "gauge", s.state.store_bytes);
  t.family("karvel_build_info", "The version of this build.", "gauge");
  t.sample("karvel_build_info", {{"version", version}}, 1);
  return t.text();
}
