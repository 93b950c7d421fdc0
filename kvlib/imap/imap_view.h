// imap_view.h - a session's view of the selected folder: its messages in sequence-number order,
// each with the UID, size, date and flags last announced to the client, and the untagged updates
// that bring the view up to the store (EXISTS, EXPUNGE, FETCH FLAGS, FLAGS).
//
// The entries point into the store's shared listing of the folder (a SELECT copies no message),
// or into the view's own copies of what differs from it: messages the session changed itself and
// messages gone from the store. Internal to the IMAP session; one view belongs to one session.
// The view changes only in
// update() and in what the session itself did (set(), remove()), so a sequence number keeps
// its message for as long as RFC 3501 requires: a message the store lost while EXPUNGE may not
// be announced stays in the view, marked gone, until the next update that may announce it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "imap_account.h"
#include "imap_conn.h"
#include "store.h"

struct imap_view_entry {
  // The message as last announced to the client.
  const store_entry& msg() const { return *shown; }

  const store_entry* shown = nullptr;  // in the view's listing, or in its own copies
  store_entry* own = nullptr;          // the view's own copy, when shown is one
  bool gone = false;  // no longer in the store; its EXPUNGE is still to be announced
  bool recent = false;  // \Recent in this session (claimed from the account)
};

class imap_view {
 public:
  imap_view() = default;
  // Entries point into the view's own copies: a view moves, but is never copied.
  imap_view(const imap_view&) = delete;
  imap_view& operator=(const imap_view&) = delete;
  imap_view(imap_view&&) = default;
  imap_view& operator=(imap_view&&) = default;

  // Loads every message of folder in the account's store (SELECT, EXAMINE). False when the
  // store fails. With claim (SELECT) the view takes the messages no session was told of as its
  // \Recent ones; without (EXAMINE) it shows them \Recent and leaves them to the next SELECT.
  bool load(imap_account_t& account, store_folder_id folder, bool claim, std::string* why);
  void clear();

  // The folder shown (INBOX before the first load).
  store_folder_id folder() const { return folder_; }

  std::uint32_t count() const { return static_cast<std::uint32_t>(msgs_.size()); }
  // seq is 1..count().
  const imap_view_entry& at(std::uint32_t seq) const { return msgs_[seq - 1]; }
  std::uint32_t highest_uid() const { return msgs_.empty() ? 0 : msgs_.back().msg().uid; }
  // The sequence number of uid, 0 when the view does not show it.
  std::uint32_t seq_of(std::uint32_t uid) const;
  // How many messages are \Recent in this session.
  std::uint32_t recent() const;
  // The keywords that FLAGS announced.
  const std::vector<std::string>& keywords() const { return keywords_; }

  // When the store has changed since the last look: announces new messages (EXISTS), flags
  // changed by others (FETCH), new keywords (FLAGS), and messages gone from the store
  // (EXPUNGE, highest first) when allow_expunge, else marks them gone.
  void update(imap_account_t& account, bool allow_expunge, imap_conn& out);

  // What the session itself changed: a message's new flags (already answered by it).
  void set(const store_entry& e);
  // Messages this session expunged: removed from the view, each announced as EXPUNGE when
  // out is given (CLOSE removes them silently).
  void remove(const std::vector<std::uint32_t>& uids, imap_conn* out);

 private:
  void announce_keywords(imap_store& store, imap_conn& out);
  // Marks recent the messages from index first on that the account gives this session.
  void claim_recent(imap_account_t& account, std::size_t first);
  // Gives v a copy of its own of m (kept until the next listing that shows it).
  void own(imap_view_entry& v, const store_entry& m);
  // Keeps of the view's own copies only those that entries still show.
  void compact_own();
  std::shared_ptr<const store_listing> listing_;  // what the entries not owned point into
  std::deque<store_entry> own_;                   // stable addresses as it grows
  std::vector<imap_view_entry> msgs_;
  std::size_t gone_ = 0;  // entries marked gone
  std::vector<std::string> keywords_;
  std::uint64_t generation_ = 0;
  store_folder_id folder_ = STORE_INBOX;
  bool claims_ = false;
};

// "(\Seen \Answered kw)": a message's flags as FLAGS shows them, with \Recent when recent.
std::string imap_flags_text(const store_entry& e, bool recent = false);

// The flags FLAGS and PERMANENTFLAGS list: the system flags, then the keywords given.
std::string imap_all_flags(const std::vector<std::string>& keywords, bool with_star);
