// route_counters.cpp - see route_counters.h.
#include "route_counters.h"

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
