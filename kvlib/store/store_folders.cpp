// store_folders.cpp - the account's folders in its store: making, removing and renaming them,
// subscriptions, the usage the folder quota counts, APPEND, and copies and moves between
// folders (see store.h for how a copy lasts through a crash).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store.h"
#include "store_files.h"
#include "store_state.h"

namespace {

// Keeps the database rows for folders and messages in step with the spool files that hold the
// message texts. Each imap_store method takes the mutex p_->mu before it touches the shared
// connection, its prepared statements or the spool folder. Changes of several steps run in one
// sql_transaction, which rolls back on an early return. The order between the two sides is fixed:
// a spool file's name is flushed to disk before a row refers to it, and a file is unlinked only
// after the commit that removed its row, so a crash can leave a spare file but not a row without
// one.
bool fail(std::string* why, std::string text) {
  return store_fail(why, std::move(text));
}

// Expects the columns id, name, uidvalidity and special in that order, both from the SELECT in
// folders() and from the get_folder statement.
store_folder read_folder(const sql_query& q) {
  store_folder f;
  f.id = q.int64(0);
  f.name = q.text(1);
  f.uidvalidity = static_cast<std::uint32_t>(q.int64(2));
  f.special = q.text(3);
  return f;
}

// Whether name is under (or is) top: "top" itself or "top/...".
bool is_under(std::string_view name, std::string_view top) {
  // The '/' test keeps "ab" from counting as under "a", while "a/b" does. The size test comes
  // first so that the index stays within name.
  return name == top || (name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
                         name[top.size()] == '/');
}

// A second name, in the spool folder dir_fd, for the spool file from: a hard link, or where the
// file system refuses one, a copy flushed to disk. The folder is flushed by the caller.
bool second_name(int dir_fd, const std::string& from, const std::string& to, std::string* why) {
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0) return true;
  // With these three errors the link is refused but a copy may still work; another error, such as
  // a missing source, ends the attempt.
  if (errno != EMLINK && errno != EPERM && errno != EOPNOTSUPP)
    return fail(why, store_errno_text(from));
  unique_fd in(::openat(dir_fd, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_EXCL refuses a name already in use rather than overwriting the text of another message.
  unique_fd out(::openat(dir_fd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!in || !out) return fail(why, store_errno_text(to));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    // A short write counts as a failure too, and the partial file is removed so that the name is
    // not left behind.
    if (n < 0 || ::write(out.get(), buf, static_cast<std::size_t>(n)) != n) {
      ::unlinkat(dir_fd, to.c_str(), 0);
      return fail(why, store_errno_text(to));
    }
  }
  if (::fsync(out.get()) != 0) {
    ::unlinkat(dir_fd, to.c_str(), 0);
    return fail(why, store_errno_text(to));
  }
  return true;
}

}  // namespace

std::optional<std::vector<store_folder>> imap_store::folders(std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_statement s;
  // INBOX (0) first, then by name.
  if (!s.prepare(p_->db.get(),
                 "SELECT id, name, uidvalidity, special FROM folders ORDER BY id != 0, name", why))
    return std::nullopt;
  // Declared after s so that it is destroyed first: the query resets the statement before the
  // statement is finalised.
  sql_query q(s);
  std::vector<store_folder> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(read_folder(q));
  // Any other code means the rows stopped early, so the partial list is dropped rather than
  // returned as if complete.
  if (rc != SQLITE_DONE) {
    fail(why, p_->error());
    return std::nullopt;
  }
  return out;
}

std::optional<store_folder> imap_store::find_folder(std::string_view name, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->get_folder);
  q.bind(1, name);
  const int rc = q.step();
  if (rc != SQLITE_ROW) {
    // SQLITE_DONE without a row means that the name is absent; other codes are database errors and
    // carry SQLite's own text.
    fail(why, rc == SQLITE_DONE ? "no such folder" : p_->error());
    return std::nullopt;
  }
  return read_folder(q);
}

