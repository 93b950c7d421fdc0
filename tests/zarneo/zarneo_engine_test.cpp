// The webmail backend's session operations against a scripted web server: domains, the login
// cache across connections, listings from the snapshot, streamed RETR and TOP, and the release
// of a download that the POP3 side gave up on.
#include "zarneo_engine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine_common.h"
#include "http_fixture.h"
#include "stringdb.h"
#include "zarneo_text.h"
#include "zarneo_utils.h"

namespace {

zarneo_other_t* other(popstate_t* p) {
  return static_cast<zarneo_other_t*>(p->other);
}

// A new connection after USER.
popstate_t* connect(const char* user) {
  popstate_t* p = new_popstate_t(zarneo_new_other);
  zarneo_user(p, user);
  return p;
}

// A connection holding a web login of its own, as after PASS with a fresh login.
popstate_t* logged_in(const char* user, const char* pass, const std::string& id) {
  popstate_t* p = connect(user);
  p->password = pass;
  zarneo_other_t* o = other(p);
  o->id = id;
  o->webmailserver = "wpop4.velmo.zarneo.example";
  o->referrer = "http://wpop4.velmo.zarneo.example/ref/" + id;
  o->cookies = {"ZS=" + id};
  return p;
}

std::string chunked(const std::vector<std::string>& chunks) {
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const std::string& c : chunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    s += size + c + "\r\n";
  }
  return s + "0\r\n\r\n";
}

// The scripted server closes each connection after its answer, and says so: no kept
// connection is reused for the next request (a single-attempt next page would fail on one).
std::string page(const std::string& body) {
  return http_answer("200 OK",
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n",
                     body);
}

// The three answers of a successful web login giving session id id.
std::vector<std::string> login_answers(const std::string& id) {
  return {http_raw(page("<html>home</html>")), http_raw(page("var ok=1;")),
          http_raw(page("<a href=\"/cgi-bin/webmail?ID=" + id + "&Act_Msgs=1\">Inbox</a>"))};
}

class ZarneoEngineTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    configfile = KV_SOURCE_DIR "/zarneo.cfg";
    zarneo_init_string_db();
  }
};

// What a streamed answer delivered: the pieces joined, and the result of every call.
struct streamed_t {
  std::string text;
  std::vector<int> codes;
};

template <typename Call>
streamed_t stream(Call call) {
  streamed_t s;
  asyncop_t a;
  for (int guard = 0; guard < 10000; ++guard) {
    std::optional<std::string> piece;
    int code = call(piece, &a);
    s.codes.push_back(code);
    if (piece) s.text += *piece;
    if (code != 0) break;
  }
  return s;
}

}  // namespace

