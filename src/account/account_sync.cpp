// account_sync.cpp - the import and expunge plan of one listing (see account_sync.h).
#include "account_sync.h"

#include <unordered_set>

// For a complete listing A, 00000, B, A with B (UID 4) and C (UID 7) stored and nothing pending,
// imports is {0} and gone is {7}.
account_plan_t account_plan(const account_listing_t& listing,
                            const std::vector<store_entry>& stored,
                            const std::function<bool(std::string_view)>& pending) {
  account_plan_t plan;
  // Both sets hold views into the arguments' strings, which must stay unchanged during the call.
  std::unordered_set<std::string_view> have;
  for (const store_entry& e : stored) have.insert(e.site_id);
  std::unordered_set<std::string_view> listed;
  for (std::size_t i = 0; i < listing.site_ids.size(); ++i) {
    const std::string& id = listing.site_ids[i];
    // The insert both records the id as listed and detects a repeat, so stored ids must pass
    // through it too.
    if (id.empty() || id == account_unnamed_id || !listed.insert(id).second) continue;
    if (have.count(id) == 0 && !pending(id)) plan.imports.push_back(i);
  }
  if (!listing.complete) return plan;
  // gone follows the order of stored, so it ascends only if stored does.
  for (const store_entry& e : stored)
    if (listed.count(e.site_id) == 0) plan.gone.push_back(e.uid);
  return plan;
}

std::vector<std::size_t> account_deletions_done(const std::vector<store_deletion>& queue,
                                                const account_listing_t& listing) {
  std::vector<std::size_t> done;
  // A message absent from a partial listing may still be on the site, so its deletion stays
  // queued.
  if (!listing.complete) return done;
  const std::unordered_set<std::string_view> listed(listing.site_ids.begin(),
                                                    listing.site_ids.end());
  for (std::size_t i = 0; i < queue.size(); ++i)
    if (listed.count(queue[i].site_id) == 0) done.push_back(i);
  return done;
}