std::optional<store_folder> imap_store::create_folder(std::string_view name,
                                                      std::string_view special, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  // The transaction takes SQLite's write lock at once, so the check below that the name is free
  // still holds when the row is inserted.
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return std::nullopt;
  {
    sql_query q(p_->get_folder);
    q.bind(1, name);
    if (q.step() == SQLITE_ROW) {
      fail(why, "folder exists");
      return std::nullopt;
    }
  }
  std::uint32_t validity = 0;
  // The counter lives in a file outside the database, so a later rollback does not give the number
  // back. That leaves a gap, which does no harm, as the numbers need only rise.
  if (!store_take_uidvalidity(p_->state_dir, 1, &validity, why)) return std::nullopt;
  sql_statement s;
  if (!s.prepare(p_->db.get(),
                 "INSERT INTO folders(name, uidvalidity, uidnext, special) VALUES(?1, ?2, 1, ?3)",
                 why))
    return std::nullopt;
  sql_query q(s);
  q.bind(1, name).bind(2, std::int64_t{validity}).bind(3, special);
  if (!q.run()) {
    fail(why, p_->error());
    return std::nullopt;
  }
  store_folder f;
  f.id = sqlite3_last_insert_rowid(p_->db.get());
  f.name = std::string(name);
  f.uidvalidity = validity;
  f.special = std::string(special);
  // Folder numbers stay below 2^31, so that every row id fits.
  if (f.id >= (std::int64_t{1} << 31)) {
    // The row is already inserted at this point; returning without a commit lets t roll it back.
    fail(why, "no folder numbers left");
    return std::nullopt;
  }
  if (!t.commit(why)) return std::nullopt;
  return f;
}

bool imap_store::delete_folder(store_folder_id folder, std::string* why) {
  if (folder == STORE_INBOX) return fail(why, "INBOX cannot be deleted");
  std::lock_guard<std::mutex> lock(p_->mu);
  // Filled inside the transaction but used after it, so it is declared outside that block.
  std::vector<std::string> spools;
  {
    sql_transaction t(p_->db.get(), why);
    if (!t.ok()) return false;
    sql_statement del_folder, sel;
    if (!del_folder.prepare(p_->db.get(), "DELETE FROM folders WHERE id = ?1", why) ||
        !sel.prepare(p_->db.get(), "SELECT spool FROM messages WHERE id BETWEEN ?1 AND ?2", why))
      return false;
    {
      sql_query q(del_folder);
      q.bind(1, folder);
      if (!q.run()) return fail(why, p_->error());
      // Must be read before another statement changes the count; zero means that no folder had
      // this id.
      if (sqlite3_changes(p_->db.get()) == 0) return fail(why, "no such folder");
    }
    {
      sql_query q(sel);
      // The two keys span the folder's lowest and highest possible UID. The spool names have to be
      // collected before the rows are deleted, because afterwards nothing ties the files to this
      // folder.
      q.bind(1, store_key(folder, 0)).bind(2, store_key(folder, 0xFFFFFFFF));
      while (q.step() == SQLITE_ROW) spools.push_back(q.text(0));
    }
    sql_statement del;
    if (!del.prepare(p_->db.get(), "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2", why))
      return false;
    sql_query q(del);
    q.bind(1, store_key(folder, 0)).bind(2, store_key(folder, 0xFFFFFFFF));
    if (!q.run() || !t.commit(why)) return fail(why, p_->error());
  }
  // After the commit: files left by a crash here have no row and go at the next open.
  for (const std::string& s : spools) ::unlinkat(p_->spool_fd.get(), s.c_str(), 0);
  return true;
}