TEST(ZarneoDomains, UserChoosesTheRowByItsSpelling) {
  static const struct {
    const char* user;
    const char* name;
    int row;
  } cases[] = {
      {"anna", "anna", 0},
      {"anna@zarneo", "anna", 0},
      {"anna@zarneo.example", "anna", 0},
      {"anna@velmo", "anna", 1},
      {"anna@velmo.example", "anna", 1},
      {"anna@velmo.zarneo.example", "anna", 0},  // row 1 takes no website spelling
      {"anna@ondina", "anna", 2},
      {"anna@ondina.example", "anna", 2},
      {"anna@ondina.zarneo.example", "anna", 2},
      {"anna@tarsia.zarneo.example", "anna", 3},
      {"anna@Velmo.example", "anna", 0},  // letter case counts
      {"anna@elsewhere.example", "anna", 0},
      {"anna@velmo@velmo", "anna", 0},  // the rest after the first "@" is no spelling
      {"@velmo", "", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    popstate_t* p = connect(c.user);
    EXPECT_EQ(c.name, p->username.value_or("<none>"));
    EXPECT_EQ(&zarneo_domain[c.row], other(p)->domain);
    zarneo_quit(p);
  }
}

TEST(ZarneoDomains, GetSubstrCopiesTheTextBeforeTheCharacter) {
  std::string d = "untouched";
  EXPECT_EQ(-1, get_substr("abc", '@', &d));
  EXPECT_EQ("untouched", d);
  EXPECT_EQ(0, get_substr("@x", '@', &d));
  EXPECT_EQ("", d);
  EXPECT_EQ(3, get_substr("abc@x@y", '@', &d));
  EXPECT_EQ("abc", d);
}

TEST_F(ZarneoEngineTest, PassBeforeUserIsASyntaxErrorAndTheConnectionCanGoOn) {
  popstate_t* p = new_popstate_t(zarneo_new_other);
  EXPECT_EQ(1, zarneo_pass(p, "pw"));
  server.queue(login_answers("FRESH1"));
  zarneo_user(p, "bruno@zarneo.example");
  EXPECT_EQ(0, zarneo_pass(p, "pw"));
  EXPECT_EQ("FRESH1", other(p)->id);
  zarneo_quit(p);
}

TEST_F(ZarneoEngineTest, FreshLoginSendsEncodedFormValuesToARandomServer) {
  server.queue(login_answers("FRESH2"));
  popstate_t* p = connect("c&d @ondina");
  EXPECT_EQ(0, zarneo_pass(p, "p&w=1%"));
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(3u, req.size());
  EXPECT_NE(std::string::npos, req[0].find("www.zarneo.example/ HTTP/1.1"));
  EXPECT_NE(std::string::npos, req[1].find("www.zarneo.example/inc/check_ip_js.php"));
  const std::string& login = req[2];
  EXPECT_NE(std::string::npos,
            login.find("?Act_Login=1&DOMAIN=ondina.example&LOGIN=c%26d+%40ondina.example"
                       "&PASSWD=p%26w%3D1%25&CHOICE=ondina&x="));
  // The server is the label, a number from 1 to 21 and the domain's website suffix.
  const std::string& host = other(p)->webmailserver;
  ASSERT_EQ(0u, host.rfind("wpop", 0));
  std::size_t digits = 0;
  while (std::isdigit(static_cast<unsigned char>(host[4 + digits]))) ++digits;
  int n = std::stoi(host.substr(4, digits));
  EXPECT_TRUE(n >= 1 && n <= 21) << host;
  EXPECT_EQ(".ondina.zarneo.example", host.substr(4 + digits));
  EXPECT_NE(std::string::npos, login.find(host + "/cgi-bin/webmail?"));
  // The login request carries the home page as referrer; the next referrer is the inbox that
  // the login led to, never the login's own address with the password in it.
  EXPECT_NE(std::string::npos, login.find("Referer: http://www.zarneo.example/\r\n"));
  EXPECT_EQ("http://" + host + "/cgi-bin/webmail?ID=FRESH2&Act_Parse=login-inbox",
            other(p)->referrer);
  EXPECT_EQ("FRESH2", other(p)->id);
  zarneo_quit(p);
}

// A site that sets a cookie holding a control byte at login can still be logged into: that
// cookie is ignored, the others are kept and sent.
TEST_F(ZarneoEngineTest, ACookieWithAControlByteIsIgnoredAndTheLoginWorks) {
  std::vector<std::string> answers = login_answers("FRESH3");
  answers[0] = http_raw(
      http_answer("200 OK", "Set-Cookie: track=a\x01b; Path=/\r\nSet-Cookie: ZLANG=en; Path=/\r\n",
                  "<html>home</html>"));
  answers[2] = http_raw(http_answer(
      "200 OK", "Set-Cookie: ZSID=s1; Domain=zarneo.example; Path=/\r\nSet-Cookie: \x01x=1\r\n",
      "<a href=\"/cgi-bin/webmail?ID=FRESH3&Act_Msgs=1\">Inbox</a>"));
  server.queue(answers);
  popstate_t* p = connect("cora@zarneo.example");
  ASSERT_EQ(0, zarneo_pass(p, "pw"));
  EXPECT_EQ("FRESH3", other(p)->id);
  EXPECT_EQ((std::vector<std::string>{"ZLANG=en", "ZSID=s1"}), cookie_pairs(other(p)->cookies));
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(3u, req.size());
  EXPECT_NE(std::string::npos, req[1].find("Cookie: ZLANG=en\r\n"));
  zarneo_quit(p);
}

TEST(ZarneoLoadBalancing, DrawsEveryServerNumber) {
  std::vector<int> seen(22, 0);
  for (int i = 0; i < 5000; ++i) {
    unsigned n = zarneo_ultraverystupidloadbalancing();
    ASSERT_TRUE(n >= 1 && n <= 21) << n;
    ++seen[n];
  }
  for (int n = 1; n <= 21; ++n) EXPECT_GT(seen[n], 0) << n;
}

TEST_F(ZarneoEngineTest, CachedLoginIsTakenWithoutARequestAndLockedWhileInUse) {
  EXPECT_EQ(0, zarneo_quit_update(logged_in("dora@velmo", "pw", "ID-A")));

  popstate_t* first = connect("dora@velmo.example");
  EXPECT_EQ(0, zarneo_pass(first, "pw"));
  EXPECT_EQ("ID-A", other(first)->id);
  EXPECT_EQ("wpop4.velmo.zarneo.example", other(first)->webmailserver);
  EXPECT_EQ(cookielist_t{"ZS=ID-A"}, other(first)->cookies);

  popstate_t* second = connect("dora@velmo");
  EXPECT_EQ(6, zarneo_pass(second, "pw"));
  EXPECT_EQ(0, zarneo_quit(second));  // leaves the entry that first is using alone
  popstate_t* third = connect("dora@velmo");
  EXPECT_EQ(6, zarneo_pass(third, "pw"));
  zarneo_quit(third);
  EXPECT_EQ("ID-A", other(first)->id);  // first works on undisturbed

  other(first)->referrer = "http://latest/";
  other(first)->cookies.push_back("late=1");
  EXPECT_EQ(0, zarneo_quit_update(first));
  popstate_t* fourth = connect("dora@velmo");
  EXPECT_EQ(0, zarneo_pass(fourth, "pw"));
  EXPECT_EQ("http://latest/", other(fourth)->referrer);
  EXPECT_EQ((cookielist_t{"ZS=ID-A", "late=1"}), other(fourth)->cookies);
  EXPECT_EQ(0, zarneo_quit_update(fourth));

  EXPECT_TRUE(server.requests().empty());
}

namespace {

// The three answers of a web login that the site refuses (LOGINERRREGEX matches).
std::vector<std::string> refusal_answers() {
  std::vector<std::string> answers = login_answers("unused");
  answers[2] = http_raw(page("<div class=\"loginerr\">Wrong password.</div>"));
  return answers;
}

}  // namespace

// Another password than the cached login's is checked with the site: refused, the cached login
// stays as it was; taken, it replaces the cached one, and the old password goes to the site
// from then on, which refuses it.
TEST_F(ZarneoEngineTest, AnotherPasswordIsCheckedWithTheSiteAndReplacesTheCachedLogin) {
  EXPECT_EQ(0, zarneo_quit_update(logged_in("emil", "pw", "ID-B")));
  enum asked_e { NOT_ASKED, REFUSES, TAKES };  // whether the site is asked, and its answer
  static const struct {
    const char* password;
    asked_e site;
    int code;
    const char* id;  // the login the connection then holds
  } steps[] = {
      {"guess", REFUSES, 3, ""},     // a wrong one: the cached login is left alone
      {"pw", NOT_ASKED, 0, "ID-B"},  // ... and still taken without a request
      {"new", TAKES, 0, "IDC"},      // changed on the web: taken, it replaces the cached one
      {"pw", REFUSES, 3, ""},        // the old one is asked about, and refused
      {"new", NOT_ASKED, 0, "IDC"},  // the new one is cached
      {"guess", NOT_ASKED, 3, ""},   // refused a moment ago: refused again without a request
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.password);
    const std::size_t before = server.requests().size();
    if (step.site != NOT_ASKED)
      server.queue(step.site == TAKES ? login_answers("IDC") : refusal_answers());
    popstate_t* p = connect("emil@zarneo");
    EXPECT_EQ(step.code, zarneo_pass(p, step.password));
    EXPECT_EQ(step.id, other(p)->id);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(before + (step.site == NOT_ASKED ? 0 : 3), requests.size());
    if (step.site != NOT_ASKED) {
      EXPECT_NE(std::string::npos, requests[before + 2].find("LOGIN=emil&"));
    }
    if (step.code == 0) {
      EXPECT_EQ(0, zarneo_quit_update(p));
    } else {
      zarneo_quit(p);
    }
  }
}

