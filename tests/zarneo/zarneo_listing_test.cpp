// The reading of the inbox against scripted pages: every way a listing fails to read as the
// configuration says (and the answers that still read), the reply text and the log line of
// such a failure, said once per account, and the kept web login.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "log_capture.h"
#include "stringdb.h"
#include "toolkit_files.h"
#include "zarneo_engine.h"
#include "zarneo_utils.h"

namespace {

zarneo_other_t* other(popstate_t* p) {
  return static_cast<zarneo_other_t*>(p->other);
}

// A connection holding a web login, as after PASS with a fresh login.
popstate_t* logged_in(const char* user) {
  popstate_t* p = new_popstate_t(zarneo_new_other);
  zarneo_user(p, user);
  p->password = "pw";
  zarneo_other_t* o = other(p);
  o->id = "SID9";
  o->webmailserver = "wpop4.zarneo.example";
  return p;
}

std::string row(const std::string& uidl, const std::string& size = "345") {
  return "<tr><td><input type=\"checkbox\"></td><td><a "
         "href=\"/cgi-bin/webmail?ID=SID9&Act_View=1&msgid=" +
         uidl + "&Sort=date\">Hi</a></td><td>ann</td><td>today</td><td align=\"right\">" + size +
         "</td></tr>\n";
}

// A row whose subject, sender and date hold NUL bytes, as a subject with one is shown.
std::string nul_row(const std::string& uidl) {
  std::string r = row(uidl);
  for (const char* text : {">Hi<", ">ann<", ">today<"}) {
    const std::size_t at = r.find(text);
    r.insert(at + 2, 1, '\0');
  }
  return r;
}

// The count as the shipped MSGCOUNTREGEX finds it.
std::string count(int n) {
  return "<span class=\"msgcount\">" + std::to_string(n) + (n == 1 ? " message" : " messages") +
         "</span> Page 1 of 1";
}

const char kNext[] = "<a href=\"/cgi-bin/webmail?ID=SID9&Page=next\">Next page</a>";

// An inbox page framed by its length (the scripted server closes the connection after it, and
// says so), and one ended by the close of the connection.
std::string sized(const std::string& body) {
  const std::string page = "<html><body>" + body + "</body></html>\n";
  return http_raw(http_answer(
      "200 OK", "Content-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n",
      page));
}
std::string closed(const std::string& body, bool whole = true) {
  return http_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html><body>" + body +
                  (whole ? "</body></html>\n" : ""));
}

// What a reading of the scripted pages gave.
struct reading_t {
  int code;
  std::vector<std::string> ids;
  std::string failure;  // the failure reply's text
  std::size_t requests;
};

class ZarneoListingTest : public HttpTest {
 protected:
  static void SetUpTestSuite() { load(KV_SOURCE_DIR "/zarneo.cfg"); }
  static void TearDownTestSuite() { load(KV_SOURCE_DIR "/zarneo.cfg"); }

  static void load(const std::string& path) {
    static std::string kept;
    kept = path;
    configfile = kept.c_str();
    zarneo_init_string_db();
  }

  reading_t read(const std::vector<std::string>& answers, const char* user = "lena") {
    const std::size_t before = server.requests().size();
    server.queue(answers);
    popstate_t* p = logged_in(user);
    reading_t r;
    r.code = zarneo_list_retry(p);
    for (const mail_msg_t& m : p->msg_list) r.ids.push_back(m.uidl.value_or("?"));
    r.failure = p->failure_text.value_or("");
    r.requests = server.requests().size() - before;
    zarneo_quit(p);
    return r;
  }

  toolkit_tempdir dir_;
};

const char kSays[] = "the inbox page does not read as zarneo.cfg says (";

// A row as the site shows it: an unread message's is marked and bold.
std::string site_row(const std::string& uidl, bool unread, const std::string& subject = "Hi") {
  const std::string b = unread ? "<b>" : "", eb = unread ? "</b>" : "";
  return std::string("<tr bgcolor=\"#ffffff\" class=\"") + (unread ? "unread" : "read") +
         "\"><td><input type=\"checkbox\" name=\"sel\" value=\"" + uidl + "\"></td><td>" + b +
         "<a href=\"/cgi-bin/webmail?ID=SID9&Act_View=1&Folder=INBOX&msgid=" + uidl +
         "&Sort=date\">" + subject + "</a>" + eb + "</td><td>ann</td><td>today</td>" +
         "<td align=\"right\">" + b + "345" + eb + "</td></tr>\n";
}

