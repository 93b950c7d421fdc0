// The route service's metrics text: every outcome, the instances, the answers per instance
// with the administrator's names escaped as label values.
#include <gtest/gtest.h>

#include <string>

#include "route_counters.h"

namespace {

// Feeds one counters object, then compares the text made from its snapshot byte for byte, so the
// order of the metrics, their HELP and TYPE lines and the final newline are fixed here too.
TEST(RouteMetrics, TextOfTheCounts) {
  route_counters_t counters;
  counters.count(route_outcome_e::routed);
  counters.count(route_outcome_e::routed);
  counters.count(route_outcome_e::timed_out);
  // Outcomes and logins per instance are separate counts: these three calls leave the routed
  // outcome at 2, from the two count() calls above.
  counters.count_routed("k1");
  counters.count_routed("k1");
  // The name holds a quote and a backslash. Each must come out with a backslash before it, or the
  // quote would end the label value early.
  counters.count_routed("odd\"name\\");
  counters.set_instances(2, 3);
  // Outcomes that did not happen are still printed, with the value 0.
  EXPECT_EQ(
      "# HELP karvel_route_requests_total Requests of the mail proxy, by how they ended.\n"
      "# TYPE karvel_route_requests_total counter\n"
      "karvel_route_requests_total{outcome=\"routed\"} 2\n"
      "karvel_route_requests_total{outcome=\"unavailable\"} 0\n"
      "karvel_route_requests_total{outcome=\"refused\"} 0\n"
      "karvel_route_requests_total{outcome=\"too_large\"} 0\n"
      "karvel_route_requests_total{outcome=\"timed_out\"} 1\n"
      "# HELP karvel_route_instances_up Instances whose ports answer.\n"
      "# TYPE karvel_route_instances_up gauge\n"
      "karvel_route_instances_up 2\n"
      "# HELP karvel_route_instances Instances in the instance file in force.\n"
      "# TYPE karvel_route_instances gauge\n"
      "karvel_route_instances 3\n"
      "# HELP karvel_route_routed_total Logins routed to each instance.\n"
      "# TYPE karvel_route_routed_total counter\n"
      "karvel_route_routed_total{instance=\"k1\"} 2\n"
      "karvel_route_routed_total{instance=\"odd\\\"name\\\\\"} 1\n"
      "# HELP karvel_build_info The version of this build.\n"
      "# TYPE karvel_build_info gauge\n"
      "karvel_build_info{version=\"0.1.1\"} 1\n",
      route_metrics_text(counters.snapshot(), "0.1.1"));
}

}  // namespace
