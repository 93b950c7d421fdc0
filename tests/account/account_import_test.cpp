// The pure parts of the account engine: undoing POP3's dot-stuffing at any split, what a
// message's INTERNALDATE is taken from, and the import and expunge plan of a listing.
#include "account_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "account_sync.h"
#include "toolkit_files.h"
#include "zarneo_stream.h"

// Where two long texts first differ (their common length when one is the other's start), or
// npos: a failure shows a position, not a diff of megabytes.
std::size_t first_difference(std::string_view a, std::string_view b) {
  // Without this test, equal texts would yield their length, just as when one is the other's
  // start, and a caller comparing with npos would see a difference.
  if (a == b) return std::string_view::npos;
  // The overload taking both ends stops at the shorter text, so neither view is read past its end
  // when the lengths differ.
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

// Feeds each answer once in a single piece to get a reference, then in two pieces at each possible
// cut, and wants the same bytes. The unstuffer must therefore remember, from one feed to the next,
// where in a line it stopped.
TEST(AccountUnstuffer, GivesTheMessageBackWhereverTheAnswerIsSplit) {
  // Dots at the very start, after CR LF, after a bare LF and after a bare CR, a line of one dot,
  // and a text with no final line end.
  static const char* const messages[] = {
      "Subject: a\r\n\r\n.hidden\r\n..two\r\nend.\r\n.\r\n",
      "Subject: b\n\n.bare LF\n.\n",
      ".first line\r\n\r\n",
      "Subject: c\r\n\r\nno final line end",
      "Subject: d\r\n\r\nbare CR\r.dot after it\r\n",
  };
  for (const char* msg : messages) {
    SCOPED_TRACE(msg);
    const std::string answer = msgstream_whole(msg, -1);
    std::string whole;
    account_unstuffer().feed(answer, whole);
    // Only line ends (and a final one) may differ from the message: the answer's are CR LF.
    EXPECT_EQ(msgstream_whole(whole, -1), answer);
    // The bound is inclusive, so the first and last rounds feed an empty piece before or after the
    // whole answer. Each round needs a new unstuffer, as the state left by the previous one would
    // change how the first line is read.
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
      account_unstuffer u;
      std::string out;
      u.feed(std::string_view(answer).substr(0, cut), out);
      u.feed(std::string_view(answer).substr(cut), out);
      ASSERT_EQ(whole, out) << "split at " << cut;
    }
  }
}

TEST(AccountUnstuffer, RemovesOnlyTheAddedDots) {
  // One leading dot goes from each line that has one: "..a" gives ".a", "..." gives "..", and ".b"
  // gives "b" although its dot was never doubled. The dot ending "c." stays.
  std::string out;
  account_unstuffer().feed("..a\r\n.b\r\nc.\r\n...\r\n", out);
  EXPECT_EQ(".a\r\nb\r\nc.\r\n..\r\n", out);
}

