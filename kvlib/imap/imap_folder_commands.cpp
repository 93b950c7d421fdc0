// imap_folder_commands.cpp - see imap_folder_commands.h.
#include "imap_folder_commands.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "imap_folders.h"
#include "imap_mailbox.h"
#include "imap_output.h"
#include "log.h"
#include "mime.h"

namespace {

// The text alone, without NO or a response code: the places that use it put NONEXISTENT or
// TRYCREATE in front.
const char kNoSuchMailbox[] = "There is no such mailbox";
// A whole tagged reply, returned to the client as it stands.
const char kStoreFails[] = "NO [UNAVAILABLE] The mailbox store cannot be used now";

// The special uses a folder may be made with (RFC 6154); others are refused.
const char* const kSpecialUses[] = {"\\Archive", "\\Drafts", "\\Junk", "\\Sent", "\\Trash"};

// The store's reason goes to the log, escaped; the client gets the fixed reply without it.
std::string store_failed(const std::string& why) {
  KV_ERROR("IMAPSERVER", log_escape(why).c_str());
  return kStoreFails;
}

// A name as LIST, STATUS and the like show it: modified UTF-7, an atom or a quoted string.
std::string wire_name(const std::string& utf8) {
  return imap_astring(imap_mutf7_encode(utf8));
}

// The UTF-8 of a name the client gave, or nullopt when it is not modified UTF-7.
std::optional<std::string> decoded(const std::string& wire) {
  if (wire == "INBOX") return wire;
  return imap_mutf7_decode(wire);
}

// "1:3,5": UIDs (ascending) as a sequence set.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
  // For 1, 2, 3, 5 the inner loop carries j from the 1 to the 3, giving "1:3"; the next round
  // starts at the 5 and adds ",5". An empty list gives an empty text.
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// Why a folder name of a client cannot be made, as a tagged reply; empty when it can.
std::string name_refusal(const std::string& utf8) {
  const std::string problem = imap_folder_name_problem(utf8);
  return problem.empty() ? std::string() : "NO [CANNOT] Bad mailbox name: " + problem;
}

bool iequal_text(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes b's length on trust. The casts keep
  // bytes above 127 from reaching tolower as negative values, which it does not accept.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether text holds a NUL or a LF without a CR before it.
bool needs_normalising(std::string_view text) {
  // A LF as the very first byte counts as bare, since nothing precedes it. A CR without a LF is
  // not looked for.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))) return true;
  return false;
}

// Makes the folders above name ("a" and "a/b" for "a/b/c") that do not exist yet.
bool make_superiors(imap_store& store, const std::string& name, std::string* why) {
  // Goes from the top down, so that a folder's superior is there before it is made. The name
  // itself is left to the caller: the loop ends when no slash follows.
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string above = name.substr(0, slash);
    std::string missing;
    if (store.find_folder(above, &missing)) continue;
    // The store tells an absent folder from a failed lookup by this text alone. Any other text
    // stops the work, so that a store in trouble is not taken for one without the folder.
    if (missing != "no such folder") {
      *why = missing;
      return false;
    }
    // Superiors made before a failure stay; nothing here takes them back.
    if (!store.create_folder(above, "", why)) return false;
  }
  return true;
}

}  // namespace

// A name that is not modified UTF-7 is answered like one that does not exist, and a failing store
// as unavailable. refusal is written just when nullopt is returned. trycreate is for commands that
// put messages into the folder: its code tells the client that a CREATE may help.
std::optional<store_folder> imap_folder_named(imap_store& store, const std::string& wire,
                                              bool trycreate, std::string* refusal) {
  const std::optional<std::string> name = decoded(wire);
  std::string why;
  std::optional<store_folder> f = name ? store.find_folder(*name, &why) : std::nullopt;
  if (f) return f;
  // why is still empty when the name could not be decoded, so name is tested first; without that a
  // bad name would be reported as a failure of the store.
  if (name && why != "no such folder") {
    *refusal = store_failed(why);
  } else {
    *refusal = std::string(trycreate ? "NO [TRYCREATE] " : "NO [NONEXISTENT] ") + kNoSuchMailbox;
  }
  return std::nullopt;
}

