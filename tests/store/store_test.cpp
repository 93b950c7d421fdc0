// store_test.cpp - the account store: what a reopen keeps, UIDs never given twice, the
// deletion queue, repairs of the spool at open, the digest check at the first open of a spool
// file and the mend of a damaged one, the headers kept with the rows, the schema check and the
// migration of version 1, 2 and 3 stores, folders (made, renamed, deleted), copies and moves
// between them, the folder quota, listings shared until they change and kept across a close, the
// UIDVALIDITY counter, the files' names and modes, several threads on one store, and a writer
// killed with SIGKILL at random moments and at each step of a move.
#include "store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "store_files.h"
#include "toolkit_files.h"

namespace {

using namespace std::string_literals;

const char kAccount[] = "user@example.com";
// A BODYSTRUCTURE with a NUL byte: the store keeps such texts byte for byte.
const std::string kStructure = "(\"TEXT\" \"PLAIN\" \0 x)"s;

// The text of the message with site id site: a size and content of its own, each line naming
// the site id and its offset, so that a cut or a mix-up of two messages shows.
std::string text_for(const std::string& site) {
  // Gives 1 to 200000 bytes, so no text is empty. The size depends on the site id alone, so the
  // test and a process forked from it work out the same text.
  std::size_t size = std::hash<std::string>{}(site) % 200000 + 1;
  std::string out;
  while (out.size() < size) out += site + " at " + std::to_string(out.size()) + "\r\n";
  // Whole lines overshoot the size, so the last one is cut to hit it exactly.
  out.resize(size);
  return out;
}

// Stops at the end of the data or at an error. On a pipe the end comes once no process holds the
// write side open.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::set<std::string> dir_names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

std::vector<std::uint32_t> uids_of(const std::vector<store_entry>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& e : list) out.push_back(e.uid);
  return out;
}

// Fills in just the site id and the spool file name, for tests that don't look at the other
// fields.
store_new_message new_message(const std::string& site, const std::string& spool) {
  store_new_message m;
  m.site_id = site;
  m.spool = spool;
  return m;
}

// Runs SQL on the database at path, outside any store.
void run_sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  char* err = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Turns a closed store's database into the layout of schema version 1 (no digests), 2 (INBOX
// alone: its counters in a table of their own, rows keyed by UID), keeping INBOX, or 3 (no
// headers).
void to_old_schema(const std::string& db_path, int version) {
  std::string sql = "DROP TABLE headers; UPDATE schema_version SET version = 3;\n";
  if (version <= 2) sql += R"(
CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO counters SELECT 'uidvalidity', uidvalidity FROM folders WHERE id = 0;
INSERT INTO counters SELECT 'uidnext', uidnext FROM folders WHERE id = 0;
CREATE TABLE m2(
  uid INTEGER PRIMARY KEY,
  site_id TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  internaldate INTEGER NOT NULL,
  zone INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  envelope BLOB NOT NULL,
  bodystructure BLOB NOT NULL,
  body BLOB NOT NULL,
  spool TEXT NOT NULL UNIQUE,
  digest BLOB);
INSERT INTO m2 SELECT * FROM messages WHERE id < 4294967296;
CREATE TABLE k2(
  uid INTEGER NOT NULL REFERENCES messages(uid) ON DELETE CASCADE,
  keyword TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY(uid, keyword)) WITHOUT ROWID;
INSERT INTO k2 SELECT * FROM keywords WHERE id < 4294967296;
DROP TABLE keywords; DROP TABLE messages; DROP TABLE folders; DROP TABLE subscriptions;
ALTER TABLE m2 RENAME TO messages; ALTER TABLE k2 RENAME TO keywords;
CREATE INDEX keywords_by_name ON keywords(keyword);
UPDATE schema_version SET version = 2;
)";
  if (version == 1)
    sql += "ALTER TABLE messages DROP COLUMN digest; UPDATE schema_version SET version = 1;";
  run_sql(db_path, sql);
}

class StoreTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path() + "/state"; }
  std::string spool_dir() const { return spool_dir_of(dir()); }
  static std::string spool_dir_of(const std::string& state) {
    return state + "/" + store_digest(kAccount) + ".spool";
  }

  // On failure this reports the reason and returns null, so callers assert the pointer before
  // using it.
  std::unique_ptr<imap_store> open_store() {
    std::string why;
    auto s = imap_store::open(dir(), kAccount, &why);
    EXPECT_TRUE(s) << why;
    return s;
  }

  // Imports text_for(site) as a new message; returns its UID (0 on failure, reported).
  static std::uint32_t import(imap_store& s, const std::string& site, unsigned flags = 0) {
    // An import takes two steps: spool_write stores the text and returns its file name, then add
    // enters the message with that name. This helper returns a value, so it can't use the ASSERT
    // macros and leaves with 0 instead.
    std::string why;
    auto spool = s.spool_write(text_for(site), &why);
    EXPECT_TRUE(spool) << why;
    if (!spool) return 0;
    store_new_message m;
    m.site_id = site;
    m.spool = *spool;
    // A one-letter site id gives 1700000001, the value the reopen test expects.
    m.internaldate = 1700000000 + static_cast<std::int64_t>(site.size());
    m.zone = -300;
    m.flags = flags;
    m.envelope = "(\"env\" " + site + ")";
    m.bodystructure = kStructure;
    m.body = "(\"TEXT\" \"PLAIN\")";
    std::uint32_t uid = s.add(m, &why);
    EXPECT_NE(0u, uid) << why;
    return uid;
  }

  // Marks uids \Deleted and expunges them as a client does; returns what went.
  static std::vector<std::uint32_t> client_expunge(imap_store& s,
                                                   const std::vector<std::uint32_t>& uids) {
    // The flag has to be set first, because an expunge by a client passes over messages that lack
    // it. Unknown UIDs are left out of the result without an error.
    EXPECT_TRUE(s.change_flags(uids, store_change::add, STORE_DELETED, {}));
    auto gone = s.expunge(uids, store_expunge::by_client);
    EXPECT_TRUE(gone);
    return gone ? *gone : std::vector<std::uint32_t>{};
  }

  toolkit_tempdir tmp_;
};

TEST_F(StoreTest, ReopenKeepsUidvalidityUidsFlagsStructuresAndText) {
  auto s = open_store();
  ASSERT_TRUE(s);
  std::uint32_t validity = s->uidvalidity();
  EXPECT_NE(0u, validity);
  EXPECT_EQ(1u, import(*s, "a"));
  EXPECT_EQ(2u, import(*s, "b", STORE_DRAFT));
  EXPECT_EQ(3u, import(*s, "c"));
  ASSERT_TRUE(
      s->change_flags({1}, store_change::add, STORE_SEEN | STORE_FLAGGED, {"$Label1", "Work"}));
  ASSERT_TRUE(s->change_flags({3}, store_change::add, STORE_SEEN, {"work"}));
  auto before = s->list();
  ASSERT_TRUE(before);

  // Closes the store, so that what follows comes from the files and not from memory.
  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  // An orderly close leaves nothing to repair.
  EXPECT_TRUE(s->repairs().empty());
  EXPECT_EQ(validity, s->uidvalidity());
  auto after = s->list();
  ASSERT_TRUE(after);
  ASSERT_EQ(3u, after->size());
  for (std::size_t i = 0; i < after->size(); ++i) {
    const store_entry &x = (*before)[i], &y = (*after)[i];
    SCOPED_TRACE(y.site_id);
    EXPECT_EQ(x.uid, y.uid);
    EXPECT_EQ(x.site_id, y.site_id);
    EXPECT_EQ(text_for(y.site_id).size(), y.size);
    EXPECT_EQ(x.flags, y.flags);
    EXPECT_EQ(x.keywords, y.keywords);
    EXPECT_EQ(1700000001, y.internaldate);
    EXPECT_EQ(-300, y.zone);
  }
  EXPECT_EQ((std::vector<std::string>{"$Label1", "Work"}), (*after)[0].keywords);
  EXPECT_EQ(STORE_DRAFT, (*after)[1].flags);
  EXPECT_EQ(STORE_SEEN, (*after)[2].flags);

  // The listing was compared above; this lookup by site id brings the structure texts, including
  // the one with a NUL inside.
  auto m = s->find_site("b");
  ASSERT_TRUE(m);
  EXPECT_EQ(2u, m->uid);
  EXPECT_EQ("(\"env\" b)", m->envelope);
  EXPECT_EQ(kStructure, m->bodystructure);
  EXPECT_EQ("(\"TEXT\" \"PLAIN\")", m->body);
  auto fd = s->open_spool(2);
  ASSERT_TRUE(fd);
  EXPECT_EQ(text_for("b").size(), fd->size);
  EXPECT_EQ(text_for("b"), read_all(fd->fd.get()));

  auto c = s->counts();
  ASSERT_TRUE(c);
  EXPECT_EQ(validity, c->uidvalidity);
  // One above the highest UID given so far, 3.
  EXPECT_EQ(4u, c->uidnext);
  EXPECT_EQ(3u, c->highest_uid);
  EXPECT_EQ(3u, c->messages);
  // Messages 1 and 3 were marked \Seen, which leaves message 2.
  EXPECT_EQ(1u, c->unseen);
  // Keywords are one regardless of ASCII case: "work" on c is "Work" of a.
  auto k = s->keywords();
  ASSERT_TRUE(k);
  EXPECT_EQ(2u, k->size());
}