// Renames the folder and those below it by rewriting their names in one transaction. Ids stay the
// same, so message keys, which are built from the folder id, need no change. The subscriptions
// table is not touched and keeps the old names.
bool imap_store::rename_folder(store_folder_id folder, std::string_view to, std::string* why) {
  if (folder == STORE_INBOX) return fail(why, "INBOX cannot be renamed");
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return false;
  std::string from;
  std::vector<std::pair<std::int64_t, std::string>> all;
  {
    sql_statement s;
    if (!s.prepare(p_->db.get(), "SELECT id, name FROM folders", why)) return false;
    sql_query q(s);
    while (q.step() == SQLITE_ROW) {
      all.emplace_back(q.int64(0), q.text(1));
      if (all.back().first == folder) from = all.back().second;
    }
  }
  if (from.empty()) return fail(why, "no such folder");
  // Swaps the leading part only: renaming "a" to "b" turns "a" into "b" and "a/x" into "b/x".
  std::vector<std::pair<std::int64_t, std::string>> renamed;
  for (const auto& [id, name] : all)
    if (is_under(name, from)) renamed.emplace_back(id, std::string(to) + name.substr(from.size()));
  // A taken name under from is no conflict, since that folder moves away as well. Renaming "a" to
  // "a/b" when "a/b" exists is allowed: the old "a/b" becomes "a/b/b".
  for (const auto& [id, name] : renamed)
    for (const auto& [other, taken] : all)
      if (taken == name && !is_under(taken, from)) return fail(why, "folder exists");
  // Through names no folder can have (they begin with '/'), so no two rows meet on a name.
  sql_statement s;
  if (!s.prepare(p_->db.get(), "UPDATE folders SET name = ?2 WHERE id = ?1", why)) return false;
  // The first pass parks each row under "/" and its id, the second gives the final names. In a
  // single pass, "a" could become "a/b" while the old "a/b" still had that name.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [id, name] : renamed) {
      sql_query q(s);
      q.bind(1, id).bind(2, pass == 0 ? "/" + std::to_string(id) : name);
      if (!q.run()) return fail(why, p_->error());
    }
  }
  return t.commit(why);
}

std::optional<std::vector<std::string>> imap_store::subscriptions(std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_statement s;
  if (!s.prepare(p_->db.get(), "SELECT name FROM subscriptions ORDER BY name", why))
    return std::nullopt;
  sql_query q(s);
  std::vector<std::string> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(q.text(0));
  if (rc != SQLITE_DONE) {
    fail(why, p_->error());
    return std::nullopt;
  }
  return out;
}

// The name is not checked against the folders table, so a subscription can exist without its
// folder. Removing a name that is not there succeeds, as the DELETE then simply matches no row.
bool imap_store::subscribe(std::string_view name, bool on, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_statement s;
  if (!s.prepare(p_->db.get(),
                 on ? "INSERT OR IGNORE INTO subscriptions VALUES(?1)"
                    : "DELETE FROM subscriptions WHERE name = ?1",
                 why))
    return false;
  sql_query q(s);
  q.bind(1, name);
  return q.run() || fail(why, p_->error());
}

std::optional<std::uint64_t> imap_store::usage(std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->select_usage);
  // Binds the first key of folder 1, the lowest number after INBOX (0).
  q.bind(1, store_key(1, 0));
  if (q.step() != SQLITE_ROW) {
    fail(why, p_->error());
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(q.int64(0));
}

