// The per-account engine of the IMAP side against the simulated site: imports with exact sizes
// and UIDs in site order, expunges of what the site no longer lists (and never after a failed
// listing), retries of failed downloads, the deletion queue, the POP3 mailbox lock in both
// directions, passwords, the waits of IDLE, and damaged spool files downloaded again.
#include "account_engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "libhttp.h"
#include "log_capture.h"
#include "mime.h"
#include "sim_site.h"
#include "store.h"
#include "stringdb.h"
#include "toolkit_files.h"
#include "unique_fd.h"
#include "waits.h"
#include "zarneo_engine.h"

namespace {

constexpr char kLogin[] = "anna@zarneo.example";
constexpr char kPassword[] = "pw";

class AccountEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    waits_shorten_for_tests(25);
    configfile = KV_SOURCE_DIR "/zarneo.cfg";
    zarneo_init_string_db();
  }

  void SetUp() override {
    ASSERT_NE(0, site_.port());
    set_proxyaddr(site_.proxy().c_str());
    config_.state_dir = state_.path() + "/state";
    config_.poll_seconds = 3600;  // no poll of its own during a test: every sync is asked for
    config_.retry_seconds = 0;    // a failed download is tried again at the next sync
    backend_ = account_backend(config_);
  }

  void TearDown() override { set_proxyaddr(nullptr); }

  // Adds one message with the given text; returns its site id.
  std::string add(const std::string& text) {
    return only_id(site_.control("add", {{"login", kLogin}, {"text", text}}));
  }

  // Adds one generated message of size bytes; returns its site id.
  std::string generated(int size) {
    return only_id(site_.control("add", {{"login", kLogin}, {"size", std::to_string(size)}}));
  }

  // The one id of the site's answer ["id"].
  static std::string only_id(const std::string& json) {
    const std::size_t open = json.find('"'), close = json.rfind('"');
    return open < close ? json.substr(open + 1, close - open - 1) : "";
  }

  void fault(const std::map<std::string, std::string>& rule) { site_.control("fault", rule); }

  std::shared_ptr<imap_account_t> open() {
    imap_login_t r = backend_->login(kLogin, kPassword);
    EXPECT_EQ(imap_login_e::ok, r.result) << r.text;
    return r.account;
  }

  // The site ids of the store's messages in UID order, and their UIDs.
  static std::vector<std::string> stored_ids(imap_account_t& a,
                                             std::vector<std::uint32_t>* uids = nullptr) {
    std::vector<std::string> ids;
    for (const store_entry& e : a.store().list().value_or(std::vector<store_entry>{})) {
      ids.push_back(e.site_id);
      if (uids != nullptr) uids->push_back(e.uid);
    }
    return ids;
  }

  // The text the store must serve for a message the site holds: its bytes as the site stores
  // them, as mime_normalise makes them (CR LF line ends, no NUL), and nothing added.
  std::string served(const std::string& site_id) {
    return mime_normalise(site_.control("message", {{"login", kLogin}, {"uid", site_id}}));
  }

  sim_site site_{
      {"--no-demo", "--page-size", "2", "--account", std::string(kLogin) + ":" + kPassword}};
  toolkit_tempdir state_;
  account_config_t config_;
  std::unique_ptr<imap_backend_t> backend_;
};

// A POP3 connection's PASS for the account: its code. The record is released, unless it got in
// and kept is given: it is then left in *kept.
int pop3_pass(const char* password, popstate_t** kept = nullptr) {
  popstate_t* p = new_popstate_t(zarneo_functions.new_other);
  zarneo_functions.user(p, kLogin);
  const int code = zarneo_functions.pass(p, password);
  if (code == 0 && kept != nullptr) {
    *kept = p;
    return code;
  }
  zarneo_functions.quit(p);
  return code;
}

}  // namespace

TEST_F(AccountEngineTest, ImportsInSiteOrderWithExactSizesThenOnlyWhatIsNew) {
  const std::vector<std::string> ids = {
      add("Received: from x by y; Thu, 24 Dec 2026 19:51:26 +0100\n"
          "Date: Mon, 21 Dec 2026 10:00:00 +0000\nSubject: one\n\n.a dotted line\n..two\nbody\n"),
      add(std::string("Subject: two\n\nNUL ") + '\0' + " and 8-bit \xc3\xa9 bytes\n"),
      add("Subject: three\n\nthe last line has no end"),
      add("Date: Tue, 22 Dec 2026 07:58:02 +0100\nSubject: four\n\n" + std::string(5000, 'x') +
          "\n"),
      generated(70000),
      add("Subject: ends in a bare CR\n\nlast\r"),
      add("Subject: header only, unended"),
  };
  auto account = open();
  ASSERT_TRUE(account);
  std::string why;
  ASSERT_TRUE(account->sync(true, &why)) << why;
  std::vector<std::uint32_t> uids;
  EXPECT_EQ(ids, stored_ids(*account, &uids));
  for (std::size_t i = 0; i < uids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    std::optional<store_message> m = account->store().find(uids[i]);
    ASSERT_TRUE(m.has_value());
    const std::string text = served(ids[i]);
    EXPECT_EQ(text.size(), m->size);
    EXPECT_EQ(text, toolkit_read_file(m->spool_path));
    const mime_part_t root = mime_parse(text);
    EXPECT_EQ(mime_bodystructure(text, root, true), m->bodystructure);
    EXPECT_EQ(mime_envelope(text, root), m->envelope);
    if (i > 0) {
      EXPECT_LT(uids[i - 1], uids[i]);
    }
  }
  EXPECT_EQ(1798138286, account->store().find(uids[0])->internaldate);  // from Received:
  EXPECT_EQ(60, account->store().find(uids[0])->zone);
  EXPECT_EQ(1797922682, account->store().find(uids[3])->internaldate);

  const std::uint64_t before = account->generation();
  const long downloads = site_.counter("downloads");
  const std::string fifth = add("Subject: five\n\nnew\n");
  ASSERT_TRUE(account->sync(true, &why)) << why;
  std::vector<std::uint32_t> after;
  std::vector<std::string> want = ids;
  want.push_back(fifth);
  EXPECT_EQ(want, stored_ids(*account, &after));
  EXPECT_EQ(uids.back() + 1, after.back());
  EXPECT_EQ(downloads + 1, site_.counter("downloads"));  // only the new one
  EXPECT_NE(before, account->generation());
}