// The date is tried from the first Received line, then from Date. When neither can be read, the
// third argument of account_describe, 1000 here, is taken with zone 0.
TEST(AccountDescribe, InternalDateComesFromReceivedThenDateThenFirstSeen) {
  static const struct {
    const char* msg;
    // Seconds are UTC and the zone is kept apart in minutes: 19:51:26 +0100 is 18:51:26 UTC, so
    // 1798138286 with zone 60, and 13:51:26 -0500 is the same instant with zone -300.
    long long seconds;
    int zone;
  } cases[] = {
      {"Received: from x by y; Thu, 24 Dec 2026 19:51:26 +0100\r\n"
       "Received: from w by x; Wed, 23 Dec 2026 10:00:00 +0000\r\n"
       "Date: Mon, 21 Dec 2026 10:00:00 +0000\r\n\r\nbody\r\n",
       1798138286, 60},  // the first Received: line, the newest
      {"Received: from x by y\r\n\t(folded); Thu, 24 Dec 2026\r\n 18:51:26 +0000\r\n\r\n",
       1798138286, 0},
      {"Received: from x by y (no date)\r\nDate: Thu, 24 Dec 2026 13:51:26 -0500\r\n\r\n",
       1798138286, -300},
      {"Received: from x; garbage\r\nDate: Thu, 24 Dec 2026 18:51:26 +0000\r\n\r\n", 1798138286, 0},
      {"Date: not a date\r\nSubject: x\r\n\r\n", 1000, 0},
      {"Subject: no dates\r\n\r\n", 1000, 0},
      {"", 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    store_new_message m = account_describe("id1", c.msg, 1000);
    EXPECT_EQ("id1", m.site_id);
    EXPECT_EQ(c.seconds, m.internaldate);
    EXPECT_EQ(c.zone, m.zone);
  }
}

TEST(AccountDescribe, KeepsTheStructuresOfTheTextGiven) {
  const std::string msg =
      "From: Anna <anna@a.example>\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "one\r\n--b--\r\n";
  const mime_part_t root = mime_parse(msg);
  store_new_message m = account_describe("x", msg, 0);
  EXPECT_EQ(mime_envelope(msg, root), m.envelope);
  EXPECT_EQ(mime_bodystructure(msg, root, true), m.bodystructure);
  EXPECT_EQ(mime_bodystructure(msg, root, false), m.body);
  // Guards the two checks above: if both forms were equal for this message, swapping the two
  // fields would go unnoticed.
  EXPECT_NE(m.body, m.bodystructure);
}

namespace {

// Fills only the UID and the site id, the two values the plan's expected results are built from.
store_entry stored(std::uint32_t uid, const char* site_id) {
  store_entry e;
  e.uid = uid;
  e.site_id = site_id;
  return e;
}

}  // namespace

// The two results count differently: imports holds positions in the listing, in its order, while
// gone holds UIDs of the store. With "m1" and "m3" listed, "m2" is missing, so gone is {2}. In the
// last case "00000" and the empty id are passed over and "n" is taken once, at position 2.
TEST(AccountPlan, ImportsWhatIsNewInListingOrderAndExpungesWhatIsGone) {
  static const struct {
    const char* name;
    bool empty_store;  // else m1, m2, m3 are stored with UIDs 1, 2, 3
    std::vector<std::string> listed;
    bool complete;
    std::vector<std::size_t> imports;
    std::vector<std::uint32_t> gone;
  } cases[] = {
      {"first listing", true, {"a", "b", "c"}, true, {0, 1, 2}, {}},
      {"one new at the end", false, {"m1", "m2", "m3", "n"}, true, {3}, {}},
      {"new ones between, in site order", false, {"n1", "m1", "n2", "m2", "m3"}, true, {0, 2}, {}},
      {"one gone", false, {"m1", "m3"}, true, {}, {2}},
      {"all gone", false, {}, true, {}, {1, 2, 3}},
      {"a cut listing expunges nothing", false, {"m1"}, false, {}, {}},
      {"a cut listing still imports", false, {"m1", "n"}, false, {1}, {}},
      {"waiting to be deleted: not again", false, {"m1", "m2", "m3", "del"}, true, {}, {}},
      {"unnamed and repeated rows",
       false,
       {"00000", "m1", "n", "n", "", "m2", "m3"},
       true,
       {2},
       {}},
  };
  const std::vector<store_entry> have = {stored(1, "m1"), stored(2, "m2"), stored(3, "m3")};
  // Stands for the ids queued for deletion. "del" is listed but not stored, so without this answer
  // it would be planned as a new message.
  auto pending = [](std::string_view id) { return id == "del"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account_listing_t listing{c.listed, c.complete};
    account_plan_t plan =
        account_plan(listing, c.empty_store ? std::vector<store_entry>{} : have, pending);
    EXPECT_EQ(c.imports, plan.imports);
    EXPECT_EQ(c.gone, plan.gone);
  }
}

// The stored file, size and structure are all compared with the normalised text, not with the raw
// input, since the size and structure must describe the bytes in the spool file.
TEST(AccountImport, StoresExactlyTheTextItServes) {
  static const char* const texts[] = {
      "Subject: crlf\r\n\r\nbody\r\n",
      "Subject: bare\n\nLF ends\n",
      "Subject: mixed\r\n\r\none\ntwo\r\n",
      "Subject: none\r\n\r\nno final line end",
      "\nleading LF",
      "",
  };
  // Declared before the store, so it is destroyed after it.
  toolkit_tempdir dir;
  std::unique_ptr<imap_store> store = imap_store::open(dir.path(), "a@zarneo.example");
  ASSERT_TRUE(store);
  int n = 0;
  auto check = [&](const std::string& text) {
    std::string why;
    const std::uint32_t uid = account_import(*store, "id" + std::to_string(++n), text, 7, &why);
    // UID 0 means the import was refused, with the reason in why. A failed ASSERT leaves only this
    // lambda, so the remaining texts are still tried.
    ASSERT_NE(0u, uid) << why;
    std::optional<store_message> m = store->find(uid);
    ASSERT_TRUE(m.has_value());
    const std::string served = mime_normalise(text);
    EXPECT_EQ(std::string_view::npos, first_difference(served, toolkit_read_file(m->spool_path)));
    EXPECT_EQ(served.size(), m->size);
    EXPECT_EQ(mime_bodystructure(served, mime_parse(served), true), m->bodystructure);
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    check(t);
  }
  static const char nul[] = "Subject: nul\r\n\r\nNUL\0byte\r\n";
  // The explicit length carries the text past its NUL, where a plain char pointer would end it;
  // the 1 taken off is the literal's own terminator.
  check(std::string(nul, sizeof nul - 1));
  // A site id already stored is refused and leaves no spool file behind.
  const auto spool = std::filesystem::path(store->find(1)->spool_path).parent_path();
  // Reads the directory anew on each call, so the counts before and after the refused import can
  // be compared.
  auto files = [&] {
    return std::distance(std::filesystem::directory_iterator(spool),
                         std::filesystem::directory_iterator());
  };
  const auto before = files();
  std::string why;
  EXPECT_EQ(0u, account_import(*store, "id1", "Subject: again\r\n\r\n", 7, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(before, files());
}

// A download longer than what is kept in memory goes into its spool file as it comes: the
// file, its size and its structures must be those of the whole text kept in memory, wherever
// the pieces split it (a CR LF, a stuffed dot, a NUL byte, the point where it leaves memory).
TEST(AccountReceived, ALargeDownloadIsStoredAsTheWholeTextInMemoryWouldBe) {
  std::string lines;
  while (lines.size() < kAccountInMemory) lines += "line of text\r\n";
  const std::string odd = ".dot\r\nNUL\0here\r\n..two dots\r\n";
  std::string text = "Subject: big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                     "--b\r\nContent-Type: text/plain\r\n\r\n";
  // The filler is trimmed so that exactly kAccountInMemory - 10 bytes come before the first odd;
  // what follows carries the text over the limit.
  text += lines.substr(0, kAccountInMemory - text.size() - 10) + odd + lines.substr(0, 70000) +
          odd + "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n"
          "--b--\r\n";
  const std::string answer = msgstream_whole(text, -1);  // dot-stuffed, as a RETR answers
  std::string downloaded;
  // The reference is the answer unstuffed in one go, because that is the text the pieces below
  // have to rebuild.
  account_unstuffer().feed(answer, downloaded);

  toolkit_tempdir dir;
  std::unique_ptr<imap_store> store = imap_store::open(dir.path(), "a@zarneo.example");
  ASSERT_TRUE(store);
  std::string why;
  int n = 0;
  // Adds a prepared message and reads it back, or gives nothing if either preparing or adding
  // failed. Each message gets a fresh site id, since the store refuses one it already holds.
  // Within this test the name hides the helper function above.
  auto stored = [&](std::optional<store_new_message> m) -> std::optional<store_message> {
    if (!m) return std::nullopt;
    m->site_id = "id" + std::to_string(++n);
    const std::uint32_t uid = store->add(*m, &why);
    return uid == 0 ? std::nullopt : store->find(uid);
  };
  const std::optional<store_message> whole =
      stored(account_prepare(*store, "", downloaded, 7, &why));
  ASSERT_TRUE(whole) << why;
  const std::string served = toolkit_read_file(whole->spool_path);
  // Checks the reference itself first; otherwise both ways of storing could be wrong alike and
  // still agree.
  ASSERT_EQ(std::string_view::npos, first_difference(mime_normalise(downloaded), served));

  // A filler line is 14 bytes, so 7 always cuts within or at the end of one, while 65536 and 4093
  // are no multiples of 14 and their cuts drift through the lines.
  for (std::size_t piece : {std::size_t{65536}, std::size_t{4093}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    // Takes the answer still dot-stuffed, so unstuffing is part of what the pieces exercise.
    account_received got(*store);
    for (std::size_t at = 0; at < answer.size(); at += piece)
      got.feed(std::string_view(answer).substr(at, piece));
    // Makes sure the text really left memory; without this, a raised limit could let the
    // comparisons pass without touching the spooling path.
    EXPECT_FALSE(got.in_memory());
    const std::optional<store_message> m = stored(got.prepare("", 7, &why));
    ASSERT_TRUE(m) << why;
    EXPECT_EQ(std::string_view::npos, first_difference(served, toolkit_read_file(m->spool_path)));
    EXPECT_EQ(whole->size, m->size);
    EXPECT_EQ(whole->envelope, m->envelope);
    EXPECT_EQ(whole->bodystructure, m->bodystructure);
    EXPECT_EQ(whole->internaldate, m->internaldate);
  }
}

// The result holds positions in the queue: with "x", "b" and "y" listed, "a" and "c" are missing,
// which gives {0, 2}. Ids listed but not queued play no part.
TEST(AccountPlan, ADeletionIsDoneOnceACompleteListingNoLongerShowsIt) {
  // The numbers 11 to 13 differ from the positions 0 to 2, so returning the wrong kind of value
  // would fail.
  const std::vector<store_deletion> queue = {{11, "a"}, {12, "b"}, {13, "c"}};
  static const struct {
    std::vector<std::string> listed;
    bool complete;
    std::vector<std::size_t> done;
  } cases[] = {
      {{"x", "b", "y"}, true, {0, 2}},
      {{}, true, {0, 1, 2}},
      {{"a", "b", "c"}, true, {}},  // the site did not carry it out: sent again
      {{}, false, {}},              // a cut listing proves nothing
      {{"b"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.listed) + (c.complete ? " complete" : " cut"));
    EXPECT_EQ(c.done, account_deletions_done(queue, {c.listed, c.complete}));
  }
}