TEST_F(StoreTest, FlagChangesSetAddAndRemove) {
  static const struct {
    store_change how;
    unsigned flags;
    std::vector<std::string> keywords;
    unsigned want_flags;
    // Keywords are expected in sorted order and in the spelling first stored: adding "junk" and
    // "B" to "Junk" gives "B", "Junk".
    std::vector<std::string> want_keywords;
  } cases[] = {
      // Each starts from \Seen with the keyword "Junk".
      {store_change::set, STORE_FLAGGED, {"Todo"}, STORE_FLAGGED, {"Todo"}},
      {store_change::set, 0, {}, 0, {}},
      {store_change::add,
       STORE_DRAFT | STORE_SEEN,
       {"junk", "B"},
       STORE_SEEN | STORE_DRAFT,
       {"B", "Junk"}},
      {store_change::remove, STORE_SEEN | STORE_ANSWERED, {"JUNK"}, 0, {}},
      {store_change::remove, STORE_DELETED, {"Other"}, STORE_SEEN, {"Junk"}},
  };
  auto s = open_store();
  ASSERT_TRUE(s);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // A new message for each case, so no case inherits flags from the one before.
    std::uint32_t uid = import(*s, "m" + std::to_string(n++));
    ASSERT_TRUE(s->change_flags({uid}, store_change::set, STORE_SEEN, {"Junk"}));
    // An absent UID doesn't make the change fail; it just gets no entry in the result.
    auto got = s->change_flags({uid, 999}, c.how, c.flags, c.keywords);
    ASSERT_TRUE(got);
    ASSERT_EQ(1u, got->size());  // 999 is absent
    EXPECT_EQ(c.want_flags, (*got)[0].flags);
    EXPECT_EQ(c.want_keywords, (*got)[0].keywords);
    // Read again, because the returned entry and the stored row must agree.
    auto stored = s->find(uid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(c.want_flags, stored->flags);
    EXPECT_EQ(c.want_keywords, stored->keywords);
  }

  // Bad keywords and too many keywords change nothing.
  std::uint32_t uid = import(*s, "k");
  std::vector<std::string> many;
  for (std::size_t i = 0; i < STORE_KEYWORDS_MAX; ++i) many.push_back("k" + std::to_string(i));
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{""}, {"a b"}, {"a\\b"}, {"\x80"}, {std::string(101, 'x')}, many}) {
    std::string why;
    EXPECT_FALSE(s->change_flags({uid}, store_change::add, STORE_SEEN, bad, &why));
    EXPECT_FALSE(why.empty());
    // The \Seen flag came in the same call as the bad keywords, so it must be refused along with
    // them.
    EXPECT_EQ(0u, s->find(uid)->flags);
  }
  EXPECT_EQ(0u, s->find(uid)->keywords.size());
}

TEST_F(StoreTest, UidsAreNeverGivenTwice) {
  auto s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(1u, import(*s, "a"));
  EXPECT_EQ(2u, import(*s, "b"));
  EXPECT_EQ(3u, import(*s, "c"));
  // A client's expunge takes only messages marked \Deleted.
  EXPECT_EQ(std::vector<std::uint32_t>{}, *s->expunge({3}, store_expunge::by_client));
  EXPECT_EQ(std::vector<std::uint32_t>{3}, client_expunge(*s, {3}));

  // A site id already present is refused, and a failed batch imports nothing and uses no UID.
  std::string why;
  auto spool = s->spool_write("x");
  ASSERT_TRUE(spool);
  store_new_message fresh = new_message("d", *spool), dup = new_message("a", *spool);
  EXPECT_FALSE(s->add(std::vector<store_new_message>{fresh, dup}, &why));
  EXPECT_EQ("site id a is already in the store", why);
  EXPECT_FALSE(s->find_site("d"));
  s->spool_discard(*spool);

  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(4u, s->counts()->uidnext);  // the expunged highest UID stays used
  EXPECT_EQ(4u, s->uids(STORE_INBOX)->uidnext);  // SELECT's reading of it too
  EXPECT_EQ(s->uidvalidity(), s->uids(STORE_INBOX)->uidvalidity);
  EXPECT_EQ(4u, import(*s, "d"));
  EXPECT_EQ(5u, import(*s, "c"));  // back on the site after its expunge: a new UID
  EXPECT_FALSE(s->find(3));
  EXPECT_EQ(5u, s->find_site("c")->uid);
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 4, 5}), uids_of(*s->list()));
}

TEST_F(StoreTest, DeletionQueueLastsUntilConfirmed) {
  auto s = open_store();
  ASSERT_TRUE(s);
  for (const char* site : {"a", "b", "c"}) import(*s, site);
  // The UIDs are given out of order and with an unknown 99; the answer is ascending and without
  // it.
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), client_expunge(*s, {2, 1, 99}));
  // Gone from the site: removed without a site deletion, \Deleted or not.
  EXPECT_EQ(std::vector<std::uint32_t>{3}, *s->expunge({3}, store_expunge::gone_from_site));
  // The texts go with the expunge itself and don't wait for the site to confirm.
  EXPECT_EQ(std::set<std::string>{}, dir_names(spool_dir()));
  EXPECT_TRUE(s->deletion_pending("a"));
  EXPECT_FALSE(s->deletion_pending("c"));

  // Keeps the order of the queue, so the comparisons below check that order too.
  auto sites = [](const std::vector<store_deletion>& q) {
    std::vector<std::string> out;
    for (const auto& d : q) out.push_back(d.site_id);
    return out;
  };
  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  auto q = s->deletion_queue();
  ASSERT_TRUE(q);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), sites(*q));
  // Confirms the entry of "a" by its sequence number; "b" must still be queued after the reopen.
  ASSERT_TRUE(s->deletions_sent({(*q)[0].seq}));

  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::vector<std::string>{"b"}, sites(*s->deletion_queue()));
  EXPECT_FALSE(s->deletion_pending("a"));
  EXPECT_EQ(0u, s->counts()->messages);
}

TEST_F(StoreTest, OpenRemovesLeftoversAndRowsWithoutTheirWholeText) {
  auto s = open_store();
  ASSERT_TRUE(s);
  for (const char* site : {"a", "b", "c"}) import(*s, site);
  std::string spool_b = s->find(2)->spool_path, spool_c = s->find(3)->spool_path;
  {
    // A writer dropped before its commit leaves nothing; a streamed one is whole.
    auto w = s->spool_begin();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("half"));
  }
  EXPECT_EQ(3u, dir_names(spool_dir()).size());
  auto w = s->spool_begin();
  ASSERT_TRUE(w && w->write("one ") && w->write("two"));
  auto streamed = w->commit();
  ASSERT_TRUE(streamed);
  EXPECT_EQ("one two", toolkit_read_file(spool_dir() + "/" + *streamed));
  s.reset();

  // A crash's leftovers: a temporary file, a spool file without a row (the streamed one), a
  // spool file cut short, a missing one; and the lock file as a crash leaves it.
  tmp_.write("state/" + store_digest(kAccount) + ".spool/t0123", "partial");
  tmp_.write("state/" + store_digest(kAccount) + ".lock", "open\n");
  std::filesystem::resize_file(spool_b, 10);
  std::filesystem::remove(spool_c);

  s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ((std::vector<std::string>{
                "uid 2 (site id b): its spool file has 10 bytes, not " +
                    std::to_string(text_for("b").size()) + "; removed, to be imported again",
                "uid 3 (site id c): its spool file is missing; removed, to be imported again"}),
            s->repairs());
  EXPECT_EQ(std::vector<std::uint32_t>{1}, uids_of(*s->list()));
  EXPECT_EQ(
      std::set<std::string>{std::filesystem::path(s->find(1)->spool_path).filename().string()},
      dir_names(spool_dir()));
  EXPECT_TRUE(s->deletion_queue()->empty());  // not a deletion: they come back from the site
  EXPECT_EQ(4u, import(*s, "b"));
  EXPECT_EQ(text_for("b"), read_all(s->open_spool(4)->fd.get()));
}