// A message read in a browser comes in \Seen (its row is no longer marked unread); the others
// come in unseen although their downloads mark them read on the site.
TEST_F(AccountEngineTest, MessagesReadOnTheWebComeInSeen) {
  const std::vector<std::string> ids = {add("Subject: a\n\na\n"), add("Subject: b\n\nb\n"),
                                        add("Subject: c\n\nc\n")};
  site_.control("browser_read", {{"login", kLogin}, {"uid", ids[1]}});
  auto account = open();
  ASSERT_TRUE(account);
  std::string why;
  ASSERT_TRUE(account->sync(true, &why)) << why;
  const std::vector<store_entry> stored = account->store().list().value();
  ASSERT_EQ(3u, stored.size());
  EXPECT_EQ(0u, stored[0].flags);
  EXPECT_EQ(unsigned{STORE_SEEN}, stored[1].flags);
  EXPECT_EQ(0u, stored[2].flags);
  EXPECT_NE(std::string::npos, site_.control("mailbox", {{"login", kLogin}}).find("false"))
      << "downloaded: read on the site now";
}

TEST_F(AccountEngineTest, WhatTheSiteNoLongerListsIsExpungedButNeverAfterAFailedListing) {
  const std::vector<std::string> ids = {add("Subject: 1\n\n1\n"), add("Subject: 2\n\n2\n"),
                                        add("Subject: 3\n\n3\n"), add("Subject: 4\n\n4\n")};
  auto account = open();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->sync(true, nullptr));
  ASSERT_EQ(ids, stored_ids(*account));
  site_.control("browser_delete", {{"login", kLogin}, {"uid", ids[0]}});

  // Three messages left on pages of two: the first page, or the next one, fails every time.
  static const struct {
    const char* fault;
    const char* kind;
  } faults[] = {{"500", "inbox"}, {"drop", "inbox"}, {"cut", "inbox"},
                {"cut", "next"},  {"lapse", "next"}, {"empty", "next"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(f.fault) + " " + f.kind);
    fault({{"fault", f.fault}, {"kind", f.kind}, {"count", "0"}});
    std::string why;
    EXPECT_FALSE(account->sync(true, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(ids, stored_ids(*account));
    site_.control("faults", {{"clear", "1"}});
  }
  ASSERT_TRUE(account->sync(true, nullptr));
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.end()), stored_ids(*account));
}

// A listing that would expunge most of the kept messages is read again after a fresh web login
// first: a site that showed its inbox short for a moment loses nothing, one that shows it short
// again has it confirmed.
TEST_F(AccountEngineTest, ALargeDropIsConfirmedAfterAFreshLoginBeforeAnythingIsExpunged) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(generated(300));
  auto account = open();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->sync(true, nullptr));
  std::vector<std::uint32_t> uids;
  ASSERT_EQ(ids, stored_ids(*account, &uids));

  const long logins = site_.counter("logins");
  site_.control("hide", {{"login", kLogin}, {"keep", "1"}, {"listings", "1"}});
  ASSERT_TRUE(account->sync(true, nullptr));
  std::vector<std::uint32_t> kept;
  EXPECT_EQ(ids, stored_ids(*account, &kept));
  EXPECT_EQ(uids, kept) << "no message expunged, none imported again";
  EXPECT_EQ(logins + 1, site_.counter("logins")) << "the second listing comes after a fresh login";

  site_.control("hide", {{"login", kLogin}, {"keep", "1"}, {"listings", "2"}});
  ASSERT_TRUE(account->sync(true, nullptr));
  EXPECT_EQ(std::vector<std::string>{ids[0]}, stored_ids(*account)) << "confirmed: expunged";
}

TEST_F(AccountEngineTest, AFailedDownloadIsTriedAgainAtTheNextPollAndHoldsBackNoOther) {
  // Every attempt at the second download fails (count: the attempts the backend makes, its
  // retries included), whichever way; the first and third go through.
  static const struct {
    const char* fault;
    const char* count;
  } cases[] = {{"empty", "3"}, {"500", "4"}, {"cut", "4"}, {"lapse", "3"}, {"302", "4"}};
  config_.downloads = 1;  // which download the rule hits is then known
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " x" + c.count);
    toolkit_tempdir dir;
    config_.state_dir = dir.path();
    backend_ = account_backend(config_);
    const std::vector<std::string> ids = {add("Subject: a\n\na\n"), add("Subject: b\n\nb\n"),
                                          add("Subject: c\n\nc\n")};
    auto account = open();
    ASSERT_TRUE(account);
    fault({{"fault", c.fault}, {"kind", "save"}, {"after", "1"}, {"count", c.count}});
    ASSERT_TRUE(account->sync(true, nullptr));
    site_.control("faults", {{"clear", "1"}});
    std::vector<std::uint32_t> uids;
    EXPECT_EQ((std::vector<std::string>{ids[0], ids[2]}), stored_ids(*account, &uids));
    ASSERT_TRUE(account->sync(true, nullptr));
    uids.clear();
    EXPECT_EQ((std::vector<std::string>{ids[0], ids[2], ids[1]}), stored_ids(*account, &uids));
    ASSERT_EQ(3u, uids.size());
    EXPECT_LT(uids[1], uids[2]);
    for (const std::string& id : ids)
      site_.control("browser_delete", {{"login", kLogin}, {"uid", id}});
  }
}

