// metrics.h - what the mail server counts for its operators: connections, logins, web
// requests, bytes, the login cache and failed listings, each a process-wide atomic counter
// bumped where its event happens; and the figures that are state (accounts open, the deletion
// queue, the stores), which their owners report at scrape time through a registered source.
//
// Label values come from the fixed enums below only: never an account name or an address.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The services a connection comes in by.
enum class metric_service_e { pop3, pop3s, imap, imaps };
inline constexpr int metric_service_count = 4;

// How a login ended.
enum class metric_login_e { ok, refused, in_use, unavailable };
inline constexpr int metric_login_count = 4;

// The requests made to the web site.
enum class metric_web_e { login, inbox_page, download, deletion };
inline constexpr int metric_web_count = 4;

// The plain counters.
enum class metric_e {
  site_bytes,          // bytes received from the web site (headers and bodies)
  client_bytes,        // bytes sent to mail clients
  login_cache_hits,    // logins that took a cached web login
  login_cache_misses,  // logins that had to log in to the site
  listings_failed,     // inbox listings that failed after their attempts
};
inline constexpr int metric_count = 5;

// The words of the labels ("pop3s", "in_use", "inbox_page").
const char* metric_service_name(metric_service_e s);
const char* metric_login_name(metric_login_e o);
const char* metric_web_name(metric_web_e k);

void metrics_add(metric_e what, std::uint64_t n = 1);
void metrics_web(metric_web_e kind, bool ok);
void metrics_refused(metric_service_e service);

// One connection while it is open: open() counts it accepted and open under its service; its
// end (the destructor) counts it closed. Lives in the connection's record, so that it ends with
// the connection wherever that is. Not copyable.
class metrics_connection_t {
 public:
  metrics_connection_t() = default;
  ~metrics_connection_t();
  metrics_connection_t(const metrics_connection_t&) = delete;
  metrics_connection_t& operator=(const metrics_connection_t&) = delete;

  void open(metric_service_e service);  // once; a second call is ignored
  std::optional<metric_service_e> service() const { return service_; }

 private:
  std::optional<metric_service_e> service_;
};

// A login on connection c (nothing is counted for a connection that no listener opened).
void metrics_login(const metrics_connection_t& c, metric_login_e outcome);

// The figures that are state, summed over every registered source.
struct metrics_state_t {
  std::uint64_t accounts_open = 0;   // IMAP accounts open
  std::uint64_t deletion_queue = 0;  // site deletions queued in the open accounts' stores
  std::uint64_t store_messages = 0;  // messages in the open accounts' stores
  std::uint64_t store_bytes = 0;     // their sizes, summed
};

// Adds its owner's figures to *state. Called from the scraping thread while registered.
using metrics_source_fn = std::function<void(metrics_state_t* state)>;

// Registers a source for as long as it lives; the destructor waits for a scrape that is
// reading it. Not copyable.
class metrics_source_t {
 public:
  explicit metrics_source_t(metrics_source_fn fn);
  ~metrics_source_t();
  metrics_source_t(const metrics_source_t&) = delete;
  metrics_source_t& operator=(const metrics_source_t&) = delete;

 private:
  std::uint64_t id_;
};

// The current values.
struct metrics_snapshot_t {
  std::uint64_t open[metric_service_count] = {};
  std::uint64_t accepted[metric_service_count] = {};
  std::uint64_t refused[metric_service_count] = {};
  std::uint64_t logins[metric_service_count][metric_login_count] = {};
  std::uint64_t web_ok[metric_web_count] = {};
  std::uint64_t web_failed[metric_web_count] = {};
  std::uint64_t counts[metric_count] = {};
  metrics_state_t state;
};
metrics_snapshot_t metrics_snapshot();

// The whole exposition of the mail server in the Prometheus text format, version 0.0.4, with
// karvel_build_info{version="..."} 1.
std::string metrics_text(std::string_view version);
std::string metrics_text(const metrics_snapshot_t& s, std::string_view version);