std::string imap_create(imap_account_t& account, const imap_create_args_t& args) {
  if (args.mailbox == "INBOX") return "NO [ALREADYEXISTS] INBOX exists";
  std::optional<std::string> name = decoded(args.mailbox);
  if (!name) return "NO [CANNOT] Bad mailbox name: not in modified UTF-7";
  // A trailing delimiter only says that names are to be made under it (RFC 3501 6.3.3).
  if (name->size() > 1 && name->back() == '/') name->pop_back();
  // Checked after a trailing slash is cut, so "work/" is judged, and made, as "work".
  if (std::string refusal = name_refusal(*name); !refusal.empty()) return refusal;
  std::string special;
  for (const std::string& use : args.use) {
    const auto known = std::find_if(std::begin(kSpecialUses), std::end(kSpecialUses),
                                    [&use](const char* u) { return iequal_text(use, u); });
    if (known == std::end(kSpecialUses))
      return "NO [USEATTR] Special use " + use + " is not offered here";
    // Repeating one use is accepted, in any case of letters, because special holds the spelling of
    // the table and is compared with that.
    if (!special.empty() && special != *known) return "NO [USEATTR] One special use per mailbox";
    special = *known;
  }
  imap_store& store = account.store();
  std::string why;
  if (store.find_folder(*name, &why)) return "NO [ALREADYEXISTS] Mailbox exists";
  if (why != "no such folder") return store_failed(why);
  // The order matters: the folder itself is tried only when its superiors are there, and either
  // call leaves its reason in why.
  if (!make_superiors(store, *name, &why) || !store.create_folder(*name, special, &why)) {
    // The lookup above found no such name, but it may be made between that call and this one.
    if (why == "folder exists") return "NO [ALREADYEXISTS] Mailbox exists";
    return store_failed(why);
  }
  account.changed(false);
  return "OK CREATE completed";
}

std::string imap_delete(imap_account_t& account, const imap_mailbox_args_t& args) {
  if (args.mailbox == "INBOX") return "NO [CANNOT] INBOX is the web inbox and cannot be deleted";
  std::string refusal;
  // trycreate is false, since creating a folder would be no help to a client that wants it
  // deleted.
  std::optional<store_folder> f = imap_folder_named(account.store(), args.mailbox, false, &refusal);
  if (!f) return refusal;
  std::string why;
  if (!account.store().delete_folder(f->id, &why)) return store_failed(why);
  account.changed(false);
  return "OK DELETE completed";
}

std::string imap_rename(imap_account_t& account, const imap_rename_args_t& args) {
  if (args.from == "INBOX") return "NO [CANNOT] INBOX is the web inbox and cannot be renamed";
  if (args.to == "INBOX") return "NO [ALREADYEXISTS] INBOX exists";
  imap_store& store = account.store();
  std::string refusal;
  std::optional<store_folder> f = imap_folder_named(store, args.from, false, &refusal);
  if (!f) return refusal;
  std::optional<std::string> to = decoded(args.to);
  if (!to) return "NO [CANNOT] Bad mailbox name: not in modified UTF-7";
  if (*to == f->name) return "NO [ALREADYEXISTS] Mailbox exists";
  // The slash makes this a test for a folder below, not for a common beginning: "a" cannot become
  // "a/b", but it can become "ab".
  if (to->compare(0, f->name.size() + 1, f->name + "/") == 0)
    return "NO [CANNOT] A mailbox cannot be moved under itself";
  // Both lists are read before the rename, while the store still has the old names; the checks and
  // the moving of subscriptions below work from them.
  std::optional<std::vector<store_folder>> all = store.folders();
  std::optional<std::vector<std::string>> subscribed = store.subscriptions();
  if (!all || !subscribed) return kStoreFails;
  // Every name the rename gives must be a good one: the folders under it move along.
  std::map<std::string, std::string> renamed;  // old name: new name
  for (const store_folder& g : *all) {
    // Takes the folder itself and what is under it: for "a" that is "a" and "a/b", but not "ab".
    if (g.name != f->name && g.name.compare(0, f->name.size() + 1, f->name + "/") != 0) continue;
    // Renaming "a" to "x/y" turns "a/b" into "x/y" + "/b". For the folder itself the substr is
    // empty, which leaves the new name.
    renamed[g.name] = *to + g.name.substr(f->name.size());
    // One bad name below refuses the whole rename, while the store is still unchanged.
    if (std::string r = name_refusal(renamed[g.name]); !r.empty()) return r;
  }
  std::string why;
  if (!store.rename_folder(f->id, *to, &why)) {
    if (why == "folder exists") return "NO [ALREADYEXISTS] Mailbox exists";
    return store_failed(why);
  }
  // Subscriptions follow their folders.
  for (const std::string& s : *subscribed) {
    // renamed holds folders alone, so a subscription to a name without a folder stays as it is.
    const auto it = renamed.find(s);
    if (it == renamed.end()) continue;
    // The results are not looked at: the folders have their new names by now, and the reply tells
    // of the rename.
    store.subscribe(it->first, false);
    store.subscribe(it->second, true);
  }
  account.changed(false);
  return "OK RENAME completed";
}

