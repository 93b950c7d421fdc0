// POP3 dialogue and replies: whole sessions against the in-memory test backend over a socket
// pair, command recognition, parameters, the reply writers, and the masked password.
#include "popserver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "pop3_mailbox_backend.h"
#include "popserver_replies.h"
#include "threads.h"
#include "waits.h"

namespace {

TEST(Matches, RecognisesTheWholeWordInAnyCase) {
  static const struct {
    const char* command;
    const char* line;
    int want;
  } cases[] = {
      {"STAT", "STAT", 1},
      {"STAT", "stat", 1},
      {"STAT", "Stat", 1},
      {"RETR", "rEtR 1", 1},
      {"QUIT", "QUIT ", 1},
      {"STAT", "STATUS", 0},
      {"STAT", "STATISTICS", 0},
      {"USER", "USERNAME x", 0},
      {"PASS", "PASSWORD x", 0},
      {"QUIT", "QUITE", 0},
      {"QUIT", " QUIT", 0},
      {"PASS", "PASS\tx", 0},  // the keyword ends at a blank or with the line
      {"TOP", "TO", 0},
      {"TOP", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " / " + c.line);
    EXPECT_EQ(c.want, matches(c.command, c.line));
  }
}

TEST(ExtractParam, TakesTheTextAfterTheNthBlank) {
  static const struct {
    int n;
    const char* line;
    std::size_t maxlen;
    int want;
    const char* param;
  } cases[] = {
      {1, "USER bob", 1024, 0, "bob"}, {1, "USER", 1024, 1, ""},
      {1, "USER ", 1024, 0, ""},       {1, "USER bob ", 1024, 0, "bob"},
      {1, "USER  bob", 1024, 0, ""},   {2, "TOP 1 5", 1024, 0, "5"},
      {2, "TOP 1", 1024, 1, ""},       {1, "PASS a b", 1024, 0, "a"},
      {1, "USER abcdef", 4, 0, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " #" + std::to_string(c.n));
    std::string param;
    EXPECT_EQ(c.want, extract_param(c.n, c.line, param, c.maxlen));
    EXPECT_EQ(c.param, param);
  }
}

TEST(ExtractRest, TakesEverythingAfterTheFirstBlank) {
  static const struct {
    const char* line;
    std::size_t maxlen;
    int want;
    const char* rest;
  } cases[] = {
      {"PASS my secret pw", 1024, 0, "my secret pw"},
      {"PASS  two leading", 1024, 0, " two leading"},
      {"PASS trailing ", 1024, 0, "trailing "},
      {"PASS ", 1024, 0, ""},
      {"PASS", 1024, 1, ""},
      {"PASS abcdef", 4, 0, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string rest;
    EXPECT_EQ(c.want, extract_rest(c.line, rest, c.maxlen));
    EXPECT_EQ(c.rest, rest);
  }
}

// One POP3 session on a socket pair, run by pop3_thread with the test backend.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3_test_mailbox& box = pop3_test_box();
    box.messages = {
        {"u1", "Subject: one\r\n\r\nbody\r\n"},                            // 22 bytes
        {"u2", "Subject: two\r\n\r\n.dot first\r\nline 2\r\nline 3\r\n"},  // 44 bytes
        {"u3", std::string(200, 'a') + "\r\n"},                            // 202 bytes
    };
    box.pass = "secret";
    box.piece_size = 7;
    box.fail_message = 0;
    box.quit_update_code = 0;
    box.created = 0;
    box.released = 0;
    box.stream_calls = 0;
    box.deleted.clear();
    box.deleted_file.clear();
  }