TEST_F(StoreTest, OpenSpoolServesNoCutText) {
  auto s = open_store();
  ASSERT_TRUE(s);
  import(*s, "a");
  std::filesystem::resize_file(s->find(1)->spool_path, 3);
  std::string why;
  EXPECT_FALSE(s->open_spool(1, &why));
  EXPECT_NE(std::string::npos, why.find(" has 3 bytes, not ")) << why;
  EXPECT_FALSE(s->open_spool(2, &why));
  EXPECT_EQ("no such message", why);
  // After a close the next open checks no file, and the cut text is still never served.
  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->repairs().empty());
  EXPECT_FALSE(s->open_spool(1, &why));
}

// How a spool file is damaged behind the store's back.
enum class damage { none, deleted, cut, grown, changed };

void damage_file(const std::string& path, damage how) {
  switch (how) {
    case damage::none:
      return;
    case damage::deleted:
      std::filesystem::remove(path);
      return;
    case damage::cut:
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
      return;
    case damage::grown:
      std::filesystem::resize_file(path, std::filesystem::file_size(path) + 1);
      return;
    case damage::changed: {
      // One byte in the middle, the size kept.
      std::string text = toolkit_read_file(path);
      text[text.size() / 2] ^= 0x20;
      FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_TRUE(f);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      return;
    }
  }
}