// Adds a row for a spool file that is already in the spool folder and returns its new UID. UIDs
// start at 1, so 0 is free to mean failure; the comma expressions below set *why and then yield
// that 0.
std::uint32_t imap_store::append(store_folder_id folder, const store_new_message& msg,
                                 std::uint64_t quota, std::string* why, bool* over_quota) {
  if (over_quota != nullptr) *over_quota = false;
  if (folder == STORE_INBOX) return fail(why, "nothing is appended to INBOX"), 0;
  // The name must start with the finished-text prefix and hold no '/', so the calls relative to
  // spool_fd stay within the spool folder.
  if (msg.spool.empty() || msg.spool[0] != STORE_SPOOL_DONE ||
      msg.spool.find('/') != std::string::npos)
    return fail(why, "not a spool name: " + msg.spool), 0;
  for (const std::string& k : msg.keywords)
    if (!store_keyword_ok(k, why)) return 0;
  std::lock_guard<std::mutex> lock(p_->mu);
  struct stat st;
  if (::fstatat(p_->spool_fd.get(), msg.spool.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(why, store_errno_text(p_->spool_path(msg.spool))), 0;
  // Flushes the file's name before a committed row can refer to it.
  if (!store_sync_dir(p_->spool_dir, why)) return 0;
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto next = p_->uidnext(folder, why);
  if (!next || !p_->within_quota(size, quota, why, over_quota)) return 0;
  if (*next > kStoreUidLimit) return fail(why, "no UIDs left"), 0;
  const std::int64_t key = store_key(folder, static_cast<std::uint32_t>(*next));
  if (!p_->insert(msg, key, size, msg.flags, why)) return 0;
  for (const std::string& k : msg.keywords) {
    sql_query q(p_->insert_keyword);
    q.bind(1, key).bind(2, k);
    if (!q.run()) return fail(why, p_->error()), 0;
  }
  if (!msg.keywords.empty()) {
    // Counted after the inserts, so that the keywords this message brings are included.
    sql_query q(p_->count_keywords);
    if (q.step() != SQLITE_ROW) return fail(why, p_->error()), 0;
    if (static_cast<std::size_t>(q.int64(0)) > STORE_KEYWORDS_MAX)
      return fail(why, "too many keywords"), 0;  // rolled back
  }
  // The new next UID is committed together with the row, so a UID in use is not handed out again
  // after a crash.
  if (!p_->set_next(folder, *next + 1, why) || !t.commit(why)) return 0;
  // Changed only after the commit, so a failed append leaves both sets as they were.
  p_->fresh.erase(msg.spool);
  p_->checked.insert(key);
  return static_cast<std::uint32_t>(*next);
}

// Works in three stages: read the source rows, give each copy its own spool file, then insert the
// new rows in one transaction. A move deletes the source rows in that same transaction and unlinks
// their files after it. The result pairs each old UID with its new one.
std::optional<std::vector<store_copied>> imap_store::copy(store_folder_id from,
                                                          const std::vector<std::uint32_t>& uids,
                                                          store_folder_id to, bool move,
                                                          std::uint64_t quota, std::string* why,
                                                          bool* over_quota) {
  if (over_quota != nullptr) *over_quota = false;
  if (to == STORE_INBOX) {
    fail(why, "nothing is copied into INBOX");
    return std::nullopt;
  }
  // Sorted without duplicates, so {5, 3, 5} becomes {3, 5}: each message is copied once, and the
  // copies get rising UIDs in the order of their originals.
  std::vector<std::uint32_t> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::lock_guard<std::mutex> lock(p_->mu);
  struct source {
    std::uint32_t uid;
    store_new_message row;
    std::uint64_t size;
    unsigned flags;
    std::string digest;
    std::vector<std::string> keywords;
  };
  std::vector<source> found;
  sql_statement s;
  if (!s.prepare(p_->db.get(),
                 "SELECT site_id, size, internaldate, zone, flags, envelope, bodystructure, "
                 "body, spool, digest FROM messages WHERE id = ?1",
                 why))
    return std::nullopt;
  for (std::uint32_t uid : sorted) {
    sql_query q(s);
    q.bind(1, store_key(from, uid));
    if (q.step() != SQLITE_ROW) continue;
    source m;
    m.uid = uid;
    m.row.site_id = q.text(0);
    m.size = static_cast<std::uint64_t>(q.int64(1));
    m.row.internaldate = q.int64(2);
    m.row.zone = static_cast<int>(q.int64(3));
    m.flags = static_cast<unsigned>(q.int64(4));
    m.row.envelope = q.text(5);
    m.row.bodystructure = q.text(6);
    m.row.body = q.text(7);
    m.row.spool = q.text(8);
    m.digest = q.text(9);
    if (!p_->read_keywords(store_key(from, uid), &m.keywords, why)) return std::nullopt;
    found.push_back(std::move(m));
  }
  // With nothing to copy, the answer is an empty list, not nullopt, and no file or row is touched.
  if (found.empty()) return std::vector<store_copied>{};

  // The copies' spool files first, each a name of its own, lasting before any row names them.
  std::vector<std::string> made;
  // Removes the spool files made so far. The transaction does not cover files, so each failure
  // from here up to the commit has to call this.
  const auto undo = [&] {
    for (const std::string& s : made) ::unlinkat(p_->spool_fd.get(), s.c_str(), 0);
  };
  for (source& m : found) {
    std::string name = std::string(1, STORE_SPOOL_DONE) + store_random_name();
    if (!second_name(p_->spool_fd.get(), m.row.spool, name, why)) {
      undo();
      return std::nullopt;
    }
    made.push_back(name);
  }
  if (!store_sync_dir(p_->spool_dir, why)) {
    undo();
    return std::nullopt;
  }
  store_step("copy: linked");

  std::vector<store_copied> out;
  {
    sql_transaction t(p_->db.get(), why);
    auto next = t.ok() ? p_->uidnext(to, why) : std::nullopt;
    std::uint64_t bytes = 0;
    for (const source& m : found) bytes += m.size;
    // A move between two folders other than INBOX asks for 0 extra bytes, while a copy, or a move
    // out of INBOX, asks for the full sum. For messages of 300 and 500 bytes that is 0 against
    // 800.
    if (!next ||
        !p_->within_quota(move && from != STORE_INBOX ? 0 : bytes, quota, why, over_quota)) {
      undo();
      return std::nullopt;
    }
    // Tests the last UID needed: with *next at 10 and three messages, that is 12.
    if (*next + static_cast<std::int64_t>(found.size()) - 1 > kStoreUidLimit) {
      undo();
      fail(why, "no UIDs left");
      return std::nullopt;
    }
    const auto dberr = [&] {
      undo();
      fail(why, p_->error());
      return std::nullopt;
    };
    for (std::size_t i = 0; i < found.size(); ++i) {
      const source& m = found[i];
      // The increment leaves *next one past the last UID given, which is the value set_next stores
      // after the loop.
      const auto uid = static_cast<std::uint32_t>((*next)++);
      const std::int64_t key = store_key(to, uid);
      store_new_message row = m.row;
      // The copy's row names its own file, so removing the original's file later does not take the
      // copy's text away.
      row.spool = made[i];
      {
        // Parameter 2 is left unbound and so is NULL in SQLite: the copy does not take over
        // site_id. An empty digest likewise leaves parameter 11 NULL.
        sql_query q(p_->insert_message);
        q.bind(1, key);
        q.bind(3, static_cast<std::int64_t>(m.size));
        q.bind(4, row.internaldate).bind(5, std::int64_t{row.zone});
        q.bind(6, std::int64_t{m.flags});
        q.bind_blob(7, row.envelope).bind_blob(8, row.bodystructure).bind_blob(9, row.body);
        q.bind(10, row.spool);
        if (!m.digest.empty()) q.bind_blob(11, m.digest);
        if (!q.run()) return dberr();
      }
      {
        // Has to run before the move deletes the source row, as it looks the original up by its
        // old key.
        sql_query q(p_->copy_header);  // the same text: its original's header, when it has one
        q.bind(1, store_key(from, m.uid)).bind(2, key);
        if (!q.run()) return dberr();
      }
      for (const std::string& k : m.keywords) {
        sql_query q(p_->insert_keyword);
        q.bind(1, key).bind(2, k);
        if (!q.run()) return dberr();
      }
      if (move) {
        sql_query del(p_->delete_message);
        del.bind(1, store_key(from, m.uid));
        if (!del.run()) return dberr();
        // Inserted in the same transaction as the move, so the site_id entry and the loss of the
        // INBOX row take effect together or not at all.
        if (from == STORE_INBOX) {
          sql_query q(p_->insert_deletion);
          q.bind(1, m.row.site_id);
          if (!q.run()) return dberr();
        }
      }
      out.push_back({m.uid, uid});
    }
    if (!p_->set_next(to, *next, why)) return dberr();
    if (!t.commit(why)) {
      undo();
      return std::nullopt;
    }
  }
  store_step("copy: committed");
  if (move) {
    // After the commit: a file left by a crash here has no row and goes at the next open.
    for (const source& m : found) {
      ::unlinkat(p_->spool_fd.get(), m.row.spool.c_str(), 0);
      p_->checked.erase(store_key(from, m.uid));
    }
    store_step("copy: done");
  }
  return out;
}