// A failed import's line, written at every verbosity, names the cause the download met on its
// lane's thread, on the same line; no other line stands for it.
TEST_F(AccountEngineTest, AFailedImportNamesItsCauseOnItsLine) {
  static const struct {
    const char* fault;
    const char* count;
    const char* cause;
  } cases[] = {
      {"500", "4", "HTTP 500"},
      {"empty", "3", "an empty page from the site"},
      {"cut", "4", "the answer from the site ended early or could not be read"},
  };
  config_.downloads = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    toolkit_tempdir dir;
    config_.state_dir = dir.path();
    backend_ = account_backend(config_);
    const std::vector<std::string> ids = {add("Subject: a\n\na\n"), add("Subject: b\n\nb\n")};
    auto account = open();
    ASSERT_TRUE(account);
    fault({{"fault", c.fault}, {"kind", "save"}, {"after", "1"}, {"count", c.count}});
    log_capture log(0);
    ASSERT_TRUE(account->sync(true, nullptr));
    const std::string text = log.text();
    // Two lanes: the fault hits whichever download reaches the site second.
    const std::size_t at = text.find(" (not downloaded, code 2: ");
    ASSERT_NE(std::string::npos, at) << text;
    const std::size_t begin = text.rfind('\n', at) + 1;  // npos + 1: the first line
    const std::string line = text.substr(begin, text.find('\n', at) - begin);
    const std::string named = std::string("Account ") + kLogin + ": message ";
    EXPECT_TRUE(line.starts_with(named + ids[0]) || line.starts_with(named + ids[1])) << line;
    EXPECT_NE(std::string::npos, line.find(c.cause)) << line;
    EXPECT_NE(std::string::npos, line.find("Act_Msgs_Save")) << line;  // what was asked
    EXPECT_EQ(std::string::npos, text.find("no cause recorded")) << text;
    EXPECT_EQ(std::string::npos, text.find("ERROR(")) << text;
    site_.control("faults", {{"clear", "1"}});
    for (const std::string& id : ids)
      site_.control("browser_delete", {{"login", kLogin}, {"uid", id}});
  }
}

// A message long enough to go into its spool file while it downloads, cut by the site after
// that: nothing of it is stored, the one after it is, and the next poll stores it whole.
// A download that keeps failing waits out a pause before it is tried again, however often the
// clients ask for a sync; its first failure and its success are logged at every verbosity.
TEST_F(AccountEngineTest, AFailingDownloadWaitsOutItsPauseWhateverTheSyncs) {
  config_.retry_seconds = 75;  // shortened as every wait of the tests: 3 s
  config_.downloads = 1;       // which download the rule hits is then known
  backend_ = account_backend(config_);
  const std::vector<std::string> ids = {add("Subject: a\n\na\n"), add("Subject: b\n\nb\n")};
  fault({{"fault", "empty"}, {"kind", "save"}, {"after", "1"}, {"count", "0"}});
  auto account = open();
  ASSERT_TRUE(account);
  log_capture log(0);
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(account->sync(true, nullptr));
  const long downloads = site_.counter("downloads");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(account->sync(true, nullptr));
  // (A machine too busy to make the five syncs within the pause proves nothing here.)
  if (std::chrono::steady_clock::now() - failed_at <
      std::chrono::milliseconds(waits_milliseconds(75))) {
    EXPECT_EQ(downloads, site_.counter("downloads")) << "no download before the pause is over";
  }
  EXPECT_EQ(std::vector<std::string>{ids[0]}, stored_ids(*account));
  site_.control("faults", {{"clear", "1"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(waits_milliseconds(75) + 50));
  ASSERT_TRUE(account->sync(true, nullptr));
  EXPECT_EQ(ids, stored_ids(*account));
  const std::string said = log.text();
  const std::string failure = "Account " + std::string(kLogin) + ": message " + ids[1] + " (";
  const std::size_t at = said.find(failure);
  EXPECT_NE(std::string::npos, at) << said;
  EXPECT_EQ(std::string::npos, said.find(failure, at + 1)) << "logged once: " << said;
  EXPECT_NE(std::string::npos, said.find("imported after 1 failed attempt\n")) << said;
}

TEST_F(AccountEngineTest, ALargeDownloadCutAfterItLeftMemoryIsTriedAgainWhole) {
  config_.downloads = 1;
  backend_ = account_backend(config_);
  const std::vector<std::string> ids = {generated(3000000), add("Subject: b\n\nb\n")};
  fault({{"fault", "cut"}, {"kind", "save"}, {"count", "1"}});
  auto account = open();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->sync(true, nullptr));
  EXPECT_EQ(std::vector<std::string>{ids[1]}, stored_ids(*account));
  ASSERT_TRUE(account->sync(true, nullptr));
  std::vector<std::uint32_t> uids;
  EXPECT_EQ((std::vector<std::string>{ids[1], ids[0]}), stored_ids(*account, &uids));
  ASSERT_EQ(2u, uids.size());
  const std::optional<store_message> large = account->store().find(uids[1]);
  ASSERT_TRUE(large);
  const std::string want = served(ids[0]);
  const std::string got = toolkit_read_file(large->spool_path);
  EXPECT_EQ(want.size(), got.size());
  EXPECT_TRUE(want == got) << "the stored text differs from the site's";
  EXPECT_EQ(want.size(), large->size);
  // The cut one left no file behind: the folder holds the two stored ones.
  const std::filesystem::path spool = std::filesystem::path(large->spool_path).parent_path();
  EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(spool),
                             std::filesystem::directory_iterator()));
}