TEST_F(StoreTest, TheFirstOpenAfterAStartFindsAFileLostOrChangedBehindTheStore) {
  static const struct {
    damage how;
    const char* why;  // what open_spool says, after the file's path
  } cases[] = {
      {damage::none, ""},
      {damage::deleted, " is missing"},
      {damage::cut, " has 99 bytes, not 100"},
      {damage::grown, " has 101 bytes, not 100"},
      {damage::changed, " is not the text it was stored with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    toolkit_tempdir dir;
    std::string why;
    auto s = imap_store::open(dir.path(), kAccount, &why);
    ASSERT_TRUE(s) << why;
    auto spool = s->spool_write(std::string(100, 'x'));
    ASSERT_TRUE(spool);
    ASSERT_EQ(1u, s->add(new_message("a", *spool)));
    const std::string path = s->find(1)->spool_path;
    s.reset();  // a clean close: the next open checks no file
    damage_file(path, c.how);

    s = imap_store::open(dir.path(), kAccount, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_TRUE(s->repairs().empty());
    bool damaged = true;
    auto fd = s->open_spool(1, &why, &damaged);
    EXPECT_EQ(c.how != damage::none, damaged);
    if (c.how == damage::none) {
      ASSERT_TRUE(fd) << why;
      EXPECT_EQ(std::string(100, 'x'), read_all(fd->fd.get()));
      continue;
    }
    EXPECT_FALSE(fd);
    EXPECT_EQ(path + c.why, why);
    // It stays counted, and is never served.
    EXPECT_EQ(1u, s->counts()->messages);
    EXPECT_FALSE(s->open_spool(1, nullptr, &damaged));
    EXPECT_TRUE(damaged);
  }

  // Absent, and not damaged.
  auto s = open_store();
  ASSERT_TRUE(s);
  bool damaged = true;
  std::string why;
  EXPECT_FALSE(s->open_spool(7, &why, &damaged));
  EXPECT_FALSE(damaged);
  EXPECT_EQ("no such message", why);
}

// One read per message per start: a file found whole is not read again until the next open,
// which reads it again and finds a change made meanwhile.
TEST_F(StoreTest, EachStartChecksEachFileOnce) {
  auto s = open_store();
  ASSERT_TRUE(s);
  import(*s, "a");
  const std::string path = s->find(1)->spool_path;
  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->open_spool(1));
  damage_file(path, damage::changed);
  EXPECT_TRUE(s->open_spool(1));  // checked at this start already
  damage_file(path, damage::cut);
  EXPECT_FALSE(s->open_spool(1));  // the size is checked at every open
  damage_file(path, damage::grown);
  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  bool damaged = false;
  EXPECT_FALSE(s->open_spool(1, nullptr, &damaged));
  EXPECT_TRUE(damaged);
}

// A store of schema version 1 has no digests: it is brought to the current version at its open,
// and each row takes the digest of its file at its first check, which guards it from then on.
TEST_F(StoreTest, AVersionOneStoreTakesEachDigestAtTheFirstCheck) {
  std::string db_path;
  std::vector<std::string> paths;
  {
    auto s = open_store();
    ASSERT_TRUE(s);
    for (const char* site : {"a", "b", "c"}) import(*s, site);
    for (std::uint32_t uid : {1, 2, 3}) paths.push_back(s->find(uid)->spool_path);
    db_path = s->db_path();
  }
  // The store as the version before digests left it.
  to_old_schema(db_path, 1);
  damage_file(paths[2], damage::cut);

  auto s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(text_for("a"), read_all(s->open_spool(1)->fd.get()));
  bool damaged = false;
  EXPECT_FALSE(s->open_spool(3, nullptr, &damaged));  // its size still tells
  EXPECT_TRUE(damaged);
  s.reset();
  // The current version now, with a's digest: a's change is found; b, never opened, takes its
  // file as it is now.
  damage_file(paths[0], damage::changed);
  damage_file(paths[1], damage::changed);
  s = open_store();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->open_spool(1, nullptr, &damaged));
  EXPECT_TRUE(damaged);
  EXPECT_TRUE(s->open_spool(2, nullptr, &damaged));
  EXPECT_FALSE(damaged);
  s.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(db, "SELECT max(version) FROM schema_version", -1, &st, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_EQ(4, sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(StoreTest, MendKeepsTheUidForTheSameTextAndGivesAnotherTextANewOne) {
  static const struct {
    const char* name;
    bool without_digest;  // a row of a version 1 store, never checked
    std::string text;     // downloaded again
    bool same_uid;
  } cases[] = {
      {"the same text", false, text_for("a"), true},
      {"another text", false, text_for("a") + "more\r\n", false},
      {"another text of the same size", false, text_for("b").substr(0, text_for("a").size()),
       false},
      {"no digest, the same size and structures", true, text_for("a"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit_tempdir dir;
    std::string why;
    auto s = imap_store::open(dir.path(), kAccount, &why);
    ASSERT_TRUE(s) << why;
    import(*s, "a", STORE_FLAGGED);
    import(*s, "b");
    ASSERT_TRUE(s->change_flags({1}, store_change::add, STORE_SEEN, {"Work"}));
    const std::string old_path = s->find(1)->spool_path;
    if (c.without_digest) {
      const std::string db_path = s->db_path();
      s.reset();
      sqlite3* db = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db));
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE messages SET digest = NULL", 0, 0, 0));
      sqlite3_close(db);
      s = imap_store::open(dir.path(), kAccount, &why);
      ASSERT_TRUE(s) << why;
    }
    damage_file(old_path, damage::deleted);

    auto spool = s->spool_write(c.text);
    ASSERT_TRUE(spool);
    store_new_message m = new_message("a", *spool);
    m.envelope = "(\"env\" a)";
    m.bodystructure = kStructure;
    m.body = "(\"TEXT\" \"PLAIN\")";
    m.flags = STORE_DRAFT;  // the row's flags are kept, not these
    const std::uint32_t uid = s->mend(1, m, &why);
    ASSERT_NE(0u, uid) << why;
    EXPECT_EQ(c.same_uid ? 1u : 3u, uid);
    EXPECT_EQ(c.same_uid, s->find(1).has_value());
    auto now = s->find(uid);
    ASSERT_TRUE(now);
    EXPECT_EQ("a", now->site_id);
    EXPECT_EQ(STORE_FLAGGED | STORE_SEEN, now->flags);
    EXPECT_EQ(std::vector<std::string>{"Work"}, now->keywords);
    EXPECT_EQ(c.text.size(), now->size);
    EXPECT_EQ(c.text, read_all(s->open_spool(uid)->fd.get()));
    EXPECT_TRUE(s->deletion_queue()->empty());  // not a deletion: the site still has it
    EXPECT_EQ(c.same_uid ? 3u : 4u, s->counts()->uidnext);
    EXPECT_EQ(2u, dir_names(spool_dir_of(dir.path())).size());  // the old file is gone
    // What the mend stored is guarded from the next start on, as any text.
    s.reset();
    s = imap_store::open(dir.path(), kAccount, &why);
    ASSERT_TRUE(s) << why;
    damage_file(s->find(uid)->spool_path, damage::changed);
    bool damaged = false;
    EXPECT_FALSE(s->open_spool(uid, nullptr, &damaged));
    EXPECT_TRUE(damaged);
  }

  // Nothing to mend: an absent UID, or a text of another message.
  auto s = open_store();
  ASSERT_TRUE(s);
  import(*s, "a");
  auto spool = s->spool_write("x");
  ASSERT_TRUE(spool);
  std::string why;
  EXPECT_EQ(0u, s->mend(9, new_message("a", *spool), &why));
  EXPECT_EQ("no such message", why);
  EXPECT_EQ(0u, s->mend(1, new_message("b", *spool), &why));
  EXPECT_EQ("uid 1 has another site id", why);
  EXPECT_EQ(text_for("a"), read_all(s->open_spool(1)->fd.get()));
}

// The site id of a message wherever it is: its envelope names it (copies keep no site id).
std::string site_of(imap_store& s, store_folder_id f, std::uint32_t uid) {
  const std::string env = s.find(f, uid)->envelope;  // ("env" site)
  return env.substr(7, env.size() - 8);
}

std::map<std::string, store_folder> folders_by_name(imap_store& s) {
  std::map<std::string, store_folder> out;
  const std::vector<store_folder> all = s.folders().value();
  for (const store_folder& f : all) out[f.name] = f;
  return out;
}

TEST_F(StoreTest, EveryStoreHasTheDefaultFoldersEachWithItsOwnUidvalidity) {
  auto s = open_store();
  ASSERT_TRUE(s);
  auto all = s->folders();
  ASSERT_TRUE(all);
  ASSERT_EQ(6u, all->size());
  EXPECT_EQ("INBOX", (*all)[0].name);
  EXPECT_EQ(STORE_INBOX, (*all)[0].id);
  EXPECT_EQ(s->uidvalidity(), (*all)[0].uidvalidity);
  std::set<std::uint32_t> validities;
  for (const store_folder& f : *all) validities.insert(f.uidvalidity);
  EXPECT_EQ(6u, validities.size());
  auto by_name = folders_by_name(*s);
  for (const auto& d : STORE_DEFAULT_FOLDERS) {
    SCOPED_TRACE(d[0]);
    ASSERT_TRUE(by_name.count(d[0]));
    EXPECT_EQ(d[1], by_name[d[0]].special);
    EXPECT_EQ(1u, s->counts(by_name[d[0]].id)->uidnext);
  }
  EXPECT_EQ((std::vector<std::string>{"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"}),
            *s->subscriptions());
  // A reopen makes none again.
  s.reset();
  s = open_store();
  EXPECT_EQ(6u, s->folders()->size());
}

TEST_F(StoreTest, FoldersAreMadeRenamedAndDeletedWithTheirMessages) {
  auto s = open_store();
  ASSERT_TRUE(s);
  std::string why;
  auto work = s->create_folder("Work", "", &why);
  ASSERT_TRUE(work) << why;
  auto sub = s->create_folder("Work/2024", "", &why);
  ASSERT_TRUE(sub) << why;
  EXPECT_FALSE(s->create_folder("Work", "", &why));
  EXPECT_EQ("folder exists", why);
  EXPECT_GT(sub->uidvalidity, work->uidvalidity);
  const auto append = [&](store_folder_id f, const std::string& site) {
    store_new_message m = new_message(site, *s->spool_write(text_for(site)));
    m.envelope = "(\"env\" " + site + ")";
    m.flags = STORE_SEEN;
    m.keywords = {"Kept"};
    return s->append(f, m, UINT64_MAX, &why);
  };
  EXPECT_EQ(1u, append(work->id, "w1"));
  EXPECT_EQ(2u, append(work->id, "w2"));
  EXPECT_EQ(1u, append(sub->id, "s1"));
  EXPECT_EQ(0u, s->counts()->messages) << "INBOX has none of them";
  EXPECT_EQ(0u, append(STORE_INBOX, "i"));

  // Renaming takes the folders under it along, with their UIDs and UIDVALIDITY.
  EXPECT_FALSE(s->rename_folder(work->id, "Trash", &why));
  EXPECT_EQ("folder exists", why);
  EXPECT_FALSE(s->rename_folder(STORE_INBOX, "Old", &why));
  ASSERT_TRUE(s->rename_folder(work->id, "Jobs", &why)) << why;
  auto by_name = folders_by_name(*s);
  EXPECT_FALSE(by_name.count("Work"));
  EXPECT_FALSE(by_name.count("Work/2024"));
  EXPECT_EQ(work->uidvalidity, by_name["Jobs"].uidvalidity);
  EXPECT_EQ(sub->id, by_name["Jobs/2024"].id);
  auto kept = s->find(work->id, 2);
  ASSERT_TRUE(kept);
  EXPECT_EQ(STORE_SEEN, kept->flags);
  EXPECT_EQ(std::vector<std::string>{"Kept"}, kept->keywords);
  EXPECT_EQ(text_for("w2"), read_all(s->open_spool(work->id, 2)->fd.get()));
  // A name that only begins like the folder's is not under it.
  ASSERT_TRUE(s->create_folder("Jobsite", ""));
  ASSERT_TRUE(s->rename_folder(by_name["Jobs"].id, "Work"));
  EXPECT_TRUE(s->find_folder("Jobsite"));

  // Deleting one removes its messages and their files; a new folder of the name starts anew.
  const std::size_t files = dir_names(spool_dir()).size();
  ASSERT_TRUE(s->delete_folder(work->id, &why)) << why;
  EXPECT_EQ(files - 2, dir_names(spool_dir()).size());
  EXPECT_TRUE(s->list(work->id)->empty());
  EXPECT_FALSE(s->counts(work->id));
  EXPECT_FALSE(s->delete_folder(STORE_INBOX, &why));
  auto again = s->create_folder("Work", "");
  ASSERT_TRUE(again);
  EXPECT_GT(again->uidvalidity, sub->uidvalidity);
  EXPECT_NE(work->id, again->id);
  EXPECT_EQ(1u, append(again->id, "w3"));
  EXPECT_EQ(1u, s->list(sub->id)->size()) << "the folder under it stays";
}

TEST_F(StoreTest, CopiesAndMovesKeepTextFlagsAndKeywordsAndOnlyLeavingInboxDeletesOnTheSite) {
  auto s = open_store();
  ASSERT_TRUE(s);
  for (const char* site : {"a", "b", "c", "d"}) import(*s, site);
  ASSERT_TRUE(s->change_flags({1}, store_change::add, STORE_FLAGGED | STORE_SEEN, {"$Label1"}));
  auto by_name = folders_by_name(*s);
  const store_folder_id trash = by_name["Trash"].id, archive = by_name["Archive"].id;
  std::string why;

  auto copied = s->copy(STORE_INBOX, {2, 1, 9}, archive, false, UINT64_MAX, &why);
  ASSERT_TRUE(copied) << why;
  ASSERT_EQ(2u, copied->size());
  EXPECT_EQ(1u, (*copied)[0].from);
  EXPECT_EQ(1u, (*copied)[0].to);
  EXPECT_EQ(2u, (*copied)[1].from);
  EXPECT_EQ(2u, (*copied)[1].to);
  EXPECT_EQ(4u, s->counts()->messages);
  EXPECT_TRUE(s->deletion_queue()->empty()) << "a copy leaves the site alone";

  auto moved = s->copy(STORE_INBOX, {1, 3}, trash, true, UINT64_MAX, &why);
  ASSERT_TRUE(moved) << why;
  EXPECT_EQ((std::vector<std::uint32_t>{2, 4}), uids_of(*s->list()));
  auto q = s->deletion_queue();
  ASSERT_EQ(2u, q->size());
  EXPECT_EQ("a", (*q)[0].site_id);
  EXPECT_EQ("c", (*q)[1].site_id);
  EXPECT_TRUE(s->deletion_pending("a")) << "not imported again before the site deletes it";
  // Out of Trash into Archive, and expunged there: the site is not asked again.
  ASSERT_TRUE(s->copy(trash, {1}, archive, true, UINT64_MAX));
  ASSERT_TRUE(s->change_flags(archive, {2}, store_change::add, STORE_DELETED, {}));
  EXPECT_EQ(std::vector<std::uint32_t>{2}, *s->expunge(archive, {2}, store_expunge::by_client));
  EXPECT_EQ(2u, s->deletion_queue()->size());

  struct want {
    store_folder_id folder;
    std::uint32_t uid;
    const char* site;
    unsigned flags;
    std::vector<std::string> keywords;
  };
  for (const want& w : std::vector<want>{
           {archive, 1, "a", STORE_FLAGGED | STORE_SEEN, {"$Label1"}},
           {archive, 3, "a", STORE_FLAGGED | STORE_SEEN, {"$Label1"}},
           {trash, 2, "c", 0, {}},
       }) {
    SCOPED_TRACE(std::to_string(w.folder) + " " + std::to_string(w.uid));
    auto m = s->find(w.folder, w.uid);
    ASSERT_TRUE(m);
    EXPECT_EQ("", m->site_id);
    EXPECT_EQ(w.site, site_of(*s, w.folder, w.uid));
    EXPECT_EQ(w.flags, m->flags);
    EXPECT_EQ(w.keywords, m->keywords);
    EXPECT_EQ(1700000001, m->internaldate);
    EXPECT_EQ(kStructure, m->bodystructure);
    auto fd = s->open_spool(w.folder, w.uid, &why);
    ASSERT_TRUE(fd) << why;
    EXPECT_EQ(text_for(w.site), read_all(fd->fd.get()));
  }
  EXPECT_TRUE(s->list(trash)->size() == 1 && s->list(archive)->size() == 2);
  EXPECT_FALSE(s->copy(archive, {1}, STORE_INBOX, false, UINT64_MAX, &why));
  EXPECT_EQ("nothing is copied into INBOX", why);

  // Each row has a spool file of its own name, and nothing else is left.
  std::set<std::string> names;
  for (store_folder_id f : {STORE_INBOX, trash, archive}) {
    const std::vector<store_entry> list = s->list(f).value();
    for (const store_entry& e : list)
      names.insert(std::filesystem::path(s->find(f, e.uid)->spool_path).filename().string());
  }
  EXPECT_EQ(5u, names.size());
  EXPECT_EQ(names, dir_names(spool_dir()));
  s.reset();
  s = open_store();
  EXPECT_EQ(text_for("c"), read_all(s->open_spool(trash, 2)->fd.get()));
}

// After a crash, a folder's row whose spool file is missing is removed and reported (it cannot
// come back from the site), and a copy's file that no row names yet is removed; the INBOX
// message it shared its text with stays whole.
TEST_F(StoreTest, TheCrashCheckCoversTheFolders) {
  auto s = open_store();
  ASSERT_TRUE(s);
  import(*s, "a");
  import(*s, "b");
  const store_folder_id trash = s->find_folder("Trash")->id;
  ASSERT_TRUE(s->copy(STORE_INBOX, {1, 2}, trash, false, UINT64_MAX));
  const std::string lost = s->find(trash, 2)->spool_path, a_path = s->find(1)->spool_path;
  s.reset();
  tmp_.write("state/" + store_digest(kAccount) + ".lock", "open\n");
  std::filesystem::remove(lost);
  // A copy linked just before the crash, its row never added.
  std::filesystem::create_hard_link(a_path, spool_dir() + "/mdeadbeef");

  s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::vector<std::string>{"uid 2 of folder Trash: its spool file is missing; removed"},
            s->repairs());
  EXPECT_EQ(std::vector<std::uint32_t>{1}, uids_of(*s->list(trash)));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), uids_of(*s->list()));
  EXPECT_EQ(3u, dir_names(spool_dir()).size());
  EXPECT_EQ(text_for("b"), read_all(s->open_spool(2)->fd.get()));
  EXPECT_EQ(text_for("a"), read_all(s->open_spool(trash, 1)->fd.get()));
}