std::string imap_subscribe(imap_account_t& account, const imap_mailbox_args_t& args, bool on) {
  const char* word = on ? "OK SUBSCRIBE completed" : "OK UNSUBSCRIBE completed";
  std::string refusal;
  std::optional<std::string> name = decoded(args.mailbox);
  if (!name) return "NO [NONEXISTENT] " + std::string(kNoSuchMailbox);
  // Subscribing needs an existing folder. Unsubscribing does not, so a client can drop a name
  // whose folder is gone.
  if (on && !imap_folder_named(account.store(), args.mailbox, false, &refusal)) return refusal;
  std::string why;
  if (!account.store().subscribe(*name, on, &why)) return store_failed(why);
  return word;
}

namespace {

// One name LIST or LSUB may show, with what it knows of it.
struct listed {
  bool exists = false;    // a folder (else only a name above folders)
  bool children = false;  // some folder is under it
  bool subscribed = false;
  std::string special;
};

}  // namespace

// Folders, subscriptions and the names above them are first merged into one sorted map, then
// filtered by pattern and selection. A name is therefore shown at most once, however many patterns
// match it. Both lists must be readable, or nothing is listed.
std::string imap_list(imap_conn& out, imap_account_t& account, const imap_list_args_t& args,
                      bool lsub) {
  const char* word = lsub ? "LSUB" : "LIST";
  const std::string ok = std::string("OK ") + word + " completed";
  if (!lsub && args.pattern.empty() && args.more_patterns.empty()) {
    // The hierarchy delimiter and the root of the reference.
    out.line("* LIST (\\Noselect) \"/\" \"\"");
    return ok;
  }
  imap_store& store = account.store();
  std::optional<std::vector<store_folder>> all = store.folders();
  std::optional<std::vector<std::string>> subscribed = store.subscriptions();
  if (!all || !subscribed) return kStoreFails;
  const auto has = [](const std::vector<std::string>& v, const char* o) {
    return std::find(v.begin(), v.end(), o) != v.end();
  };
  const bool only_subscribed = lsub || has(args.select, "SUBSCRIBED");
  const bool only_special = has(args.select, "SPECIAL-USE");
  // LIST shows \Subscribed when subscribed names are selected, even if the client did not ask for
  // it to be returned; LSUB leaves it out.
  const bool show_subscribed = !lsub && (only_subscribed || has(args.returns, "SUBSCRIBED"));

  std::map<std::string, listed> names;
  // For "a/b/c" this marks "a" and "a/b". A name first met here keeps exists false, and is shown
  // as \Noselect unless a folder of that name turns up too.
  const auto add_above = [&names](const std::string& name) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
      names[name.substr(0, slash)].children = true;
  };
  for (const store_folder& f : *all) {
    listed& l = names[f.name];
    l.exists = true;
    l.special = f.special;
    add_above(f.name);
  }
  for (const std::string& s : *subscribed) {
    names[s].subscribed = true;
    // In other listings subscriptions do not count as children, so \HasChildren then speaks of
    // folders alone.
    if (only_subscribed) add_above(s);
  }

  std::vector<std::string> patterns;
  for (const std::string& p : args.more_patterns) patterns.push_back(p);
  patterns.insert(patterns.begin(), args.pattern);
  const auto matches = [&](const std::string& name) {
    for (const std::string& p : patterns) {
      // Reference and pattern are joined before decoding, because names in the map are UTF-8. A
      // joined pattern that cannot be decoded matches nothing, and the others still count.
      std::optional<std::string> pattern = imap_mutf7_decode(args.reference + p);
      if (pattern && imap_list_match(*pattern, name)) return true;
    }
    return false;
  };
  for (const auto& [name, l] : names) {
    if (!matches(name)) continue;
    std::vector<std::string> attrs;
    if (only_subscribed && !l.subscribed) {
      // A name above subscribed ones that the pattern shows and their own names it does not
      // (a '%'), for the client to find them (RFC 3501 6.3.9).
      bool below = false;
      // With "a/b" alone subscribed, "%" matches "a" but not "a/b", so "a" is shown in its place.
      // With "*" the name "a/b" matches by itself and "a" is left out.
      for (const std::string& s : *subscribed)
        below = below || (s.compare(0, name.size() + 1, name + "/") == 0 && !matches(s));
      if (!below) continue;
      attrs.push_back("\\Noselect");
    } else if (!l.exists) {
      if (only_special) continue;
      attrs.push_back("\\Noselect");
    }
    if (only_special && l.special.empty()) continue;
    if (!lsub) attrs.push_back(l.children ? "\\HasChildren" : "\\HasNoChildren");
    if (show_subscribed && l.subscribed) attrs.push_back("\\Subscribed");
    if (!l.special.empty()) attrs.push_back(l.special);
    std::string line = std::string("* ") + word + " (";
    for (std::size_t i = 0; i < attrs.size(); ++i) line += (i ? " " : "") + attrs[i];
    out.line(line + ") \"/\" " + wire_name(name));
  }
  return ok;
}