// A connection at work with the old password while a login with a new one is taken: the new
// one gets in (not MAILBOX LOCKED) and holds the account; the old one is refused at its next
// command, and its QUIT deletes nothing and puts no login back.
TEST_F(ZarneoEngineTest, AConnectionWhosePasswordWasReplacedIsRefusedFromThen) {
  server.queue(login_answers("IDH"));
  popstate_t* holder = connect("hugo");
  ASSERT_EQ(0, zarneo_pass(holder, "old"));
  holder->stat_done = 1;
  mail_msg_t m;
  m.size = 10;
  m.uidl = "U1";
  holder->msg_list.push_back(m);
  ASSERT_EQ(0, zarneo_dele(holder, 1));

  server.queue(login_answers("IDN"));
  popstate_t* renewed = connect("hugo");
  ASSERT_EQ(0, zarneo_pass(renewed, "new"));
  const std::size_t requests = server.requests().size();
  EXPECT_EQ(6u, requests);

  int messages = 0;
  long long size = 0;
  std::string text;
  EXPECT_EQ(3, zarneo_stat(holder, &messages, &size));
  EXPECT_EQ(3, zarneo_uidl_all(holder, text));
  const streamed_t retr = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
    return zarneo_retr(holder, 1, piece, a);
  });
  EXPECT_EQ(std::vector<int>{3}, retr.codes);
  EXPECT_EQ(3, zarneo_quit_update(holder));
  zarneo_quit(holder);                            // as the POP3 server does after a failed QUIT
  EXPECT_EQ(requests, server.requests().size());  // no deletion, no listing

  popstate_t* third = connect("hugo");
  EXPECT_EQ(6, zarneo_pass(third, "new"));  // the new login still holds the account
  zarneo_quit(third);
  EXPECT_EQ(0, zarneo_quit_update(renewed));
  popstate_t* fourth = connect("hugo");
  EXPECT_EQ(0, zarneo_pass(fourth, "new"));
  EXPECT_EQ("IDN", other(fourth)->id);
  EXPECT_EQ(0, zarneo_quit_update(fourth));
  EXPECT_EQ(requests, server.requests().size());
}

// Two logins with the same new password at once: the first that the site takes holds the
// account, and the second is MAILBOX LOCKED, as for any second session.
TEST_F(ZarneoEngineTest, TwoLoginsWithTheSameNewPasswordGetOneSession) {
  EXPECT_EQ(0, zarneo_quit_update(logged_in("ida", "old", "ID-I")));
  popstate_t* a = connect("ida");
  popstate_t* b = connect("ida");
  a->password = "new";
  b->password = "new";
  EXPECT_EQ(zarneo_cache_e::other_password, zarneo_cache_take(a));
  EXPECT_EQ(zarneo_cache_e::other_password, zarneo_cache_take(b));
  EXPECT_TRUE(zarneo_cache_replace(a));
  EXPECT_FALSE(zarneo_cache_replace(b));
  EXPECT_TRUE(zarneo_cache_holds(a));
  EXPECT_FALSE(zarneo_cache_holds(b));
  zarneo_quit(b);
  EXPECT_TRUE(zarneo_cache_holds(a));
  zarneo_quit(a);  // a connection that breaks off takes its entry with it
  popstate_t* c = connect("ida");
  c->password = "old";
  EXPECT_EQ(zarneo_cache_e::reserved, zarneo_cache_take(c));
  zarneo_quit(c);
}

TEST_F(ZarneoEngineTest, ConnectionThatBreaksOffDiscardsTheLoginItTook) {
  EXPECT_EQ(0, zarneo_quit_update(logged_in("fritz", "pw", "ID-D")));
  popstate_t* p = connect("fritz");
  EXPECT_EQ(0, zarneo_pass(p, "pw"));
  zarneo_quit(p);

  server.queue(login_answers("IDE"));
  popstate_t* q = connect("fritz");
  EXPECT_EQ(0, zarneo_pass(q, "pw"));
  EXPECT_EQ("IDE", other(q)->id);
  EXPECT_EQ(3u, server.requests().size());
  zarneo_quit_update(q);
}

// The key is held from the moment a first PASS starts: a second PASS is refused at once while
// the first is still logging in, and a first login that fails gives the key back.
TEST_F(ZarneoEngineTest, FirstPassHoldsItsKeyFromTheStartAndGivesItBackWhenItFails) {
  std::vector<std::string> slow = login_answers("IDS");
  slow[0] = http_trickle(page("<html>home</html>"), 40, 300);
  server.queue(slow);
  popstate_t* first = connect("olga");
  int first_code = -1;
  std::thread login([&] { first_code = zarneo_pass(first, "pw"); });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  popstate_t* second = connect("olga");
  EXPECT_EQ(6, zarneo_pass(second, "pw"));  // while the first waits for the home page
  zarneo_quit(second);
  login.join();
  EXPECT_EQ(0, first_code);
  EXPECT_EQ(3u, server.requests().size());  // one web login
  zarneo_quit(first);

  server.set_default(http_raw(http_answer("500 Oops", "Content-Length: 2\r\n", "no")));
  popstate_t* failed = connect("pia");
  EXPECT_EQ(2, zarneo_pass(failed, "pw"));
  zarneo_quit(failed);
  server.queue(login_answers("IDP"));
  popstate_t* again = connect("pia");
  EXPECT_EQ(0, zarneo_pass(again, "pw"));  // logs in afresh: nothing holds the key
  EXPECT_EQ("IDP", other(again)->id);
  zarneo_quit(again);
}