TEST_F(StoreTest, TheQuotaCountsEveryFolderButInbox) {
  auto s = open_store();
  ASSERT_TRUE(s);
  import(*s, "a");
  import(*s, "b");
  const std::uint64_t a = text_for("a").size(), b = text_for("b").size();
  auto by_name = folders_by_name(*s);
  const store_folder_id trash = by_name["Trash"].id, sent = by_name["Sent"].id;
  std::string why;
  bool over = false;
  ASSERT_TRUE(s->copy(STORE_INBOX, {1}, trash, false, a, &why, &over)) << why;
  EXPECT_FALSE(over);
  EXPECT_EQ(a, *s->usage());
  const std::size_t files = dir_names(spool_dir()).size();
  EXPECT_FALSE(s->copy(STORE_INBOX, {2}, trash, true, a + b - 1, &why, &over));
  EXPECT_TRUE(over) << why;
  EXPECT_EQ(files, dir_names(spool_dir()).size()) << "no copy is left behind";
  EXPECT_EQ(2u, s->counts()->messages);
  EXPECT_TRUE(s->deletion_queue()->empty());
  // Between own folders a move takes no room; a copy does.
  EXPECT_TRUE(s->copy(trash, {1}, sent, true, a, &why, &over)) << why;
  EXPECT_FALSE(s->copy(sent, {1}, trash, false, a, &why, &over));
  EXPECT_TRUE(over);
  store_new_message m = new_message("x", *s->spool_write("Subject: x\r\n\r\nx\r\n"));
  EXPECT_EQ(0u, s->append(sent, m, a + 5, &why, &over));
  EXPECT_TRUE(over);
  EXPECT_NE(0u, s->append(sent, m, a + 100, &why, &over)) << why;
  EXPECT_FALSE(over);
}

// A store made before folders keeps INBOX as it was (UIDVALIDITY, UIDs, UIDNEXT, flags,
// keywords, the deletion queue) and gets the default folders.
TEST_F(StoreTest, AVersionTwoStoreKeepsInboxAndGetsTheFolders) {
  std::string db_path;
  std::uint32_t validity = 0;
  {
    auto s = open_store();
    ASSERT_TRUE(s);
    for (const char* site : {"a", "b", "c"}) import(*s, site);
    ASSERT_TRUE(s->change_flags({2}, store_change::add, STORE_ANSWERED, {"Work"}));
    client_expunge(*s, {3});
    validity = s->uidvalidity();
    db_path = s->db_path();
  }
  to_old_schema(db_path, 2);
  auto s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(validity, s->uidvalidity());
  EXPECT_EQ(validity, s->counts()->uidvalidity);
  EXPECT_EQ(4u, s->counts()->uidnext);
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), uids_of(*s->list()));
  EXPECT_EQ(std::vector<std::string>{"Work"}, s->find(2)->keywords);
  EXPECT_EQ(STORE_ANSWERED, s->find(2)->flags);
  EXPECT_EQ("b", s->find_site("b")->site_id);
  EXPECT_EQ(1u, s->deletion_queue()->size());
  EXPECT_EQ(6u, s->folders()->size());
  EXPECT_EQ(text_for("a"), read_all(s->open_spool(1)->fd.get()));
  EXPECT_EQ(5u, import(*s, "e") + 1);
  auto trash = s->find_folder("Trash");
  ASSERT_TRUE(trash);
  EXPECT_GT(trash->uidvalidity, validity);
  ASSERT_TRUE(s->copy(STORE_INBOX, {1}, trash->id, true, UINT64_MAX));
  EXPECT_EQ(2u, s->deletion_queue()->size());
}

// Each message keeps the header of its text, taken as it is written in whatever pieces, and
// kept across a reopen; a header too long to keep is left to the spool file.
TEST_F(StoreTest, EachMessageKeepsTheHeaderOfItsTextAsItWasWritten) {
  const std::string at_max = "X: " + std::string(STORE_HEADER_MAX - 7, 'a') + "\r\n\r\n";
  static const std::string two = "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore\r\n";
  const struct {
    const char* name;
    std::string text;
    std::size_t piece;  // bytes in each write; 0: the whole text at once
    std::optional<std::string> header;
  } cases[] = {
      {"a header and a body", two, 0, "A: 1\r\nB: 2\r\n\r\n"},
      {"the empty line cut by the writes", two, 1, "A: 1\r\nB: 2\r\n\r\n"},
      {"the empty line across two writes", two, 13, "A: 1\r\nB: 2\r\n\r\n"},
      {"an empty header", "\r\nbody\r\n\r\n", 0, "\r\n"},
      {"an empty header cut by the writes", "\r\nbody\r\n\r\n", 1, "\r\n"},
      {"no empty line: all header", "A: 1\r\nB: 2\r\n", 3, "A: 1\r\nB: 2\r\n"},
      {"an empty text", "", 0, ""},
      {"a header of the longest kept", at_max + "body", 4096, at_max},
      {"a header one byte longer", "X" + at_max + "body", 4096, std::nullopt},
      {"no empty line, one byte too long", std::string(STORE_HEADER_MAX + 1, 'x'), 0,
       std::nullopt},
  };
  std::vector<std::uint32_t> uids;
  {
    auto s = open_store();
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto w = s->spool_begin();
      ASSERT_TRUE(w);
      const std::size_t piece = c.piece ? c.piece : std::max<std::size_t>(c.text.size(), 1);
      for (std::size_t at = 0; at < c.text.size(); at += piece)
        ASSERT_TRUE(w->write(std::string_view(c.text).substr(at, piece)));
      auto spool = w->commit();
      ASSERT_TRUE(spool);
      uids.push_back(s->add(new_message(c.name, *spool)));
      ASSERT_NE(0u, uids.back());
      EXPECT_EQ(c.header, s->header(STORE_INBOX, uids.back()));
    }
  }
  auto s = open_store();
  ASSERT_TRUE(s);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].header, s->header(STORE_INBOX, uids[i]));
  }
}

