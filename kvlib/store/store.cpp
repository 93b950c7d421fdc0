// store.cpp - the account store's database: schema, open and repair, and the operations.
#include "store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "store_files.h"
#include "store_state.h"

namespace {

// Raising this number needs a migration step in make_or_check_schema as well as a change to
// kSchema. The UPDATE that ends the migration there writes the number as a literal, so it has to
// be raised together with this one.
constexpr std::int64_t kSchemaVersion = 4;

// Runs in an empty database, inside the transaction of make_or_check_schema. A message id carries
// the folder id in its upper 32 bits and the UID in the lower 32, so one range of ids is one
// folder in UID order. Keywords and headers hang on the message row by ON DELETE CASCADE, which
// works while foreign keys are on. The deletions table keeps the site id itself and no reference,
// because its entries must outlive the message rows.
const char kSchema[] = R"(
CREATE TABLE schema_version(version INTEGER NOT NULL);
CREATE TABLE folders(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  uidvalidity INTEGER NOT NULL,
  uidnext INTEGER NOT NULL,
  special TEXT NOT NULL DEFAULT '');
CREATE TABLE subscriptions(name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE messages(
  id INTEGER PRIMARY KEY,
  site_id TEXT UNIQUE,
  size INTEGER NOT NULL,
  internaldate INTEGER NOT NULL,
  zone INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  envelope BLOB NOT NULL,
  bodystructure BLOB NOT NULL,
  body BLOB NOT NULL,
  spool TEXT NOT NULL UNIQUE,
  digest BLOB);
CREATE TABLE keywords(
  id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  keyword TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY(id, keyword)) WITHOUT ROWID;
CREATE INDEX keywords_by_name ON keywords(keyword);
CREATE TABLE deletions(seq INTEGER PRIMARY KEY AUTOINCREMENT, site_id TEXT NOT NULL);
CREATE INDEX deletions_by_site ON deletions(site_id);
CREATE TABLE headers(
  id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  header BLOB NOT NULL);
)";

// Version 1 had no digests: its rows take theirs at their first check (open_spool).
const char kFromVersion1[] = "ALTER TABLE messages ADD COLUMN digest BLOB;";

// Version 2 had INBOX alone: its counters become INBOX's folder row, and the rows are keyed as
// INBOX's (the same numbers), with site ids for INBOX's rows only. Run with foreign keys off.
const char kFromVersion2[] = R"(
CREATE TABLE folders(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  uidvalidity INTEGER NOT NULL,
  uidnext INTEGER NOT NULL,
  special TEXT NOT NULL DEFAULT '');
CREATE TABLE subscriptions(name TEXT PRIMARY KEY) WITHOUT ROWID;
INSERT INTO folders(id, name, uidvalidity, uidnext) VALUES(0, 'INBOX',
  (SELECT value FROM counters WHERE name = 'uidvalidity'),
  (SELECT value FROM counters WHERE name = 'uidnext'));
CREATE TABLE messages_3(
  id INTEGER PRIMARY KEY,
  site_id TEXT UNIQUE,
  size INTEGER NOT NULL,
  internaldate INTEGER NOT NULL,
  zone INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  envelope BLOB NOT NULL,
  bodystructure BLOB NOT NULL,
  body BLOB NOT NULL,
  spool TEXT NOT NULL UNIQUE,
  digest BLOB);
INSERT INTO messages_3 SELECT uid, site_id, size, internaldate, zone, flags, envelope,
  bodystructure, body, spool, digest FROM messages;
CREATE TABLE keywords_3(
  id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  keyword TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY(id, keyword)) WITHOUT ROWID;
INSERT INTO keywords_3 SELECT uid, keyword FROM keywords;
DROP TABLE keywords;
DROP TABLE messages;
DROP TABLE counters;
ALTER TABLE messages_3 RENAME TO messages;
ALTER TABLE keywords_3 RENAME TO keywords;
CREATE INDEX keywords_by_name ON keywords(keyword);
)";

// Version 3 kept no headers: each row whose spool file is still its text takes the file's
// header (take_old_headers); the others have none, and their header fetches read the file.
// A table of its own keeps the messages table's rows small for listings.
const char kFromVersion3[] = R"(
CREATE TABLE headers(
  id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  header BLOB NOT NULL);
)";

// Reports text through store_fail and yields the failing result, so that callers can write
// "q.run() || fail(why, error())" or return it directly from a bool function.
bool fail(std::string* why, std::string text) {
  return store_fail(why, std::move(text));
}

// The order matters: read_entry takes these columns by position, 0 to 5. Statements that need more
// append their columns after these.
const char kEntryColumns[] = "id, site_id, size, internaldate, zone, flags";

// The count of changes to what a listing shows, one row kept by triggers: every writer of the
// database moves it, and a rollback takes it back with the rows. Made at every open, so that a
// store brought up from any schema has it.
std::string change_count_sql() {
  // The INSERT takes effect just when the table is empty, so the count starts at 0 once and a
  // later open leaves its value alone.
  std::string sql =
      "CREATE TABLE IF NOT EXISTS changes(version INTEGER NOT NULL); "
      "INSERT INTO changes SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM changes); ";
  // The update trigger on messages names its columns on purpose: storing a digest or pointing a
  // row at another spool file alters nothing a listing holds, so the count stays and kept listings
  // remain valid. A column added to kEntryColumns has to be added here too, or listings would go
  // stale unnoticed. Updates of folders, such as a new uidnext, are not counted.
  const struct {
    const char* name;
    const char* event;
  } triggers[] = {
      {"messages_inserted", "INSERT ON messages"},
      {"messages_changed", "UPDATE OF id, site_id, size, internaldate, zone, flags ON messages"},
      {"messages_deleted", "DELETE ON messages"},
      {"keywords_inserted", "INSERT ON keywords"},
      {"keywords_changed", "UPDATE ON keywords"},
      {"keywords_deleted", "DELETE ON keywords"},
      {"folders_inserted", "INSERT ON folders"},
      {"folders_deleted", "DELETE ON folders"},
  };
  for (const auto& t : triggers)
    sql += std::string("CREATE TRIGGER IF NOT EXISTS ") + t.name + " AFTER " + t.event +
           " BEGIN UPDATE changes SET version = version + 1; END; ";
  return sql;
}