// A site that ends its downloads by closing the connection: a download cut short stores
// nothing (nothing tells it from a whole one but the size the listing shows, or a missing
// closing delimiter), holds back no other message, and the next poll stores it whole. The
// site lists a size under 1 KB in bytes, and a larger one in whole KB, rounded down.
TEST_F(AccountEngineTest, ACloseFramedDownloadCutShortStoresNothingAndIsStoredWholeLater) {
  auto body = [](std::size_t n, const std::string& head, const std::string& tail) {
    std::string m = head;
    for (int i = 0; m.size() + tail.size() < n; ++i) m += "line " + std::to_string(i) + "\n";
    return m + tail;
  };
  const std::string multipart_head =
      "Subject: parts\nContent-Type: multipart/mixed; boundary=\"b-1\"\n\n--b-1\n\n";
  static const struct {
    const char* name;
    int generated;  // a generated message of so many bytes, else text
    std::string text;
  } cases[] = {
      {"700 bytes", 0, body(700, "Subject: small\n\n", "")},
      {"3 KB", 0, body(3000, "Subject: kb\n\n", "")},
      {"multipart, 5 KB", 0, body(5000, multipart_head, "--b-1--\n")},
      {"3 MB, into its spool file as it arrives", 3000000, ""},
  };
  config_.downloads = 1;
  const std::map<std::string, std::string> close = {
      {"mode", "close"}, {"kind", "save"}, {"count", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit_tempdir dir;
    config_.state_dir = dir.path();
    backend_ = account_backend(config_);
    const std::vector<std::string> ids = {add("Subject: a\n\na\n"),
                                          c.generated ? generated(c.generated) : add(c.text)};
    site_.control("framing", close);
    // Every attempt at the second download is cut: the backend's own retries included.
    fault({{"fault", "cut"}, {"kind", "save"}, {"after", "1"}, {"count", "3"}});
    auto account = open();
    ASSERT_TRUE(account);
    ASSERT_TRUE(account->sync(true, nullptr));
    std::vector<std::uint32_t> uids;
    EXPECT_EQ(std::vector<std::string>{ids[0]}, stored_ids(*account, &uids));
    ASSERT_EQ(1u, uids.size());
    const std::optional<store_message> first = account->store().find(uids[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(served(ids[0]), toolkit_read_file(first->spool_path));
    const std::filesystem::path spool = std::filesystem::path(first->spool_path).parent_path();
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(spool),
                               std::filesystem::directory_iterator()));

    site_.control("faults", {{"clear", "1"}});
    site_.control("framing", close);
    ASSERT_TRUE(account->sync(true, nullptr));
    uids.clear();
    EXPECT_EQ(ids, stored_ids(*account, &uids));
    ASSERT_EQ(2u, uids.size());
    const std::optional<store_message> later = account->store().find(uids[1]);
    ASSERT_TRUE(later);
    const std::string want = served(ids[1]);
    EXPECT_EQ(want.size(), later->size);
    EXPECT_TRUE(want == toolkit_read_file(later->spool_path)) << "stored unlike the site's";
    site_.control("faults", {{"clear", "1"}});
    for (const std::string& id : ids)
      site_.control("browser_delete", {{"login", kLogin}, {"uid", id}});
  }
}

TEST_F(AccountEngineTest, DownloadsAtOnceAreStoredInListingOrder) {
  std::vector<std::string> ids;
  // One is larger than what a lane hands to its writer: it prepares that one itself.
  for (int size :
       {9000, 300, 120000, 700, 40000, 2000, 65536, 1500000, 100, 5000, 30000, 800, 70000})
    ids.push_back(generated(size));
  // Two downloads go through, whichever come first; every other fails until the next poll.
  fault({{"fault", "500"}, {"kind", "save"}, {"after", "2"}, {"count", "0"}});
  auto account = open();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->sync(true, nullptr));
  site_.control("faults", {{"clear", "1"}});
  const std::vector<std::string> first = stored_ids(*account);
  EXPECT_EQ(2u, first.size());
  // What is in came in listing order.
  std::vector<std::string> in_order;
  for (const std::string& id : ids)
    if (std::find(first.begin(), first.end(), id) != first.end()) in_order.push_back(id);
  EXPECT_EQ(in_order, first);
  ASSERT_TRUE(account->sync(true, nullptr));
  // The rest follows, in listing order too.
  std::vector<std::string> want = first;
  for (const std::string& id : ids)
    if (std::find(first.begin(), first.end(), id) == first.end()) want.push_back(id);
  EXPECT_EQ(want, stored_ids(*account));
  const std::vector<store_entry> entries =
      account->store().list().value_or(std::vector<store_entry>{});
  for (const store_entry& e : entries) EXPECT_EQ(served(e.site_id).size(), e.size) << e.site_id;
}

TEST_F(AccountEngineTest, ExpungedMessagesAreDeletedOnTheSiteAndTheQueueSurvivesAClose) {
  const std::vector<std::string> ids = {add("Subject: 1\n\n1\n"), add("Subject: 2\n\n2\n"),
                                        add("Subject: 3\n\n3\n")};
  {
    auto account = open();
    ASSERT_TRUE(account);
    ASSERT_TRUE(account->sync(true, nullptr));
    std::vector<std::uint32_t> uids;
    stored_ids(*account, &uids);
    ASSERT_EQ(3u, uids.size());
    // A session's EXPUNGE of the first two, while the site cannot be used: the web session has
    // ended and every new login fails.
    ASSERT_TRUE(
        account->store().change_flags({uids[0], uids[1]}, store_change::add, STORE_DELETED, {}));
    ASSERT_TRUE(account->store().expunge({uids[0], uids[1]}, store_expunge::by_client));
    site_.control("expire");
    fault({{"fault", "500"}, {"kind", "login"}, {"count", "0"}});
    account->changed(true);
    // A sync comes after the deletion asked for before it.
    EXPECT_FALSE(account->sync(true, nullptr));
    EXPECT_EQ(ids, site_.mailbox(kLogin));
    EXPECT_EQ(std::vector<std::string>{ids[2]}, stored_ids(*account));
    EXPECT_EQ(2u, account->store().deletion_queue()->size());
  }
  site_.control("faults", {{"clear", "1"}});
  auto account = open();  // the queue is sent at once
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->sync(true, nullptr));
  EXPECT_EQ(std::vector<std::string>{ids[2]}, site_.mailbox(kLogin));
  EXPECT_EQ(2, site_.counter("deleted"));
  EXPECT_EQ(1, site_.counter("deletions"));  // one request for the whole queue
  EXPECT_TRUE(account->store().deletion_queue()->empty());
  EXPECT_EQ(std::vector<std::string>{ids[2]}, stored_ids(*account));
}