// A header goes where its text goes: a copy and a move take their original's, a folder's
// append and a mended text their own, and no header outlives its message.
TEST_F(StoreTest, TheHeaderFollowsItsTextThroughCopiesMovesMendsAndExpunges) {
  auto s = open_store();
  ASSERT_TRUE(s);
  for (const char* site : {"a", "b", "c", "d"}) import(*s, site);
  const store_folder_id trash = s->find_folder("Trash")->id;
  const store_folder_id archive = s->find_folder("Archive")->id;
  ASSERT_TRUE(s->copy(STORE_INBOX, {1}, trash, false, UINT64_MAX));
  ASSERT_TRUE(s->copy(STORE_INBOX, {2}, archive, true, UINT64_MAX));
  EXPECT_EQ(text_for("a"), s->header(trash, 1));
  EXPECT_EQ(text_for("a"), s->header(STORE_INBOX, 1));
  EXPECT_EQ(text_for("b"), s->header(archive, 1));
  EXPECT_FALSE(s->header(STORE_INBOX, 2));
  ASSERT_TRUE(s->copy(archive, {1}, trash, true, UINT64_MAX));
  EXPECT_EQ(text_for("b"), s->header(trash, 2));

  auto appended = s->spool_write("Subject: mine\r\n\r\nhi\r\n");
  ASSERT_TRUE(appended);
  EXPECT_EQ(3u, s->append(trash, new_message("", *appended), UINT64_MAX));
  EXPECT_EQ("Subject: mine\r\n\r\n", s->header(trash, 3));

  // Uid 3 mended with another text (a new UID), uid 4 with its own.
  for (std::uint32_t uid : {3u, 4u}) damage_file(s->find(uid)->spool_path, damage::deleted);
  auto other = s->spool_write("Subject: other\r\n\r\n" + text_for("c"));
  ASSERT_TRUE(other);
  const std::uint32_t mended = s->mend(3, new_message("c", *other));
  ASSERT_EQ(5u, mended);
  EXPECT_EQ("Subject: other\r\n\r\n", s->header(STORE_INBOX, mended));
  EXPECT_FALSE(s->header(STORE_INBOX, 3));
  auto same = s->spool_write(text_for("d"));
  ASSERT_TRUE(same);
  ASSERT_EQ(4u, s->mend(4, new_message("d", *same)));
  EXPECT_EQ(text_for("d"), s->header(STORE_INBOX, 4));

  EXPECT_EQ((std::vector<std::uint32_t>{1}), client_expunge(*s, {1}));
  EXPECT_FALSE(s->header(STORE_INBOX, 1));
  ASSERT_TRUE(s->delete_folder(trash));
  EXPECT_FALSE(s->header(trash, 1));
  const std::string db_path = s->db_path();
  s.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                          "SELECT (SELECT count(*) FROM headers), (SELECT "
                                          "count(*) FROM headers WHERE id NOT IN (SELECT id "
                                          "FROM messages))",
                                          -1, &st, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_EQ(2, sqlite3_column_int(st, 0));  // INBOX's 4 and 5
  EXPECT_EQ(0, sqlite3_column_int(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A store of schema version 3 kept no headers: at its upgrade each row whose spool file is
// still its text takes the file's header; a row whose file changed, or without a digest to
// tell, gets none (its header fetches read the file, which is checked then) until it is mended.
TEST_F(StoreTest, AVersionThreeStoreTakesTheHeadersOfTheFilesThatAreStillItsTexts) {
  std::string db_path, path_b;
  {
    auto s = open_store();
    ASSERT_TRUE(s);
    for (const char* site : {"a", "b", "c"}) import(*s, site);
    path_b = s->find(2)->spool_path;
    db_path = s->db_path();
  }
  to_old_schema(db_path, 3);
  run_sql(db_path, "UPDATE messages SET digest = NULL WHERE id = 3");
  damage_file(path_b, damage::changed);
  auto s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(text_for("a"), s->header(STORE_INBOX, 1));
  EXPECT_FALSE(s->header(STORE_INBOX, 2));
  EXPECT_FALSE(s->header(STORE_INBOX, 3));
  bool damaged = false;
  EXPECT_FALSE(s->open_spool(2, nullptr, &damaged));
  EXPECT_TRUE(damaged);
  EXPECT_EQ(text_for("c"), read_all(s->open_spool(3)->fd.get()));
  EXPECT_EQ(4u, import(*s, "d"));
  EXPECT_EQ(text_for("d"), s->header(STORE_INBOX, 4));
  auto again = s->spool_write(text_for("b"));
  ASSERT_TRUE(again);
  ASSERT_EQ(2u, s->mend(2, new_message("b", *again)));
  EXPECT_EQ(text_for("b"), s->header(STORE_INBOX, 2));
}

TEST_F(StoreTest, UidvalidityComesFromACounterThatOnlyGrows) {
  std::uint32_t first = 0;
  {
    auto s = open_store();
    ASSERT_TRUE(s);
    first = s->uidvalidity();
  }
  const auto now = static_cast<std::uint32_t>(::time(nullptr));
  EXPECT_GE(first, now - 5);
  // A store made again at once (same second) and one made after the clock went back: each
  // above the last number the counter gave.
  std::filesystem::remove_all(dir());
  std::filesystem::create_directories(dir());
  { std::ofstream(dir() + "/uidvalidity") << (now + 100000) << "\n"; }
  auto s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(now + 100001, s->uidvalidity());
  auto f = s->create_folder("New", "");
  ASSERT_TRUE(f);
  EXPECT_EQ(now + 100001 + std::size(STORE_DEFAULT_FOLDERS) + 1, f->uidvalidity);
  s.reset();
  for (const char* bad : {"x\n", "99999999999\n"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove(dir() + "/" + store_digest(kAccount) + ".db");
    { std::ofstream(dir() + "/uidvalidity") << bad; }
    std::string why;
    EXPECT_FALSE(imap_store::open(dir(), kAccount, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST_F(StoreTest, RefusesANewerSchemaAndForeignDatabases) {
  std::string path = open_store()->db_path();
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE schema_version SET version = 5", 0, 0, 0));
  sqlite3_close(db);
  std::string why;
  EXPECT_FALSE(imap_store::open(dir(), kAccount, &why));
  EXPECT_EQ("store schema version 5 is newer than this program's 4", why);

  std::string other = dir() + "/" + store_digest("other@example.com") + ".db";
  ASSERT_EQ(SQLITE_OK, sqlite3_open(other.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(x)", 0, 0, 0));
  sqlite3_close(db);
  EXPECT_FALSE(imap_store::open(dir(), "other@example.com", &why));
  EXPECT_EQ("not a store database: " + other, why);
}

TEST_F(StoreTest, FilesAreNamedByTheAccountDigestAndPrivate) {
  // SHA-256 of "user@example.com".
  const std::string digest = "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514";
  EXPECT_EQ(digest, store_digest(kAccount));
  std::string state = tmp_.path() + "/a/b/state";
  // This mask strips the owner's write bit as well: a directory created with 0700 would come out
  // as 0500, so the expected modes must be set explicitly. The mask holds for the whole process
  // and is put back right after the open.
  mode_t old = ::umask(0277);  // 0700 whatever the umask
  std::string why;
  auto s = imap_store::open(state, kAccount, &why);
  ::umask(old);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(state + "/" + digest + ".db", s->db_path());
  for (const std::string& p :
       {tmp_.path() + "/a", tmp_.path() + "/a/b", state, state + "/" + digest + ".spool"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(p.c_str(), &st)) << p;
    EXPECT_EQ(0700u, st.st_mode & 07777) << p;
  }
  // Runs while the store is open, so files that SQLite keeps next to the database are checked
  // along with it. The spool directory is not a regular file and is skipped.
  for (const std::string& name : dir_names(state)) {
    struct stat st;
    ASSERT_EQ(0, ::stat((state + "/" + name).c_str(), &st));
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
  }

  // One open store per account at a time.
  EXPECT_FALSE(imap_store::open(state, kAccount, &why));
  EXPECT_EQ("the store of this account is already open", why);
  // The limit is per account: a second account can be opened in the same directory at the same
  // time.
  EXPECT_TRUE(imap_store::open(state, "other@example.com"));
  s.reset();
  EXPECT_TRUE(imap_store::open(state, kAccount));
}

TEST_F(StoreTest, ThreadsShareOneStore) {
  auto s = open_store();
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 8; ++i) {
        // The helper is static, so the lambda needs the store and the thread number but not the
        // fixture. Each thread uses site ids of its own, such as "t2-5", so none is refused as a
        // duplicate.
        std::uint32_t uid = import(*s, "t" + std::to_string(t) + "-" + std::to_string(i));
        s->change_flags({uid}, store_change::add, STORE_SEEN, {"K" + std::to_string(t)});
        s->list();
      }
    });
  for (auto& t : threads) t.join();
  auto list = s->list();
  ASSERT_TRUE(list);
  EXPECT_EQ(32u, list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    // Four threads with eight imports each must use the UIDs 1 to 32 without a gap or repeat,
    // whichever thread got which.
    EXPECT_EQ(i + 1, (*list)[i].uid);
    EXPECT_EQ(STORE_SEEN, (*list)[i].flags);
  }
}

// --- a writer killed at random moments

// What the killed process reported through its pipe before it died: each line is written
// once its step has been committed.
struct crash_reports {
  bool opened = false;
  std::string error;
  std::map<std::uint32_t, std::string> added;                              // A uid site
  std::set<std::uint32_t> seen;                                            // F uid: \Seen set
  std::map<std::uint32_t, std::pair<std::string, std::int64_t>> expunged;  // E uid site seq
  // Between S and D a deletion may or may not have been confirmed when the kill came. The two sets
  // keep that uncertain state apart from the certain one.
  std::set<std::int64_t> sending, sent;  // S seq before deletions_sent, D seq after
};

void report(int fd, const std::string& line) {
  // Goes out in a direct write with no buffer in the process, so a line once written stays in the
  // pipe when the process is killed.
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// Imports, flags, expunges and confirms deletions in a loop until killed.
[[noreturn]] void crash_child(const std::string& dir, int out) {
  std::string why;
  auto s = imap_store::open(dir, kAccount, &why);
  if (!s) {
    // The parent fails the round on this line. _exit then ends the child without running the exit
    // handlers it inherited from the test program.
    report(out, "X " + why);
    ::_exit(3);
  }
  report(out, "O");
  // Seeded with the process id, so the children of different rounds take different paths.
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (;;) {
    // Six in ten turns import, three expunge and one confirms a deletion. An expunge turn that
    // finds no messages goes to the confirming branch instead: r = 7 with an empty list, for
    // example.
    unsigned r = rng() % 10;
    auto list = s->list();
    if (r < 6) {
      // With just 40 site ids, expunged ones soon return, which tests that they get a new UID.
      std::string site = "s" + std::to_string(rng() % 40);
      // A site id whose deletion is still queued must not be imported again, as the message is
      // about to go from the site.
      if (s->find_site(site) || s->deletion_pending(site)) continue;
      std::string text = text_for(site);
      auto w = s->spool_begin();
      // Written in pieces of 16384 bytes, so that a kill can fall in the middle of a text.
      for (std::size_t at = 0; w && at < text.size(); at += 16384)
        w->write(std::string_view(text).substr(at, 16384));
      auto spool = w ? w->commit() : std::nullopt;
      std::uint32_t uid = spool ? s->add(new_message(site, *spool)) : 0;
      if (!uid) continue;
      report(out, "A " + std::to_string(uid) + " " + site);
      if (rng() % 2 && s->change_flags({uid}, store_change::add, STORE_SEEN, {}))
        report(out, "F " + std::to_string(uid));
    } else if (r < 9 && list && !list->empty()) {
      // Refers to the list fetched in this turn, so the entry can still be read for the report
      // after its message is gone.
      const store_entry& e = (*list)[rng() % list->size()];
      s->change_flags({e.uid}, store_change::add, STORE_DELETED, {});
      auto gone = s->expunge({e.uid}, store_expunge::by_client);
      auto q = s->deletion_queue();
      // Nothing else writes to this store, so the last entry of the queue is the one this expunge
      // added.
      if (gone && gone->size() == 1 && q && !q->empty())
        report(out, "E " + std::to_string(e.uid) + " " + e.site_id + " " +
                        std::to_string(q->back().seq));
    } else if (auto q = s->deletion_queue(); q && !q->empty()) {
      std::int64_t seq = q->front().seq;
      // Reported before the call: a kill after the commit but before the D line would otherwise
      // look like a lost deletion.
      report(out, "S " + std::to_string(seq));
      if (s->deletions_sent({seq})) report(out, "D " + std::to_string(seq));
    }
  }
}

// Adds to the reports of earlier rounds, so a UID given to one site in round 2 and to another in
// round 9 is noticed.
void parse_reports(const std::string& all, crash_reports* r) {
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, site;
    std::uint32_t uid = 0;
    std::int64_t seq = 0;
    l >> kind;
    if (kind == "O") r->opened = true;
    if (kind == "X") r->error = line;
    if (kind == "A" && l >> uid >> site) {
      // The first site reported for a UID is kept; a later report of the same UID must name the
      // same site.
      auto [it, fresh] = r->added.emplace(uid, site);
      EXPECT_TRUE(fresh || it->second == site) << "uid " << uid << " given twice";
    }
    if (kind == "F" && l >> uid) r->seen.insert(uid);
    if (kind == "E" && l >> uid >> site >> seq) r->expunged[uid] = {site, seq};
    if (kind == "S" && l >> seq) r->sending.insert(seq);
    if (kind == "D" && l >> seq) r->sent.insert(seq);
  }
}

TEST_F(StoreTest, SigkillAtAnyMomentLosesNothingAndRepeatsNoUid) {
  // This store is closed again at the end of the statement, as the one in each round is at its
  // end: an SQLite connection must not be carried across a fork.
  std::uint32_t validity = open_store()->uidvalidity();
  std::random_device seed;
  std::mt19937 rng(seed());
  crash_reports r;
  // Also takes in messages that were committed but not reported because the kill came in between,
  // so later rounds check those as well.
  std::map<std::uint32_t, std::string> ever;  // every UID seen, reported or stored
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Never returns, so the child can't run on into the checks below.
      crash_child(dir(), fds[1]);
    }
    ::close(fds[1]);
    std::string got;
    // Every other round dies at once, while opening (and repairing) too.
    if (round % 2 == 1) {
      // Reads one byte at a time to stop right after the "O" line. If the child dies before that,
      // the read returns 0 and the loop ends.
      char c;
      while (got.find("O\n") == std::string::npos && ::read(fds[0], &c, 1) == 1) got += c;
    }
    ::usleep(static_cast<useconds_t>(rng() % 80000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Comes to an end because both write sides are closed, the parent's after the fork and the
    // child's by its death.
    got += read_all(fds[0]);
    ::close(fds[0]);
    parse_reports(got, &r);
    ASSERT_EQ("", r.error);
    // The child must have been ended by a signal; leaving by itself would mean that its loop
    // stopped.
    ASSERT_TRUE(WIFSIGNALED(status)) << got;

    std::string why;
    auto s = imap_store::open(dir(), kAccount, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(validity, s->uidvalidity());
    for (const auto& [uid, site] : r.added) ever.emplace(uid, site);
    auto list = s->list();
    ASSERT_TRUE(list);
    std::set<std::string> spools;
    for (const store_entry& e : *list) {
      // A UID seen before keeps its first site, so a message stored under a used UID fails the
      // next check.
      auto [it, fresh] = ever.emplace(e.uid, e.site_id);
      EXPECT_EQ(it->second, e.site_id) << "uid " << e.uid << " given twice";
      EXPECT_EQ(0u, r.expunged.count(e.uid)) << "expunged uid " << e.uid << " is back";
      // Checked in one direction: a message may be \Seen without an F line, since the kill can
      // fall between the commit and the report.
      if (r.seen.count(e.uid)) {
        EXPECT_TRUE(e.flags & STORE_SEEN) << e.uid;
      }
      auto fd = s->open_spool(e.uid, &why);
      ASSERT_TRUE(fd) << why;
      EXPECT_EQ(text_for(e.site_id), read_all(fd->fd.get())) << "uid " << e.uid;
      spools.insert(std::filesystem::path(s->find(e.uid)->spool_path).filename().string());
    }
    // Equal sets mean that no message lacks its file and that no leftover file survived the open.
    EXPECT_EQ(spools, dir_names(spool_dir()));
    if (!ever.empty()) {
      // The map is ordered by UID, so its last key is the highest ever given, even if that message
      // has been expunged since.
      EXPECT_GT(s->counts()->uidnext, ever.rbegin()->first);
    }
    auto q = s->deletion_queue();
    ASSERT_TRUE(q);
    std::map<std::int64_t, std::string> queued;
    for (const auto& d : *q) queued[d.seq] = d.site_id;
    for (const auto& [uid, e] : r.expunged) {
      // Once S was reported, finding the entry in the queue or not are both right, so it is left
      // out. The others must still be queued under their own site id.
      if (r.sending.count(e.second)) continue;
      auto it = queued.find(e.second);
      EXPECT_TRUE(it != queued.end() && it->second == e.first)
          << "deletion of uid " << uid << " lost";
    }
    // A confirmation that was reported as done must hold in this round and in the later ones.
    for (std::int64_t seq : r.sent) EXPECT_EQ(0u, queued.count(seq)) << seq;
    // A repair entry here would mean that a row was committed before its whole text was in place.
    EXPECT_TRUE(s->repairs().empty()) << s->repairs()[0];
  }
  // The rounds did something: messages were imported and expunged.
  EXPECT_FALSE(r.added.empty());
  EXPECT_FALSE(r.expunged.empty());
}

// The step of a copy or move a crash_mover dies at, and how many times it passes it first.
const char* g_kill_step = nullptr;
int g_kill_after = 0;

void kill_at_step(const char* step) {
  if (g_kill_step != nullptr && std::string_view(step) == g_kill_step && g_kill_after-- == 0)
    ::kill(::getpid(), SIGKILL);
}

// Imports into INBOX, moves from INBOX to Trash, from Trash to Archive and copies back to Trash
// until killed (at a step of a move or copy, or at once when none is given). Reports each import
// as "A site".
[[noreturn]] void crash_mover(const std::string& dir, int out, const char* step, int after) {
  g_kill_step = step;
  g_kill_after = after;
  store_steps_for_tests(kill_at_step);
  auto s = imap_store::open(dir, kAccount);
  if (!s) ::_exit(3);
  const store_folder_id trash = s->find_folder("Trash")->id,
                        archive = s->find_folder("Archive")->id;
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int n = 0;; ++n) {
    const unsigned r = rng() % 4;
    const store_folder_id from = r == 1 ? STORE_INBOX : r == 2 ? trash : archive;
    auto list = s->list(from);
    if (r == 0 || !list || list->empty()) {
      const std::string site = "p" + std::to_string(::getpid()) + "-" + std::to_string(n);
      store_new_message m = new_message(site, *s->spool_write(text_for(site)));
      m.envelope = "(\"env\" " + site + ")";
      if (s->add(m) != 0) report(out, "A " + site);
      continue;
    }
    const std::uint32_t uid = (*list)[rng() % list->size()].uid;
    s->copy(from, {uid}, r == 3 ? trash : r == 1 ? trash : archive, r != 3, UINT64_MAX);
  }
}

TEST_F(StoreTest, SigkillAtEachStepOfAMoveLosesNoMessage) {
  const char* const steps[] = {"copy: linked", "copy: committed", "copy: done", nullptr};
  std::set<std::string> added;
  for (int round = 0; round < 24; ++round) {
    const char* step = steps[round % 4];
    SCOPED_TRACE("round " + std::to_string(round) + " at " + (step ? step : "any moment"));
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      crash_mover(dir(), fds[1], step, round % 7);
    }
    ::close(fds[1]);
    if (step == nullptr) {
      ::usleep(30000);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream in(read_all(fds[0]));
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (std::string kind, site; in >> kind >> site;) added.insert(site);

    auto s = open_store();
    ASSERT_TRUE(s);
    std::map<std::string, int> copies;  // site: how many folders hold it
    std::set<std::string> in_inbox, spools;
    const std::vector<store_folder> folders = s->folders().value();
    for (const store_folder& f : folders) {
      const std::vector<store_entry> list = s->list(f.id).value();
      for (const store_entry& e : list) {
        const std::string site = site_of(*s, f.id, e.uid);
        ++copies[site];
        if (f.id == STORE_INBOX) in_inbox.insert(site);
        std::string why;
        auto fd = s->open_spool(f.id, e.uid, &why);
        ASSERT_TRUE(fd) << why;
        EXPECT_EQ(text_for(site), read_all(fd->fd.get())) << site;
        spools.insert(std::filesystem::path(s->find(f.id, e.uid)->spool_path).filename().string());
      }
    }
    EXPECT_EQ(spools, dir_names(spool_dir()));
    std::set<std::string> queued;
    const std::vector<store_deletion> queue = s->deletion_queue().value();
    for (const store_deletion& d : queue) queued.insert(d.site_id);
    for (const std::string& site : added) {
      EXPECT_TRUE(copies.count(site)) << site << " is lost";
      // Deleted on the site exactly when it has left INBOX.
      EXPECT_NE(in_inbox.count(site), queued.count(site)) << site;
    }
  }
  EXPECT_FALSE(added.empty());
}

}  // namespace

// When the site was last listed completely outlives a reopen; a new store never was.
TEST_F(StoreTest, TheLastCompleteListingOutlivesAReopen) {
  auto s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(0, s->listed_at());
  EXPECT_TRUE(s->set_listed_at(1790000000));
  EXPECT_TRUE(s->set_listed_at(1790000060));
  s.reset();
  s = open_store();
  ASSERT_TRUE(s);
  EXPECT_EQ(1790000060, s->listed_at());
}

// A listing is read from the database once and shared until anything it shows changes, by any
// operation of the store; reading changes nothing.
TEST_F(StoreTest, AListingIsSharedUntilWhatItShowsChanges) {
  auto s = open_store();
  ASSERT_TRUE(s);
  for (const char* site : {"a", "b", "c", "d", "e"}) import(*s, site);
  const struct {
    const char* what;
    std::function<void(imap_store&)> change;
  } changes[] = {
      {"a flag", [](imap_store& st) { st.change_flags({1}, store_change::add, STORE_SEEN, {}); }},
      {"a keyword", [](imap_store& st) { st.change_flags({2}, store_change::add, 0, {"$Work"}); }},
      {"a keyword off",
       [](imap_store& st) { st.change_flags({2}, store_change::remove, 0, {"$Work"}); }},
      {"an import", [](imap_store& st) { import(st, "f"); }},
      {"an expunge", [](imap_store& st) { client_expunge(st, {3}); }},
      {"a move out", [](imap_store& st) {
         st.copy(STORE_INBOX, {4}, st.find_folder("Trash")->id, true, UINT64_MAX);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const store_listing> before = s->listing(STORE_INBOX);
    ASSERT_TRUE(before);
    s->find(1);
    s->keywords();
    s->counts();
    s->set_listed_at(1790000000);
    EXPECT_EQ(before, s->listing(STORE_INBOX)) << "read again without a change";
    c.change(*s);
    std::shared_ptr<const store_listing> after = s->listing(STORE_INBOX);
    ASSERT_TRUE(after);
    EXPECT_NE(before, after);
    s.reset();  // what a fresh store reads
    s = open_store();
    ASSERT_TRUE(s);
    const std::vector<store_entry> fresh = *s->list();
    ASSERT_EQ(uids_of(fresh), uids_of(after->entries));
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(fresh[i].flags, after->entries[i].flags);
      EXPECT_EQ(fresh[i].keywords, after->entries[i].keywords);
    }
  }
}

// The listing a store gave before its close is taken back by its next open only when nothing
// changed the store in between, whoever wrote it.
TEST_F(StoreTest, AListingOutlivesACloseWhileTheStoreIsUnchanged) {
  const struct {
    const char* what;
    const char* sql;  // run on the closed store's database; none for no change
    bool kept;
  } cases[] = {
      {"unchanged", nullptr, true},
      {"a flag set outside the store", "UPDATE messages SET flags = 1 WHERE id = 2", false},
      {"a keyword added outside", "INSERT INTO keywords(id, keyword) VALUES(1, 'x')", false},
      {"a row deleted outside", "DELETE FROM messages WHERE id = 1", false},
      {"a table the listing does not show", "DELETE FROM listed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    auto s = open_store();
    ASSERT_TRUE(s);
    import(*s, "a");
    import(*s, "b");
    s->set_listed_at(1790000000);
    s->listing(STORE_INBOX);
    std::shared_ptr<const store_listing> kept = s->current_listing(STORE_INBOX);
    ASSERT_TRUE(kept);
    const std::string db = s->db_path();
    s.reset();
    if (c.sql != nullptr) run_sql(db, c.sql);
    s = open_store();
    ASSERT_TRUE(s);
    s->adopt(kept);
    EXPECT_EQ(c.kept, s->current_listing(STORE_INBOX) == kept);
    if (!c.kept) EXPECT_NE(kept, s->listing(STORE_INBOX));
  }
  // A store made anew under the same name is another store, whatever its count of changes.
  auto s = open_store();
  std::shared_ptr<const store_listing> old = s->listing(STORE_INBOX);
  s.reset();
  std::filesystem::remove_all(dir() + "/" + store_digest(kAccount) + ".db");
  std::filesystem::remove_all(spool_dir());
  s = open_store();
  ASSERT_TRUE(s);
  import(*s, "a");
  import(*s, "b");
  s->adopt(old);
  EXPECT_NE(old, s->current_listing(STORE_INBOX));
}