TEST_F(ZarneoEngineTest, QuitOfAnotherLoginLeavesAnEntryInUseLocked) {
  EXPECT_EQ(0, zarneo_quit_update(logged_in("gina", "pw", "ID-F")));
  popstate_t* holder = connect("gina");
  EXPECT_EQ(0, zarneo_pass(holder, "pw"));
  // A connection with the same key that logged in on its own while the entry was absent.
  EXPECT_EQ(0, zarneo_quit_update(logged_in("gina", "pw", "ID-G")));

  popstate_t* late = connect("gina");
  EXPECT_EQ(6, zarneo_pass(late, "pw"));
  zarneo_quit(late);

  EXPECT_EQ(0, zarneo_quit_update(holder));
  popstate_t* next = connect("gina");
  EXPECT_EQ(0, zarneo_pass(next, "pw"));
  EXPECT_EQ("ID-F", other(next)->id);
  zarneo_quit_update(next);
  EXPECT_TRUE(server.requests().empty());
}

namespace {

// A connection whose inbox has been read: messages of the given sizes, UIDLs "U1", "U2", ...
popstate_t* with_mailbox(const char* user, std::vector<int> sizes) {
  popstate_t* p = logged_in(user, "pw", "SID9");
  p->stat_done = 1;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    mail_msg_t m;
    m.size = sizes[i];
    m.uidl = "U" + std::to_string(i + 1);
    p->msg_list.push_back(m);
  }
  return p;
}

}  // namespace

TEST_F(ZarneoEngineTest, ListingsAnswerFromTheSnapshot) {
  popstate_t* p = with_mailbox("hans", {345, 12, 4096});
  EXPECT_EQ(0, zarneo_dele(p, 2));  // RFC 1939: a marked message is gone until RSET
  int n = -1;
  long long size = -1;
  EXPECT_EQ(0, zarneo_stat(p, &n, &size));
  EXPECT_EQ(2, n);
  EXPECT_EQ(4441, size);

  std::string text;
  EXPECT_EQ(0, zarneo_list(p, 1, text));
  EXPECT_EQ("1 345", text);
  EXPECT_EQ(0, zarneo_uidl(p, 3, text));
  EXPECT_EQ("3 U3", text);
  for (int bad : {0, -1, 4, 2}) {
    EXPECT_EQ(5, zarneo_list(p, bad, text)) << bad;
    EXPECT_EQ(5, zarneo_uidl(p, bad, text)) << bad;
    EXPECT_EQ(5, zarneo_dele(p, bad)) << bad;
  }
  EXPECT_EQ(0, zarneo_list_all(p, text));
  EXPECT_EQ("1 345\r\n3 4096", text);
  EXPECT_EQ(0, common_rset(p));
  EXPECT_EQ(0, zarneo_stat(p, &n, &size));
  EXPECT_EQ(3, n);
  EXPECT_EQ(0, zarneo_list_all(p, text));
  EXPECT_EQ("1 345\r\n2 12\r\n3 4096", text);
  EXPECT_EQ(0, zarneo_uidl_all(p, text));
  EXPECT_EQ("1 U1\r\n2 U2\r\n3 U3", text);
  EXPECT_EQ(0, zarneo_noop(p));
  EXPECT_TRUE(server.requests().empty());
  zarneo_quit(p);

  popstate_t* big = with_mailbox("hans2", {INT_MAX, INT_MAX});
  EXPECT_EQ(0, zarneo_stat(big, &n, &size));
  EXPECT_EQ(2LL * INT_MAX, size);  // summed in 64 bits, neither clamped nor wrapped
  zarneo_quit(big);
}

TEST_F(ZarneoEngineTest, UidlsAreShownSafeWhateverTheSiteWrites) {
  popstate_t* p = with_mailbox("hella", {10, 20, 30});
  p->msg_list[0].uidl = "EVIL ID\r+OK";
  p->msg_list[1].uidl = std::string(80, 'u');
  std::string text;
  EXPECT_EQ(0, zarneo_uidl(p, 1, text));
  EXPECT_EQ("1 EVIL%20ID%0D+OK", text);
  EXPECT_EQ(0, zarneo_uidl(p, 2, text));
  EXPECT_EQ("2 " + uidl_shown(std::string(80, 'u')), text);
  EXPECT_EQ(0, zarneo_uidl_all(p, text));
  EXPECT_EQ("1 EVIL%20ID%0D+OK\r\n2 " + uidl_shown(std::string(80, 'u')) + "\r\n3 U3", text);
  zarneo_quit(p);
}

TEST_F(ZarneoEngineTest, RetrStreamsTheMessageDotStuffedWithAFinalLineEnd) {
  popstate_t* p = with_mailbox("ida", {10, 20});
  p->msg_list[1].uidl = "U/2 x";
  server.queue({http_raw(chunked({"S: 1\r\n\r\n", ".hello\r\n", "line\r", "\n.x\r\nlast"}))});
  streamed_t s = stream(
      [&](std::optional<std::string>& piece, asyncop_t* a) { return zarneo_retr(p, 2, piece, a); });
  EXPECT_EQ("S: 1\r\n\r\n..hello\r\nline\r\n..x\r\nlast\r\n", s.text);
  EXPECT_EQ(7, s.codes.back());
  EXPECT_EQ(nullptr, other(p)->running);  // the channel is gone once the end came

  std::vector<std::string> req = server.requests();
  ASSERT_EQ(1u, req.size());
  EXPECT_NE(std::string::npos,
            req[0].find("/cgi-bin/webmail?ID=SID9&Act_Msgs_Save=1&Folder=INBOX&msgid=U%2F2+x "));
  EXPECT_EQ(std::string::npos, req[0].find("Referer:"));
  EXPECT_NE(std::string::npos, req[0].find("Cookie: ZS=SID9"));
  zarneo_quit(p);
}