TEST_F(AccountEngineTest, Pop3AndImapShutEachOtherOut) {
  add("Subject: 1\n\n1\n");
  {
    auto account = open();
    ASSERT_TRUE(account);
    ASSERT_TRUE(account->sync(true, nullptr));
    EXPECT_EQ(POPSERVER_MAILBOX_LOCKED, pop3_pass(kPassword));
    // The lock holds across polls, and a second session of the account joins it.
    ASSERT_TRUE(account->sync(true, nullptr));
    EXPECT_EQ(POPSERVER_MAILBOX_LOCKED, pop3_pass(kPassword));
    imap_login_t second = backend_->login(kLogin, kPassword);
    EXPECT_EQ(imap_login_e::ok, second.result);
    EXPECT_EQ(account, second.account);
  }
  // Closed with its last session: the store is free and POP3 gets in, with the web login the
  // engine gave back (no new login on the site).
  std::string why;
  EXPECT_TRUE(imap_store::open(config_.state_dir, kLogin, &why)) << why;
  const long logins = site_.counter("logins");
  popstate_t* pop3 = nullptr;
  ASSERT_EQ(0, pop3_pass(kPassword, &pop3));
  EXPECT_EQ(logins, site_.counter("logins"));
  imap_login_t r = backend_->login(kLogin, kPassword);
  EXPECT_EQ(imap_login_e::in_use, r.result);
  EXPECT_FALSE(r.account);
  EXPECT_EQ(0, zarneo_functions.quit_update(pop3));
  r = backend_->login(kLogin, kPassword);
  EXPECT_EQ(imap_login_e::ok, r.result) << r.text;
}

TEST_F(AccountEngineTest, AWrongPasswordIsRefused) {
  imap_login_t r = backend_->login(kLogin, "wrong");
  EXPECT_EQ(imap_login_e::refused, r.result);
  EXPECT_EQ(login_refused_e::wrong_password, r.refused);
  EXPECT_FALSE(r.account);
  EXPECT_EQ(1, site_.counter("login_failures"));

  imap_login_t first = backend_->login(kLogin, kPassword);
  ASSERT_EQ(imap_login_e::ok, first.result) << first.text;
  const long logins = site_.counter("logins");
  // Another password than the open account's is checked with the site (it may have been
  // changed there), which refuses these, each a refused login of its own.
  for (const char* other : {"pw ", "p", "", "pwpwpwpwpwpwpwpwpwpwpwpwpwpwpwpwpwpwpw"}) {
    SCOPED_TRACE(other);
    r = backend_->login(kLogin, other);
    EXPECT_EQ(imap_login_e::refused, r.result);
    EXPECT_FALSE(r.account);
  }
  EXPECT_EQ(5, site_.counter("login_failures"));
  // One the site refused a moment ago is refused again at once, without asking it.
  const long requests = site_.counter("requests");
  r = backend_->login(kLogin, "wrong");
  EXPECT_EQ(imap_login_e::refused, r.result);
  EXPECT_EQ(login_refused_e::penalty, r.refused);
  EXPECT_EQ(requests, site_.counter("requests"));
  // The engine's own login and its session are left alone.
  EXPECT_EQ("", first.account->ended(first.admitted));
  EXPECT_TRUE(first.account->sync(true, nullptr));
  EXPECT_EQ(logins, site_.counter("logins"));
  // The same account under another spelling of its domain.
  r = backend_->login("anna@zarneo", kPassword);
  EXPECT_EQ(first.account, r.account);
}

namespace {

constexpr char kReplaced[] = "The password has been changed; log in with the new one";
constexpr char kRefused[] = "The site refused the password; log in again";

}  // namespace

// The password changed on the web while a session keeps the account open: a login with the new
// one gets in, after a fresh web login, and takes over; the sessions of the old one end (their
// waits woken), and the old one is refused from then on, over IMAP and POP3.
TEST_F(AccountEngineTest, ANewPasswordTheSiteTakesReplacesTheOldOneAndEndsItsSessions) {
  add("Subject: 1\n\n1\n");
  imap_login_t old = backend_->login(kLogin, kPassword);
  ASSERT_EQ(imap_login_e::ok, old.result) << old.text;
  ASSERT_TRUE(old.account->sync(true, nullptr));
  imap_login_t second = backend_->login(kLogin, kPassword);
  ASSERT_EQ(imap_login_e::ok, second.result);

  site_.control("password", {{"login", kLogin}, {"password", "pw2"}});
  const std::uint64_t seen = old.account->generation();
  std::thread idle([&] { old.account->wait(seen, -1, 3600 * 1000); });
  const long logins = site_.counter("logins");
  imap_login_t renewed = backend_->login(kLogin, "pw2");
  idle.join();  // woken by the change
  ASSERT_EQ(imap_login_e::ok, renewed.result) << renewed.text;
  EXPECT_EQ(old.account, renewed.account);
  EXPECT_EQ(logins + 1, site_.counter("logins"));
  EXPECT_EQ(kReplaced, old.account->ended(old.admitted));
  EXPECT_EQ(kReplaced, old.account->ended(second.admitted));
  EXPECT_EQ("", renewed.account->ended(renewed.admitted));

  imap_login_t again = backend_->login(kLogin, kPassword);
  EXPECT_EQ(imap_login_e::refused, again.result);
  EXPECT_EQ(1, site_.counter("login_failures"));
  EXPECT_EQ(POPSERVER_AUTH_FAILED, pop3_pass(kPassword));  // refused a moment ago
  EXPECT_EQ(POPSERVER_MAILBOX_LOCKED, pop3_pass("pw2"));   // the engine holds the new login
  imap_login_t joined = backend_->login(kLogin, "pw2");
  EXPECT_EQ(renewed.admitted, joined.admitted);
  EXPECT_EQ(logins + 1, site_.counter("logins"));  // let in without the site

  // The engine works on with the new web login.
  add("Subject: 2\n\n2\n");
  ASSERT_TRUE(renewed.account->sync(true, nullptr));
  EXPECT_EQ(2u, stored_ids(*renewed.account).size());
  old = second = renewed = joined = imap_login_t{};
  // Closed: the new login goes back to the cache, and the old password finds nothing there.
  EXPECT_EQ(0, pop3_pass("pw2"));
  EXPECT_EQ(logins + 1, site_.counter("logins"));
  EXPECT_EQ(POPSERVER_AUTH_FAILED, pop3_pass(kPassword));
}

