// imap_flags.cpp - STORE and UID STORE: system flags and keywords set, added or removed in one
// change of the store, answered with the new flags of each message unless .SILENT.
#include <strings.h>

#include "imap_mailbox.h"

namespace {

const struct {
  const char* name;
  unsigned bit;
} kSystem[] = {{"\\Seen", STORE_SEEN},
               {"\\Answered", STORE_ANSWERED},
               {"\\Flagged", STORE_FLAGGED},
               {"\\Deleted", STORE_DELETED},
               {"\\Draft", STORE_DRAFT}};

// Splits the flags given into system flag bits and keywords. False for an unknown system
// flag. \Recent cannot be changed by a client and is passed over.
bool split_flags(const std::vector<std::string>& flags, unsigned* bits,
                 std::vector<std::string>* keywords) {
  for (const std::string& f : flags) {
    if (f.empty() || f[0] != '\\') {
      keywords->push_back(f);
      continue;
    }
    if (::strcasecmp(f.c_str(), "\\Recent") == 0) continue;
    bool known = false;
    for (const auto& s : kSystem) {
      if (::strcasecmp(f.c_str(), s.name) == 0) {
        *bits |= s.bit;
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace

std::string imap_store_flags(imap_conn& out, imap_view& view, imap_account_t& account,
                             const imap_store_args_t& args, bool uid, bool read_only) {
  unsigned bits = 0;
  std::vector<std::string> keywords;
  if (!split_flags(args.flags, &bits, &keywords)) return "BAD Unknown system flag";
  std::vector<std::uint32_t> seqs;
  if (!imap_view_select(view, args.set, uid, &seqs)) return "BAD Invalid message number";
  if (read_only) return "NO [READ-ONLY] The mailbox is open read-only";
  std::vector<std::uint32_t> uids;
  bool missing = false;
  for (std::uint32_t seq : seqs) {
    if (view.at(seq).gone)
      missing = true;
    else
      uids.push_back(view.at(seq).msg().uid);
  }
  if (uids.empty())
    return missing ? "NO Those messages are no longer available" : "OK STORE completed";
  static const store_change how[] = {store_change::set, store_change::add, store_change::remove};
  std::string why;
  std::optional<std::vector<store_entry>> now =
      account.store().change_flags(view.folder(), uids, how[args.mode], bits, keywords, &why);
  if (!now) return "NO [LIMIT] Flags not stored: " + why;
  for (const store_entry& e : *now) {
    view.set(e);
    if (args.silent) continue;
    const std::uint32_t seq = view.seq_of(e.uid);
    std::string line = "* " + std::to_string(seq) + " FETCH (FLAGS " +
                       imap_flags_text(e, seq != 0 && view.at(seq).recent);
    if (uid) line += " UID " + std::to_string(e.uid);
    out.line(line + ")");
  }
  account.changed(false);
  if (now->size() < uids.size()) missing = true;
  return missing ? "NO Some messages are no longer available; the others were changed"
                 : "OK STORE completed";
}