TEST_F(ZarneoEngineTest, RetrAndTopRefuseBadNumbers) {
  popstate_t* p = with_mailbox("jana", {10});
  for (int bad : {0, 2, -3}) {
    streamed_t s = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
      return zarneo_retr(p, bad, piece, a);
    });
    EXPECT_EQ(std::vector<int>{5}, s.codes) << bad;
    s = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
      return zarneo_top(p, bad, 5, piece, a);
    });
    EXPECT_EQ(std::vector<int>{5}, s.codes) << bad;
  }
  streamed_t s = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
    return zarneo_top(p, 1, -1, piece, a);
  });
  EXPECT_EQ(std::vector<int>{1}, s.codes);
  EXPECT_TRUE(server.requests().empty());
  zarneo_quit(p);
}

TEST_F(ZarneoEngineTest, TopPassesTheWantedLinesAndStops) {
  popstate_t* p = with_mailbox("karl", {10});
  std::vector<std::string> chunks = {"Subject: t\r\n\r\n1\r\n2\r\n.3\r\n4\r\n"};
  for (int i = 0; i < 50; ++i) chunks.push_back(std::string(1000, 'x') + "\r\n");
  server.queue({http_raw(chunked(chunks))});
  streamed_t s = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
    return zarneo_top(p, 1, 3, piece, a);
  });
  EXPECT_EQ("Subject: t\r\n\r\n1\r\n2\r\n..3\r\n", s.text);
  EXPECT_EQ(7, s.codes.back());
  EXPECT_LT(s.codes.size(), 5u);  // the download was stopped, not read to its end
  zarneo_quit(p);
}

TEST_F(ZarneoEngineTest, FailedDownloadEndsWithNetworkError) {
  popstate_t* p = with_mailbox("lena", {10});
  server.set_default(http_raw(http_answer("500 Oops", "Content-Length: 2\r\n", "no")));
  streamed_t s = stream(
      [&](std::optional<std::string>& piece, asyncop_t* a) { return zarneo_retr(p, 1, piece, a); });
  EXPECT_EQ(std::vector<int>{2}, s.codes);
  EXPECT_EQ("", s.text);
  EXPECT_EQ(nullptr, other(p)->running);
  zarneo_quit(p);
}

// A message deleted on the web after the listing: the site answers its download with 404 or
// 410, or with 200 and an error page. That command alone fails, before anything is sent, and
// the next one works.
TEST_F(ZarneoEngineTest, ADownloadThatIsNoMessageIsNoSuchMessageForThatCommandOnly) {
  static const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"404", http_answer("404 Not Found", "Content-Length: 9\r\n", "<h1>x</h1>")},
      {"410", http_answer("410 Gone", "Content-Length: 0\r\n", "")},
      {"page", page("<html><body>No such message</body></html>")},
      {"doctype after blank lines", page("\r\n\r\n<!DOCTYPE html>\r\n<html></html>")},
  };
  const std::string good = page("Subject: ok\r\n\r\nbody\r\n");
  for (const auto& c : cases) {
    for (bool top : {false, true}) {
      SCOPED_TRACE(std::string(top ? "TOP " : "RETR ") + c.name);
      popstate_t* p = with_mailbox("nina", {10, 20});
      server.queue({http_raw(c.answer), http_raw(good)});
      const std::size_t before = server.requests().size();
      auto gone = [&](std::optional<std::string>& piece, asyncop_t* a) {
        return top ? zarneo_top(p, 1, 0, piece, a) : zarneo_retr(p, 1, piece, a);
      };
      streamed_t s = stream(gone);
      EXPECT_EQ(std::vector<int>{5}, s.codes);
      EXPECT_EQ("", s.text);
      EXPECT_EQ(nullptr, other(p)->running);
      EXPECT_EQ(before + 1, server.requests().size());  // asked once, not again
      s = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
        return zarneo_retr(p, 2, piece, a);
      });
      EXPECT_EQ("Subject: ok\r\n\r\nbody\r\n", s.text);
      EXPECT_EQ(7, s.codes.back());
      zarneo_quit(p);
    }
  }
}

TEST_F(ZarneoEngineTest, AbandonedDownloadIsStoppedWhenTheSessionEnds) {
  // A long download, and a short one whose fetch thread reaches its end (and stores the cookie
  // the answer sets) while the session is being released.
  for (int chunk_count : {200, 2}) {
    for (bool top : {false, true}) {
      SCOPED_TRACE(std::string(top ? "TOP " : "RETR ") + std::to_string(chunk_count));
      popstate_t* p = with_mailbox(top ? "mia2" : "mia", {10});
      std::vector<std::string> chunks(static_cast<std::size_t>(chunk_count),
                                      std::string(4000, 'y') + "\r\n");
      chunks[0] = "Subject: big\r\n\r\n";
      std::string answer = chunked(chunks);
      answer.insert(answer.find("\r\n") + 2, "Set-Cookie: LATE=1; path=/\r\n");
      server.queue({http_raw(answer)});
      asyncop_t a;
      std::optional<std::string> piece;
      int code = top ? zarneo_top(p, 1, 150, piece, &a) : zarneo_retr(p, 1, piece, &a);
      // The first 64 KiB are gathered before the answer begins: a short message is whole.
      EXPECT_EQ(chunk_count == 2 ? 7 : 0, code);
      EXPECT_EQ(chunk_count == 2, other(p)->running == nullptr);
      // The POP3 side gives up (its client went away) and ends the session.
      EXPECT_EQ(0, zarneo_quit(p));
    }
  }
}

