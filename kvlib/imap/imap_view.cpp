// imap_view.cpp - see imap_view.h.
#include "imap_view.h"

#include <algorithm>

#include "imap_output.h"

namespace {

const struct {
  unsigned bit;
  const char* name;
} kSystemFlags[] = {
    {STORE_SEEN, "\\Seen"},       {STORE_ANSWERED, "\\Answered"}, {STORE_FLAGGED, "\\Flagged"},
    {STORE_DELETED, "\\Deleted"}, {STORE_DRAFT, "\\Draft"},
};

// The store's flags and keywords alone decide whether update sends a FETCH; \Recent belongs to the
// view and is left out.
bool same_flags(const store_entry& a, const store_entry& b) {
  return a.flags == b.flags && a.keywords == b.keywords;
}

std::string fetch_flags_line(std::uint32_t seq, const imap_view_entry& v) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(v.msg().uid) + " FLAGS " +
         imap_flags_text(v.msg(), v.recent) + ")";
}

}  // namespace

std::string imap_flags_text(const store_entry& e, bool recent) {
  std::vector<std::string> names;
  for (const auto& f : kSystemFlags)
    if (e.flags & f.bit) names.emplace_back(f.name);
  if (recent) names.emplace_back("\\Recent");
  names.insert(names.end(), e.keywords.begin(), e.keywords.end());
  return imap_flag_list(names);
}

// With with_star the list ends in \*, by which IMAP tells the client that it may create keywords
// of its own.
std::string imap_all_flags(const std::vector<std::string>& keywords, bool with_star) {
  std::vector<std::string> names;
  for (const auto& f : kSystemFlags) names.emplace_back(f.name);
  names.insert(names.end(), keywords.begin(), keywords.end());
  if (with_star) names.emplace_back("\\*");
  return imap_flag_list(names);
}

bool imap_view::load(imap_account_t& account, store_folder_id folder, bool claim,
                     std::string* why) {
  clear();
  folder_ = folder;
  claims_ = claim;
  // Read before the listing, so that a change landing between the two calls still makes the next
  // update look again.
  generation_ = account.generation();
  std::shared_ptr<const store_listing> all = account.store().listing(folder, why);
  std::optional<std::vector<std::string>> kw = account.store().keywords(folder, why);
  if (!all || !kw) return false;
  listing_ = std::move(all);
  msgs_.resize(listing_->entries.size());
  // The entries are pointed at, not copied: listing_ must stay held as long as a message shows one
  // of them.
  for (std::size_t i = 0; i < msgs_.size(); ++i) msgs_[i].shown = &listing_->entries[i];
  keywords_ = std::move(*kw);
  claim_recent(account, 0);
  return true;
}

void imap_view::claim_recent(imap_account_t& account, std::size_t first) {
  if (first >= msgs_.size()) return;
  const std::uint32_t before =
      claims_ ? account.claim_recent(folder_, highest_uid()) : account.recent_claimed(folder_);
  // The account's answer is the boundary: with 40 returned, UID 40 is not recent and UID 41 is.
  // Messages before first keep their mark.
  for (std::size_t i = first; i < msgs_.size(); ++i)
    msgs_[i].recent = msgs_[i].msg().uid > before;
}

std::uint32_t imap_view::recent() const {
  return static_cast<std::uint32_t>(
      std::count_if(msgs_.begin(), msgs_.end(), [](const imap_view_entry& v) { return v.recent; }));
}

void imap_view::clear() {
  msgs_.clear();
  own_.clear();
  listing_.reset();
  keywords_.clear();
  generation_ = 0;
  gone_ = 0;
}

// Binary search, so msgs_ must stay in ascending UID order. With UIDs 4, 7 and 9, 7 gives 2 and 8
// gives 0, which is no valid sequence number. Gone messages still count until their EXPUNGE, as
// they do for the client.
std::uint32_t imap_view::seq_of(std::uint32_t uid) const {
  auto it =
      std::lower_bound(msgs_.begin(), msgs_.end(), uid,
                       [](const imap_view_entry& e, std::uint32_t u) { return e.msg().uid < u; });
  if (it == msgs_.end() || it->msg().uid != uid) return 0;
  return static_cast<std::uint32_t>(it - msgs_.begin()) + 1;
}

void imap_view::own(imap_view_entry& v, const store_entry& m) {
  // A deque's emplace_back leaves existing elements in place, so the own and shown pointers of
  // other messages stay valid.
  if (v.own == nullptr) v.own = &own_.emplace_back();
  *v.own = m;
  v.shown = v.own;
}