// The site refuses the kept password at the engine's fresh web login (its web session ended
// with the change): every session ends, and the engine lets go of the mailbox lock and of the
// refused login at once, even while a session still holds the account. A login with the new
// password brings it back.
TEST_F(AccountEngineTest, ARefusedKeptPasswordEndsEverySessionAndLetsTheAccountGo) {
  add("Subject: 1\n\n1\n");
  imap_login_t first = backend_->login(kLogin, kPassword);
  ASSERT_EQ(imap_login_e::ok, first.result) << first.text;
  ASSERT_TRUE(first.account->sync(true, nullptr));

  site_.control("password", {{"login", kLogin}, {"password", "pw2"}, {"sessions", "end"}});
  std::string why;
  EXPECT_FALSE(first.account->sync(true, &why));
  EXPECT_EQ("the site refused the password", why);
  EXPECT_EQ(kRefused, first.account->ended(first.admitted));
  EXPECT_EQ(1u, stored_ids(*first.account).size());  // nothing expunged
  const long failures = site_.counter("login_failures");
  EXPECT_EQ(1, failures);
  EXPECT_FALSE(first.account->sync(true, &why));  // no further site request
  EXPECT_EQ(failures, site_.counter("login_failures"));

  // The lock is free for POP3 with the new password, and the old one is cached nowhere.
  EXPECT_EQ(POPSERVER_AUTH_FAILED, pop3_pass(kPassword));
  const long logins = site_.counter("logins");
  EXPECT_EQ(0, pop3_pass("pw2"));
  EXPECT_EQ(logins + 1, site_.counter("logins"));
  imap_login_t old = backend_->login(kLogin, kPassword);
  EXPECT_EQ(imap_login_e::refused, old.result);

  imap_login_t renewed = backend_->login(kLogin, "pw2");
  ASSERT_EQ(imap_login_e::ok, renewed.result) << renewed.text;
  EXPECT_EQ(first.account, renewed.account);       // still open: its store and flags stay
  EXPECT_EQ(logins + 2, site_.counter("logins"));  // a fresh web login: POP3 broke off
  EXPECT_EQ("", renewed.account->ended(renewed.admitted));
  add("Subject: 2\n\n2\n");
  EXPECT_TRUE(renewed.account->sync(true, &why)) << why;
  EXPECT_EQ(2u, stored_ids(*renewed.account).size());
}

// A POP3 login with a new password, which the site takes, while the engine holds the account
// with the old one: POP3 gets in, and the engine's sessions end at its next round.
TEST_F(AccountEngineTest, APop3LoginWithANewPasswordTakesTheAccountFromTheEngine) {
  imap_login_t first = backend_->login(kLogin, kPassword);
  ASSERT_EQ(imap_login_e::ok, first.result) << first.text;
  site_.control("password", {{"login", kLogin}, {"password", "pw2"}});
  popstate_t* pop3 = nullptr;
  ASSERT_EQ(0, pop3_pass("pw2", &pop3));
  std::string why;
  EXPECT_FALSE(first.account->sync(true, &why));
  EXPECT_EQ(kReplaced, first.account->ended(first.admitted));
  imap_login_t r = backend_->login(kLogin, "pw2");
  EXPECT_EQ(imap_login_e::in_use, r.result);
  EXPECT_EQ(0, zarneo_functions.quit_update(pop3));
  r = backend_->login(kLogin, "pw2");
  ASSERT_EQ(imap_login_e::ok, r.result) << r.text;
  EXPECT_EQ("", r.account->ended(r.admitted));
  EXPECT_TRUE(r.account->sync(true, &why)) << why;
}

TEST_F(AccountEngineTest, SyncWithoutForceListsAtMostOncePerInterval) {
  add("Subject: 1\n\n1\n");
  auto account = open();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->sync(false, nullptr));  // never listed yet: lists
  ASSERT_EQ(1u, stored_ids(*account).size());
  const long pages = site_.counter("inbox_pages");
  add("Subject: 2\n\n2\n");
  EXPECT_TRUE(account->sync(false, nullptr));
  EXPECT_EQ(pages, site_.counter("inbox_pages"));
  EXPECT_EQ(1u, stored_ids(*account).size());
  EXPECT_TRUE(account->sync(true, nullptr));
  EXPECT_EQ(2u, stored_ids(*account).size());
}

TEST_F(AccountEngineTest, WaitEndsOnAChangeOrAReadableClientButNotBefore) {
  auto account = open();
  ASSERT_TRUE(account);
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  unique_fd client(pair[0]), peer(pair[1]);

  // An old generation returns at once; nothing happening lets the time run out.
  account->wait(account->generation() - 1, client.get(), 3600 * 1000);
  account->wait(account->generation(), client.get(), 50);

  // Two sessions waiting are both woken by one change of a third.
  const std::uint64_t seen = account->generation();
  std::thread a([&] { account->wait(seen, -1, 3600 * 1000); });
  std::thread b([&] { account->wait(seen, client.get(), 3600 * 1000); });
  account->changed(false);
  a.join();
  b.join();
  EXPECT_GT(account->generation(), seen);

  std::thread c([&] { account->wait(account->generation(), client.get(), 3600 * 1000); });
  ASSERT_EQ(1, ::write(peer.get(), "x", 1));
  c.join();
}