std::string imap_append(imap_account_t& account, const imap_append_args_t& args) {
  if (args.mailbox == "INBOX") return IMAP_INBOX_REFUSES;
  imap_store& store = account.store();
  std::string refusal;
  std::optional<store_folder> f = imap_folder_named(store, args.mailbox, true, &refusal);
  if (!f) return refusal;
  store_new_message m;
  for (const std::string& flag : args.flags) {
    static const struct {
      const char* name;
      unsigned bit;
    } system[] = {{"\\Seen", STORE_SEEN},
                  {"\\Answered", STORE_ANSWERED},
                  {"\\Flagged", STORE_FLAGGED},
                  {"\\Deleted", STORE_DELETED},
                  {"\\Draft", STORE_DRAFT}};
    const auto bit = std::find_if(std::begin(system), std::end(system),
                                  [&flag](const auto& s) { return flag == s.name; });
    if (bit != std::end(system))
      m.flags |= bit->bit;
    else if (std::find(m.keywords.begin(), m.keywords.end(), flag) == m.keywords.end())
      m.keywords.push_back(flag);
  }
  if (args.date) {
    m.internaldate = static_cast<std::int64_t>(imap_datetime_to_time(*args.date));
    m.zone = args.date->zone_minutes;
  } else {
    // Without a date from the client the message gets the present time, and m.zone keeps its
    // initial value.
    m.internaldate = static_cast<std::int64_t>(std::time(nullptr));
  }
  // Stored as it came, but for what no IMAP client can be served: bare LFs and NULs. A message
  // without them (what clients send) is not copied for it.
  std::string normalised;
  if (needs_normalising(args.message)) normalised = mime_normalise(args.message);
  // text only points at the message, either the argument or the normalised copy; both last until
  // the function returns. An empty copy means that none was made.
  const std::string_view text = normalised.empty() ? std::string_view(args.message) : normalised;
  const mime_part_t root = mime_parse(text);
  // The three texts are made once, here, from the very bytes that go to the spool file. FETCH
  // later sends them as they are stored, without parsing the message again.
  m.envelope = mime_envelope(text, root);
  m.bodystructure = mime_bodystructure(text, root, true);
  m.body = mime_bodystructure(text, root, false);
  std::string why;
  // The file is written before the store's entry, which carries its name, so no entry refers to a
  // file still to be written.
  std::optional<std::string> spool = store.spool_write(text, &why);
  if (!spool) return store_failed(why);
  m.spool = *spool;
  bool over = false;
  const std::uint32_t uid = store.append(f->id, m, account.folder_quota(), &why, &over);
  if (uid == 0) {
    // No entry was made, so nothing would ever refer to the file just written; it is given up
    // before the reasons are told apart.
    store.spool_discard(*spool);
    if (over) return "NO [OVERQUOTA] The mailboxes of this account would pass their quota";
    if (why.find("keyword") != std::string::npos) return "NO [LIMIT] Flags not stored: " + why;
    // The folder was found above, so this means it was deleted while the message was being
    // prepared.
    if (why == "no such folder") return "NO [TRYCREATE] " + std::string(kNoSuchMailbox);
    return store_failed(why);
  }
  account.changed(false);
  return "OK [APPENDUID " + std::to_string(f->uidvalidity) + " " + std::to_string(uid) +
         "] APPEND completed";
}