// An unnamed file in dir (O_TMPFILE): made without taking the folder's lock, and gone by itself
// if the process dies before it is named. Invalid where the file system has no such files.
unique_fd open_unnamed(const std::string& dir) {
  // O_EXCL is left out deliberately: together with O_TMPFILE it would forbid giving the file a
  // name later, which link_unnamed has to do.
  return unique_fd(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
}

// Gives an unnamed file the name path, through its descriptor's /proc entry (no privilege
// needed, unlike AT_EMPTY_PATH).
bool link_unnamed(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open file; without it the
  // call would try to link the symbolic link itself. linkat does not replace an existing file, so
  // a name already taken is a failure.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Whether spool files can be made unnamed in dir and named afterwards: tried at the first.
bool unnamed_files_work(const std::string& dir) {
  unique_fd fd = open_unnamed(dir);
  if (!fd) return false;
  // Opening alone proves too little, as naming also depends on /proc being there, so the probe
  // goes through both halves. It bears the prefix of temporary files, so that repair clears it
  // away if the process dies before the unlink.
  const std::string probe = dir + "/" + STORE_SPOOL_TEMP + store_random_name();
  if (!link_unnamed(fd.get(), probe)) return false;
  ::unlink(probe.c_str());
  return true;
}

void (*step_hook)(const char*) = nullptr;  // set by test programs only

}  // namespace

// The hook is a plain pointer without a lock, so it has to be set while no other thread can reach
// store_step. A null hook switches the steps off again.
void store_steps_for_tests(void (*hook)(const char* step)) {
  step_hook = hook;
}

// Announces a named point to the hook; with no hook set it does nothing.
void store_step(const char* name) {
  if (step_hook != nullptr) step_hook(name);
}

// Reads columns 0 to 5 in the order of kEntryColumns. Column 0 is the full key, of which the entry
// keeps the UID part alone. Keywords live in another table and are left for the caller to fill in.
static void read_entry(const sql_query& q, store_entry* e) {
  e->uid = store_key_uid(q.int64(0));
  e->site_id = q.text(1);
  e->size = static_cast<std::uint64_t>(q.int64(2));
  e->internaldate = q.int64(3);
  e->zone = static_cast<int>(q.int64(4));
  e->flags = static_cast<unsigned>(q.int64(5));
}

// Binds the first and last ids of folder's range to 1 and 2.
static sql_query& bind_range(sql_query& q, store_folder_id folder) {
  // Both ends are inclusive, to suit BETWEEN. For folder 2 the range runs from 8589934592 (2 *
  // 2^32) to 12884901887, one below the first key of folder 3.
  return q.bind(1, store_key(folder, 0)).bind(2, store_key(folder, 0xFFFFFFFF));
}

// Compiles the statements kept for the life of the store. SQLite resolves table and column names
// while compiling, so this has to run after the schema is current and the changes table exists;
// the first statement that does not compile ends it.
bool store_state::prepare(std::string* why) {
  const std::string entry = kEntryColumns;
  // Extends the entry columns 0 to 5 with envelope as 6, bodystructure as 7, body as 8 and spool
  // as 9. found and expunge read them by these numbers.
  const std::string full = entry + ", envelope, bodystructure, body, spool FROM messages";
  const struct {
    sql_statement* st;
    std::string sql;
  } all[] = {
      {&get_uidnext, "SELECT uidnext FROM folders WHERE id = ?1"},
      {&set_uidnext, "UPDATE folders SET uidnext = ?2 WHERE id = ?1"},
      {&get_folder, "SELECT id, name, uidvalidity, special FROM folders WHERE name = ?1"},
      {&insert_message,
       "INSERT INTO messages(id, site_id, size, internaldate, zone, flags, envelope, "
       "bodystructure, body, spool, digest) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
       "?11)"},
      {&select_entries,
       "SELECT " + entry + " FROM messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id"},
      {&select_all_keywords,
       "SELECT id, keyword FROM keywords WHERE id BETWEEN ?1 AND ?2 ORDER BY id, keyword"},
      {&select_by_key, "SELECT " + full + " WHERE id = ?1"},
      {&select_spool, "SELECT size, spool, digest FROM messages WHERE id = ?1"},
      {&select_by_site, "SELECT " + full + " WHERE site_id = ?1"},
      {&select_keywords, "SELECT keyword FROM keywords WHERE id = ?1 ORDER BY keyword"},
      {&update_flags, "UPDATE messages SET flags = ?2 WHERE id = ?1"},
      {&insert_keyword, "INSERT OR IGNORE INTO keywords(id, keyword) VALUES(?1, ?2)"},
      {&delete_keyword, "DELETE FROM keywords WHERE id = ?1 AND keyword = ?2"},
      {&delete_keywords, "DELETE FROM keywords WHERE id = ?1"},
      {&delete_message, "DELETE FROM messages WHERE id = ?1"},
      {&insert_deletion, "INSERT INTO deletions(site_id) VALUES(?1)"},
      {&select_deletions, "SELECT seq, site_id FROM deletions ORDER BY seq"},
      {&delete_deletion, "DELETE FROM deletions WHERE seq = ?1"},
      {&select_pending, "SELECT 1 FROM deletions WHERE site_id = ?1 LIMIT 1"},
      {&keywords_in_use,
       "SELECT DISTINCT keyword FROM keywords WHERE id BETWEEN ?1 AND ?2 ORDER BY keyword"},
      {&count_keywords, "SELECT count(DISTINCT keyword) FROM keywords"},
      {&select_counts,
       "SELECT count(*), coalesce(sum((flags & 1) = 0), 0), coalesce(max(id), 0), "
       "coalesce(sum((flags & 8) != 0), 0), coalesce(sum(CASE WHEN flags & 8 THEN size END), 0) "
       "FROM messages WHERE id BETWEEN ?1 AND ?2"},
      {&set_digest, "UPDATE messages SET digest = ?3 WHERE id = ?1 AND spool = ?2"},
      {&select_mend,
       "SELECT site_id, size, flags, envelope, bodystructure, body, spool, digest FROM messages "
       "WHERE id = ?1"},
      {&update_spool, "UPDATE messages SET spool = ?2, digest = ?3 WHERE id = ?1"},
      {&select_usage, "SELECT coalesce(sum(size), 0) FROM messages WHERE id >= ?1"},
      {&insert_header, "INSERT OR REPLACE INTO headers(id, header) VALUES(?1, ?2)"},
      {&copy_header,
       "INSERT INTO headers(id, header) SELECT ?2, header FROM headers WHERE id = ?1"},
      {&select_header, "SELECT header FROM headers WHERE id = ?1"},
      {&select_headers, "SELECT id, header FROM headers WHERE id BETWEEN ?1 AND ?2 ORDER BY id"},
      {&select_version, "SELECT version FROM changes"},
      {&select_uids,
       "SELECT uidvalidity, uidnext, (SELECT coalesce(max(id), ?2) FROM messages WHERE id "
       "BETWEEN ?2 AND ?3) FROM folders WHERE id = ?1"},
  };
  for (const auto& s : all)
    if (!s.st->prepare(db.get(), s.sql.c_str(), why)) return false;
  return true;
}

// The next UID to give out in folder. Callers that assign UIDs read it inside their transaction,
// count on from it themselves and store the result with set_next, so the counter and the new rows
// are committed or rolled back together.
std::optional<std::int64_t> store_state::uidnext(store_folder_id folder, std::string* why) {
  sql_query q(get_uidnext);
  q.bind(1, folder);
  const int rc = q.step();
  if (rc != SQLITE_ROW) {
    fail(why, rc == SQLITE_DONE ? "no such folder" : error());
    return std::nullopt;
  }
  return q.int64(0);
}

// An UPDATE that matches no row is no error in SQL, so a missing folder would go unnoticed here;
// callers find that out from uidnext first. The value may be one past kStoreUidLimit once the last
// UID is given, which counts and uids allow for.
bool store_state::set_next(store_folder_id folder, std::int64_t value, std::string* why) {
  sql_query q(set_uidnext);
  q.bind(1, folder).bind(2, value);
  return q.run() || fail(why, error());
}

// The changes table holds exactly one row, so a step that yields no row is a failure and not a
// count of zero.
std::optional<std::int64_t> store_state::version(std::string* why) {
  sql_query q(select_version);
  if (q.step() != SQLITE_ROW) {
    fail(why, error());
    return std::nullopt;
  }
  return q.int64(0);
}

// The kept listing of folder if nothing has changed since it was read, else null. The caller holds
// mu. A listing kept at count 41 is dropped once a flag change has moved the count to 42, even if
// that change was in another folder, since the count covers the whole store.
std::shared_ptr<const store_listing> store_state::current_listing(store_folder_id folder) {
  const auto it = listings.find(folder);
  if (it == listings.end()) return nullptr;
  // A failure to read the count is not reported: the listing is then treated as out of date, and
  // listing reads the rows again and reports what goes wrong there.
  const std::optional<std::int64_t> now = version(nullptr);
  if (now && *now == it->second->version) return it->second;
  listings.erase(it);
  return nullptr;
}

// Replaces what out held. After a failure out may hold the keywords read so far, so callers drop
// it.
bool store_state::read_keywords(std::int64_t key, std::vector<std::string>* out, std::string* why) {
  sql_query q(select_keywords);
  q.bind(1, key);
  out->clear();
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out->push_back(q.text(0));
  // The loop also ends on an error, so SQLITE_DONE is what tells a complete list from a cut one.
  return rc == SQLITE_DONE || fail(why, error());
}

bool store_state::within_quota(std::uint64_t more, std::uint64_t quota, std::string* why,
                               bool* over) {
  sql_query q(select_usage);
  // Sums from the first key of folder 1 upwards. INBOX is folder 0, so its messages do not count
  // towards the quota.
  q.bind(1, store_key(1, 0));
  if (q.step() != SQLITE_ROW) return fail(why, error());
  const auto used = static_cast<std::uint64_t>(q.int64(0));
  // Reaching the quota exactly is allowed: with 900 bytes used and a quota of 1000, 100 more pass,
  // while 101 more are refused with a text naming 1001 bytes.
  if (used + more <= quota) return true;
  // Set just for a real excess, so a caller can tell it from a database failure. It is not cleared
  // here: the caller sets it to false beforehand.
  if (over != nullptr) *over = true;
  return fail(why, "the folders would hold " + std::to_string(used + more) +
                       " bytes, over the quota of " + std::to_string(quota));
}

// Adds the row of message m with the given id, size and flags, and the digest its spool file
// was committed with (none when the store has none: it is taken at the first check). Rows
// outside INBOX keep no site id.
bool store_state::insert(const store_new_message& m, std::int64_t key, std::uint64_t size,
                         unsigned flags, std::string* why) {
  sql_query q(insert_message);
  q.bind(1, key);
  // INBOX keys are plain UIDs and stay within the limit, while keys of other folders start at
  // 4294967296, so this comparison picks out INBOX. The UNIQUE column accepts many NULLs, so rows
  // without a site id do not collide.
  if (key <= kStoreUidLimit) q.bind(2, m.site_id);
  q.bind(3, static_cast<std::int64_t>(size));
  q.bind(4, m.internaldate).bind(5, std::int64_t{m.zone});
  q.bind(6, std::int64_t{flags & STORE_ALL_FLAGS});
  q.bind_blob(7, m.envelope).bind_blob(8, m.bodystructure).bind_blob(9, m.body);
  q.bind(10, m.spool);
  // An empty digest means that hashing failed in the writer. The column is then left out, and the
  // digest can be taken from the file later.
  if (auto d = fresh.find(m.spool); d != fresh.end() && !d->second.digest.empty())
    q.bind_blob(11, d->second.digest);
  // The header row refers to the message row by foreign key, so it has to come second. Both are
  // part of the caller's transaction.
  return (q.run() || fail(why, error())) && keep_header(m.spool, key, why);
}

// Stores the header the writer gathered while spooling. Having none is a success: the message
// merely has no header row, and imap_store::header answers "no header kept".
bool store_state::keep_header(const std::string& spool, std::int64_t key, std::string* why) {
  const auto d = fresh.find(spool);
  if (d == fresh.end() || !d->second.header) return true;
  // The statement is INSERT OR REPLACE because mend may give a message a new spool file under its
  // old key, where a header row can already exist.
  sql_query q(insert_header);
  q.bind(1, key).bind_blob(2, *d->second.header);
  return q.run() || fail(why, error());
}

// The digest of the committed spool file spool: kept from its writer, else read from the file.
std::optional<std::string> store_state::digest_of(const std::string& spool, std::string* why) {
  if (auto d = fresh.find(spool); d != fresh.end() && !d->second.digest.empty())
    return d->second.digest;
  // Opened relative to the spool folder's descriptor and without following a symbolic link, so the
  // digest is that of a file in the folder itself.
  unique_fd fd(::openat(spool_fd.get(), spool.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string d;
  if (!fd) {
    fail(why, store_errno_text(spool_path(spool)));
    return std::nullopt;
  }
  if (!store_file_digest(fd.get(), &d, why)) return std::nullopt;
  return d;
}

// Adds the default folders that are missing (a store of an older schema has none), each with
// a UIDVALIDITY of its own and subscribed, with INBOX. Within the caller's transaction.
bool store_state::add_default_folders(std::string* why) {
  const std::size_t n = std::size(STORE_DEFAULT_FOLDERS);
  std::uint32_t first = 0;
  // Reserves a run of n consecutive values in one step; folder i takes first + i. If first is 700,
  // the third folder gets 702. A folder that already exists keeps its old value through INSERT OR
  // IGNORE, and the number meant for it goes unused.
  if (!store_take_uidvalidity(state_dir, static_cast<unsigned>(n), &first, why)) return false;
  std::string sql = "INSERT OR IGNORE INTO subscriptions VALUES('INBOX');\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = STORE_DEFAULT_FOLDERS[i][0];
    // The names are put into the SQL text as they stand, so an entry of STORE_DEFAULT_FOLDERS must
    // not contain an apostrophe. UIDs of a new folder start at 1.
    sql += "INSERT OR IGNORE INTO folders(name, uidvalidity, uidnext, special) VALUES('" + name +
           "', " + std::to_string(first + i) + ", 1, '" + STORE_DEFAULT_FOLDERS[i][1] + "');\n";
    sql += "INSERT OR IGNORE INTO subscriptions VALUES('" + name + "');\n";
  }
  return sql_exec(db.get(), sql.c_str(), why);
}

// Gives each row of a store from before headers, whose spool file is still the text its digest
// names, the header of that file (the file counts as checked then); a row without a digest or
// whose file cannot be read or is not its text gets none. Within the caller's transaction.
bool store_state::take_old_headers(std::string* why) {
  // Local statements, because the migration runs before prepare has compiled the store's own.
  sql_statement rows, put;
  if (!rows.prepare(db.get(), "SELECT id, spool, digest FROM messages", why) ||
      !put.prepare(db.get(), "INSERT INTO headers(id, header) VALUES(?1, ?2)", why))
    return false;
  sql_query q(rows);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const std::string spool = q.text(1), digest = q.text(2);
    // Without a digest nothing can show that the file is still the stored text, and a name with a
    // slash would lead out of the spool folder. Both kinds of row are passed over.
    if (digest.empty() || spool.find('/') != std::string::npos) continue;
    unique_fd fd(::openat(spool_fd.get(), spool.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    store_header_taker header(STORE_HEADER_MAX);
    std::string now;
    // One reading of the file yields both the digest and the header. The reason for a failure is
    // dropped, since an unreadable file must not stop the whole store from opening.
    if (!fd || !store_file_digest(fd.get(), &now, nullptr, &header) || now != digest) continue;
    // Noted before the header is looked at: the digest matched, so open_spool can skip hashing
    // this file even when no header could be taken from it.
    checked.insert(q.int64(0));
    std::optional<std::string> text = std::move(header).take();
    if (!text) continue;
    sql_query in(put);
    in.bind(1, q.int64(0)).bind_blob(2, *text);
    if (!in.run()) return fail(why, error());
  }
  return rc == SQLITE_DONE || fail(why, error());
}

// Makes schema version 4 in an empty database, or checks the version of an existing one and
// brings a version 1, 2 or 3 up to it. Runs with foreign keys off (the migration rebuilds tables).
bool store_state::make_or_check_schema(std::string* why) {
  // Everything below happens in one transaction, so a failed step or a crash leaves the database
  // at its old version, or empty, and the next open starts over.
  sql_transaction t(db.get(), why);
  if (!t.ok()) return false;
  std::int64_t has_version = 0, tables = 0, version = 0;
  {
    // The block ends this statement before any schema change: SQLite refuses to drop tables while
    // a SELECT is still in progress.
    sql_statement probe;
    if (!probe.prepare(db.get(),
                       "SELECT (SELECT count(*) FROM sqlite_master WHERE name = "
                       "'schema_version'), (SELECT count(*) FROM sqlite_master)",
                       why))
      return false;
    sql_query q(probe);
    if (q.step() != SQLITE_ROW) return fail(why, error());
    has_version = q.int64(0);
    tables = q.int64(1);
  }
  // Tables without a schema_version among them mean that the file belongs to something else, and
  // it is refused untouched. No tables at all means a new store, which is set up at the end.
  if (!has_version && tables) return fail(why, "not a store database: " + db_path);
  if (has_version) {
    {
      sql_statement v;
      if (!v.prepare(db.get(), "SELECT max(version) FROM schema_version", why)) return false;
      sql_query q(v);
      if (q.step() != SQLITE_ROW) return fail(why, error());
      version = q.int64(0);
    }
    // A newer schema may hold things this code does not know how to keep up to date, so it is
    // refused and not opened as if it were current.
    if (version > kSchemaVersion)
      return fail(why, "store schema version " + std::to_string(version) +
                           " is newer than this program's " + std::to_string(kSchemaVersion));
    if (version < 1)
      return fail(why, "store schema version " + std::to_string(version) + " is unknown");
    if (version == kSchemaVersion) return t.commit(why);
    // The steps build on one another: version 1 runs all three, version 2 the last two and version
    // 3 just the last. The digest column has to exist before the second step, which copies it into
    // the rebuilt messages table.
    if (version == 1 && !sql_exec(db.get(), kFromVersion1, why)) return false;
    if (version <= 2 && (!sql_exec(db.get(), kFromVersion2, why) || !add_default_folders(why)))
      return false;
    // The headers table has to exist before take_old_headers fills it. The version number is
    // written last and commits together with the new tables.
    if (!sql_exec(db.get(), kFromVersion3, why) || !take_old_headers(why) ||
        !sql_exec(db.get(), "UPDATE schema_version SET version = 4", why))
      return false;
    return t.commit(why);
  }
  // A new store takes one UIDVALIDITY for INBOX here; add_default_folders takes its own run for
  // the others.
  std::uint32_t validity = 0;
  if (!store_take_uidvalidity(state_dir, 1, &validity, why)) return false;
  // INBOX gets id 0 explicitly, which makes its message keys equal to its UIDs. The folders added
  // afterwards get their ids from AUTOINCREMENT, starting at 1.
  std::string init = std::string(kSchema) + "INSERT INTO schema_version VALUES(" +
                     std::to_string(kSchemaVersion) +
                     ");\nINSERT INTO folders(id, name, uidvalidity, uidnext) VALUES(0, 'INBOX', " +
                     std::to_string(validity) + ", 1);\n";
  return sql_exec(db.get(), init.c_str(), why) && add_default_folders(why) && t.commit(why);
}

// Removes the rows whose spool file is missing or of another size (reporting each), then the
// temporary spool files and those without a row.
bool store_state::repair(std::string* why) {
  // What is needed of a message row to judge its spool file and to report its loss.
  struct row {
    std::int64_t key;
    std::string site_id, spool;
    std::uint64_t size;
  };
  // The rows are read into memory first, so that the SELECT is over before rows are deleted.
  std::vector<row> rows;
  std::map<std::int64_t, std::string> folder_names;
  {
    sql_statement s;
    if (!s.prepare(db.get(), "SELECT id, name FROM folders", why)) return false;
    sql_query q(s);
    while (q.step() == SQLITE_ROW) folder_names[q.int64(0)] = q.text(1);
  }
  {
    sql_statement s;
    if (!s.prepare(db.get(), "SELECT id, site_id, size, spool FROM messages", why)) return false;
    sql_query q(s);
    int rc;
    // The fields follow the order of the struct and not of the SELECT: spool is column 3 and size
    // column 2.
    while ((rc = q.step()) == SQLITE_ROW)
      rows.push_back({q.int64(0), q.text(1), q.text(3), static_cast<std::uint64_t>(q.int64(2))});
    if (rc != SQLITE_DONE) return fail(why, error());
  }
  // The spool names still claimed by a good row. The cleaning of the folder below spares exactly
  // these among the store's own files.
  std::set<std::string> kept;
  std::vector<std::int64_t> bad;
  for (const row& r : rows) {
    // Presence and size are compared here, not content, which keeps the check quick for a large
    // store. A file of the right size with other bytes is found by the digest in open_spool.
    struct stat st;
    std::string problem;
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a symbolic link is not taken for the file
    // it points to.
    if (r.spool.find('/') != std::string::npos ||
        ::fstatat(spool_fd.get(), r.spool.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      problem = "its spool file is missing";
    else if (static_cast<std::uint64_t>(st.st_size) != r.size)
      problem = "its spool file has " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(r.size);
    if (problem.empty()) {
      kept.insert(r.spool);
      continue;
    }
    bad.push_back(r.key);
    const std::uint32_t uid = store_key_uid(r.key);
    // Undoes the packing of the key: 8589934597 is folder 2 and, from its lower 32 bits, UID 5.
    const store_folder_id folder = r.key >> 32;
    if (folder == STORE_INBOX)
      repairs.push_back("uid " + std::to_string(uid) + " (site id " + r.site_id + "): " + problem +
                        "; removed, to be imported again");
    else  // kept nowhere else: it cannot come back
      repairs.push_back("uid " + std::to_string(uid) + " of folder " + folder_names[folder] + ": " +
                        problem + "; removed");
  }
  if (!bad.empty()) {
    // All bad rows go in one transaction. Their keyword and header rows go with them by cascade,
    // which is why open turns foreign keys on before it calls repair.
    sql_transaction t(db.get(), why);
    if (!t.ok()) return false;
    for (std::int64_t key : bad) {
      sql_query q(delete_message);
      q.bind(1, key);
      if (!q.run()) return fail(why, error());
    }
    if (!t.commit(why)) return false;
  }
  std::vector<std::string> names;
  if (!store_list_dir(spool_dir, &names, why)) return false;
  bool removed = false;
  for (const std::string& name : names) {
    // Names with neither prefix were not made by the spool writer and are left where they are.
    bool ours = name[0] == STORE_SPOOL_TEMP || name[0] == STORE_SPOOL_DONE;
    if (!ours || kept.count(name)) continue;
    if (::unlink(spool_path(name).c_str()) != 0)
      return fail(why, store_errno_text(spool_path(name)));
    removed = true;
  }
  // The folder is flushed just when something was removed from it.
  return !removed || store_sync_dir(spool_dir, why);
}

imap_store::imap_store(std::unique_ptr<store_state> p) : p_(std::move(p)) {}
imap_store::~imap_store() {
  // Every operation is over: rows and spool files agree, so the next open need not check them.
  if (p_ && p_->lock) store_mark_closed(p_->lock.get(), nullptr);
}

std::unique_ptr<imap_store> imap_store::open(const std::string& state_dir, std::string_view account,
                                             std::string* why) {
  auto p = std::make_unique<store_state>();
  // The account name enters the file names as a digest, so its characters cannot disturb the path.
  // The database, the lock file and the spool folder share this base.
  std::string base = state_dir + "/" + store_digest(account);
  p->state_dir = state_dir;
  p->db_path = base + ".db";
  p->spool_dir = base + ".spool";
  // The lock comes first: until it is held, another process could be using the same database, and
  // the closed mark read next would say nothing reliable.
  if (!store_make_dirs(state_dir, why) || !store_lock_file(base + ".lock", &p->lock, why))
    return nullptr;
  // After a crash, the rows and spool files are checked against each other (repair).
  const bool closed = store_was_closed(p->lock.get());
  // The store is marked open before the database or the spool folder is touched, so a crash from
  // here on makes the next open run repair. The old mark had to be read before this line
  // overwrites it.
  if (!store_mark_open(p->lock.get(), why) || !store_make_dirs(p->spool_dir, why) ||
      !store_touch_private(p->db_path, why))
    return nullptr;
  p->spool_fd.reset(::open(p->spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!p->spool_fd) {
    fail(why, store_errno_text(p->spool_dir));
    return nullptr;
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves the connection without SQLite's own locking, so the operations take
  // mu around their use of it. There is no SQLITE_OPEN_CREATE, as store_touch_private has just
  // seen to the file.
  int rc =
      sqlite3_open_v2(p->db_path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Taken over before the result is looked at: SQLite usually hands back a handle even when
  // opening fails, and it has to be closed as well.
  p->db.reset(db);
  if (rc != SQLITE_OK) {
    fail(why, p->db_path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    return nullptr;
  }
  // Extended codes give finer values for errors; SQLITE_ROW and SQLITE_DONE, which the code
  // compares with, stay the same.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Every commit reaches the disk before it is reported: a UID once given stays given. The lock
  // file keeps every other opener out, so SQLite holds its own locks for as long as the store
  // is open instead of taking them for each statement. Foreign keys are on once the schema is
  // current (bringing it up to date rebuilds tables). Up to 64 MiB of its pages stay in memory
  // while it is open, and an index holds the columns of the listings (a SELECT reads every row
  // of its folder) apart from the large structures.
  if (!sql_exec(db,
                "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                "PRAGMA cache_size=-65536; "
                "PRAGMA foreign_keys=OFF",
                why) ||
      !p->make_or_check_schema(why) ||
      !sql_exec(db, "CREATE TABLE IF NOT EXISTS listed(at INTEGER NOT NULL)", why) ||
      !sql_exec(db, change_count_sql().c_str(), why) ||
      !sql_exec(db,
                "CREATE INDEX IF NOT EXISTS messages_entries ON messages(id, site_id, size, "
                "internaldate, zone, flags)",
                why) ||
      !sql_exec(db, "PRAGMA foreign_keys=ON", why) ||
      !p->prepare(why))
    return nullptr;
  {
    sql_query q(p->get_folder);
    q.bind(1, std::string_view("INBOX"));
    if (q.step() != SQLITE_ROW) {
      fail(why, "the store has no INBOX: " + p->error());
      return nullptr;
    }
    // Kept in memory for the life of the store; listing stamps it on its results and adopt
    // compares it.
    p->uidvalidity = static_cast<std::uint32_t>(q.int64(2));
  }
  // Runs last because it needs the prepared delete_message and the cascading foreign keys. After
  // an orderly close it is skipped.
  if (!closed && !p->repair(why)) return nullptr;
  return std::unique_ptr<imap_store>(new imap_store(std::move(p)));
}

const std::vector<std::string>& imap_store::repairs() const {
  return p_->repairs;
}
std::uint32_t imap_store::uidvalidity() const {
  return p_->uidvalidity;
}
const std::string& imap_store::db_path() const {
  return p_->db_path;
}

std::optional<store_spool_writer> imap_store::spool_begin(std::string* why) {
  std::string name = store_random_name();
  // A negative value means not tried yet; afterwards it is 1 or 0. Two threads may both run the
  // probe at first, which does no harm, as each uses a random name and stores its own finding.
  if (p_->unnamed.load() < 0) p_->unnamed = unnamed_files_work(p_->spool_dir) ? 1 : 0;
  if (p_->unnamed.load() == 1) {
    // If the unnamed file cannot be opened this time, for instance for want of descriptors,
    // control falls through to a named temporary file, whose failure is then the one reported.
    if (unique_fd fd = open_unnamed(p_->spool_dir))
      return store_spool_writer(this, std::move(name), std::move(fd), true);
  }
  std::string tmp = p_->spool_dir + "/" + STORE_SPOOL_TEMP + name;
  // O_EXCL refuses a name that already exists, so a writer cannot share a file with another one.
  unique_fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    fail(why, store_errno_text(tmp));
    return std::nullopt;
  }
  return store_spool_writer(this, std::move(name), std::move(fd), false);
}

std::optional<std::string> imap_store::spool_write(std::string_view bytes, std::string* why) {
  auto w = spool_begin(why);
  // When writing fails, the writer goes out of scope uncommitted and its destructor removes what
  // was written.
  if (!w || !w->write(bytes, why)) return std::nullopt;
  return w->commit(why);
}

void imap_store::spool_discard(const std::string& spool) {
  // For a committed file that no row names, such as one whose add failed. Other names are ignored
  // silently. A file still named by a row must not be passed, or that message would lose its text.
  if (spool.empty() || spool[0] != STORE_SPOOL_DONE || spool.find('/') != std::string::npos) return;
  ::unlink(p_->spool_path(spool).c_str());
  std::lock_guard<std::mutex> lock(p_->mu);
  p_->fresh.erase(spool);
}

// Whether spool names a committed spool file (a name of ours, in the folder itself).
static bool spool_name_ok(const std::string& spool, std::string* why) {
  if (!spool.empty() && spool[0] == STORE_SPOOL_DONE && spool.find('/') == std::string::npos)
    return true;
  return fail(why, "not a spool name: " + spool);
}

// Adds a batch to INBOX, all of it or nothing, and returns the new UIDs in the order of msgs. With
// uidnext at 41, three messages get 41, 42 and 43, and 44 is stored as the next. An empty batch
// gives an empty list.
std::optional<std::vector<std::uint32_t>> imap_store::add(
    const std::vector<store_new_message>& msgs, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  // The renames of the spool files (commit leaves the folder to this) last before any row
  // names them: one flush of the folder for the whole batch.
  if (!msgs.empty() && !store_sync_dir(p_->spool_dir, why)) return std::nullopt;
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return std::nullopt;
  auto next = p_->uidnext(STORE_INBOX, why);
  if (!next) return std::nullopt;
  std::vector<std::uint32_t> uids;
  for (const store_new_message& m : msgs) {
    struct stat st;
    if (!spool_name_ok(m.spool, why)) return std::nullopt;
    // The size recorded is that of the file on disk. It is the value open_spool and repair later
    // compare with.
    if (::stat(p_->spool_path(m.spool).c_str(), &st) != 0) {
      fail(why, store_errno_text(p_->spool_path(m.spool)));
      return std::nullopt;
    }
    {
      // The UNIQUE column would refuse a repeated site id too, but this gives a clear reason. A
      // repeat within the batch is found as well, since the earlier message's row is already
      // visible inside the transaction.
      sql_query q(p_->select_by_site);
      q.bind(1, m.site_id);
      if (q.step() == SQLITE_ROW) {
        fail(why, "site id " + m.site_id + " is already in the store");
        return std::nullopt;
      }
    }
    if (*next > kStoreUidLimit) {
      fail(why, "no UIDs left");
      return std::nullopt;
    }
    if (!p_->insert(m, *next, static_cast<std::uint64_t>(st.st_size), m.flags, why))
      return std::nullopt;
    uids.push_back(static_cast<std::uint32_t>((*next)++));
  }
  // The counter moves in the same transaction as the rows, so a UID is not handed out twice after
  // a crash, and a rolled back batch uses none up.
  if (!p_->set_next(STORE_INBOX, *next, why) || !t.commit(why)) return std::nullopt;
  // Written by this store and named by their rows: whole, with no need to read them again.
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // Forgotten after the commit and not before: when the add fails, the digest and header are
    // still there for another try with the same spool file. The UID serves as the key here because
    // this is INBOX.
    p_->fresh.erase(msgs[i].spool);
    p_->checked.insert(uids[i]);
  }
  return uids;
}

std::uint32_t imap_store::add(const store_new_message& msg, std::string* why) {
  auto uids = add(std::vector<store_new_message>{msg}, why);
  // 0 stands for failure; it cannot be a UID, because numbering starts at 1.
  return uids ? uids->front() : 0;
}

std::optional<std::vector<store_entry>> imap_store::list(std::string* why) {
  return list(STORE_INBOX, why);
}

std::optional<std::vector<store_entry>> imap_store::list(store_folder_id folder, std::string* why) {
  std::shared_ptr<const store_listing> l = listing(folder, why);
  if (!l) return std::nullopt;
  // Copies the entries for the caller. listing hands out the shared, read-only object instead and
  // saves that copy.
  return l->entries;
}

std::shared_ptr<const store_listing> imap_store::listing(store_folder_id folder, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  if (std::shared_ptr<const store_listing> kept = p_->current_listing(folder)) return kept;
  // Read before the rows and under the same lock, so the count stamped on the listing is the one
  // its rows belong to.
  const std::optional<std::int64_t> version = p_->version(why);
  if (!version) return nullptr;
  auto out = std::make_shared<store_listing>();
  out->folder = folder;
  out->inbox_uidvalidity = p_->uidvalidity;
  out->version = *version;
  std::vector<store_entry>& entries = out->entries;
  int rc;
  {
    sql_query q(p_->select_entries);
    bind_range(q, folder);
    while ((rc = q.step()) == SQLITE_ROW) read_entry(q, &entries.emplace_back());
  }
  if (rc != SQLITE_DONE) {
    fail(why, p_->error());
    return nullptr;
  }
  // Both in UID order: one pass hands each message its keywords.
  sql_query q(p_->select_all_keywords);
  bind_range(q, folder);
  auto it = entries.begin();
  // A merge of two sorted sequences. With entries 3, 5 and 9 and a first keyword row for UID 5,
  // the iterator steps over 3 and stops at 5, and it stays there for further keywords of 5. The
  // ORDER BY of both statements is what makes this work.
  while ((rc = q.step()) == SQLITE_ROW) {
    const std::uint32_t uid = store_key_uid(q.int64(0));
    while (it != entries.end() && it->uid < uid) ++it;
    // A keyword row without a matching entry is passed over.
    if (it != entries.end() && it->uid == uid) it->keywords.push_back(q.text(1));
  }
  if (rc != SQLITE_DONE) {
    fail(why, p_->error());
    return nullptr;
  }
  // Inside a transaction the rows may yet be rolled back, and the count with them. Listings of
  // another count are out of date, whatever their folder: none is kept longer.
  std::erase_if(p_->listings, [&](const auto& kept) { return kept.second->version != *version; });
  if (sqlite3_get_autocommit(p_->db.get()) != 0) p_->listings[folder] = out;
  return out;
}

std::shared_ptr<const store_listing> imap_store::current_listing(store_folder_id folder) {
  std::lock_guard<std::mutex> lock(p_->mu);
  return p_->current_listing(folder);
}

// Takes in a listing obtained elsewhere, for example one kept outside the store. It must carry
// this store's INBOX UIDVALIDITY and the present change count; otherwise it is dropped without a
// word, and the next call of listing reads the rows.
void imap_store::adopt(std::shared_ptr<const store_listing> l) {
  if (!l || l->inbox_uidvalidity != p_->uidvalidity) return;
  std::lock_guard<std::mutex> lock(p_->mu);
  const std::optional<std::int64_t> now = p_->version(nullptr);
  if (now && *now == l->version) p_->listings[l->folder] = std::move(l);
}

// The message that q (a select of select_by_key's columns) found, with its keywords.
static std::optional<store_message> found(store_state& p, sql_query& q, std::string* why) {
  int rc = q.step();
  if (rc != SQLITE_ROW) {
    fail(why, rc == SQLITE_DONE ? "no such message" : p.error());
    return std::nullopt;
  }
  store_message m;
  read_entry(q, &m);
  m.envelope = q.text(6);
  m.bodystructure = q.text(7);
  m.body = q.text(8);
  m.spool_path = p.spool_path(q.text(9));
  // Uses the key from the row and not an argument, because find_site reaches this point knowing
  // just the site id.
  if (!p.read_keywords(q.int64(0), &m.keywords, why)) return std::nullopt;
  return m;
}

std::optional<store_message> imap_store::find(std::uint32_t uid, std::string* why) {
  return find(STORE_INBOX, uid, why);
}

std::optional<store_message> imap_store::find(store_folder_id folder, std::uint32_t uid,
                                              std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->select_by_key);
  q.bind(1, store_key(folder, uid));
  return found(*p_, q, why);
}

// Finds messages of INBOX alone, since rows elsewhere carry no site id.
std::optional<store_message> imap_store::find_site(std::string_view site_id, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->select_by_site);
  q.bind(1, site_id);
  return found(*p_, q, why);
}

bool store_keyword_ok(const std::string& k, std::string* why) {
  if (k.empty() || k.size() > STORE_KEYWORD_MAX_LEN) return fail(why, "bad keyword length");
  // Leaves the printable ASCII characters from '!' to '~' except the backslash: "$Junk" passes,
  // while "\Seen", "two words" and anything with an accented letter are refused.
  for (unsigned char c : k)
    if (c <= ' ' || c >= 0x7f || c == '\\') return fail(why, "bad keyword: " + k);
  return true;
}

std::optional<std::vector<store_entry>> imap_store::change_flags(
    const std::vector<std::uint32_t>& uids, store_change how, unsigned flags,
    const std::vector<std::string>& keywords, std::string* why) {
  return change_flags(STORE_INBOX, uids, how, flags, keywords, why);
}

// Changes flags and keywords of the given messages in one transaction and returns their new state
// in ascending UID order, each UID once. UIDs that are not in the folder are skipped, so the
// result may be shorter than the request.
std::optional<std::vector<store_entry>> imap_store::change_flags(
    store_folder_id folder, const std::vector<std::uint32_t>& uids, store_change how,
    unsigned flags, const std::vector<std::string>& keywords, std::string* why) {
  // Checked before the transaction begins, so one bad keyword refuses the whole request with
  // nothing changed.
  for (const std::string& k : keywords)
    if (!store_keyword_ok(k, why)) return std::nullopt;
  flags &= STORE_ALL_FLAGS;
  std::vector<std::uint32_t> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::lock_guard<std::mutex> lock(p_->mu);
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return std::nullopt;
  // Builds the failure result from the database's last error. Returning nullopt from the enclosing
  // function ends the transaction without a commit.
  auto dberr = [&] {
    fail(why, p_->error());
    return std::nullopt;
  };
  std::vector<store_entry> out;
  for (std::uint32_t uid : sorted) {
    const std::int64_t key = store_key(folder, uid);
    store_entry e;
    {
      sql_query q(p_->select_by_key);
      q.bind(1, key);
      int rc = q.step();
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return dberr();
      read_entry(q, &e);
    }
    // With 9 in the row and 8 requested, set gives 8, add gives 9 and remove gives 1.
    unsigned now = how == store_change::set   ? flags
                   : how == store_change::add ? e.flags | flags
                                              : e.flags & ~flags;
    // An UPDATE fires the trigger even when the value is the same, so leaving it out keeps the
    // change count still and the kept listings usable.
    if (now != e.flags) {
      sql_query q(p_->update_flags);
      q.bind(1, key).bind(2, std::int64_t{now});
      if (!q.run()) return dberr();
      e.flags = now;
    }
    // Set replaces the whole keyword list: the old ones go first, and the loop below puts in the
    // requested ones.
    if (how == store_change::set) {
      sql_query q(p_->delete_keywords);
      q.bind(1, key);
      if (!q.run()) return dberr();
    }
    for (const std::string& k : keywords) {
      // The keyword column compares without regard to case. Adding "work" to a message that has
      // "Work" is ignored and the first spelling stays; removing "WORK" takes it away.
      sql_query q(how == store_change::remove ? p_->delete_keyword : p_->insert_keyword);
      q.bind(1, key).bind(2, k);
      if (!q.run()) return dberr();
    }
    // Read back from the table, so the caller sees the spellings really stored and not those it
    // asked for.
    if (!p_->read_keywords(key, &e.keywords, why)) return std::nullopt;
    out.push_back(std::move(e));
  }
  // Checked after the inserts, when the new keywords are part of the count, and over the folders
  // together. Removing cannot raise the number, so it is not checked then.
  if (how != store_change::remove && !keywords.empty()) {
    sql_query q(p_->count_keywords);
    if (q.step() != SQLITE_ROW) return dberr();
    if (static_cast<std::size_t>(q.int64(0)) > STORE_KEYWORDS_MAX) {
      fail(why, "too many keywords");
      return std::nullopt;  // rolled back
    }
  }
  if (!t.commit(why)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint32_t>> imap_store::expunge(
    const std::vector<std::uint32_t>& uids, store_expunge why_gone, std::string* why) {
  return expunge(STORE_INBOX, uids, why_gone, why);
}

// Removes messages and returns the UIDs really removed, in ascending order. UIDs not in the folder
// are skipped.
std::optional<std::vector<std::uint32_t>> imap_store::expunge(
    store_folder_id folder, const std::vector<std::uint32_t>& uids, store_expunge why_gone,
    std::string* why) {
  std::vector<std::uint32_t> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::lock_guard<std::mutex> lock(p_->mu);
  std::vector<std::uint32_t> removed;
  std::vector<std::string> spools;
  {
    // The block ends the transaction before the files are unlinked. In the other order a crash
    // could leave rows whose text is gone.
    sql_transaction t(p_->db.get(), why);
    if (!t.ok()) return std::nullopt;
    auto dberr = [&] {
      fail(why, p_->error());
      return std::nullopt;
    };
    for (std::uint32_t uid : sorted) {
      const std::int64_t key = store_key(folder, uid);
      std::string site_id, spool;
      {
        sql_query q(p_->select_by_key);
        q.bind(1, key);
        int rc = q.step();
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) return dberr();
        bool marked = q.int64(5) & STORE_DELETED;
        // A client's expunge spares messages that are not marked deleted; for any other reason the
        // mark is not asked for.
        if (why_gone == store_expunge::by_client && !marked) continue;
        site_id = q.text(1);
        spool = q.text(9);
      }
      sql_query del(p_->delete_message);
      del.bind(1, key);
      if (!del.run()) return dberr();
      // Queues the removal for the site in the same transaction, so the row cannot vanish without
      // its deletion being remembered. Messages removed for another reason, or from another
      // folder, queue nothing.
      if (why_gone == store_expunge::by_client && folder == STORE_INBOX) {
        sql_query q(p_->insert_deletion);
        q.bind(1, site_id);
        if (!q.run()) return dberr();
      }
      removed.push_back(uid);
      spools.push_back(std::move(spool));
    }
    if (!t.commit(why)) return std::nullopt;
  }
  // After the commit: a spool file left by a crash here has no row and goes at the next open.
  for (const std::string& s : spools) ::unlink(p_->spool_path(s).c_str());
  return removed;
}

std::optional<std::vector<store_deletion>> imap_store::deletion_queue(std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  std::vector<store_deletion> out;
  // The oldest deletion comes first. Entries stay in the queue until deletions_sent is given their
  // seq.
  sql_query q(p_->select_deletions);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back({q.int64(0), q.text(1)});
  if (rc != SQLITE_DONE) {
    fail(why, p_->error());
    return std::nullopt;
  }
  return out;
}

bool imap_store::deletions_sent(const std::vector<std::int64_t>& seqs, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return false;
  // Entries are removed by seq and not by site id, so one queued after the caller read the list
  // stays. A seq no longer present changes nothing. A crash before the commit leaves the entries
  // queued.
  for (std::int64_t seq : seqs) {
    sql_query q(p_->delete_deletion);
    q.bind(1, seq);
    if (!q.run()) return fail(why, p_->error());
  }
  return t.commit(why);
}

bool imap_store::deletion_pending(std::string_view site_id) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->select_pending);
  q.bind(1, site_id);
  // A database error counts as pending too: just a clean "no row" answers false.
  return q.step() != SQLITE_DONE;
}

std::optional<std::int64_t> imap_store::listed_at(std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_statement s;
  if (!s.prepare(p_->db.get(), "SELECT max(at) FROM listed", why)) return std::nullopt;
  sql_query q(s);
  // max() yields one row even for an empty table, so a missing row here means that the query
  // failed.
  if (q.step() != SQLITE_ROW) {
    fail(why, p_->error());
    return std::nullopt;
  }
  return q.int64(0);
}

bool imap_store::set_listed_at(std::int64_t at, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return false;
  sql_statement s;
  // The old value goes and the new one comes in one transaction, so the table is not seen empty
  // after a crash in between.
  if (!sql_exec(p_->db.get(), "DELETE FROM listed", why) ||
      !s.prepare(p_->db.get(), "INSERT INTO listed(at) VALUES(?1)", why))
    return false;
  {
    sql_query q(s);
    q.bind(1, at);
    if (!q.run()) return fail(why, p_->error());
  }
  return t.commit(why);
}

std::optional<std::vector<std::string>> imap_store::keywords(std::string* why) {
  return keywords(STORE_INBOX, why);
}

std::optional<std::vector<std::string>> imap_store::keywords(store_folder_id folder,
                                                             std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  std::vector<std::string> out;
  sql_query q(p_->keywords_in_use);
  bind_range(q, folder);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(q.text(0));
  if (rc != SQLITE_DONE) {
    fail(why, p_->error());
    return std::nullopt;
  }
  return out;
}

std::optional<store_counts> imap_store::counts(std::string* why) {
  return counts(STORE_INBOX, why);
}

std::optional<store_counts> imap_store::counts(store_folder_id folder, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  store_counts c;
  std::int64_t next = 0;
  {
    sql_statement s;
    if (!s.prepare(p_->db.get(), "SELECT uidvalidity, uidnext FROM folders WHERE id = ?1", why))
      return std::nullopt;
    sql_query q(s);
    q.bind(1, folder);
    const int rc = q.step();
    if (rc != SQLITE_ROW) {
      fail(why, rc == SQLITE_DONE ? "no such folder" : p_->error());
      return std::nullopt;
    }
    c.uidvalidity = static_cast<std::uint32_t>(q.int64(0));
    next = q.int64(1);
  }
  // For four messages with flags 0, 1, 8 and 9 and sizes 100, 200, 300 and 400, the statement
  // counts 4 messages, 2 unseen (bit 1 clear: flags 0 and 8) and 2 deleted with 700 bytes (bit 8
  // set: flags 8 and 9). The coalesce calls turn the NULL sums of an empty folder into 0.
  sql_query q(p_->select_counts);
  bind_range(q, folder);
  if (q.step() != SQLITE_ROW) {
    fail(why, p_->error());
    return std::nullopt;
  }
  // Past the last UID, UIDNEXT stays at the limit: add refuses, nothing repeats.
  c.uidnext = static_cast<std::uint32_t>(std::min(next, kStoreUidLimit));
  c.messages = static_cast<std::uint64_t>(q.int64(0));
  c.unseen = static_cast<std::uint64_t>(q.int64(1));
  c.highest_uid = c.messages ? store_key_uid(q.int64(2)) : 0;
  c.deleted = static_cast<std::uint64_t>(q.int64(3));
  c.deleted_bytes = static_cast<std::uint64_t>(q.int64(4));
  return c;
}

// A lighter relative of counts: one statement, and no sums over the messages. Just the three UID
// fields are filled in; the others keep their initial values.
std::optional<store_counts> imap_store::uids(store_folder_id folder, std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->select_uids);
  q.bind(1, folder);
  // The lower end of the range also stands in for the highest key when the folder is empty; its
  // UID part is 0, so highest_uid becomes 0.
  q.bind(2, store_key(folder, 0)).bind(3, store_key(folder, 0xFFFFFFFF));
  const int rc = q.step();
  if (rc != SQLITE_ROW) {
    fail(why, rc == SQLITE_DONE ? "no such folder" : p_->error());
    return std::nullopt;
  }
  store_counts c;
  c.uidvalidity = static_cast<std::uint32_t>(q.int64(0));
  // Past the last UID, UIDNEXT stays at the limit, as counts has it.
  c.uidnext = static_cast<std::uint32_t>(std::min(q.int64(1), kStoreUidLimit));
  c.highest_uid = store_key_uid(q.int64(2));
  return c;
}

std::optional<store_spool_fd> imap_store::open_spool(std::uint32_t uid, std::string* why,
                                                     bool* damaged) {
  return open_spool(STORE_INBOX, uid, why, damaged);
}

// Opens the text of a message after checking it against its row. The lock is held just for the
// database parts and not while the file is read and hashed, so a large message does not hold up
// other threads.
std::optional<store_spool_fd> imap_store::open_spool(store_folder_id folder, std::uint32_t uid,
                                                     std::string* why, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  const std::int64_t key = store_key(folder, uid);
  std::string name, digest;
  std::uint64_t size = 0;
  bool checked = false;
  {
    std::lock_guard<std::mutex> lock(p_->mu);
    sql_query q(p_->select_spool);
    q.bind(1, key);
    int rc = q.step();
    if (rc != SQLITE_ROW) {
      fail(why, rc == SQLITE_DONE ? "no such message" : p_->error());
      return std::nullopt;
    }
    size = static_cast<std::uint64_t>(q.int64(0));
    name = q.text(1);
    digest = q.text(2);
    checked = p_->checked.count(key) != 0;
  }
  const std::string path = p_->spool_path(name);
  // Marks failures that show the stored text itself to be missing or changed. Other failures leave
  // damaged false, so a caller does not replace a message over a passing error.
  const auto bad = [&](std::string text) {
    if (damaged != nullptr) *damaged = true;
    fail(why, std::move(text));
    return std::nullopt;
  };
  store_spool_fd out;
  out.size = size;
  // By name within the folder: spool names hold no '/' (add refuses them).
  out.fd.reset(::openat(p_->spool_fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  // A missing file is damage, while another reason for failing to open, such as too many open
  // descriptors, says nothing about the text.
  if (!out.fd && errno == ENOENT) return bad(path + " is missing");
  if (!out.fd || ::fstat(out.fd.get(), &st) != 0) {
    fail(why, store_errno_text(path));
    return std::nullopt;
  }
  // Compared at every open, even for a file already checked, because it costs no reading. The
  // digest is computed just until it has matched once.
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return bad(path + " has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size));
  if (checked) return out;
  std::string now;
  if (!store_file_digest(out.fd.get(), &now, why)) return std::nullopt;
  if (!digest.empty() && now != digest) return bad(path + " is not the text it was stored with");
  std::lock_guard<std::mutex> lock(p_->mu);
  if (digest.empty()) {
    // A row from before digests: the file as it is now is taken as its text.
    sql_query q(p_->set_digest);
    // Matches on the spool name as well as the key: the lock was released while hashing, and the
    // row may name another file by now, for which this digest would be wrong.
    q.bind(1, key).bind(2, name).bind_blob(3, now);
    if (!q.run()) return out;  // served, and checked again at its next open
  }
  p_->checked.insert(key);
  return out;
}

std::optional<std::string> imap_store::header(store_folder_id folder, std::uint32_t uid,
                                              std::string* why) {
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->select_header);
  q.bind(1, store_key(folder, uid));
  const int rc = q.step();
  if (rc != SQLITE_ROW) {
    // A message without a kept header and a UID that does not exist give the same answer here.
    fail(why, rc == SQLITE_DONE ? "no header kept" : p_->error());
    return std::nullopt;
  }
  return q.text(0);
}

// Both ends of the UID range are inclusive. Messages without a kept header are left out of the
// result, so callers match by UID and not by position.
std::optional<std::vector<std::pair<std::uint32_t, std::string>>> imap_store::headers(
    store_folder_id folder, std::uint32_t first, std::uint32_t last, std::string* why) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  std::lock_guard<std::mutex> lock(p_->mu);
  sql_query q(p_->select_headers);
  q.bind(1, store_key(folder, first)).bind(2, store_key(folder, last));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.emplace_back(store_key_uid(q.int64(0)), q.text(1));
  if (rc != SQLITE_DONE) {
    fail(why, p_->error());
    return std::nullopt;
  }
  return out;
}

// Gives an INBOX message a new spool file in place of a damaged one. Returns the UID the message
// has afterwards: the same one if the text is the same, a new one if it differs, or 0 on failure.
std::uint32_t imap_store::mend(std::uint32_t uid, const store_new_message& text, std::string* why) {
  const auto none = [why](std::string reason) {
    fail(why, std::move(reason));
    return std::uint32_t{0};
  };
  if (!spool_name_ok(text.spool, why)) return 0;
  std::lock_guard<std::mutex> lock(p_->mu);
  struct stat st;
  if (::fstatat(p_->spool_fd.get(), text.spool.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return none(store_errno_text(p_->spool_path(text.spool)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::string> digest = p_->digest_of(text.spool, why);
  // The new file's name lasts before its row names it.
  if (!digest || !store_sync_dir(p_->spool_dir, why)) return 0;
  sql_transaction t(p_->db.get(), why);
  if (!t.ok()) return 0;
  std::string old_spool, old_digest;
  bool same = false;
  unsigned flags = 0;
  {
    sql_query q(p_->select_mend);
    q.bind(1, std::int64_t{uid});
    const int rc = q.step();
    if (rc != SQLITE_ROW) return none(rc == SQLITE_DONE ? "no such message" : p_->error());
    // The new text must belong to the same message on the site, or one message would be replaced
    // by another.
    if (q.text(0) != text.site_id)
      return none("uid " + std::to_string(uid) + " has another site id");
    flags = static_cast<unsigned>(q.int64(2));
    old_spool = q.text(6);
    old_digest = q.text(7);
    // Without a digest, what the row knows of its text: its size and structures.
    same = old_digest.empty()
               ? static_cast<std::uint64_t>(q.int64(1)) == size && q.text(3) == text.envelope &&
                     q.text(4) == text.bodystructure && q.text(5) == text.body
               : old_digest == *digest;
  }
  std::int64_t now_uid = uid;
  // The same text can stay under its UID, so just the file name, digest and header change. The
  // update trigger does not cover these columns, so kept listings remain valid.
  if (same) {
    sql_query q(p_->update_spool);
    q.bind(1, std::int64_t{uid}).bind(2, text.spool).bind_blob(3, *digest);
    if (!q.run() || !p_->keep_header(text.spool, uid, why)) return none(p_->error());
  } else {
    // A UID must not come to stand for another text, because IMAP clients cache by UID. The
    // message therefore moves to a fresh one: UID 7 with uidnext at 20 becomes 20, and 21 is
    // stored as the next.
    auto next = p_->uidnext(STORE_INBOX, why);
    if (!next) return 0;
    if (*next > kStoreUidLimit) return none("no UIDs left");
    std::vector<std::string> keywords;
    // Read before the row is deleted, since the cascade takes the keywords with it.
    if (!p_->read_keywords(uid, &keywords, why)) return 0;
    // The old row has to go before the new one comes, because both carry the same site id and that
    // column is UNIQUE.
    sql_query del(p_->delete_message);
    del.bind(1, std::int64_t{uid});
    if (!del.run()) return none(p_->error());
    now_uid = (*next)++;
    if (!p_->insert(text, now_uid, size, flags, why)) return 0;
    for (const std::string& k : keywords) {
      sql_query q(p_->insert_keyword);
      q.bind(1, now_uid).bind(2, k);
      if (!q.run()) return none(p_->error());
    }
    if (!p_->set_next(STORE_INBOX, *next, why)) return 0;
  }
  if (!t.commit(why)) return 0;
  p_->fresh.erase(text.spool);
  // Erasing comes before inserting: when the UID stayed the same, the other order would lose the
  // entry just made.
  p_->checked.erase(uid);
  p_->checked.insert(now_uid);
  // After the commit: a crash here leaves the old file without a row, removed at the next open.
  if (old_spool != text.spool) ::unlink(p_->spool_path(old_spool).c_str());
  return static_cast<std::uint32_t>(now_uid);
}

// --- the spool writer

void store_spool_writer::sha_free::operator()(evp_md_ctx_st* ctx) const noexcept {
  EVP_MD_CTX_free(ctx);
}

store_spool_writer::store_spool_writer(imap_store* store, std::string name, unique_fd fd,
                                       bool unnamed)
    : store_(store),
      name_(std::move(name)),
      fd_(std::move(fd)),
      unnamed_(unnamed),
      sha_(EVP_MD_CTX_new()) {
  // A failure to set up hashing does not stop the writer. Without a context the digest stays
  // empty, and digest_of or open_spool can compute it from the file.
  if (sha_ && EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1) sha_.reset();
}

// Marks the source as done, so that its destructor leaves alone the file that now belongs to the
// new writer.
store_spool_writer::store_spool_writer(store_spool_writer&& o) noexcept
    : store_(o.store_),
      name_(std::move(o.name_)),
      fd_(std::move(o.fd_)),
      unnamed_(o.unnamed_),
      done_(std::exchange(o.done_, true)),
      sha_(std::move(o.sha_)),
      header_(std::move(o.header_)) {}

store_spool_writer::~store_spool_writer() {
  // True after a commit, when the file has its final name and must stay, and in a writer that has
  // been moved from.
  if (done_) return;
  fd_.reset();  // an unnamed file goes with its descriptor
  if (unnamed_) return;
  std::string tmp = store_->p_->spool_dir + "/" + STORE_SPOOL_TEMP + name_;
  ::unlink(tmp.c_str());
}

bool store_spool_writer::write(std::string_view bytes, std::string* why) {
  if (done_) return fail(why, "spool file already finished");
  // A failed update drops the context for good, since a digest with a gap in it would condemn a
  // good file later.
  if (sha_ && EVP_DigestUpdate(sha_.get(), bytes.data(), bytes.size()) != 1) sha_.reset();
  header_.feed(bytes);
  // write may take fewer bytes than offered: if it takes 4096 of 10000, the loop goes on with the
  // remaining 5904. A call interrupted by a signal is repeated. The digest and the header have
  // already been fed the whole piece, so after a failure the writer is to be dropped and not
  // written to again.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(why, store_errno_text("spool write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> store_spool_writer::commit(std::string* why) {
  if (done_) {
    fail(why, "spool file already finished");
    return std::nullopt;
  }
  const std::string& dir = store_->p_->spool_dir;
  std::string tmp = dir + "/" + STORE_SPOOL_TEMP + name_;
  std::string spool = std::string(1, STORE_SPOOL_DONE) + name_;
  std::string final_path = dir + "/" + spool;
  // The content reaches the disk before the file gets its final name, so a committed name does not
  // stand for a half-written text after a crash. Flushing the folder is left to add and mend.
  if (::fsync(fd_.get()) != 0) {
    fail(why, store_errno_text("spool fsync"));
    return std::nullopt;  // the destructor removes the temporary file
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string digest;
  // Finishing the digest ends the use of the context, which is why a writer commits once.
  if (sha_ && EVP_DigestFinal_ex(sha_.get(), md, &n) == 1)
    digest.assign(reinterpret_cast<const char*>(md), n);
  if (unnamed_) {
    // On failure done_ is still false, and the destructor lets the file go with its descriptor.
    if (!link_unnamed(fd_.get(), final_path)) {
      fail(why, store_errno_text(final_path));
      return std::nullopt;
    }
    fd_.reset();
  } else {
    fd_.reset();
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
      fail(why, store_errno_text(final_path));
      return std::nullopt;
    }
  }
  // Set once the final name exists; from here on the destructor must not touch the file.
  done_ = true;
  store_state::taken taken{std::move(digest), std::move(header_).take()};
  // Taken this late so that the slow fsync does not hold up other threads.
  std::lock_guard<std::mutex> lock(store_->p_->mu);
  // Kept until add or mend has committed a row for the file, or spool_discard drops it. It spares
  // both of them a second reading of the file.
  store_->p_->fresh[spool] = std::move(taken);
  return spool;
}
