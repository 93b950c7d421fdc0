// account_sync.h - what one reading of the site's inbox asks of the account's store: the
// messages to import, in the site's order, those to expunge because the site no longer lists
// them, and the queued site deletions it shows to be done. Pure; the engine carries it out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

// One reading of the inbox: the site ids in the order listed (oldest first).
struct account_listing_t {
  std::vector<std::string> site_ids;
  bool complete = false;  // every page was read: what it does not show is gone
};

struct account_plan_t {
  // Places in the listing (0-based) of the messages to import, in listing order.
  std::vector<std::size_t> imports;
  // UIDs of the stored messages that a complete listing no longer shows (none when it is not
  // complete), ascending.
  std::vector<std::uint32_t> gone;
};

// The site id that a row without a readable id gets: such a row can never be told apart from
// another, so it is never imported.
inline constexpr char account_unnamed_id[] = "00000";

// The plan for listing against the stored messages. A site id that waits to be deleted
// (pending) is not imported again, nor one already stored; an unnamed or repeated id is
// skipped.
account_plan_t account_plan(const account_listing_t& listing,
                            const std::vector<store_entry>& stored,
                            const std::function<bool(std::string_view)>& pending);

// The queued deletions that a listing shows to be done: the places in queue of those whose
// messages a complete listing no longer shows (none when it is not complete). The others wait,
// and are sent again.
std::vector<std::size_t> account_deletions_done(const std::vector<store_deletion>& queue,
                                                const account_listing_t& listing);
