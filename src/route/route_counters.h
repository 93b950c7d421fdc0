// route_counters.h - what the route service counts: requests by outcome, the instances up,
// and the answers that sent an account to each instance. One object per service, shared by
// its threads; every member locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// How a request ended.
enum class route_outcome_e {
  routed,       // answered with an instance
  unavailable,  // no instance was up
  refused,      // malformed or unsupported (route_parse_request's refusals)
  too_large,    // no end of header within route_header_limit
  timed_out,    // not complete within the time limit
};

inline constexpr int route_outcome_count = 5;

// The outcome's word ("routed", "unavailable", ...).
const char* route_outcome_name(route_outcome_e outcome);

struct route_counts_t {
  std::uint64_t requests[route_outcome_count] = {};
  int instances_up = 0;
  int instances = 0;
  std::map<std::string, std::uint64_t> routed;  // instance name -> answers that named it
};

// The route service's metrics in the Prometheus text format, version 0.0.4: requests by outcome,
// the instances up and listed, the answers that named each instance (the names are the
// administrator's own, bounded by the instance file), karvel_build_info{version="..."} 1.
std::string route_metrics_text(const route_counts_t& counts, std::string_view version);

class route_counters_t {
 public:
  void count(route_outcome_e outcome);
  void count_routed(const std::string& instance);
  void set_instances(int up, int listed);
  route_counts_t snapshot() const;

 private:
  mutable std::mutex lock_;
  route_counts_t counts_;
};