TEST_F(ZarneoEngineTest, LoginLooksForTheRefusalBeforeTheSessionId) {
  static const struct {
    const char* answer;
    int code;
    const char* id;
  } cases[] = {
      {"<a href=\"/cgi-bin/webmail?ID=Q7&Act_Msgs=1\">Inbox</a>", 0, "Q7"},
      // A refusal counts even when the answer also carries a session id.
      {"<div class=\"loginerr\">No.</div><a href=\"/cgi-bin/webmail?ID=Q8&x=1\">", 1, ""},
      {"<p>Welcome</p>", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::vector<std::string> answers = login_answers("unused");
    answers[2] = http_raw(page(c.answer));
    server.queue(answers);
    popstate_t* p = connect("olga");
    p->password = "pw";
    EXPECT_EQ(c.code, zarneo_login(p));
    EXPECT_EQ(c.id, other(p)->id);
    // An attempt already begun for this login makes no request.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(0, zarneo_login(p));
    EXPECT_EQ(before, server.requests().size());
    zarneo_quit(p);
  }
}

namespace {

// One inbox row as the site writes it: the subject link carries the UIDL, the last cell the size.
std::string inbox_row(const std::string& uidl, const std::string& size, bool unread) {
  const char* b = unread ? "<b>" : "";
  const char* eb = unread ? "</b>" : "";
  return "<tr><td><input type=\"checkbox\"></td><td>" + std::string(b) +
         "<a href=\"/cgi-bin/webmail?ID=SID9&Act_View=1&msgid=" + uidl + "&Sort=date\">Hi</a>" +
         eb + "</td><td>ann</td><td>today</td><td align=\"right\">" + b + size + eb +
         "</td></tr>\n";
}

const char kNextMark[] = "<a href=\"/cgi-bin/webmail?ID=SID9&Page=next\">Next page</a>";

// The number of messages on a first inbox page, as MSGCOUNTREGEX finds it.
std::string counted(int n) {
  return "<span class=\"msgcount\">" + std::to_string(n) + " messages</span>";
}

}  // namespace

TEST_F(ZarneoEngineTest, InboxPagesAreReadInOrderUntilTheLastAndATimeoutReadsNothing) {
  popstate_t* p = logged_in("paul", "pw", "SID9");
  server.queue({http_raw(page(counted(3) + "<table>" + inbox_row("U1", "3 KB", true) +
                              inbox_row("U2", "345", false) + "</table>" + kNextMark)),
                http_raw(page("<table>" + inbox_row("U3", "1kb", false) + "</table>"))});
  EXPECT_EQ(0, zarneo_list_inbox(p));
  ASSERT_EQ(3, p->num_msgs());
  EXPECT_EQ("U1", p->msg_list[0].uidl.value_or(""));
  EXPECT_EQ(5 * 1024, p->msg_list[0].size);
  EXPECT_EQ("U2", p->msg_list[1].uidl.value_or(""));
  EXPECT_EQ(347, p->msg_list[1].size);
  EXPECT_EQ("U3", p->msg_list[2].uidl.value_or(""));
  EXPECT_EQ(3 * 1024, p->msg_list[2].size);
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(2u, req.size());
  EXPECT_NE(std::string::npos, req[0].find("/cgi-bin/webmail?ID=SID9&Act_Msgs=1&Folder=INBOX "));
  EXPECT_NE(std::string::npos, req[1].find("&Page=next "));
  for (const std::string& r : req)
    EXPECT_NE(std::string::npos, r.find("Referer: http://wpop4.velmo.zarneo.example/cgi-bin/"
                                        "webmail?ID=SID9&Act_Parse=login-inbox\r\n"));
  EXPECT_EQ(0, zarneo_list_inbox(p));  // read once per login
  EXPECT_EQ(2u, server.requests().size());
  zarneo_quit(p);

  // A page that shows the end of the web session is not searched for rows.
  popstate_t* q = logged_in("paul2", "pw", "SID9");
  server.queue({http_raw(page("<div class=\"timeout\">Expired.</div><table>" +
                              inbox_row("U9", "1 KB", false) + "</table>"))});
  EXPECT_EQ(3, zarneo_list_inbox(q));
  EXPECT_EQ(0, q->num_msgs());
  zarneo_quit(q);
}

namespace {

// A web session that ended is replaced by a fresh login without letting go of the key.
TEST_F(ZarneoEngineTest, ALoginReplacedAfterTheSessionEndedKeepsItsKey) {
  server.queue(login_answers("IDQ"));
  popstate_t* p = connect("quinn");
  ASSERT_EQ(0, zarneo_pass(p, "pw"));
  std::vector<std::string> again = login_answers("IDR");
  again.insert(again.begin(), http_raw(page("<div class=\"timeout\">Expired.</div>")));
  again.push_back(
      http_raw(page(counted(1) + "<table>" + inbox_row("U1", "345", false) + "</table>")));
  server.queue(again);
  int messages = 0;
  long long size = 0;
  EXPECT_EQ(0, zarneo_stat(p, &messages, &size));
  EXPECT_EQ(1, messages);
  EXPECT_EQ("IDR", other(p)->id);
  const std::size_t requests = server.requests().size();
  popstate_t* second = connect("quinn");
  EXPECT_EQ(6, zarneo_pass(second, "pw"));
  zarneo_quit(second);
  EXPECT_EQ(requests, server.requests().size());
  zarneo_quit(p);
}

TEST_F(ZarneoEngineTest, ASiteIdListedTwiceIsOneMessage) {
  popstate_t* p = logged_in("rita", "pw", "SID9");
  // U1 twice on the first page, U2 again on the second: the first row of each is kept.
  server.queue({http_raw(page(counted(3) + "<table>" + inbox_row("U1", "1", false) +
                              inbox_row("U2", "2", false) + inbox_row("U1", "3", false) +
                              "</table>" + kNextMark)),
                http_raw(page("<table>" + inbox_row("U2", "4", false) +
                              inbox_row("U3", "5", false) + "</table>"))});
  EXPECT_EQ(0, zarneo_list_inbox(p));
  ASSERT_EQ(3, p->num_msgs());
  const char* uidls[] = {"U1", "U2", "U3"};
  const int sizes[] = {3, 4, 7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(uidls[i], p->msg_list[static_cast<std::size_t>(i)].uidl.value_or("")) << i;
    EXPECT_EQ(sizes[i], p->msg_list[static_cast<std::size_t>(i)].size) << i;
  }
  zarneo_quit(p);
}

}  // namespace

TEST_F(ZarneoEngineTest, DeletionIsCutIntoRequestsOfBoundedLength) {
  std::vector<std::string> parts;
  for (int n = 1; n <= 3000; ++n)
    parts.push_back("&Del_" + std::to_string(n) + "=U" + std::to_string(n));
  const std::string host = "wpop4.velmo.zarneo.example";
  const char* cmd = "%s?ID=%s&Act_Msgs_Del=1&Folder=INBOX&Count=%d%s";
  std::vector<zarneo_deletion_t> got =
      zarneo_delete_batches(host, cmd, "/cgi-bin/webmail", "SID", 3000, parts, 8000);
  ASSERT_GT(got.size(), 1u);
  std::string all;
  std::size_t named = 0;
  for (const zarneo_deletion_t& d : got) {
    EXPECT_LT(std::string("http://").size() + host.size() + d.path.size(), 8000u);
    const std::string head = "/cgi-bin/webmail?ID=SID&Act_Msgs_Del=1&Folder=INBOX&Count=3000";
    ASSERT_EQ(0u, d.path.rfind(head, 0));
    all += d.path.substr(head.size());
    named += d.parts;
  }
  // Every part once, in order, and the requests as full as the limit lets them be.
  std::string want;
  for (const std::string& p : parts) want += p;
  EXPECT_EQ(want, all);
  EXPECT_EQ(3000u, named);
  EXPECT_GT(got[0].path.size() + parts[got[0].parts].size(), 8000u - host.size() - 7);
  // A part too long for any request still goes, alone.
  got = zarneo_delete_batches(host, cmd, "/c", "S", 2, {"&a=1", std::string(9000, 'x'), "&b=2"},
                              8000);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ((std::vector<std::size_t>{1, 1, 1}),
            (std::vector<std::size_t>{got[0].parts, got[1].parts, got[2].parts}));
}

namespace {

// A message of about n bytes: a header and numbered lines.
std::string plain_message(std::size_t n) {
  std::string m = "Subject: plain\r\n\r\n";
  for (int i = 0; m.size() < n; ++i) m += "line " + std::to_string(i) + " of the body\r\n";
  return m;
}

// A multipart message of about n bytes; its closing delimiter line is the last but one.
std::string multipart_message(std::size_t n) {
  std::string m =
      "Subject: parts\r\nContent-Type: multipart/mixed; boundary=\"=_b1\"\r\n\r\n"
      "--=_b1\r\nContent-Type: text/plain\r\n\r\n";
  for (int i = 0; m.size() + 40 < n; ++i) m += "part line " + std::to_string(i) + "\r\n";
  return m + "--=_b1--\r\n\r\n";
}

// An answer whose body the close of the connection ends.
std::string close_framed(const std::string& body) {
  return http_raw(http_answer("200 OK", "Content-Type: text/plain\r\n", body));
}

// The mailbox of one message, its size listed as number and unit.
popstate_t* listed_one(const std::string& user, std::optional<std::string> number,
                       size_unit_e unit) {
  popstate_t* p = with_mailbox(user.c_str(), {100});
  p->msg_list[0].listed_size = std::move(number);
  p->msg_list[0].listed_unit = unit;
  return p;
}

}  // namespace

// A download that the close of the connection ends is a whole message only when its length
// agrees with the listed size and a multipart message's closing delimiter has come; otherwise
// it is a failed attempt, tried again before the answer begins. With a length or chunked
// framing nothing changes.
TEST_F(ZarneoEngineTest, ACloseFramedDownloadIsWholeOnlyWhenItAgreesWithTheListing) {
  const std::string plain = plain_message(3000);
  const std::string parts = multipart_message(3000);
  const std::size_t before_close = parts.rfind("--=_b1--");
  ASSERT_TRUE(plain.size() > 2560 && plain.size() < 3072);  // 2 KB rounded down, 3 to nearest
  ASSERT_TRUE(parts.size() > 2048 && parts.size() < 3072);
  const std::string bytes = std::to_string(plain.size());
  using u = size_unit_e;
  const std::optional<std::string> kNone;
  const struct {
    const char* name;
    std::string answer;
    std::string sent;                   // what the site sent of the message
    std::optional<std::string> number;  // the listed size
    size_unit_e unit;
    bool whole;
  } cases[] = {
      {"plain, whole, bytes", close_framed(plain), plain, bytes, u::bytes, true},
      {"plain, one byte short of the bytes listed", close_framed(plain.substr(0, plain.size() - 1)),
       plain.substr(0, plain.size() - 1), bytes, u::bytes, false},
      {"plain, cut in the middle, KB", close_framed(plain.substr(0, 1500)), plain.substr(0, 1500),
       "3", u::kb, false},
      {"plain, KB rounded down", close_framed(plain), plain, "2", u::kb, true},
      {"plain, KB rounded to the nearest", close_framed(plain), plain, "3", u::kb, true},
      {"plain, longer than the KB listed", close_framed(plain), plain, "1", u::kb, false},
      {"plain, MB with a decimal", close_framed(plain), plain, "0.003", u::mb, true},
      {"plain, shorter than the MB listed", close_framed(plain), plain, "0.005", u::mb, false},
      {"plain, cut, no size listed", close_framed(plain.substr(0, 1500)), plain.substr(0, 1500),
       kNone, u::bytes, true},
      {"multipart, whole, KB", close_framed(parts), parts, "2", u::kb, true},
      {"multipart, cut just before the closing delimiter, KB",
       close_framed(parts.substr(0, before_close)), parts.substr(0, before_close), "2", u::kb,
       false},
      {"multipart, cut in the delimiter, no size", close_framed(parts.substr(0, before_close + 7)),
       parts.substr(0, before_close + 7), kNone, u::bytes, false},
      {"multipart, whole, no size", close_framed(parts), parts, kNone, u::bytes, true},
      {"multipart, cut in the middle, bytes", close_framed(parts.substr(0, 1000)),
       parts.substr(0, 1000), std::to_string(parts.size()), u::bytes, false},
      {"a length framing, not the bytes listed", http_raw(page(plain.substr(0, 1500))),
       plain.substr(0, 1500), bytes, u::bytes, true},
      {"chunked, without the closing delimiter",
       http_raw(chunked({parts.substr(0, 100), parts.substr(100, before_close - 100)})),
       parts.substr(0, before_close), bytes, u::bytes, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool top : {false, true}) {
      SCOPED_TRACE(std::string(top ? "TOP, " : "RETR, ") + c.name);
      popstate_t* p = listed_one("cf" + std::to_string(++n), c.number, c.unit);
      server.set_default(c.answer);
      const std::size_t before = server.requests().size();
      // TOP asks for more lines than the message has: it needs the whole message too.
      streamed_t s = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
        return top ? zarneo_top(p, 1, 100000, piece, a) : zarneo_retr(p, 1, piece, a);
      });
      if (c.whole) {
        EXPECT_TRUE(msgstream_whole(c.sent, -1) == s.text) << s.text.size() << " bytes";
        EXPECT_EQ(7, s.codes.back());
        EXPECT_EQ(before + 1, server.requests().size());
      } else {
        EXPECT_EQ(std::vector<int>{2}, s.codes);  // nothing has reached the client
        EXPECT_EQ(0u, s.text.size());
        EXPECT_EQ(before + 3, server.requests().size());  // each attempt was cut
        EXPECT_NE(std::string::npos, http_take_failure().find(": cut short"));
      }
      EXPECT_EQ(nullptr, other(p)->running);
      zarneo_quit(p);
    }
  }
}