std::string imap_copy(imap_conn& out, imap_view& view, imap_account_t& account,
                      const imap_copy_args_t& args, bool uid, bool move, bool read_only) {
  std::vector<std::uint32_t> seqs;
  if (!imap_view_select(view, args.set, uid, &seqs)) return "BAD Invalid message number";
  // COPY is let through in a read-only mailbox, because it leaves the source as it is.
  if (move && read_only) return "NO [READ-ONLY] The mailbox is open read-only";
  if (args.mailbox == "INBOX") return IMAP_INBOX_REFUSES;
  imap_store& store = account.store();
  std::string refusal;
  std::optional<store_folder> to = imap_folder_named(store, args.mailbox, true, &refusal);
  if (!to) return refusal;
  const char* done = move ? "OK MOVE completed" : "OK COPY completed";
  std::vector<std::uint32_t> uids;
  for (std::uint32_t seq : seqs)
    if (!view.at(seq).gone) uids.push_back(view.at(seq).msg().uid);
  // With nothing left to copy the command still succeeds, without a COPYUID. Messages already gone
  // are passed over in silence, where STORE and FETCH would answer NO.
  if (uids.empty()) return done;
  std::string why;
  bool over = false;
  std::optional<std::vector<store_copied>> copied =
      store.copy(view.folder(), uids, to->id, move, account.folder_quota(), &why, &over);
  if (!copied) {
    if (over) return "NO [OVERQUOTA] The mailboxes of this account would pass their quota";
    if (why == "no such folder") return "NO [TRYCREATE] " + std::string(kNoSuchMailbox);
    return store_failed(why);
  }
  if (copied->empty()) return done;  // gone meanwhile
  // The two lists run in step: the message at one place of from has its new UID at the same place
  // of now. Copying 4, 5, 9 to 20, 21, 22 gives "4:5,9 20:22", which the client pairs off in
  // order.
  std::vector<std::uint32_t> from, now;
  for (const store_copied& c : *copied) {
    from.push_back(c.from);
    now.push_back(c.to);
  }
  const std::string copyuid = "[COPYUID " + std::to_string(to->uidvalidity) + " " + uid_set(from) +
                              " " + uid_set(now) + "]";
  // Out of INBOX, a move is a deletion on the site, which the account sends.
  account.changed(move && view.folder() == STORE_INBOX);
  // COPY carries the UIDs in its tagged reply. MOVE sends them in an untagged OK, ahead of the
  // removal from the view, so the client has the new UIDs while the old ones are still in its
  // mailbox.
  if (!move) return "OK " + copyuid + " COPY completed";
  out.line("* OK " + copyuid + " Moved");
  // Takes out what the store reports as moved, not all that was asked for: a message it did not
  // move stays in the view.
  view.remove(from, &out);
  return done;
}

std::string imap_quota(imap_conn& out, imap_account_t& account, imap_cmd_e cmd,
                       const imap_mailbox_args_t& args) {
  if (cmd == IMAP_CMD_SETQUOTA) return "NO [CANNOT] The quota is set in the server's configuration";
  const auto quota_line = [&]() {
    std::optional<std::uint64_t> used = account.store().usage();
    if (!used) return false;
    // Use is rounded up to units of 1024 bytes and the limit down: 1025 bytes used give (1025 +
    // 1023) / 1024 = 2, and one byte already shows as 1.
    out.line("* QUOTA \"\" (STORAGE " + std::to_string((*used + 1023) / 1024) + " " +
             std::to_string(account.folder_quota() / 1024) + ")");
    return true;
  };
  if (cmd == IMAP_CMD_GETQUOTA) {
    // The one quota root has the empty name, so any other name is refused.
    if (!args.mailbox.empty()) return "NO [NONEXISTENT] There is no such quota root";
    return quota_line() ? "OK GETQUOTA completed" : kStoreFails;
  }
  if (args.mailbox == "INBOX") {
    // The web inbox is the site's: no quota of Karvel's counts it.
    out.line("* QUOTAROOT INBOX");
    return "OK GETQUOTAROOT completed";
  }
  std::string refusal;
  std::optional<store_folder> f = imap_folder_named(account.store(), args.mailbox, false, &refusal);
  if (!f) return refusal;
  // Sent before the usage is read, so a failing store can still turn the tagged reply into NO
  // after this line.
  out.line("* QUOTAROOT " + wire_name(f->name) + " \"\"");
  return quota_line() ? "OK GETQUOTAROOT completed" : kStoreFails;
}