TEST_F(AccountEngineTest, ImportsThatOutlastTheSyncAreAnnouncedOneByOne) {
  config_.sync_wait_seconds = 0;  // the sync returns once the listing is read
  backend_ = account_backend(config_);
  for (int i = 0; i < 8; ++i) generated(1000 + 100 * i);
  fault({{"fault", "delay"}, {"kind", "save"}, {"seconds", "0.1"}, {"count", "0"}});
  auto account = open();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->sync(true, nullptr));
  for (int round = 0; round < 8 && stored_ids(*account).size() < 8; ++round) {
    const std::uint64_t seen = account->generation();
    if (stored_ids(*account).size() == 8) break;
    account->wait(seen, -1, 120 * 1000);
    EXPECT_NE(seen, account->generation());  // woken by an import, not by the time
  }
  EXPECT_EQ(8u, stored_ids(*account).size());
}

// An account closed while its downloads are under way keeps what was stored, in listing order,
// and the next open imports the rest after it: nothing twice, nothing lost.
TEST_F(AccountEngineTest, AnAccountClosedDuringItsImportsGoesOnAtTheNextOpen) {
  config_.sync_wait_seconds = 0;
  backend_ = account_backend(config_);
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(generated(900 + 50 * i));
  fault({{"fault", "delay"}, {"kind", "save"}, {"seconds", "0.05"}, {"count", "0"}});
  std::vector<std::string> first;
  {
    auto account = open();
    ASSERT_TRUE(account);
    ASSERT_TRUE(account->sync(true, nullptr));
    while (stored_ids(*account).empty()) account->wait(account->generation(), -1, 100);
  }  // closed here, its worker joined
  {
    auto account = open();
    ASSERT_TRUE(account);
    first = stored_ids(*account);
    EXPECT_LT(first.size(), ids.size()) << "the close came after every download";
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + first.size()), first);
    site_.control("faults", {{"clear", "1"}});
    ASSERT_TRUE(account->sync(true, nullptr));
    for (int i = 0; i < 100 && stored_ids(*account).size() < ids.size(); ++i)
      account->wait(account->generation(), -1, 100);
    std::vector<std::uint32_t> uids;
    EXPECT_EQ(ids, stored_ids(*account, &uids));
    EXPECT_TRUE(std::is_sorted(uids.begin(), uids.end()));
  }
}

// fetchmail and neomutt send EXPUNGE and LOGOUT at once: the engine then closes while its
// worker is still busy (here with a slow download), and the deletion must still reach the site.
TEST_F(AccountEngineTest, AnExpungeJustBeforeTheLastLogoutIsSentAsTheAccountCloses) {
  config_.sync_wait_seconds = 0;
  backend_ = account_backend(config_);
  const std::vector<std::string> ids = {add("Subject: 1\n\n1\n"), add("Subject: 2\n\n2\n")};
  {
    auto account = open();
    ASSERT_TRUE(account);
    ASSERT_TRUE(account->sync(true, nullptr));
    for (int i = 0; i < 100 && stored_ids(*account).size() < 2; ++i)
      account->wait(account->generation(), -1, 100);
    std::vector<std::uint32_t> uids;
    stored_ids(*account, &uids);
    ASSERT_EQ(2u, uids.size());
    generated(2000);
    fault({{"fault", "delay"}, {"kind", "save"}, {"seconds", "1"}});
    ASSERT_TRUE(account->sync(true, nullptr));  // returns with the download under way
    ASSERT_TRUE(account->store().change_flags({uids[0]}, store_change::add, STORE_DELETED, {}));
    ASSERT_TRUE(account->store().expunge({uids[0]}, store_expunge::by_client));
    account->changed(true);
  }  // the last session leaves: the engine closes
  EXPECT_EQ(1, site_.counter("deletions"));
  const std::vector<std::string> left = site_.mailbox(kLogin);
  EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), ids[0]));
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), ids[1]));
}

TEST_F(AccountEngineTest, ALoginAsTheLastSessionLeavesGetsInAndNeverFindsItInUse) {
  add("Subject: 1\n\n1\n");
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto account = open();
    ASSERT_TRUE(account);
    std::thread leaving([held = std::move(account)]() mutable { held.reset(); });
    imap_login_t r = backend_->login(kLogin, kPassword);
    leaving.join();
    ASSERT_EQ(imap_login_e::ok, r.result) << r.text;
  }
}

