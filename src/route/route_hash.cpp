// route_hash.cpp - see route_hash.h.
#include "route_hash.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <numeric>

std::uint64_t route_hash(std::string_view key, std::string_view name) {
  std::string input;
  input.reserve(key.size() + 1 + name.size());
  input.append(key).push_back('\0');
  input.append(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
  return h;
}

double route_score(std::string_view key, const route_instance_t& instance) {
  // The top 53 bits, as a double in (0, 1): never 0 (whose logarithm is infinite) nor 1
  // (whose logarithm is 0).
  const double u =
      (static_cast<double>(route_hash(key, instance.name) >> 11) + 0.5) / 9007199254740992.0;
  return -static_cast<double>(instance.weight) / std::log(u);
}

namespace {

// Whether instance a comes before instance b for the account.
bool before(double score_a, const route_instance_t& a, double score_b, const route_instance_t& b) {
  if (score_a != score_b) return score_a > score_b;
  return a.name < b.name;
}

}  // namespace

std::vector<std::size_t> route_order(std::string_view key,
                                     const std::vector<route_instance_t>& instances) {
  std::vector<double> scores;
  for (const route_instance_t& in : instances) scores.push_back(route_score(key, in));
  std::vector<std::size_t> order(instances.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return before(scores[a], instances[a], scores[b], instances[b]);
  });
  return order;
}

int route_pick(std::string_view key, const std::vector<route_instance_t>& instances,
               const std::vector<bool>& up) {
  int best = -1;
  double best_score = 0;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (i >= up.size() || !up[i]) continue;
    const double score = route_score(key, instances[i]);
    if (best < 0 || before(score, instances[i], best_score, instances[static_cast<std::size_t>(best)])) {
      best = static_cast<int>(i);
      best_score = score;
    }
  }
  return best;
}