// UNREADREGEX is looked for within each row alone: a mark in the page's head, in a subject or
// in the next row says nothing of a row. Without the key every message is unread.
TEST_F(ZarneoListingTest, UnreadRegexTellsWhichRowsWereReadOnTheWeb) {
  const std::string page =
      "<html><head><style>tr.unread { font-weight: bold }</style></head>"
      "<body><table>" +
      site_row("m1", false) + site_row("m2", true) +
      site_row("m3", false, "class=\"unread\" in the subject") + site_row("m4", true) +
      site_row("m5", false) + "</table></body></html>";
  zarneo_page_t r = zarneo_read_page(page);
  ASSERT_EQ(5u, r.rows.size());
  const bool want[] = {true, false, true, false, true};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(*r.rows[i].uidl);
    EXPECT_EQ(want[i], r.rows[i].read);
  }
  // The shipped configuration without the key.
  std::ifstream in(KV_SOURCE_DIR "/zarneo.cfg");
  std::string cfg, line;
  while (std::getline(in, line))
    if (!line.starts_with("UNREADREGEX")) cfg += line + "\n";
  const std::string path = dir_.path() + "/no_unread.cfg";
  std::ofstream(path) << cfg;
  load(path);
  r = zarneo_read_page(page);
  load(KV_SOURCE_DIR "/zarneo.cfg");
  ASSERT_EQ(5u, r.rows.size());
  for (const mail_msg_t& m : r.rows) EXPECT_FALSE(m.read) << *m.uidl;
}

TEST_F(ZarneoListingTest, AListingThatDoesNotAddUpFailsWithItsCause) {
  using ids = std::vector<std::string>;
  static const struct {
    const char* name;
    std::vector<std::string> answers;
    int code;
    ids listed;
    const char* cause;  // empty: the listing reads
    std::size_t requests;
  } cases[] = {
      {"rows and count agree", {sized(count(2) + row("U1") + row("U2"))}, 0, {"U1", "U2"}, "", 1},
      {"an empty inbox", {sized(count(0))}, 0, {}, "", 1},
      // Page text is data with a length: a NUL hides neither the rows after it nor the mark
      // of the next page.
      {"NUL bytes in several fields",
       {sized(count(4) + nul_row("U1") + row("U2") + std::string(1, '\0') + kNext),
        sized(nul_row("U3") + nul_row("U4"))},
       0,
       {"U1", "U2", "U3", "U4"},
       "",
       2},
      {"a changed row pattern",
       {sized(count(30) + "<p><a href=\"x&msgid=U1&\">one</a></p>")},
       2,
       {},
       "no row matched NEWFILLMESGMLEXE; the site lists 30 messages",
       1},
      {"a row without an id",
       {sized(count(3) + row("U1") + row("U2") + kNext), sized(row("") + row("U4"))},
       2,
       {},
       "UIDLREGEX found no id in row 3",
       2},
      {"rows short of the count twice",
       {sized(count(3) + row("U1") + row("U2")), sized(count(3) + row("U1") + row("U2"))},
       2,
       {},
       "2 rows but the site lists 3",
       2},
      {"rows beyond the count",
       {sized(count(0) + row("U1")), sized(count(0) + row("U1"))},
       2,
       {},
       "1 row but the site lists 0",
       2},
      // Mail that arrives while the pages are read: the second reading decides.
      {"a count that agrees at the second reading",
       {sized(count(3) + row("U1") + row("U2")),
        sized(count(3) + row("U1") + row("U2") + row("U3"))},
       0,
       {"U1", "U2", "U3"},
       "",
       2},
      {"a first page without the count",
       {sized(row("U1"))},
       2,
       {},
       "MSGCOUNTREGEX found no count on the first page",
       1},
      // A body ended by the close of the connection is whole only with its end and its count.
      {"a close-framed page that is whole", {closed(count(1) + row("U1"))}, 0, {"U1"}, "", 1},
      {"a close-framed page cut once",
       {closed(count(2) + row("U1"), false), closed(count(2) + row("U1") + row("U2"))},
       0,
       {"U1", "U2"},
       "",
       2},
      {"a close-framed page cut every time",
       {closed(count(2) + row("U1"), false), closed(count(2) + row("U1"), false),
        closed(count(2) + row("U1"), false)},
       2,
       {},
       "the page ends before </html>",
       3},
      {"a close-framed page cut before its count",
       {closed("<p>Inbox", false), closed("<p>Inbox", false), closed("<p>Inbox", false)},
       2,
       {},
       "the page ends before </html>",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const reading_t r = read(c.answers);
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.listed, r.ids);
    EXPECT_EQ(c.cause[0] == '\0' ? "" : kSays + std::string(c.cause) + ")", r.failure);
    EXPECT_EQ(c.requests, r.requests);
  }
}