// Drops the copies that no message points to any more, left behind when update returns to the
// listing or a message is erased.
void imap_view::compact_own() {
  std::deque<store_entry> kept;
  for (imap_view_entry& v : msgs_) {
    if (v.own == nullptr) continue;
    v.own = &kept.emplace_back(std::move(*v.own));
    v.shown = v.own;
  }
  own_ = std::move(kept);  // the elements stay where they are
}

void imap_view::announce_keywords(imap_store& store, imap_conn& out) {
  std::optional<std::vector<std::string>> kw = store.keywords(folder_);
  if (!kw || *kw == keywords_) return;
  // Only additions are announced: a keyword may stay in FLAGS after its last use.
  std::vector<std::string> merged = keywords_;
  // Known keywords keep their place and new ones follow: a, b shown and b, c stored give a, b, c.
  // If the store only lost or reordered some, nothing is sent.
  for (const std::string& k : *kw)
    if (std::find(merged.begin(), merged.end(), k) == merged.end()) merged.push_back(k);
  if (merged == keywords_) return;
  keywords_ = std::move(merged);
  out.line("* FLAGS " + imap_all_flags(keywords_, false));
}

void imap_view::update(imap_account_t& account, bool allow_expunge, imap_conn& out) {
  const std::uint64_t g = account.generation();
  // An unchanged generation still needs a pass when expunges held back earlier may now be sent.
  if (g == generation_ && !(allow_expunge && gone_ > 0)) return;
  std::shared_ptr<const store_listing> listing = account.store().listing(folder_);
  if (!listing) return;  // looked at again at the next update
  const std::vector<store_entry>& now = listing->entries;
  generation_ = g;
  announce_keywords(account.store(), out);

  // Both lists are in UID order: walk them together. What the new listing shows is shown from
  // it; what it lacks keeps a copy of its own until its EXPUNGE, so the old listing may go.
  std::size_t j = 0;
  for (imap_view_entry& v : msgs_) {
    while (j < now.size() && now[j].uid < v.msg().uid) ++j;
    if (j < now.size() && now[j].uid == v.msg().uid) {
      if (v.gone) continue;
      const bool changed = !same_flags(v.msg(), now[j]);
      // Switched before the FETCH line is built, which takes the new flags from v.
      v.shown = &now[j];
      v.own = nullptr;
      if (changed) out.line(fetch_flags_line(seq_of(now[j].uid), v));
    } else if (!v.gone) {
      v.gone = true;
      ++gone_;
      // Copied while listing_ still holds the old listing that v.msg() may lie in.
      if (v.own == nullptr) own(v, v.msg());
    }
  }
  if (allow_expunge) {
    // From the back, so an erasure does not shift the numbers still to be sent: with 2 and 4 of
    // five gone, the client reads 4, then 2.
    for (std::size_t i = msgs_.size(); i-- > 0;) {
      if (!msgs_[i].gone) continue;
      out.line("* " + std::to_string(i + 1) + " EXPUNGE");
      msgs_.erase(msgs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    gone_ = 0;
  }
  const std::uint32_t top = highest_uid();
  const std::size_t first_new = msgs_.size();
  for (const store_entry& e : now) {
    if (e.uid <= top) continue;
    msgs_.push_back(imap_view_entry{&e});
  }
  // May free the old listing; by now every message shows an entry of the new one or its own copy.
  listing_ = std::move(listing);
  compact_own();
  if (msgs_.size() > first_new) {
    claim_recent(account, first_new);
    out.line("* " + std::to_string(count()) + " EXISTS");
    out.line("* " + std::to_string(recent()) + " RECENT");
  }
}

// Sends nothing itself. As the copy holds the new flags, the next update finds no difference and
// sends no FETCH, unless the store has changed them again.
void imap_view::set(const store_entry& e) {
  const std::uint32_t seq = seq_of(e.uid);
  if (seq != 0) own(msgs_[seq - 1], e);  // \Recent stays as it was
}

// The uids must be in ascending order, for they are walked backwards. Unknown ones are skipped,
// and a null out removes silently.
void imap_view::remove(const std::vector<std::uint32_t>& uids, imap_conn* out) {
  // Highest first, so that each number announced is still the one the client knows.
  for (auto it = uids.rbegin(); it != uids.rend(); ++it) {
    const std::uint32_t seq = seq_of(*it);
    if (seq == 0) continue;
    if (out != nullptr) out->line("* " + std::to_string(seq) + " EXPUNGE");
    // Keeps gone_ equal to the number of messages still waiting for their EXPUNGE.
    if (msgs_[seq - 1].gone) --gone_;
    msgs_.erase(msgs_.begin() + seq - 1);
  }
}
