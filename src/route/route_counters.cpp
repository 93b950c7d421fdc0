// route_counters.cpp - see route_counters.h.
#include "route_counters.h"

#include "metrics_text.h"

const char* route_outcome_name(route_outcome_e outcome) {
  switch (outcome) {
    case route_outcome_e::routed: return "routed";
    case route_outcome_e::unavailable: return "unavailable";
    case route_outcome_e::refused: return "refused";
    case route_outcome_e::too_large: return "too_large";
    case route_outcome_e::timed_out: return "timed_out";
  }
  return "unknown";
}

void route_counters_t::count(route_outcome_e outcome) {
  std::lock_guard<std::mutex> held(lock_);
  ++counts_.requests[static_cast<int>(outcome)];
}

void route_counters_t::count_routed(const std::string& instance) {
  std::lock_guard<std::mutex> held(lock_);
  ++counts_.routed[instance];
}

void route_counters_t::set_instances(int up, int listed) {
  std::lock_guard<std::mutex> held(lock_);
  counts_.instances_up = up;
  counts_.instances = listed;
}

route_counts_t route_counters_t::snapshot() const {
  std::lock_guard<std::mutex> held(lock_);
  return counts_;
}

std::string route_metrics_text(const route_counts_t& counts, std::string_view version) {
  metrics_text_t t;
  t.family("karvel_route_requests_total", "Requests of the mail proxy, by how they ended.",
           "counter");
  for (int i = 0; i < route_outcome_count; ++i)
    t.sample("karvel_route_requests_total",
             {{"outcome", route_outcome_name(static_cast<route_outcome_e>(i))}},
             counts.requests[i]);
  t.family("karvel_route_instances_up", "Instances whose ports answer.", "gauge");
  t.sample("karvel_route_instances_up", {}, static_cast<std::uint64_t>(counts.instances_up));
  t.family("karvel_route_instances", "Instances in the instance file in force.", "gauge");
  t.sample("karvel_route_instances", {}, static_cast<std::uint64_t>(counts.instances));
  t.family("karvel_route_routed_total", "Logins routed to each instance.", "counter");
  for (const auto& [name, n] : counts.routed)
    t.sample("karvel_route_routed_total", {{"instance", name}}, n);
  t.family("karvel_build_info", "The version of this build.", "gauge");
  t.sample("karvel_build_info", {{"version", version}}, 1);
  return t.text();
}