// A spool file lost or changed while the account was closed is found at its first open and
// mended from the site: the same text keeps its UID, another text gets a new one (with the
// flags of the old), and a message the site no longer has is expunged.
TEST_F(AccountEngineTest, ADamagedSpoolFileIsDownloadedAgainFromTheSite) {
  enum class outcome { same_uid, new_uid, expunged };
  static const struct {
    const char* name;
    outcome want;
  } cases[] = {
      {"deleted, the site's text the same", outcome::same_uid},
      {"stored with another text than the site's", outcome::new_uid},
      {"cut, and deleted on the site", outcome::expunged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : site_.mailbox(kLogin))  // the site as a fresh one
      site_.control("browser_delete", {{"login", kLogin}, {"uid", id}});
    toolkit_tempdir dir;
    config_.state_dir = dir.path();
    backend_ = account_backend(config_);
    const std::vector<std::string> ids = {add("Subject: a\n\na\n"), add("Subject: b\n\nb\n"),
                                          add("Subject: c\n\nc\n")};
    std::vector<std::uint32_t> uids;
    std::string path, db_path;
    {
      auto account = open();
      ASSERT_TRUE(account);
      ASSERT_TRUE(account->sync(true, nullptr));
      ASSERT_EQ(ids, stored_ids(*account, &uids));
      ASSERT_TRUE(
          account->store().change_flags({uids[1]}, store_change::add, STORE_FLAGGED, {"Work"}));
      path = account->store().find(uids[1])->spool_path;
      db_path = account->store().db_path();
    }  // closed cleanly: the next open checks no file
    switch (c.want) {
      case outcome::same_uid:
        std::filesystem::remove(path);
        break;
      case outcome::new_uid: {
        // The row's digest is not the site's text (nor its file's): as if the site's text had
        // changed since it was stored.
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db));
        const std::string sql =
            "UPDATE messages SET digest = zeroblob(32) WHERE id = " + std::to_string(uids[1]);
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(db);
        break;
      }
      case outcome::expunged:
        site_.control("browser_delete", {{"login", kLogin}, {"uid", ids[1]}});
        std::filesystem::resize_file(path, 10);
        break;
    }
    auto account = open();
    ASSERT_TRUE(account);
    bool damaged = false;
    EXPECT_FALSE(account->store().open_spool(uids[1], nullptr, &damaged));
    ASSERT_TRUE(damaged);
    const std::uint64_t seen = account->generation();
    const long downloads = site_.counter("downloads");

    EXPECT_EQ(c.want == outcome::same_uid, account->mend(uids[1]));
    EXPECT_NE(seen, account->generation());
    EXPECT_EQ(downloads + (c.want == outcome::expunged ? 0 : 1), site_.counter("downloads"));
    std::vector<std::uint32_t> now;
    const std::vector<std::string> stored = stored_ids(*account, &now);
    std::optional<store_message> m = account->store().find_site(ids[1]);
    if (c.want == outcome::expunged) {
      EXPECT_EQ((std::vector<std::string>{ids[0], ids[2]}), stored);
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    if (c.want == outcome::same_uid) {
      EXPECT_EQ(uids, now);
    } else {
      EXPECT_EQ((std::vector<std::string>{ids[0], ids[2], ids[1]}), stored);
      EXPECT_GT(m->uid, uids[2]);
      EXPECT_FALSE(account->store().find(uids[1]));
    }
    EXPECT_EQ(STORE_FLAGGED, m->flags);
    EXPECT_EQ(std::vector<std::string>{"Work"}, m->keywords);
    std::optional<store_spool_fd> fd = account->store().open_spool(m->uid);
    ASSERT_TRUE(fd);
    EXPECT_EQ(served(ids[1]), toolkit_read_file(m->spool_path));
    EXPECT_TRUE(account->store().deletion_queue()->empty());
  }
}

// Once the store holds a complete listing, SELECT answers from it at once and lists at most
// once per poll interval, over any number of sessions, closes and reopens; after a restart its
// first SELECT still answers at once and the listing behind it imports what is new.
TEST_F(AccountEngineTest, SelectAnswersFromTheStoreOnceItHoldsACompleteListing) {
  add("Subject: 1\n\n1\n");
  {
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->sync_for_select(nullptr));  // never listed: waits for the listing
    EXPECT_EQ(1u, stored_ids(*first).size());
  }
  const std::string later = add("Subject: 2\n\n2\n");
  const long pages = site_.counter("inbox_pages");
  std::shared_ptr<const store_listing> shown;
  for (int round = 0; round < 5; ++round) {  // each round opens the account afresh
    std::vector<std::shared_ptr<imap_account_t>> sessions;
    for (int k = 0; k < 4; ++k) {
      sessions.push_back(open());
      ASSERT_TRUE(sessions.back());
      EXPECT_TRUE(sessions.back()->sync_for_select(nullptr));
    }
    EXPECT_EQ(1u, stored_ids(*sessions.front()).size());
    // Nothing changed: the store opened again takes over the listing its last open read.
    std::shared_ptr<const store_listing> now = sessions.front()->store().listing(STORE_INBOX);
    if (round > 0) EXPECT_EQ(shown, now);
    shown = now;
  }
  EXPECT_EQ(pages, site_.counter("inbox_pages"));

  // A restart: the store's listing is complete but of unknown age.
  backend_ = account_backend(config_);
  fault({{"fault", "delay"}, {"kind", "any"}, {"seconds", "1"}});
  auto account = open();
  ASSERT_TRUE(account);
  const std::uint64_t seen = account->generation();
  EXPECT_TRUE(account->sync_for_select(nullptr));
  EXPECT_EQ(1u, stored_ids(*account).size());  // answered before the listing is read
  for (int k = 0; k < 100 && stored_ids(*account).size() < 2; ++k)
    account->wait(account->generation(), -1, 120 * 1000);
  EXPECT_GT(account->generation(), seen);
  EXPECT_EQ(later, stored_ids(*account).back());
  const long listed = site_.counter("inbox_pages");
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(open()->sync_for_select(nullptr));
  EXPECT_EQ(listed, site_.counter("inbox_pages"));
}

// A listing behind SELECT that fails keeps the store as it is and is not tried again by the
// SELECTs after it before the next poll.
TEST_F(AccountEngineTest, AFailedListingBehindSelectKeepsTheStore) {
  const std::vector<std::string> ids = {add("Subject: 1\n\n1\n"), add("Subject: 2\n\n2\n"),
                                        add("Subject: 3\n\n3\n")};
  {
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->sync_for_select(nullptr));
  }
  backend_ = account_backend(config_);  // a restart
  fault({{"fault", "500"}, {"kind", "inbox"}, {"count", "0"}});
  const long pages = site_.counter("inbox_pages");
  auto account = open();
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->sync_for_select(nullptr));
  for (int k = 0; k < 200 && site_.counter("inbox_pages") == pages; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string why;
  EXPECT_FALSE(account->sync(false, &why));  // waits for the round under way: the failed one
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(ids, stored_ids(*account));
  const long tried = site_.counter("inbox_pages");
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(open()->sync_for_select(nullptr));
  EXPECT_EQ(tried, site_.counter("inbox_pages"));
  EXPECT_EQ(ids, stored_ids(*account));
}
