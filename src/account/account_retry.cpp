// account_retry.cpp - growing pauses for failing downloads (see account_retry.h).
#include "account_retry.h"

#include <algorithm>

namespace {

constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);

}  // namespace

account_retry::account_retry(std::chrono::milliseconds first)
    : first_(std::max(first, std::chrono::milliseconds(0))), most_(std::max(first_, kHour)) {}

bool account_retry::due(const std::string& site_id, clock::time_point now) const {
  const auto it = failing_.find(site_id);
  return it == failing_.end() || now >= it->second.next;
}

bool account_retry::failed(const std::string& site_id, clock::time_point now) {
  auto [it, first] = failing_.try_emplace(site_id);
  entry& e = it->second;
  e.pause = first ? first_ : std::min(most_, e.pause * 2);
  e.next = now + e.pause;
  ++e.failures;
  return first;
}

int account_retry::succeeded(const std::string& site_id) {
  const auto it = failing_.find(site_id);
  if (it == failing_.end()) return 0;
  const int failures = it->second.failures;
  failing_.erase(it);
  return failures;
}

void account_retry::keep_only(const std::unordered_set<std::string>& listed) {
  std::erase_if(failing_, [&listed](const auto& kv) { return listed.count(kv.first) == 0; });
}

std::chrono::milliseconds account_retry::pause(const std::string& site_id) const {
  const auto it = failing_.find(site_id);
  return it == failing_.end() ? std::chrono::milliseconds(0) : it->second.pause;
}