TEST_F(ZarneoEngineTest, ACloseFramedDownloadCutOnceIsDownloadedAgainBeforeTheAnswerBegins) {
  const std::string parts = multipart_message(2000);
  popstate_t* p = listed_one("cg", "2", size_unit_e::kb);
  server.queue({close_framed(parts.substr(0, parts.size() - 20)), close_framed(parts)});
  streamed_t s = stream(
      [&](std::optional<std::string>& piece, asyncop_t* a) { return zarneo_retr(p, 1, piece, a); });
  EXPECT_EQ(msgstream_whole(parts, -1), s.text);
  EXPECT_EQ(7, s.codes.back());
  EXPECT_EQ(2u, server.requests().size());
  zarneo_quit(p);
}

// A message longer than what is checked before the answer begins, cut after pieces went out:
// the answer fails (no final ".") with what went out so far; TOP that stops when it has its
// lines is no cut, however the download would have ended.
TEST_F(ZarneoEngineTest, ALargeCloseFramedDownloadCutAfterItsFirstPiecesFails) {
  const std::string large = plain_message(300000);
  const std::string cut = large.substr(0, 200000);
  for (bool top : {false, true}) {
    SCOPED_TRACE(top ? "TOP 5" : "RETR");
    popstate_t* p = listed_one(top ? "ch2" : "ch", "293", size_unit_e::kb);
    server.set_default(close_framed(cut));
    streamed_t s = stream([&](std::optional<std::string>& piece, asyncop_t* a) {
      return top ? zarneo_top(p, 1, 5, piece, a) : zarneo_retr(p, 1, piece, a);
    });
    if (top) {
      EXPECT_EQ(msgstream_whole(large, 5), s.text);
      EXPECT_EQ(7, s.codes.back());
    } else {
      ASSERT_GT(s.codes.size(), 1u);
      EXPECT_EQ(2, s.codes.back());
      EXPECT_EQ(0, s.codes.front());
      EXPECT_EQ(0u, msgstream_whole(cut, -1).rfind(s.text, 0));  // what went out is the cut
    }
    EXPECT_EQ(nullptr, other(p)->running);
    zarneo_quit(p);
  }
}

// The size half of a row: the estimate that LIST and STAT show, and beside it what was shown.
TEST_F(ZarneoEngineTest, ARowKeepsItsSizeEstimateAndTheSizeAsListed) {
  static const struct {
    const char* item;
    int size;
    const char* listed;  // null: none
    size_unit_e unit;
  } cases[] = {
      {"345", 347, "345", size_unit_e::bytes},
      {"3 KB", 5 * 1024, "3", size_unit_e::kb},
      {"1.2 MB", 3, "1.2", size_unit_e::mb},  // the estimate stays as it was
      {"none", 0, nullptr, size_unit_e::bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    mail_msg_t m;
    set_msg_size_uidl(&m, std::string(c.item), std::string("a href=\"x?ID=1&msgid=M1&"));
    EXPECT_EQ(c.size, m.size);
    EXPECT_EQ(c.listed != nullptr, m.listed_size.has_value());
    if (c.listed != nullptr) {
      EXPECT_EQ(c.listed, *m.listed_size);
    }
    EXPECT_EQ(c.unit, m.listed_unit);
  }
}