  // Starts a worker on one end of a socket pair; returns the test's end.
  unique_fd start_session() {
    int sv[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    const popserver_functions_t* f = pop3_test_functions();
    auto* start = new triplet_t{sock_adopt(sv[0], 1024, debug), f, new_popstate_t(f->new_other)};
    worker = std::thread(pop3_thread, start);
    return unique_fd(sv[1]);
  }

  // Sends every line at once, closes the sending side, and returns all that comes back
  // until the worker closes the connection.
  std::string converse(const std::vector<std::string>& lines) {
    unique_fd c = start_session();
    std::string script;
    for (const std::string& l : lines) script += l + "\r\n";
    EXPECT_EQ(static_cast<ssize_t>(script.size()), ::write(c.get(), script.data(), script.size()));
    ::shutdown(c.get(), SHUT_WR);
    std::string got = read_all(c.get());
    worker.join();
    return got;
  }

  static std::string read_all(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  void expect_released_once() {
    EXPECT_EQ(1, pop3_test_box().created.load());
    EXPECT_EQ(1, pop3_test_box().released.load());
  }

  std::thread worker;
};

const char kGreeting[] = "+OK popserver 0.1.1 pop3 server ready\r\n";
const char kLogin[] = "+OK PLEASE ENTER PASSWORD\r\n+OK ACCESS ALLOWED\r\n";

TEST_F(SessionTest, WholeConversation) {
  std::string got =
      converse({"USER alice", "PASS secret", "STAT", "LIST", "LIST 2", "UIDL", "UIDL 3", "TOP 2 1",
                "RETR 1", "DELE 2", "RSET", "NOOP", "CAPA", "QUIT"});
  EXPECT_EQ(std::string(kGreeting) + kLogin +
                "+OK 3 268\r\n"
                "+OK ANSWER FOLLOW\r\n1 22\r\n2 44\r\n3 202\r\n.\r\n"
                "+OK 2 44\r\n"
                "+OK ANSWER FOLLOW\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n"
                "+OK 3 u3\r\n"
                "+OK ANSWER FOLLOW\r\nSubject: two\r\n\r\n..dot first\r\n.\r\n"
                "+OK ANSWER FOLLOW\r\nSubject: one\r\n\r\nbody\r\n.\r\n"
                "+OK MESSAGE MARKED FOR DELETION\r\n"
                "+OK MALIBOX RESTORED\r\n"
                "+OK I'LL WAIT\r\n"
                "+OK ANSWER FOLLOW\r\nTOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n.\r\n"
                "+OK BYE BYE, UPDATING\r\n",
            got);
  expect_released_once();
  EXPECT_TRUE(pop3_test_box().deleted.empty());  // RSET took the mark away
}

TEST_F(SessionTest, DeleteIsAppliedAtQuit) {
  std::string got = converse({"user alice", "pass secret", "dele 2", "DELE 9", "quit"});
  EXPECT_EQ(std::string(kGreeting) + kLogin +
                "+OK MESSAGE MARKED FOR DELETION\r\n-ERR NO SUCH MESSAGE\r\n"
                "+OK BYE BYE, UPDATING\r\n",
            got);
  EXPECT_EQ(std::vector<std::string>{"u2"}, pop3_test_box().deleted);
  expect_released_once();
}

TEST_F(SessionTest, AuthorisationState) {
  std::string got = converse({"CAPA", "STAT", "USERNAME alice", "AUTH PLAIN", "User alice",
                              "PASSWORD secret", "QUITE", "qUIT"});
  EXPECT_EQ(std::string(kGreeting) +
                "+OK ANSWER FOLLOW\r\nTOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n.\r\n"
                "-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n"
                "-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n"
                "-ERR ONLY PASS IS SUPPORTED\r\n"
                "+OK PLEASE ENTER PASSWORD\r\n"
                "-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n"
                "-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n"
                "+OK BYE BYE\r\n",
            got);
  expect_released_once();
}

// The password is the rest of the PASS line, blanks included.
TEST_F(SessionTest, PasswordKeepsItsBlanks) {
  static const struct {
    const char* password;
    const char* line;
    const char* reply;
  } cases[] = {
      {"my secret pw", "PASS my secret pw", "+OK ACCESS ALLOWED\r\n"},
      {"my secret pw", "PASS my", "-ERR [AUTH] AUTH FAILED\r\n"},
      {" lead", "pass  lead", "+OK ACCESS ALLOWED\r\n"},
      {"trail ", "Pass trail ", "+OK ACCESS ALLOWED\r\n"},
      {"trail ", "PASS trail", "-ERR [AUTH] AUTH FAILED\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    pop3_test_box().pass = c.password;
    EXPECT_EQ(std::string(kGreeting) + "+OK PLEASE ENTER PASSWORD\r\n" + c.reply,
              converse({"USER alice", c.line}));
    expect_released_once();
  }
}

TEST_F(SessionTest, TransactionStateOddities) {
  std::string got = converse({"USER alice", "PASS secret", "USER bob", "Stat", "XSENDER 1", "LAST",
                              "LIST ", "RETR 9", "STATUS", "TOP 1", "NOOP"});
  EXPECT_EQ(std::string(kGreeting) + kLogin +
                "-ERR WRONG/UKNOWN COMMAND IN TRANSACTION STATE\r\n"
                "+OK 3 268\r\n"
                "-ERR XSENDER NOT SUPPORTED\r\n"
                "-ERR LAST NOT SUPPORTED\r\n"
                "-ERR NO SUCH MESSAGE\r\n"
                "-ERR NO SUCH MESSAGE\r\n"  // one line: "+OK" only comes with the message
                "-ERR WRONG/UKNOWN COMMAND IN TRANSACTION STATE\r\n"
                "-ERR WRONG SYNTAX 'TOP 1'\r\n",  // and the session ends: NOOP is not answered
            got);
  expect_released_once();
}

// Keywords in any case, and only whole words: a longer word is an unknown command, and a
// QUITE never ends the session or deletes.
TEST_F(SessionTest, KeywordsAreWholeWordsInAnyCase) {
  const std::string unknown = "-ERR WRONG/UKNOWN COMMAND IN TRANSACTION STATE\r\n";
  const struct {
    const char* line;
    std::string reply;
  } cases[] = {
      {"rEtR 1", "+OK ANSWER FOLLOW\r\nSubject: one\r\n\r\nbody\r\n.\r\n"},
      {"Top 1 0", "+OK ANSWER FOLLOW\r\nSubject: one\r\n\r\n.\r\n"},
      {"List 2", "+OK 2 44\r\n"},
      {"uidl 3", "+OK 3 u3\r\n"},
      {"nOoP", "+OK I'LL WAIT\r\n"},
      {"STATISTICS", unknown},
      {"LISTS", unknown},
      {"RETR1", unknown},
      {"DELETE 2", unknown},
      {"QUITE", unknown},
      {"QUIT\tNOW", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    // DELE 1 first: only a real QUIT would delete it, and the client leaves without one.
    EXPECT_EQ(std::string(kGreeting) + kLogin + "+OK MESSAGE MARKED FOR DELETION\r\n" + c.reply,
              converse({"USER alice", "PASS secret", "DELE 1", c.line}));
    EXPECT_TRUE(pop3_test_box().deleted.empty());
    expect_released_once();
  }
  SetUp();
  EXPECT_EQ(std::string(kGreeting) + kLogin + "+OK MESSAGE MARKED FOR DELETION\r\n" +
                "+OK BYE BYE, UPDATING\r\n",
            converse({"USER alice", "PASS secret", "DELE 1", "Quit"}));
  EXPECT_EQ(std::vector<std::string>{"u1"}, pop3_test_box().deleted);
}

TEST_F(SessionTest, SessionsThatEndEarly) {
  static const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string tail;  // what follows the greeting
  } cases[] = {
      {"missing parameter", {"USER", "USER alice"}, "-ERR WRONG SYNTAX 'USER'\r\n"},
      {"missing parameter, control characters echoed escaped",
       {"USER alice", "PASS secret", "TOP x\tx\x1b\n+OK"},
       std::string(kLogin) + "-ERR WRONG SYNTAX 'TOP x\\tx\\x1B\\n+OK'\r\n"},
      {"wrong password",
       {"USER alice", "PASS nope", "STAT"},
       "+OK PLEASE ENTER PASSWORD\r\n-ERR [AUTH] AUTH FAILED\r\n"},
      {"TOP alone",
       {"USER alice", "PASS secret", "TOP"},
       std::string(kLogin) + "-ERR WRONG SYNTAX 'TOP'\r\n"},
      {"client leaves in authorisation", {"USER alice"}, "+OK PLEASE ENTER PASSWORD\r\n"},
      {"client leaves in transaction",
       {"USER alice", "PASS secret", "NOOP"},
       std::string(kLogin) + "+OK I'LL WAIT\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(kGreeting + c.tail, converse(c.lines));
    expect_released_once();
  }
}

TEST_F(SessionTest, FailedQuitUpdateLeavesTheReleaseToQuit) {
  pop3_test_box().quit_update_code = 4;
  EXPECT_EQ(std::string(kGreeting) + kLogin +
                "+OK MESSAGE MARKED FOR DELETION\r\n"
                "-ERR [SYS/TEMP] some deleted messages not removed\r\n",
            converse({"USER alice", "PASS secret", "DELE 1", "QUIT"}));
  expect_released_once();
  EXPECT_TRUE(pop3_test_box().deleted.empty());
}

TEST_F(SessionTest, BackendFailureInTheMiddleOfAStreamedAnswer) {
  pop3_test_box().fail_message = 2;
  std::string got = converse({"USER alice", "PASS secret", "RETR 2", "NOOP"});
  // The first piece, then the connection is reset: no error line glued to the cut message,
  // no ".", and the session ends.
  EXPECT_EQ(std::string(kGreeting) + kLogin + "+OK ANSWER FOLLOW\r\nSubject", got);
  expect_released_once();
}

TEST_F(SessionTest, ClientLeavingDuringAStreamedAnswerEndsTheSession) {
  pop3_test_box().messages[2].text = std::string(4 << 20, 'b') + "\r\n";
  pop3_test_box().piece_size = 4096;
  unique_fd c = start_session();
  std::string script = "USER alice\r\nPASS secret\r\nRETR 3\r\n";
  ASSERT_EQ(static_cast<ssize_t>(script.size()), ::write(c.get(), script.data(), script.size()));
  std::string got;
  char buf[4096];
  while (got.find("ANSWER FOLLOW") == std::string::npos) {
    ssize_t n = ::read(c.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  c.reset();  // gone in the middle of the message
  worker.join();
  expect_released_once();
  EXPECT_LT(pop3_test_box().stream_calls.load(), (4 << 20) / 4096);  // stopped early
}

// With one slot, a client that connects as soon as it has read the QUIT reply must find the
// slot free: the worker marks it finished before that reply goes out, as the worker's own log
// lines show in order.
TEST_F(SessionTest, SlotIsGivenBackBeforeTheQuitReply) {
  for (const char* quit : {"QUIT", "USER alice\r\nPASS secret\r\nQUIT"}) {
    SCOPED_TRACE(quit);
    SetUp();
    log_capture log(2);
    thread_init(1);
    pthread_t* t = nullptr;
    pthread_attr_t* a = nullptr;
    thread_get_free(&t, &a);
    ASSERT_NE(nullptr, t);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    unique_fd c(sv[1]);
    const popserver_functions_t* f = pop3_test_functions();
    auto* start = new triplet_t{sock_adopt(sv[0], 1024, debug), f, new_popstate_t(f->new_other)};
    ASSERT_EQ(0, pthread_create(t, a, pop3_thread, start));
    const std::string script = std::string(quit) + "\r\n";
    ASSERT_EQ(static_cast<ssize_t>(script.size()), ::write(c.get(), script.data(), script.size()));
    std::string got = read_all(c.get());
    EXPECT_NE(std::string::npos, got.find("+OK BYE BYE"));
    thread_clean();  // joins the worker
    pthread_t* again = nullptr;
    thread_get_free(&again, &a);
    EXPECT_EQ(t, again);
    thread_notborn(again);
    const std::string text = log.text();
    std::size_t died = text.find("thread 0 will die"), reply = text.find("-> +OK BYE BYE");
    ASSERT_NE(std::string::npos, died);
    ASSERT_NE(std::string::npos, reply);
    EXPECT_LT(died, reply);
    expect_released_once();
  }
}

// A line longer than 1023 characters gets one "-ERR" and nothing of it runs, in either state;
// one of 1023 characters is an ordinary command.
TEST_F(SessionTest, OverlongLinesAreRefusedWhole) {
  const std::string x1016(1016, 'x'), x1018(1018, 'x');
  const std::string refused = "-ERR COMMAND LINE TOO LONG\r\n";
  static const struct {
    const char* name;
    std::string line;
    std::string reply;
    std::vector<std::string> deleted;
  } cases[] = {
      {"DELE right after the first 1023 characters", "NOOP " + x1018 + "DELE 1", refused, {}},
      {"DELE one character later", "NOOP " + x1018 + "xDELE 1", refused, {}},
      {"1023 characters", "NOOP " + x1018, "+OK I'LL WAIT\r\n", {}},
      {"1024 characters", "NOOP " + x1018 + "x", refused, {}},
      {"DELE of 1023 characters runs",
       "DELE 1 " + x1016,
       "+OK MESSAGE MARKED FOR DELETION\r\n",
       {"u1"}},
      {"DELE of 1024 characters does not", "DELE 1 " + x1016 + "x", refused, {}},
      {"well past the buffer", "DELE 1 " + std::string(5000, 'x') + "DELE 2", refused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string got = converse({"USER alice", "PASS secret", "LIST 1", c.line, "QUIT"});
    EXPECT_EQ(
        std::string(kGreeting) + kLogin + "+OK 1 22\r\n" + c.reply + "+OK BYE BYE, UPDATING\r\n",
        got);
    EXPECT_EQ(c.deleted, pop3_test_box().deleted);
    expect_released_once();
  }
  // In the authorisation state too: the refused line is not a USER, the state stays.
  SetUp();
  EXPECT_EQ(std::string(kGreeting) + refused + "+OK PLEASE ENTER PASSWORD\r\n+OK BYE BYE\r\n",
            converse({"USER " + std::string(1019, 'u') + "QUIT", "USER alice", "QUIT"}));
  expect_released_once();
}

// The autologout timer, shortened for the test: 600 s become 300 ms.
class AutologoutTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    waits_shorten_for_tests(2000);
  }
  void TearDown() override { waits_shorten_for_tests(1); }

  // The test's end of a new session, which gives up reading after 30 s instead of hanging.
  unique_fd start_guarded() {
    unique_fd c = start_session();
    timeval tv{30, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
  }
  static void send_text(int fd, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
  }
};

TEST_F(AutologoutTest, SilentClientIsLoggedOutWithNothingDeleted) {
  log_capture log(1);
  unique_fd c = start_guarded();
  send_text(c.get(), "USER alice\r\nPASS secret\r\nDELE 1\r\n");
  std::string got = read_all(c.get());  // until the worker closes
  worker.join();
  EXPECT_EQ(std::string(kGreeting) + kLogin + "+OK MESSAGE MARKED FOR DELETION\r\n", got);
  EXPECT_TRUE(pop3_test_box().deleted.empty());  // quit, not quit_update
  expect_released_once();
  EXPECT_NE(std::string::npos, log.text().find("No complete command line for 600 seconds"));
}

TEST_F(AutologoutTest, TricklingClientDoesNotKeepItsSlot) {
  unique_fd c = start_guarded();
  send_text(c.get(), "USER alice\r\nPASS secret\r\n");
  // One byte every 50 ms, never a line end: each read is quick, the line never completes.
  std::atomic<int> sent{0};
  std::thread trickle([&, fd = c.get()] {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::send(fd, "N", 1, MSG_NOSIGNAL) != 1) return;
      ++sent;
    }
  });
  worker.join();  // ends while the client is still trickling
  int when_closed = sent.load();
  trickle.join();
  EXPECT_LT(when_closed, 200);
  EXPECT_EQ(std::string(kGreeting) + kLogin, read_all(c.get()));
  expect_released_once();
}

// A client that keeps talking but never logs in is closed once the time to log in (60 s, here
// 30 ms) is up, although each of its lines comes well within the autologout time.
TEST_F(AutologoutTest, ClientThatNeverLogsInIsClosed) {
  log_capture log(1);
  unique_fd c = start_guarded();
  std::atomic<int> sent{0};
  std::thread talk([&, fd = c.get()] {
    for (int i = 0; i < 200; ++i) {
      if (::send(fd, "CAPA\r\n", 6, MSG_NOSIGNAL) != 6) return;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  worker.join();  // ends while the client still talks
  const int when_closed = sent.load();
  talk.join();
  EXPECT_LT(when_closed, 200);
  expect_released_once();
  EXPECT_NE(std::string::npos, log.text().find("Not logged in after 60 seconds"));
}

TEST_F(AutologoutTest, ClientThatReadsNothingOfAnAnswerIsLoggedOut) {
  log_capture log(1);
  pop3_test_box().messages[2].text = std::string(16 << 20, 'b') + "\r\n";
  pop3_test_box().piece_size = 65536;
  unique_fd c = start_guarded();
  send_text(c.get(), "USER alice\r\nPASS secret\r\nDELE 1\r\nRETR 3\r\n");
  worker.join();  // the answer stalls, the send times out, the session ends
  EXPECT_TRUE(pop3_test_box().deleted.empty());
  expect_released_once();
  EXPECT_LT(pop3_test_box().stream_calls.load(), (16 << 20) / 65536);
  EXPECT_NE(std::string::npos, log.text().find("The client read nothing for 600 seconds"));
}

// The reply writers on their own, on a socket pair.
class RepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    s = sock_adopt(sv[0], 1024, nullptr);
    peer.reset(sv[1]);
  }
  std::string sent() {
    sock_disconnect(std::move(s));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(peer.get(), buf, sizeof buf)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  sock_ptr s;
  unique_fd peer;
};

TEST_F(RepliesTest, ErrorCodesGiveTheirTextAndState) {
  static const struct {
    int code;
    const char* line;
    states_e state;
  } cases[] = {
      {0, "+OK done\r\n", POPSTATE_TRANS},
      {1, "-ERR SYNTAX ERROR\r\n", POPSTATE_LAST},
      {2, "-ERR [SYS/TEMP] NETWORK ERROR\r\n", POPSTATE_ERR},  // try again later
      {3, "-ERR [AUTH] AUTH FAILED\r\n", POPSTATE_ERR},        // ask for a new password
      {4, "-ERR INTERNAL ERROR\r\n", POPSTATE_ERR},
      {5, "-ERR NO SUCH MESSAGE\r\n", POPSTATE_LAST},
      {6, "-ERR [IN-USE] MAILBOX LOCKED\r\n", POPSTATE_ERR},  // another session has it
      {8, "-ERR UNKNOWN ERROR, PLEASE FIX\r\n", POPSTATE_ERR},
      {9, "-ERR UNKNOWN ERROR, PLEASE FIX\r\n", POPSTATE_ERR},
      {-3, "-ERR UNKNOWN ERROR, PLEASE FIX\r\n", POPSTATE_ERR},
  };
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.state, send_result_simple(s.get(), c.code, POPSERVER_ERR_MSG, POPSERVER_ERR_STA,
                                          POPSERVER_ERR_NUM, "done", POPSTATE_TRANS));
    want += c.line;
  }
  EXPECT_EQ(want, sent());
}

TEST_F(RepliesTest, MultilineAnswers) {
  send_result_multiline(s.get(), 0, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, "",
                        POPSTATE_TRANS);
  send_result_multiline(s.get(), 0, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM,
                        "1 a\r\n2 b", POPSTATE_TRANS);
  EXPECT_EQ(POPSTATE_ERR, send_result_multiline(s.get(), 2, POPSERVER_ERR_MSG, POPSERVER_ERR_STA,
                                                POPSERVER_ERR_NUM, "", POPSTATE_TRANS));
  EXPECT_EQ(
      "+OK ANSWER FOLLOW\r\n.\r\n+OK ANSWER FOLLOW\r\n1 a\r\n2 b\r\n.\r\n"
      "-ERR [SYS/TEMP] NETWORK ERROR\r\n",
      sent());
}

// A backend that can tell the cause of a failure gives its text once: the reply shows it in
// place of the code's text, with the code's response code and state, and a reply that does
// not use it (a success) drops it.
int fails_before_any_piece(popstate_t*, const extra_t*, std::optional<std::string>&, asyncop_t*) {
  return POPSERVER_NETWORK_ERROR;
}

TEST_F(RepliesTest, AFailureTextOfTheBackendIsToldOnce) {
  const std::string cause = "the inbox page does not read as zarneo.cfg says (x)";
  std::optional<std::string> failure = cause;
  EXPECT_EQ(POPSTATE_ERR, send_result_simple(s.get(), 2, POPSERVER_ERR_MSG, POPSERVER_ERR_STA,
                                             POPSERVER_ERR_NUM, "", POPSTATE_TRANS, &failure));
  EXPECT_FALSE(failure.has_value());
  send_result_simple(s.get(), 2, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, "",
                     POPSTATE_TRANS, &failure);
  failure = cause;
  send_result_simple(s.get(), 0, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, "1 2",
                     POPSTATE_TRANS, &failure);
  EXPECT_FALSE(failure.has_value());
  failure = cause;
  send_result_multiline(s.get(), 2, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, "",
                        POPSTATE_TRANS, &failure);
  popstate_t p;
  p.failure_text = cause;
  send_result_prodcons(s.get(), POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM,
                       fails_before_any_piece, &p, nullptr, POPSTATE_TRANS);
  EXPECT_FALSE(p.failure_text.has_value());
  EXPECT_EQ("-ERR [SYS/TEMP] " + cause + "\r\n-ERR [SYS/TEMP] NETWORK ERROR\r\n+OK 1 2\r\n" +
                "-ERR [SYS/TEMP] " + cause + "\r\n-ERR [SYS/TEMP] " + cause + "\r\n",
            sent());
}

int calls = 0;
int one_piece_for_ever(popstate_t*, const extra_t*, std::optional<std::string>& piece,
                       asyncop_t* a) {
  EXPECT_EQ(calls == 0 ? ASYNCOP_NEW : ASYNCOP_OLD, a->state);
  a->state = ASYNCOP_OLD;
  ++calls;
  piece = "piece\r\n";
  return 0;
}

TEST_F(RepliesTest, StreamedAnswerStopsAtTheFirstFailedSend) {
  peer.reset();  // the client is gone before the first piece
  calls = 0;
  EXPECT_EQ(POPSTATE_ERR,
            send_result_prodcons(s.get(), POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM,
                                 one_piece_for_ever, nullptr, nullptr, POPSTATE_TRANS));
  EXPECT_EQ(1, calls);
}

// What the print callback writes, level by level. A connection's reports come with its
// number in front ("[7] "), which the log line keeps; the password is found behind it too.
TEST(DebugCallback, LogsReportsByLevel) {
  const std::string n = "[7] ";
  const std::string skip = "?? A previous error occurred, skipping : sock_receive\n";
  const std::string numbered_skip = n + skip;
  static const struct {
    int level;
    const char* text;  // null: no report text at all
    std::string log;   // with "DBG(...)" standing for the debug prefix
  } cases[] = {
      {0, "-> +OK\n", ""},
      {1, "-> +OK\n", ""},
      {2, "-> +OK\n", "DBG(...)-> +OK\n\n"},
      {2, "[7] -> +OK\n", "DBG(...)" + n + "-> +OK\n\n"},
      {0, skip.c_str(), ""},
      {1, skip.c_str(), skip + "\n"},
      {1, numbered_skip.c_str(), n + skip + "\n"},
      {2, numbered_skip.c_str(), n + skip + "\n" + "DBG(...)" + n + skip + "\n"},
      {2, "<- pass hunter2\n", "DBG(...)<- PASS *********\n"},
      {2, "[7] <- pass hunter2\n", "DBG(...)" + n + "<- PASS *********\n"},
      {2, "[12345] <- PASS a b c\n", "DBG(...)[12345] <- PASS *********\n"},
      // Outside bytes are escaped: a line feed in a user name cannot start a log line.
      {2, "[7] <- USER bob\nERROR(karvel,  1): forged\n",
       "DBG(...)" + n + "<- USER bob\\nERROR(karvel,  1): forged\n\n"},
      {2, "-> +OK 1 a\tb\x7f\\c\r\n\n", "DBG(...)-> +OK 1 a\\tb\\x7F\\\\c\\r\\n\n\n"},
      {1, "?? A previous error occurred, skipping : sock_send(\"x\ry\")\n",
       "?? A previous error occurred, skipping : sock_send(\"x\\ry\")\n\n"},
      {2, "<- cut without a line feed\x01", "DBG(...)<- cut without a line feed\\x01\n"},
      {1, "<- PASS hunter2\n", ""},
      {1, "[7] <- PASS hunter2\n", ""},
      {3, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + (c.text ? c.text : "(null)"));
    log_capture log(c.level);
    debug(c.text);
    std::string got = log.text();
    for (std::size_t at; (at = got.find("DBG(popserver,")) != std::string::npos;)
      got.replace(at, got.find("): ", at) + 3 - at, "DBG(...)");
    EXPECT_EQ(c.log, got);
    EXPECT_EQ(std::string::npos, got.find("hunter2"));
  }
}

// The password never reaches the log, whatever the level.
TEST_F(SessionTest, PasswordIsNeverLogged) {
  for (int level : {0, 1, 2, 3}) {
    SCOPED_TRACE(level);
    SetUp();
    pop3_test_box().pass = "Pw-s3cr3t";
    log_capture log(level, level == 1 ? 1 : 0);
    // The last PASS is too long for one line: it is refused and its rest dropped unread.
    std::string got =
        converse({"USER alice", "PaSs Pw-s3cr3t", "PASS Pw-s3cr3t", "STAT", "pass Pw-s3cr3t",
                  "PASS " + std::string(1500, 'p') + "Pw-s3cr3t", "QUIT"});
    EXPECT_NE(std::string::npos, got.find("+OK ACCESS ALLOWED"));
    // A wrong password with blanks in it is refused whole.
    EXPECT_NE(std::string::npos,
              converse({"USER alice", "PASS Pw-s3cr3t and more"}).find("AUTH FAILED"));
    // A PASS line without a blank: after a tab it is no PASS at all; alone it gets the
    // wrong-syntax reply, which the log records too.
    EXPECT_EQ(std::string(kGreeting) + "-ERR WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE\r\n",
              converse({"PASS\tPw-s3cr3t"}));
    EXPECT_EQ(std::string(kGreeting) + "-ERR WRONG SYNTAX 'pass'\r\n", converse({"pass"}));
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
    if (level >= 2) {
      EXPECT_NE(std::string::npos, text.find("<- PASS *********\n"));
    }
  }
}

}  // namespace