// Without MSGCOUNTREGEX a page without rows is an empty inbox unless UIDLREGEX finds an id in it.
TEST_F(ZarneoListingTest, WithoutTheCountAnIdOnAPageWithoutRowsFailsTheListing) {
  std::string text = toolkit_read_file(KV_SOURCE_DIR "/zarneo.cfg");
  text.erase(text.find("\nMSGCOUNTREGEX "),
             text.find('\n', text.find("\nMSGCOUNTREGEX ") + 1) - text.find("\nMSGCOUNTREGEX "));
  load(dir_.write("uncounted.cfg", text));
  ASSERT_EQ(nullptr, zarneo_search_optional_string("MSGCOUNTREGEX"));
  static const struct {
    const char* name;
    std::string page;
    int code;
    const char* failure;
  } cases[] = {
      {"an empty inbox", "<p>No messages</p>", 0, ""},
      {"rows", row("U1"), 0, ""},
      {"a link to a message", "<p><a href=\"x&msgid=U1&\">one</a></p>", 2,
       "the inbox page does not read as uncounted.cfg says (no row matched NEWFILLMESGMLEXE; "
       "UIDLREGEX matches the page)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const reading_t r = read({sized(c.page)});
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.failure, r.failure);
  }
  load(KV_SOURCE_DIR "/zarneo.cfg");
}

// The cause goes to the log at every verbosity, once for the account while it stays the same,
// and the web login stays in the cache for the next connection.
TEST_F(ZarneoListingTest, TheCauseIsLoggedOncePerAccountUntilItChanges) {
  log_capture log(0);
  const std::string line =
      "the inbox page of mona@zarneo.example does not read as zarneo.cfg says (no row matched "
      "NEWFILLMESGMLEXE; the site lists 30 messages): run karvel --probe mona\n";
  const std::string empty = sized(count(30));
  popstate_t* p = logged_in("mona");
  ASSERT_EQ(zarneo_cache_e::reserved, zarneo_cache_take(p));
  server.queue({empty});
  EXPECT_EQ(2, zarneo_list_retry(p));
  EXPECT_EQ(line, log.text());
  zarneo_quit(p);  // gives the sound login back

  // The next connection takes the cached login without a web login, and the same cause is
  // not logged again; another one is.
  popstate_t* q = new_popstate_t(zarneo_new_other);
  zarneo_user(q, "mona");
  q->password = "pw";
  ASSERT_EQ(zarneo_cache_e::cached, zarneo_cache_take(q));
  EXPECT_EQ("SID9", other(q)->id);
  server.queue({empty, sized(count(1) + row(""))});
  EXPECT_EQ(2, zarneo_list_retry(q));
  EXPECT_EQ(line, log.text());
  EXPECT_EQ(2, zarneo_list_retry(q));
  EXPECT_EQ(line +
                "the inbox page of mona@zarneo.example does not read as zarneo.cfg says "
                "(UIDLREGEX found no id in row 1): run karvel --probe mona\n",
            log.text());
  // Once a listing reads, the first cause is news again.
  server.queue({sized(count(0)), empty});
  EXPECT_EQ(0, zarneo_list_retry(q));
  q->stat_done = 0;
  EXPECT_EQ(2, zarneo_list_retry(q));
  EXPECT_NE(log.text().rfind(line), log.text().find(line));
  free_session(q);
  zarneo_quit(q);
}

}  // namespace
