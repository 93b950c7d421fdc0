// imap_session_test.cpp - the IMAP dialogue over a socket pair, against a fake account over a
// real store: the login rules, SELECT's figures, first syncs shaped like a desktop client's and
// a phone's, FETCH items and partial fetches, damaged spool files mended before they are read,
// \Seen, STORE and EXPUNGE seen from a second session, SEARCH keys, the account's own folders
// (dialogues shaped like Thunderbird's delete and archive and Claws Mail's start, APPEND, COPY
// and MOVE, names, subscriptions, the quota), bad input and the time limits.
#include "imap_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "imap_fake_account.h"
#include "mime.h"
#include "mime_decode.h"
#include "store.h"
#include "test_certs.h"
#include "threads.h"
#include "tls.h"
#include "toolkit_files.h"
#include "waits.h"

namespace {

using namespace std::string_literals;

// The fake backend is set up with this pair, so the ready-made AUTHENTICATE PLAIN tokens below
// have to match it too. The password holds a blank, which is why LOGIN sends it quoted or as a
// literal.
const char kUser[] = "bob@example.com";
const char kPassword[] = "secret pw";

// ---- A client over a socket pair. --------------------------------------------------------

struct client_options {
  bool loopback = true;              // false: a peer on another machine
  // These bytes are written to the socket before the session's thread exists, so they already wait
  // there when the session first reads. Used where a shortened time limit leaves no time for an
  // exchange.
  std::string first;                 // sent before the session starts
  // Passed on as a bare pointer that the client doesn't own, so the context has to outlive the
  // client.
  const tls_context* tls = nullptr;  // the server's
  bool implicit_tls = false;
};

// A peer on another machine, with the server's TLS context when given.
client_options remote(const tls_context* tls = nullptr, bool implicit_tls = false) {
  client_options o;
  o.loopback = false;
  o.tls = tls;
  o.implicit_tls = implicit_tls;
  return o;
}

// One IMAP connection seen from the client's side. The session runs in a thread of its own, while
// the test's thread writes commands and collects answers with blocking reads. Only done_ is shared
// between the two while the session runs; config_ is filled in before the thread starts.
class client {
 public:
  // Starts a session on one end of a socket pair.
  explicit client(imap_backend_t* backend, const client_options& o = {}) {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fd_ = fds[0];
    // tls_ is still null here, so this goes out in plain text. It has to come before the thread
    // starts, or the session could begin its time limits before the bytes are there.
    if (!o.first.empty()) send(o.first);
    config_.backend = backend;
    config_.tls = o.tls;
    config_.implicit_tls = o.implicit_tls;
    // The session's end goes to the sock here; this class closes only fd_, its own end.
    sock_ptr s = sock_adopt(fds[1], 4096, nullptr);
    // Set before the thread starts, because the greeting already depends on whether the peer is
    // local.
    s->peer_loopback = o.loopback;
    // The lambda is mutable because the socket is moved out of its capture into the session. It
    // also uses this, so the client may not go away before the thread is joined.
    server_ = std::thread([this, s = std::move(s)]() mutable {
      imap_session_run(std::move(s), config_);
      // Set only once the session has returned and given up what it held, so a test that sees true
      // may check what the session released.
      done_ = true;
    });
  }
  ~client() {
    // The TLS session works on fd_, so it goes first, while the descriptor is still open.
    tls_.reset();
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above gives a waiting session its end of file; without it this join could wait
    // for a session that waits for a command. The join itself is required: destroying a joinable
    // std::thread ends the process, and the session still uses config_ and done_.
    server_.join();
    ::close(fd_);
  }

  // The client side of a TLS handshake; from then on everything goes through TLS.
  bool start_tls(const tls_context& ctx) {
    // Call this with the server's last plain answer already read by line(). From this assignment
    // on, send() and fill() go through TLS, and plain bytes still in buf_ would be taken for the
    // start of the first answer received through TLS.
    tls_ = std::make_unique<tls_session>(ctx, fd_);
    // The name the server's certificate has to carry. It is set before the handshake, which checks
    // it.
    if (!tls_->expect_host("localhost")) return false;
    return tls_complete(fd_, 10000, [&] { return tls_->connect(); }) == tls_status::done;
  }

  // Sends the bytes as they are, so the caller adds the line ending. The socket blocks: a text
  // larger than the socket buffers, such as the literal of 100000 bytes below, gets through only
  // as the session reads it.
  void send(const std::string& bytes) {
    if (tls_) {
      std::size_t sent = 0;
      EXPECT_EQ(tls_status::done, tls_->write(bytes.data(), bytes.size(), &sent));
      EXPECT_EQ(bytes.size(), sent);
      return;
    }
    // A fatal assertion leaves only this function, not the test that called it, so the caller
    // still goes on to wait for an answer.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd_, bytes.data(), bytes.size()));
  }

  // One response line, with the bytes of every literal it carries; "" when the server closed
  // or nothing came for a long time (a hang, reported).
  std::string line() {
    // Collects the answer piece by piece. For "BODY[1] {5}\r\nSee a)\r\n" the first pass takes the
    // text up to "{5}\r\n", then exactly five bytes, and the second pass takes ")\r\n"; all of it
    // is returned as one line. Line endings inside a literal therefore don't end the line.
    std::string out;
    for (;;) {
      const std::size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        out += buf_.substr(0, end + 2);
        buf_.erase(0, end + 2);
        const std::size_t brace = out.rfind('{');
        // A piece ends in a literal's size only if "}" stands right before the CRLF. The shortest
        // such ending, "{0}\r\n", has five characters, so the length test comes first and also
        // keeps the index in range.
        if (out.size() < 5 || out[out.size() - 3] != '}' || brace == std::string::npos) return out;
        // stoul stops at the closing brace, so "{13}\r\n" gives 13.
        const std::size_t n = std::stoul(out.substr(brace + 1));
        if (!fill_to(n)) return out;
        out += buf_.substr(0, n);
        buf_.erase(0, n);
        continue;
      }
      // On a close or a timeout only the finished pieces are returned; an incomplete line stays in
      // buf_. With nothing finished that is the empty string, which until() takes as its end.
      if (!fill()) return out;
    }
  }

  // Sends "tag command" and gives every line up to and with the tagged reply.
  std::string command(const std::string& tag, const std::string& text) {
    // The text may hold line endings of its own, as when a literal follows its size. A
    // synchronising literal is sent without waiting for the "+", whose line is then simply
    // collected with the rest of the answer.
    send(tag + " " + text + "\r\n");
    // The blank after the tag is part of the prefix, so that waiting for tag 1 isn't ended by a
    // line that starts with "10 ".
    return until(tag + " ");
  }
  std::string until(const std::string& prefix) {
    std::string all;
    for (;;) {
      const std::string l = line();
      all += l;
      // The empty line has to end the loop as well: after a close line() returns at once with
      // nothing, and the loop would spin for good.
      if (l.empty() || l.starts_with(prefix)) return all;
    }
  }
  std::string greeting() { return line(); }
  // Reads what has come, at least once: for a client that reads part of an answer.
  bool read_some() { return fill(); }
  // Reads the greeting itself, so it has to be the first thing done on a connection. After an
  // earlier greeting() it would wait for a line that doesn't come.
  void login() {
    greeting();
    EXPECT_NE(std::string::npos,
              command("L", "LOGIN "s + kUser + " \"" + kPassword + "\"").find("L OK"));
  }
  // Whether the server closed the connection (after what it still sent).
  bool closed() {
    // What still arrives is added to buf_ and not checked. In plain text a timeout also ends the
    // loop but leaves eof_ false, so a server that merely went silent doesn't count as closed.
    while (fill()) {
    }
    return eof_;
  }
  bool session_done() const { return done_; }

 private:
  // Appends one read's worth, at most 65536 bytes, to buf_, and returns false when nothing more
  // can be had. A chunk may end in the middle of a line or a literal; line() and fill_to() call
  // again until they have enough.
  bool fill() {
    char b[65536];
    if (tls_) {
      std::size_t n = 0;
      // There is no poll on this path: bytes already decrypted may wait inside the TLS session
      // while the socket itself is quiet. Any result but done counts as the end of the connection.
      if (tls_->read(b, sizeof b, &n) != tls_status::done) {
        eof_ = true;
        return false;
      }
      buf_.append(b, n);
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 20 seconds, so a hanging session fails the test instead of blocking it. eof_
    // stays false here, which lets closed() tell a hang from a close.
    if (::poll(&p, 1, 20000) != 1) {
      ADD_FAILURE() << "no answer in time";
      return false;
    }
    const ssize_t n = ::read(fd_, b, sizeof b);
    // Zero is an orderly close and a negative result an error such as a reset; both mean that the
    // server's end is gone.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  bool fill_to(std::size_t n) {
    // Makes sure buf_ holds at least n bytes. It may hold more, since a read often brings the text
    // after the literal too; the caller takes just n and leaves the rest.
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }

  int fd_ = -1;
  // Bytes received but not yet handed out by line(). They stay across commands, so an answer
  // nobody read turns up in front of the next one.
  std::string buf_;
  bool eof_ = false;
  // The session's thread uses this while it runs, so it may not change after the constructor has
  // started the thread.
  imap_session_config_t config_;
  std::thread server_;
  // Written by the session's thread and read by the test's, hence atomic.
  std::atomic<bool> done_{false};
  // Null while the connection is in plain text; send() and fill() choose their path by it.
  std::unique_ptr<tls_session> tls_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The IMAP literal of bytes, as the server sends a body section.
std::string literal(const std::string& bytes) {
  // An empty section comes as an empty quoted string, not as "{0}". Otherwise the size counts the
  // bytes after the CRLF: "attac" gives "{5}\r\nattac".
  return bytes.empty() ? "\"\"" : "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// ---- The messages. -----------------------------------------------------------------------

const std::string kPlain =
    "Received: from a.example by b.example; Tue, 3 Mar 2020 10:00:00 +0000\r\n"
    "From: Alice <alice@example.com>\r\n"
    "To: Bob <bob@example.com>\r\n"
    "Subject: Hello there\r\n"
    "Date: Mon, 2 Mar 2020 09:00:00 +0100\r\n"
    "Message-ID: <m1@example.com>\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "this is the body.\r\n";

// Kept apart from the body so that the tests can compare BODY[HEADER] and BODY[TEXT] with exact
// strings. The blank line at the end belongs to the header, as IMAP counts it.
const std::string kMixedHeader =
    "From: Carol <carol@example.org>\r\n"
    "To: bob@example.com\r\n"
    "Cc: dave@example.net\r\n"
    "Subject: Quarterly report\r\n"
    "Date: Wed, 15 Apr 2020 12:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    "\r\n";
// The CRLF before a boundary line belongs to the boundary, not to the part. Part 1 is therefore
// "See attached." with 13 bytes and no line ending, and part 2 ends at "Inner body.".
const std::string kMixedBody =
    "--XX\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "See attached.\r\n"
    "--XX\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: Eve <eve@example.com>\r\n"
    "Subject: Inner\r\n"
    "\r\n"
    "Inner body.\r\n"
    "--XX--\r\n";
// Constants of one source file are initialised in the order they stand in, so both halves have to
// be defined above this line.
const std::string kMixed = kMixedHeader + kMixedBody;

// A message larger than the blocks it is sent in, every line telling its offset.
std::string big_message(std::size_t size) {
  // The header takes 49 bytes, so the first line of the body reads "line at 49 of the big
  // message". Only whole lines are added, so the result usually runs a little past size. The same
  // size gives the same bytes again, which lets a test rebuild a message instead of keeping it.
  std::string m = "From: Big <big@example.com>\r\nSubject: big one\r\n\r\n";
  while (m.size() < size) m += "line at " + std::to_string(m.size()) + " of the big message\r\n";
  return m;
}

class ImapSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto store = imap_store::open(tmp_.path() + "/state", kUser, &why);
    ASSERT_TRUE(store) << why;
    account_ = std::make_shared<imap_fake_account>(std::move(store));
    backend_ = std::make_unique<imap_fake_backend>(account_, kUser, kPassword);
  }
  // The three messages most tests use: plain (unseen), mixed (\Seen \Flagged), big (\Answered).
  // Three messages stored before the test's sessions, which an earlier session was told of
  // (none is \Recent); with recent false, three new ones.
  void import_three(bool recent = false) {
    account_->import(kPlain, 1583229600);
    account_->import(kMixed, 1586952000, STORE_SEEN | STORE_FLAGGED);
    account_->import(big_message(300000), 1590000000, STORE_ANSWERED);
    if (!recent) account_->claim_recent(STORE_INBOX, 3);
  }
  std::unique_ptr<client> logged_in(const char* select = "SELECT INBOX") {
    auto c = std::make_unique<client>(backend_.get());
    c->login();
    if (select != nullptr) {
      EXPECT_TRUE(has(c->command("S", select), "S OK"));
    }
    return c;
  }

  // Declared first, hence destroyed last: the store has its files in here.
  toolkit_tempdir tmp_;
  // The sessions share it as well once logged in, from their own threads. Changes a test makes
  // through it therefore reach running sessions, as news from another party would.
  std::shared_ptr<imap_fake_account> account_;
  std::unique_ptr<imap_fake_backend> backend_;
};

// ---- Logging in --------------------------------------------------------------------------

TEST_F(ImapSessionTest, GreetingAndCapabilitiesFollowThePeer) {
  static const struct {
    bool loopback;
    bool shows_auth_plain;
    bool shows_logindisabled;
  } cases[] = {{true, true, false}, {false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loopback ? "loopback" : "remote");
    client cl(backend_.get(), c.loopback ? client_options{} : remote());
    const std::string g = cl.greeting();
    EXPECT_TRUE(g.starts_with("* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR")) << g;
    const std::string caps = cl.command("a", "CAPABILITY");
    for (const char* word :
         {"IMAP4rev1", "LITERAL+", "SASL-IR", "ID", "ENABLE", "IDLE", "NAMESPACE", "UNSELECT",
          "UIDPLUS", "MOVE", "SPECIAL-USE", "CREATE-SPECIAL-USE", "QUOTA", "QUOTA=RES-STORAGE"})
      EXPECT_TRUE(has(caps, std::string(" ") + word)) << word << " in " << caps;
    EXPECT_EQ(c.shows_auth_plain, has(caps, "AUTH=PLAIN")) << caps;
    EXPECT_EQ(c.shows_logindisabled, has(caps, "LOGINDISABLED")) << caps;
    EXPECT_FALSE(has(caps, "STARTTLS")) << "no TLS configured: " << caps;
    EXPECT_TRUE(has(caps, "a OK")) << caps;
  }
}

TEST_F(ImapSessionTest, LoginResultsMapToTheirCodes) {
  static const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"LOGIN bob@example.com \"secret pw\"", "t OK [CAPABILITY IMAP4rev1"},
      {"LOGIN bob@example.com wrong", "t NO [AUTHENTICATIONFAILED]"},
      {"LOGIN busy@example.com x", "t NO [INUSE]"},
      {"LOGIN down@example.com x", "t NO [UNAVAILABLE]"},
      // A password with blanks and quotes, as a synchronising and a non-synchronising literal.
      {"LOGIN {15+}\r\nbob@example.com {9}\r\nsecret pw", "t OK"},
      // authzid NUL authcid NUL password, given at once (SASL-IR).
      {"AUTHENTICATE PLAIN AGJvYkBleGFtcGxlLmNvbQBzZWNyZXQgcHc=", "t OK"},
      {"AUTHENTICATE PLAIN Ym9iQGV4YW1wbGUuY29tAGJvYkBleGFtcGxlLmNvbQBzZWNyZXQgcHc=", "t OK"},
      {"AUTHENTICATE PLAIN AGJvYkBleGFtcGxlLmNvbQB3cm9uZw==", "t NO [AUTHENTICATIONFAILED]"},
      // Another authorisation identity than the user's.
      {"AUTHENTICATE PLAIN ZXZlAGJvYkBleGFtcGxlLmNvbQBzZWNyZXQgcHc=", "t NO"},
      {"AUTHENTICATE PLAIN !!!notbase64", "t BAD"},
      {"AUTHENTICATE CRAM-MD5", "t NO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A new connection for each row, since a successful login would make the next LOGIN a BAD.
    client cl(backend_.get());
    cl.greeting();
    const std::string r = cl.command("t", c.command);
    EXPECT_TRUE(has(r, c.reply)) << r;
  }
}

TEST_F(ImapSessionTest, AuthenticateContinuesAndCancels) {
  client cl(backend_.get());
  cl.greeting();
  cl.send("a AUTHENTICATE PLAIN\r\n");
  // Without an initial response the server answers with an empty challenge and waits for the
  // client's line. A lone "*" in its place cancels the exchange, which ends with BAD.
  EXPECT_EQ("+ \r\n", cl.line());
  cl.send("*\r\n");
  EXPECT_TRUE(cl.line().starts_with("a BAD")) << "cancelled";
  // The second try uses the same connection, which shows that the cancelled one left nothing
  // behind.
  cl.send("b AUTHENTICATE PLAIN\r\n");
  EXPECT_EQ("+ \r\n", cl.line());
  cl.send("AGJvYkBleGFtcGxlLmNvbQBzZWNyZXQgcHc=\r\n");
  EXPECT_TRUE(cl.line().starts_with("b OK")) << "logged in";
  EXPECT_TRUE(has(cl.command("c", "SELECT INBOX"), "c OK"));
}

TEST_F(ImapSessionTest, RemotePeerWithoutTlsCannotLogIn) {
  client cl(backend_.get(), remote());
  cl.greeting();
  EXPECT_TRUE(has(cl.command("a", "LOGIN bob@example.com \"secret pw\""), "a NO"));
  EXPECT_TRUE(
      has(cl.command("b", "AUTHENTICATE PLAIN AGJvYkBleGFtcGxlLmNvbQBzZWNyZXQgcHc="), "b NO"));
  // The replies alone would look the same if the backend had refused the password. The count shows
  // that the session turned the command away first.
  EXPECT_EQ(0, backend_->logins) << "the password never reached the backend";
  EXPECT_TRUE(has(cl.command("c", "SELECT INBOX"), "c BAD"));
}

TEST_F(ImapSessionTest, CommandsNeedTheirState) {
  client cl(backend_.get());
  cl.greeting();
  // All five go over one connection, so each BAD also has to leave the session ready for the next
  // command and still open to the LOGIN that follows.
  for (const char* cmd : {"SELECT INBOX", "FETCH 1 FLAGS", "LIST \"\" *", "IDLE", "EXPUNGE"}) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(has(cl.command("x", cmd), "x BAD"));
  }
  EXPECT_TRUE(has(cl.command("l", "LOGIN "s + kUser + " \"" + kPassword + "\""), "l OK"));
  EXPECT_TRUE(has(cl.command("y", "FETCH 1 FLAGS"), "y BAD")) << "nothing selected";
  EXPECT_TRUE(has(cl.command("z", "LOGIN a b"), "z BAD")) << "logged in already";
}

// ---- The mailbox -------------------------------------------------------------------------

TEST_F(ImapSessionTest, SelectAndExamineReportTheFigures) {
  import_three();
  auto c = logged_in(nullptr);
  const std::uint32_t validity = account_->store().uidvalidity();
  const std::string sel = c->command("s", "SELECT inbox");
  for (const std::string& want :
       {"* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)\r\n"s,
        "* OK [PERMANENTFLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft \\*)]"s,
        "* 3 EXISTS\r\n"s, "* 0 RECENT\r\n"s, "* OK [UNSEEN 1]"s,
        "* OK [UIDVALIDITY " + std::to_string(validity) + "]", "* OK [UIDNEXT 4]"s,
        "s OK [READ-WRITE]"s})
    EXPECT_TRUE(has(sel, want)) << want << " in " << sel;
  EXPECT_EQ(1, account_->forced_syncs);

  const std::string ex = c->command("e", "EXAMINE INBOX");
  EXPECT_TRUE(has(ex, "* OK [PERMANENTFLAGS ()]")) << ex;
  EXPECT_TRUE(has(ex, "e OK [READ-ONLY]")) << ex;
  EXPECT_TRUE(has(c->command("n", "SELECT Nowhere"), "n NO [NONEXISTENT]"));
  EXPECT_TRUE(has(c->command("f", "FETCH 1 FLAGS"), "f BAD")) << "a failed SELECT deselects";
}

TEST_F(ImapSessionTest, SelectWithTheSiteDownShowsTheStore) {
  import_three();
  account_->site_down = true;
  auto c = logged_in(nullptr);
  const std::string sel = c->command("s", "SELECT INBOX");
  // The untagged NO is a warning beside the figures; the command itself still succeeds with what
  // the store holds.
  EXPECT_TRUE(has(sel, "* NO ")) << sel;
  EXPECT_TRUE(has(sel, "* 3 EXISTS")) << sel;
  EXPECT_TRUE(has(sel, "s OK")) << sel;
}

TEST_F(ImapSessionTest, ListStatusAndTheOtherMailboxCommands) {
  import_three();
  auto c = logged_in(nullptr);
  static const struct {
    const char* command;
    const char* answer;  // the untagged answer, or "" for none
    const char* reply;
  } cases[] = {
      {"LIST \"\" \"\"", "* LIST (\\Noselect) \"/\" \"\"\r\n", "OK"},
      {"LIST \"\" *", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "OK"},
      {"LIST \"\" %", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "OK"},
      {"LIST \"\" inbox", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "OK"},
      {"LIST \"\" Sent", "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n", "OK"},
      {"LIST \"\" Nowhere", "", "OK"},
      {"LIST \"\" INBOX/%", "", "OK"},
      {"LIST \"\" I*B%X", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "OK"},
      {"LIST \"\" %/*", "", "OK"},
      {"LSUB \"\" *", "* LSUB () \"/\" INBOX\r\n", "OK"},
      {"SUBSCRIBE INBOX", "", "OK"},
      {"UNSUBSCRIBE INBOX", "", "OK"},
      {"STATUS INBOX (MESSAGES UNSEEN UIDNEXT RECENT)",
       "* STATUS INBOX (MESSAGES 3 UNSEEN 2 UIDNEXT 4 RECENT 0)\r\n", "OK"},
      {"STATUS Trash (MESSAGES)", "* STATUS Trash (MESSAGES 0)\r\n", "OK"},
      {"STATUS Nowhere (MESSAGES)", "", "NO [NONEXISTENT]"},
      {"NAMESPACE", "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", "OK"},
      {"ENABLE CONDSTORE", "* ENABLED\r\n", "OK"},
      {"ID (\"name\" \"test\")", "* ID (\"name\" \"Karvel\"", "OK"},
      {"CREATE Archive", "", "NO [ALREADYEXISTS]"},
      {"CREATE inbox", "", "NO [ALREADYEXISTS]"},
      {"DELETE INBOX", "", "NO [CANNOT]"},
      {"RENAME INBOX Old", "", "NO [CANNOT]"},
      {"APPEND INBOX {3+}\r\nabc", "", "NO [CANNOT] the web inbox cannot receive messages"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string r = c->command("t", k.command);
    if (*k.answer != '\0') {
      EXPECT_TRUE(has(r, k.answer)) << r;
    } else {
      EXPECT_TRUE(r.starts_with("t ")) << "no untagged answer: " << r;
    }
    EXPECT_TRUE(has(r, "t "s + k.reply)) << r;
  }
  // A pattern of many wildcards costs no more than its length.
  EXPECT_EQ("w OK LIST completed\r\n",
            c->command("w", "LIST \"\" \"" + std::string(30000, '*') + "%Q\""));
  EXPECT_TRUE(has(c->command("s", "SELECT INBOX"), "s OK"));
  EXPECT_TRUE(has(c->command("c", "COPY 1 INBOX"), "c NO [CANNOT]"));
  EXPECT_TRUE(has(c->command("m", "MOVE 1 Nowhere"), "m NO [TRYCREATE]"));
}

// ---- Folders -----------------------------------------------------------------------------

// The site ids waiting for their deletion on the site.
std::vector<std::string> queued(imap_store& s) {
  std::vector<std::string> out;
  for (const store_deletion& d : s.deletion_queue().value_or(std::vector<store_deletion>{}))
    out.push_back(d.site_id);
  return out;
}

std::string validity_of(imap_store& s, const char* folder) {
  return std::to_string(s.find_folder(folder)->uidvalidity);
}

// Thunderbird at its default settings: it looks for Trash, makes it when LIST does not show it
// (an existing one answers NO [ALREADYEXISTS], RFC 3501 6.3.3), deletes by UID MOVE to Trash and
// archives by UID COPY, STORE \Deleted and EXPUNGE. Each deletes the message on the site and
// keeps it, with its flags, in Trash or Archive; emptying Trash queues nothing more.
TEST_F(ImapSessionTest, ThunderbirdsDeleteAndArchiveLeaveTheSiteAndKeepTheMessage) {
  import_three();
  imap_store& store = account_->store();
  const std::string site1 = store.find(1)->site_id, site2 = store.find(2)->site_id;
  auto c = logged_in();
  const std::string trash = validity_of(store, "Trash"), archive = validity_of(store, "Archive");
  EXPECT_TRUE(has(c->command("l", "LIST \"\" \"Trash\""),
                  "* LIST (\\HasNoChildren \\Trash) \"/\" Trash\r\nl OK"));
  EXPECT_TRUE(has(c->command("k", "CREATE \"Trash\""), "k NO [ALREADYEXISTS]"));

  const std::string moved = c->command("d", "UID MOVE 1 Trash");
  EXPECT_EQ("* OK [COPYUID " + trash + " 1 1] Moved\r\n* 1 EXPUNGE\r\nd OK MOVE completed\r\n",
            moved);
  EXPECT_EQ(std::vector<std::string>{site1}, queued(store));
  EXPECT_EQ(1, account_->expunges) << "the account is asked to send the deletion";

  EXPECT_EQ("a OK [COPYUID " + archive + " 2 1] COPY completed\r\n",
            c->command("a", "UID COPY 2 Archive"));
  EXPECT_EQ(std::vector<std::string>{site1}, queued(store)) << "a copy deletes nothing";
  c->command("s", "UID STORE 2 +FLAGS.SILENT (\\Deleted)");
  EXPECT_TRUE(has(c->command("e", "EXPUNGE"), "* 1 EXPUNGE\r\ne OK"));
  EXPECT_EQ((std::vector<std::string>{site1, site2}), queued(store));
  EXPECT_EQ(1u, store.counts()->messages);

  const std::string sel = c->command("t", "SELECT Trash");
  EXPECT_TRUE(has(sel, "* 1 EXISTS")) << sel;
  EXPECT_TRUE(has(sel, "* 1 RECENT")) << "new to Trash: " << sel;
  EXPECT_TRUE(has(sel, "[UIDVALIDITY " + trash + "]")) << sel;
  EXPECT_TRUE(has(c->command("f", "UID FETCH 1 (FLAGS BODY.PEEK[])"),
                  "* 1 FETCH (UID 1 FLAGS (\\Recent) BODY[] " + literal(kPlain) + ")\r\nf OK"));
  EXPECT_TRUE(has(c->command("q", "SEARCH SUBJECT hello"), "* SEARCH 1\r\n"));
  EXPECT_TRUE(has(c->command("r", "SELECT Archive"), "* 1 EXISTS"));
  EXPECT_TRUE(has(c->command("f", "FETCH 1 FLAGS"), "FLAGS (\\Seen \\Flagged \\Recent)"));

  // Emptying Trash removes the local copy and asks nothing of the site.
  c->command("t", "SELECT Trash");
  c->command("s", "STORE 1:* +FLAGS.SILENT (\\Deleted)");
  EXPECT_TRUE(has(c->command("e", "EXPUNGE"), "* 1 EXPUNGE\r\ne OK"));
  EXPECT_EQ(2u, queued(store).size());
  EXPECT_EQ(0u, store.counts(store.find_folder("Trash")->id)->messages);
  EXPECT_EQ(2, account_->expunges) << "the MOVE's and INBOX's EXPUNGE";
}

// Claws Mail's start: the folder list, then CREATE for each of its folders the list lacks,
// subscriptions, and a look at each folder. Nothing is refused.
TEST_F(ImapSessionTest, ClawsMailsStartGetsNoNo) {
  import_three();
  auto c = logged_in(nullptr);
  std::string all = c->command("a", "LIST \"\" \"*\"");
  for (const char* folder : {"Trash", "Queue", "Sent", "Drafts"})
    if (!has(all, std::string("\"/\" ") + folder + "\r\n"))
      all += c->command("b", std::string("CREATE ") + folder);
  all += c->command("c", "LSUB \"\" \"*\"");
  for (const char* folder : {"INBOX", "Trash", "Queue", "Sent", "Drafts"}) {
    all += c->command("d", std::string("SUBSCRIBE ") + folder);
    all += c->command("e", std::string("STATUS ") + folder + " (MESSAGES UIDNEXT UNSEEN)");
    all += c->command("f", std::string("SELECT ") + folder);
    all += c->command("g", "UID FETCH 1:* (UID FLAGS)");
  }
  EXPECT_FALSE(has(all, " NO ")) << all;
  EXPECT_FALSE(has(all, " BAD ")) << all;
  EXPECT_TRUE(has(all, "b OK CREATE completed")) << "Queue is made: " << all;
}

TEST_F(ImapSessionTest, AppendedMessagesAreReadBackByteForByte) {
  auto c = logged_in("SELECT Sent");
  imap_store& store = account_->store();
  const std::string sent = validity_of(store, "Sent"), drafts = validity_of(store, "Drafts");
  const std::string draft = "From: bob@example.com\r\nSubject: not yet\r\n\r\nhalf a thought";
  static const struct {
    const char* command;  // before the literal
    const char* folder;
    // FLAGS and INTERNALDATE as FETCH gives them: Sent's are not \Recent, since this session
    // had Sent selected and was told of them
    const char* fetched;
  } cases[] = {
      {"APPEND Sent (\\Seen) \"17-Jul-1996 02:44:25 -0700\" ", "Sent",
       "FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\""},
      {"APPEND Drafts (\\Draft $Later) ", "Drafts", "FLAGS (\\Draft \\Recent $Later)"},
      {"APPEND \"Sent\" ", "Sent", "FLAGS ()"},
  };
  std::uint32_t next_sent = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string& text = std::string(k.folder) == "Drafts" ? draft : kPlain;
    const bool in_sent = std::string(k.folder) == "Sent";
    const std::string uid = std::to_string(in_sent ? next_sent++ : 1);
    const std::string r = c->command(
        "p", k.command + std::string("{") + std::to_string(text.size()) + "+}\r\n" + text);
    EXPECT_TRUE(has(r, "p OK [APPENDUID " + (in_sent ? sent : drafts) + " " + uid + "]")) << r;
    // The selected folder sees its new message at once.
    if (in_sent) {
      EXPECT_TRUE(has(r, "* " + uid + " EXISTS")) << r;
    }
    c->command("x", std::string("EXAMINE ") + k.folder);
    const std::string f =
        c->command("f", "UID FETCH " + uid + " (FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
    EXPECT_TRUE(has(f, "RFC822.SIZE " + std::to_string(text.size()))) << f;
    EXPECT_TRUE(has(f, "BODY[] " + literal(text) + ")")) << f;
    std::string flags = k.fetched;
    EXPECT_TRUE(has(f, flags.substr(0, flags.find(" INTERNALDATE")))) << f;
    if (has(flags, "INTERNALDATE")) {
      EXPECT_TRUE(has(f, flags.substr(flags.find("INTERNALDATE"))));
    }
    c->command("s", "SELECT Sent");
  }
  // A synchronising literal gets its "+" first.
  c->send("y APPEND Sent {" + std::to_string(kPlain.size()) + "}\r\n");
  EXPECT_TRUE(c->line().starts_with("+ "));
  c->send(kPlain + "\r\n");
  EXPECT_TRUE(has(c->until("y "), "y OK [APPENDUID " + sent + " 3]"));
  EXPECT_TRUE(has(c->command("n", "APPEND Nowhere {3+}\r\nabc"), "n NO [TRYCREATE]"));
  EXPECT_TRUE(has(c->command("k", "APPEND Sent (bad\\kw) {3+}\r\nabc"), "k BAD"));
  EXPECT_TRUE(has(c->command("m", "APPEND Sent (" + std::string(101, 'k') + ") {3+}\r\nabc"),
                  "m NO [LIMIT]"));
  EXPECT_EQ(0u, account_->store().counts()->messages) << "INBOX got nothing";
}

TEST_F(ImapSessionTest, CopyMoveAndTheirRefusals) {
  import_three();
  auto c = logged_in();
  imap_store& store = account_->store();
  const std::string work = "CREATE Work";
  EXPECT_TRUE(has(c->command("w", work), "w OK"));
  const std::string v = validity_of(store, "Work");
  static const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"COPY 1:3 Work", "OK [COPYUID % 1:3 1:3] COPY completed"},
      {"UID COPY 3,1 Work", "OK [COPYUID % 1,3 4:5] COPY completed"},
      {"UID COPY 9:12 Work", "OK COPY completed"},  // no such UIDs: nothing to copy
      {"COPY 4 Work", "BAD Invalid message number"},
      {"COPY 1 Nowhere", "NO [TRYCREATE] There is no such mailbox"},
      {"COPY 1 inbox", "NO [CANNOT] the web inbox cannot receive messages"},
      {"MOVE 1 INBOX", "NO [CANNOT] the web inbox cannot receive messages"},
      {"UID MOVE 2 Work", "OK MOVE completed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    std::string want = k.reply;
    if (const std::size_t at = want.find('%'); at != std::string::npos) want.replace(at, 1, v);
    EXPECT_TRUE(has(c->command("t", k.command), "t " + want)) << c->command("n", "NOOP");
  }
  EXPECT_EQ(6u, store.counts(store.find_folder("Work")->id)->messages);
  // Moving out of Work into another own folder deletes nothing on the site.
  c->command("w", "SELECT Work");
  const std::size_t before = queued(store).size();
  EXPECT_TRUE(has(c->command("m", "MOVE 1:2 Archive"), "* 2 EXPUNGE\r\n* 1 EXPUNGE\r\nm OK"));
  EXPECT_EQ(before, queued(store).size());
  // EXAMINE may copy, not move.
  c->command("x", "EXAMINE Work");
  EXPECT_TRUE(has(c->command("c", "COPY 1 Trash"), "c OK [COPYUID"));
  EXPECT_TRUE(has(c->command("m", "MOVE 1 Trash"), "m NO [READ-ONLY]"));
}

// A MOVE seen from another session that has INBOX selected: an EXPUNGE at its next NOOP.
TEST_F(ImapSessionTest, AMoveIsAnExpungeForTheOtherSessions) {
  import_three();
  auto a = logged_in();
  auto b = logged_in();
  EXPECT_TRUE(has(a->command("m", "UID MOVE 2 Trash"), "* 2 EXPUNGE"));
  EXPECT_TRUE(has(b->command("n", "NOOP"), "* 2 EXPUNGE\r\nn OK"));
  EXPECT_TRUE(has(b->command("s", "STATUS Trash (MESSAGES)"), "* STATUS Trash (MESSAGES 1)"));
}

TEST_F(ImapSessionTest, FolderNamesAreModifiedUtf7AndKeepTheirRules) {
  auto c = logged_in(nullptr);
  imap_store& store = account_->store();
  static const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"CREATE Entw&APw-rfe", "OK CREATE completed"},
      {"CREATE \"&BBoEPgRABDcEOAQ9BDA-/&ZeVnLIqe-\"", "OK CREATE completed"},
      {"CREATE Work/2026/", "OK CREATE completed"},  // the trailing "/" only says more may come
      {"CREATE \"Entw\xc3\xbcrfe\"", "NO [CANNOT] Bad mailbox name: not in modified UTF-7"},
      {"CREATE &AGE-", "NO [CANNOT] Bad mailbox name: not in modified UTF-7"},
      {"CREATE \"a/../b\"", "NO [CANNOT] Bad mailbox name: the name has a level . or .."},
      {"CREATE \"a//b\"", "NO [CANNOT] Bad mailbox name: the name has an empty level"},
      {"CREATE \"/etc\"", "NO [CANNOT] Bad mailbox name: the name has an empty level"},
      {"CREATE \"Inbox/x\"", "NO [CANNOT] Bad mailbox name: INBOX has no folders under it"},
      {"CREATE a/b/c/d/e/f/g/h/i/j/k",
       "NO [CANNOT] Bad mailbox name: the name has more than 10 levels"},
      {"CREATE Mine (USE (\\Flagged))", "NO [USEATTR]"},
      {"CREATE Outbox (USE (\\Sent))", "OK CREATE completed"},
      {"RENAME Work Jobs", "OK RENAME completed"},
      {"RENAME Jobs Jobs/Old", "NO [CANNOT]"},
      {"RENAME Jobs Trash", "NO [ALREADYEXISTS]"},
      {"RENAME Nowhere Else", "NO [NONEXISTENT]"},
      {"RENAME Jobs INBOX", "NO [ALREADYEXISTS]"},
      {"DELETE Nowhere", "NO [NONEXISTENT]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_TRUE(has(c->command("t", k.command), "t "s + k.reply)) << c->command("n", "NOOP");
  }
  // UTF-8 inside, modified UTF-7 on the wire, both ways.
  EXPECT_TRUE(store.find_folder("Entw\xc3\xbcrfe"));
  EXPECT_TRUE(
      store.find_folder("\xd0\x9a\xd0\xbe\xd1\x80\xd0\xb7\xd0\xb8\xd0\xbd\xd0\xb0/"
                        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"));
  const std::string all = c->command("l", "LIST \"\" *");
  for (const char* line :
       {"* LIST (\\HasNoChildren) \"/\" Entw&APw-rfe\r\n",
        "* LIST (\\HasChildren) \"/\" &BBoEPgRABDcEOAQ9BDA-\r\n",
        "* LIST (\\HasNoChildren) \"/\" &BBoEPgRABDcEOAQ9BDA-/&ZeVnLIqe-\r\n",
        "* LIST (\\HasChildren) \"/\" Jobs\r\n", "* LIST (\\HasNoChildren) \"/\" Jobs/2026\r\n",
        "* LIST (\\HasNoChildren \\Sent) \"/\" Outbox\r\n",
        "* LIST (\\HasNoChildren \\Drafts) \"/\" Drafts\r\n"})
    EXPECT_TRUE(has(all, line)) << line << " in " << all;
  EXPECT_TRUE(has(c->command("p", "LIST \"\" Entw%"), "Entw&APw-rfe"));
  EXPECT_TRUE(
      has(c->command("s", "STATUS Entw&APw-rfe (MESSAGES)"), "* STATUS Entw&APw-rfe (MESSAGES 0)"));
  EXPECT_TRUE(has(c->command("u", "LIST (SPECIAL-USE) \"\" *"),
                  "* LIST (\\HasNoChildren \\Archive) \"/\" Archive\r\n"));
  EXPECT_FALSE(has(c->command("v", "LIST (SPECIAL-USE) \"\" *"), "Jobs"));
  // A deleted folder's name stays above the folders under it, which cannot be selected.
  EXPECT_TRUE(has(c->command("d", "DELETE Jobs"), "d OK"));
  EXPECT_TRUE(has(c->command("l", "LIST \"\" Jobs*"),
                  "* LIST (\\Noselect \\HasChildren) \"/\" Jobs\r\n"
                  "* LIST (\\HasNoChildren) \"/\" Jobs/2026\r\n"));
  EXPECT_TRUE(has(c->command("x", "SELECT Jobs"), "x NO [NONEXISTENT]"));
  EXPECT_TRUE(has(c->command("y", "SELECT Jobs/2026"), "y OK"));
  // No file is ever named after a folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
    EXPECT_FALSE(has(e.path().string(), "Jobs")) << e.path();
}

TEST_F(ImapSessionTest, LsubListsWhatIsSubscribed) {
  auto c = logged_in(nullptr);
  EXPECT_TRUE(has(c->command("a", "LSUB \"\" *"), "* LSUB () \"/\" INBOX\r\n"));
  EXPECT_TRUE(has(c->command("b", "UNSUBSCRIBE INBOX"), "b OK"));
  EXPECT_FALSE(has(c->command("c", "LSUB \"\" *"), "INBOX"));
  EXPECT_TRUE(has(c->command("d", "SUBSCRIBE Nowhere"), "d NO [NONEXISTENT]"));
  c->command("e", "CREATE Work/2026");
  c->command("f", "SUBSCRIBE Work/2026");
  EXPECT_TRUE(has(c->command("g", "LSUB \"\" %"), "* LSUB (\\Noselect) \"/\" Work\r\n"));
  EXPECT_TRUE(has(c->command("h", "LSUB \"\" Work/%"), "* LSUB () \"/\" Work/2026\r\n"));
  EXPECT_TRUE(has(c->command("i", "LIST \"\" Work/% RETURN (SUBSCRIBED)"),
                  "* LIST (\\HasNoChildren \\Subscribed) \"/\" Work/2026\r\n"));
  // A renamed folder's subscription follows it.
  c->command("j", "RENAME Work Job");
  EXPECT_TRUE(has(c->command("k", "LSUB \"\" *"), "* LSUB () \"/\" Job/2026\r\n"));
  EXPECT_FALSE(has(c->command("l", "LSUB \"\" *"), "Work"));
}

TEST_F(ImapSessionTest, TheQuotaIsReportedAndKept) {
  import_three();
  account_->quota = 2048;  // bytes
  auto c = logged_in();
  EXPECT_EQ(
      "* QUOTAROOT Trash \"\"\r\n* QUOTA \"\" (STORAGE 0 2)\r\nq OK GETQUOTAROOT completed\r\n",
      c->command("q", "GETQUOTAROOT Trash"));
  EXPECT_EQ("* QUOTAROOT INBOX\r\nr OK GETQUOTAROOT completed\r\n",
            c->command("r", "GETQUOTAROOT INBOX"));
  EXPECT_TRUE(has(c->command("s", "SETQUOTA \"\" (STORAGE 99999)"), "s NO [CANNOT]"));
  EXPECT_TRUE(has(c->command("g", "GETQUOTA other"), "g NO [NONEXISTENT]"));
  EXPECT_TRUE(has(c->command("c", "COPY 1 Trash"), "c OK [COPYUID"));
  EXPECT_TRUE(
      has(c->command("u", "GETQUOTA \"\""),
          "* QUOTA \"\" (STORAGE " + std::to_string((kPlain.size() + 1023) / 1024) + " 2)"));
  // What an EXPUNGE would free (RFC 9208's STATUS items).
  c->command("t", "SELECT Trash");
  c->command("s", "STORE 1 +FLAGS.SILENT (\\Deleted)");
  EXPECT_TRUE(has(c->command("x", "STATUS Trash (DELETED DELETED-STORAGE MESSAGES)"),
                  "* STATUS Trash (DELETED 1 DELETED-STORAGE " +
                      std::to_string((kPlain.size() + 1023) / 1024) + " MESSAGES 1)"));
  c->command("i", "SELECT INBOX");
  const char* over = "NO [OVERQUOTA] The mailboxes of this account would pass their quota";
  EXPECT_TRUE(has(c->command("d", "COPY 3 Trash"), "d "s + over));
  EXPECT_TRUE(has(c->command("m", "MOVE 3 Trash"), "m "s + over));
  EXPECT_TRUE(has(c->command("a", "APPEND Sent {1900+}\r\n" + std::string(1900, 'x')), over));
  EXPECT_EQ(3u, account_->store().counts()->messages) << "nothing left INBOX";
  EXPECT_TRUE(queued(account_->store()).empty());
}

// ---- FETCH -------------------------------------------------------------------------------

TEST_F(ImapSessionTest, FetchItemsOfAMultipartMessage) {
  import_three();
  auto c = logged_in();
  // The expected ENVELOPE and BODYSTRUCTURE come from the same MIME functions, so these rows check
  // that the server gives the right text in the right place, not that the parsing is correct.
  const std::string text = mime_normalise(kMixed);
  const mime_part_t tree = mime_parse(text);
  // Section names come back as the client wrote them, without PEEK, but header fields in the
  // message's order: asked for Subject and CC, the answer has Cc first. For "[1]<4.5>" the text
  // "See attached." from offset 4 gives the five bytes "attac", and only the start "<4>" is
  // echoed. A start past the end gives an empty string, not an error.
  static const struct {
    const char* items;
    std::string want;
  } cases[] = {
      {"UID", "UID 2"},
      {"FLAGS", "FLAGS (\\Seen \\Flagged)"},
      {"RFC822.SIZE", "RFC822.SIZE " + std::to_string(kMixed.size())},
      {"INTERNALDATE", "INTERNALDATE \"15-Apr-2020 13:00:00 +0100\""},
      {"ENVELOPE", "ENVELOPE " + mime_envelope(text, tree)},
      {"BODY", "BODY " + mime_bodystructure(text, tree, false)},
      {"BODYSTRUCTURE", "BODYSTRUCTURE " + mime_bodystructure(text, tree, true)},
      {"BODY.PEEK[]", "BODY[] " + literal(kMixed)},
      {"BODY.PEEK[HEADER]", "BODY[HEADER] " + literal(kMixedHeader)},
      {"BODY.PEEK[TEXT]", "BODY[TEXT] " + literal(kMixedBody)},
      {"BODY.PEEK[HEADER.FIELDS (Subject CC)]",
       "BODY[HEADER.FIELDS (Subject CC)] " +
           literal("Cc: dave@example.net\r\nSubject: Quarterly report\r\n\r\n")},
      {"BODY.PEEK[HEADER.FIELDS.NOT (From To Cc Date MIME-Version Content-Type)]",
       "BODY[HEADER.FIELDS.NOT (From To Cc Date MIME-Version Content-Type)] " +
           literal("Subject: Quarterly report\r\n\r\n")},
      {"BODY.PEEK[1]", "BODY[1] " + literal("See attached.")},
      {"BODY.PEEK[1.MIME]",
       "BODY[1.MIME] " + literal("Content-Type: text/plain; charset=us-ascii\r\n\r\n")},
      {"BODY.PEEK[2]",
       "BODY[2] " + literal("From: Eve <eve@example.com>\r\nSubject: Inner\r\n\r\nInner body.")},
      {"BODY.PEEK[2.HEADER]",
       "BODY[2.HEADER] " + literal("From: Eve <eve@example.com>\r\nSubject: Inner\r\n\r\n")},
      {"BODY.PEEK[2.TEXT]", "BODY[2.TEXT] " + literal("Inner body.")},
      {"BODY.PEEK[2.HEADER.FIELDS (SUBJECT)]",
       "BODY[2.HEADER.FIELDS (SUBJECT)] " + literal("Subject: Inner\r\n\r\n")},
      {"BODY.PEEK[3]", "BODY[3] \"\""},  // no such part
      {"BODY.PEEK[1]<4.5>", "BODY[1]<4> " + literal("attac")},
      {"BODY.PEEK[1]<400.5>", "BODY[1]<400> \"\""},
      {"RFC822.HEADER", "RFC822.HEADER " + literal(kMixedHeader)},
      {"FAST", "FLAGS (\\Seen \\Flagged) INTERNALDATE \"15-Apr-2020 13:00:00 +0100\" RFC822.SIZE " +
                   std::to_string(kMixed.size())},
      {"ALL", "RFC822.SIZE " + std::to_string(kMixed.size()) + " ENVELOPE ("},
      {"FULL", " ENVELOPE (\"Wed, 15 Apr 2020 12:00:00 +0000\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.items);
    const std::string items = std::string(k.items);
    // The three macros stand for whole lists and may not be put in parentheses as single items
    // are.
    const bool macro = items == "ALL" || items == "FAST" || items == "FULL";
    const std::string r = c->command("f", "FETCH 2 " + (macro ? items : "(" + items + ")"));
    EXPECT_TRUE(r.starts_with("* 2 FETCH (")) << r;
    EXPECT_TRUE(has(r, k.want)) << r;
    EXPECT_TRUE(has(r, ")\r\nf OK")) << r;
  }
  // UID FETCH names the UID even when not asked; the items come in the order asked.
  const std::string u = c->command("u", "UID FETCH 2 (RFC822.SIZE FLAGS)");
  EXPECT_EQ("* 2 FETCH (UID 2 RFC822.SIZE " + std::to_string(kMixed.size()) +
                " FLAGS (\\Seen \\Flagged))\r\nu OK FETCH completed\r\n",
            u);
}

// Messages without a final line end or without a body are served as stored: nothing is added
// to BODY[], its size or its text, and a header without its empty line gets none in a field
// list (RFC 3501 section 6.4.5).
TEST_F(ImapSessionTest, FetchServesMessagesWithoutEndingsAsStored) {
  const std::string unended = "Subject: s\r\n\r\nlast line unended";
  const std::string header_only = "From: a@x.example\r\nSubject: only a header\r\n";
  const std::string header_unended = "From: a@x.example\r\nSubject: unended";
  account_->import(unended);
  account_->import(header_only);
  account_->import(header_unended);
  auto c = logged_in();
  static const struct {
    int msg;
    const char* items;
    std::string want;
  } cases[] = {
      {1, "RFC822.SIZE", "RFC822.SIZE " + std::to_string(unended.size())},
      {1, "BODY.PEEK[]", "BODY[] " + literal(unended)},
      {1, "BODY.PEEK[TEXT]", "BODY[TEXT] " + literal("last line unended")},
      {1, "BODY.PEEK[1]", "BODY[1] " + literal("last line unended")},
      {2, "RFC822.SIZE", "RFC822.SIZE " + std::to_string(header_only.size())},
      {2, "BODY.PEEK[HEADER]", "BODY[HEADER] " + literal(header_only)},
      {2, "BODY.PEEK[HEADER.FIELDS (SUBJECT)]",
       "BODY[HEADER.FIELDS (SUBJECT)] " + literal("Subject: only a header\r\n")},
      {2, "BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT)]",
       "BODY[HEADER.FIELDS.NOT (SUBJECT)] " + literal("From: a@x.example\r\n")},
      {2, "BODY.PEEK[TEXT]", "BODY[TEXT] \"\""},
      {3, "BODY.PEEK[HEADER]", "BODY[HEADER] " + literal(header_unended)},
      {3, "BODY.PEEK[HEADER.FIELDS (FROM)]",
       "BODY[HEADER.FIELDS (FROM)] " + literal("From: a@x.example\r\n")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.items);
    const std::string r =
        c->command("f", "FETCH " + std::to_string(k.msg) + " (" + std::string(k.items) + ")");
    EXPECT_TRUE(has(r, k.want + ")\r\nf OK")) << r;
  }
}

// Parts of two messages fetched in turn, in one command and in several: each from its own text.
TEST_F(ImapSessionTest, PartsOfMessagesFetchedInTurn) {
  std::string other = kMixed;
  // The new text is one byte shorter and differs from the first letter on, so both the size and
  // the bytes show which message an answer came from.
  other.replace(other.find("See attached."), 13, "Other words.");
  account_->import(kMixed);
  account_->import(other);
  auto c = logged_in();
  // Going back and forth between the messages would show text left over from the fetch before.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(has(c->command("a", "FETCH 1 BODY.PEEK[1]"), literal("See attached.")));
    EXPECT_TRUE(has(c->command("b", "FETCH 2 BODY.PEEK[1]"), literal("Other words.")));
  }
  const std::string both = c->command("c", "FETCH 1:2 (BODY.PEEK[1]<0.5> BODY.PEEK[2.TEXT])");
  EXPECT_TRUE(has(both, "* 1 FETCH (BODY[1]<0> {5}\r\nSee a BODY[2.TEXT] {11}\r\nInner body.)"))
      << both;
  EXPECT_TRUE(has(both, "* 2 FETCH (BODY[1]<0> {5}\r\nOther BODY[2.TEXT] {11}\r\nInner body.)"))
      << both;
}

TEST_F(ImapSessionTest, PartialFetchesUpToTheSizeGiveBackTheExactBytes) {
  const std::string big = big_message(700000);  // several send blocks
  account_->import(big);
  auto c = logged_in();
  const std::string size = c->command("a", "UID FETCH 1 (RFC822.SIZE)");
  ASSERT_TRUE(has(size, "RFC822.SIZE " + std::to_string(big.size()))) << size;
  std::string got;
  const std::size_t chunk = 65536;
  // Steps through the message as a client that loads in chunks does. For a little over 700000
  // bytes that takes 11 fetches; the last starts at 655360, asks for 65536 and gets just what is
  // left.
  for (std::size_t o = 0; o < big.size(); o += chunk) {
    const std::string r = c->command(
        "p", "UID FETCH 1 (BODY.PEEK[]<" + std::to_string(o) + "." + std::to_string(chunk) + ">)");
    const std::string head = "BODY[]<" + std::to_string(o) + "> {";
    const std::size_t at = r.find(head);
    // Has to be fatal: the lines below compute positions from this one.
    ASSERT_NE(std::string::npos, at) << r.substr(0, 200);
    const std::size_t n = std::stoul(r.substr(at + head.size()));
    EXPECT_EQ(std::min(chunk, big.size() - o), n);
    // The data starts three bytes after the brace, past "}\r\n". Searching from the start of the
    // section name finds this literal's own brace.
    got += r.substr(r.find("}\r\n", at) + 3, n);
  }
  // Compared as a truth value, so that a failure doesn't print both texts of some 700 kB.
  EXPECT_TRUE(got == big) << "the chunks rebuild the message";
  EXPECT_TRUE(
      has(c->command("e", "UID FETCH 1 (BODY.PEEK[]<" + std::to_string(big.size()) + ".100>)"),
          "BODY[]<" + std::to_string(big.size()) + "> \"\""));
  const std::string whole = c->command("w", "FETCH 1 BODY.PEEK[]");
  EXPECT_TRUE(has(whole, "BODY[] " + literal(big) + ")\r\nw OK")) << "whole, streamed";
  const std::string text = c->command("t", "FETCH 1 BODY.PEEK[TEXT]<10.20>");
  // The text section starts after the blank line, so the four bytes of "\r\n\r\n" are skipped. The
  // offsets in BODY[TEXT]<10.20> count from there, not from the start of the message.
  const std::size_t body = big.find("\r\n\r\n") + 4;
  EXPECT_TRUE(has(text, "BODY[TEXT]<10> " + literal(big.substr(body + 10, 20)))) << text;
}

// A header of exactly n bytes, its empty line included.
std::string header_of_length(std::size_t n) {
  std::string h = "Subject: s\r\n";
  while (n - h.size() - 2 > 90) h += "X-Pad: " + std::string(71, 'a') + "\r\n";
  h += "X-End: " + std::string(n - h.size() - 2 - 9, 'b') + "\r\n";
  return h + "\r\n";
}

// The header is read from the file on its own, in blocks: wherever its empty line falls (across
// the end of a block, past what is read that way, nowhere), HEADER and TEXT split the text there.
TEST_F(ImapSessionTest, HeaderAndTextSplitAtTheEmptyLineWhereverItFalls) {
  std::vector<std::string> texts = {"\r\nOnly a body.\r\n", "Subject: no body\r\nX-A: b\r\n"};
  for (std::size_t n : {8191, 8192, 8193, 8194, 8195, 8196, 16387, 300000})
    texts.push_back(header_of_length(n) + "Body.\r\n");
  for (const std::string& t : texts) account_->import(t);
  auto c = logged_in();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const std::size_t end = t.starts_with("\r\n") ? 2
                            : t.find("\r\n\r\n") == std::string::npos ? t.size()
                                                                       : t.find("\r\n\r\n") + 4;
    SCOPED_TRACE("header of " + std::to_string(end) + " bytes");
    const std::string seq = std::to_string(i + 1);
    const std::string r =
        c->command("h", "FETCH " + seq + " (BODY.PEEK[HEADER] BODY.PEEK[TEXT] RFC822.HEADER)");
    EXPECT_TRUE(has(r, "BODY[HEADER] " + literal(t.substr(0, end)) + " BODY[TEXT] " +
                           (end == t.size() ? "\"\"" : literal(t.substr(end))) +
                           " RFC822.HEADER " + literal(t.substr(0, end)) + ")\r\nh OK"))
        << r.substr(0, 300);
    const std::string f = c->command("f", "FETCH " + seq + " BODY.PEEK[HEADER.FIELDS (SUBJECT)]");
    EXPECT_TRUE(has(f, t.starts_with("\r\n") ? "{2}\r\n\r\n)" : "Subject: ")) << f.substr(0, 300);
  }
}

// A client that hangs up in the middle of a large literal ends its session alone: the send
// to the closed connection raises no SIGPIPE that would end the process (this test's too).
TEST_F(ImapSessionTest, HangingUpInTheMiddleOfALiteralEndsOnlyThatSession) {
  // 8 MiB is far more than the socket buffers take, so the server is still sending when the client
  // leaves.
  account_->import(big_message(8 << 20));
  {
    auto c = logged_in();
    c->send("a FETCH 1 BODY.PEEK[]\r\n");
    EXPECT_TRUE(c->read_some());  // the answer has begun
  }  // the client hangs up in the middle of it; its end joins the session's thread
  auto again = logged_in();
  EXPECT_TRUE(has(again->command("b", "UID FETCH 1 (RFC822.SIZE)"), "b OK"));
}

TEST_F(ImapSessionTest, NonPeekFetchesSetSeenAndSaySo) {
  static const struct {
    const char* open;
    const char* items;
    bool sets_seen;
  } cases[] = {
      {"SELECT INBOX", "BODY[TEXT]", true},
      {"SELECT INBOX", "RFC822", true},
      {"SELECT INBOX", "RFC822.TEXT", true},
      {"SELECT INBOX", "BODY[1]", true},
      {"SELECT INBOX", "BODY.PEEK[TEXT]", false},
      {"SELECT INBOX", "RFC822.HEADER", false},
      {"SELECT INBOX", "(RFC822.SIZE ENVELOPE)", false},
      {"EXAMINE INBOX", "BODY[TEXT]", false},
  };
  account_->import(kPlain);
  account_->claim_recent(STORE_INBOX, 1);  // an earlier session was told of it: not \Recent here
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.open) + " " + k.items);
    ASSERT_TRUE(account_->store().change_flags({1}, store_change::set, 0, {}));
    account_->poke();
    auto c = logged_in(k.open);
    const std::string r = c->command("f", "FETCH 1 "s + k.items);
    EXPECT_EQ(k.sets_seen, has(r, "FLAGS (\\Seen)")) << r;
    EXPECT_TRUE(has(r, "f OK")) << r;
    EXPECT_EQ(k.sets_seen, (account_->store().find(1)->flags & STORE_SEEN) != 0);
    // Asked for, FLAGS is given once, with \Seen.
    if (k.sets_seen) {
      account_->store().change_flags({1}, store_change::set, 0, {});
      account_->poke();
      c->command("n", "NOOP");
      const std::string twice = c->command("g", "FETCH 1 (FLAGS "s + k.items + ")");
      EXPECT_EQ(twice.find("FLAGS"), twice.rfind("FLAGS")) << twice;
    }
  }
}

TEST_F(ImapSessionTest, MessagesTheStoreLostAreLeftOutOfAFetch) {
  import_three();
  auto c = logged_in();
  // Another party expunges message 2 behind this session's back.
  account_->store().change_flags({2}, store_change::add, STORE_DELETED, {});
  account_->store().expunge({2}, store_expunge::by_client);
  account_->poke();
  const std::string r = c->command("f", "FETCH 1:3 (UID RFC822.SIZE)");
  EXPECT_TRUE(has(r, "* 1 FETCH (UID 1")) << r;
  EXPECT_TRUE(has(r, "* 3 FETCH (UID 3")) << r;
  EXPECT_FALSE(has(r, "* 2 FETCH")) << r;
  // An EXPUNGE renumbers all later messages, so it may not come while the client is using sequence
  // numbers in a FETCH, STORE or SEARCH. The tagged NO further down tells the client that
  // something was missing.
  EXPECT_FALSE(has(r, "EXPUNGE")) << "no EXPUNGE during FETCH: " << r;
  EXPECT_TRUE(has(r, "f NO")) << r;
  const std::string s = c->command("s", "SEARCH ALL");
  EXPECT_TRUE(has(s, "* SEARCH 1 3\r\n")) << "numbers stay until announced: " << s;
  EXPECT_FALSE(has(s, "EXPUNGE")) << s;
  // NOOP uses no numbers, so the pending removal can be announced here. From then on UID 3 is
  // message 2, as the last check shows.
  const std::string n = c->command("n", "NOOP");
  EXPECT_TRUE(has(n, "* 2 EXPUNGE\r\nn OK")) << n;
  EXPECT_TRUE(has(c->command("f2", "FETCH 2 (UID)"), "* 2 FETCH (UID 3)"));
}

// A session shows messages from the store's shared listing and from copies of its own (what it
// changed itself, what is gone and not yet announced); each update brings it up to the store.
TEST_F(ImapSessionTest, EachSessionShowsItsOwnChangesAndWhatIsGoneUntilItsExpunge) {
  import_three();
  auto a = logged_in();
  auto b = logged_in();
  a->command("k", "STORE 1 +FLAGS.SILENT ($Mine)");
  b->command("s", "STORE 3 -FLAGS.SILENT (\\Answered)");
  const std::string seen = a->command("q", "SEARCH KEYWORD $Mine");
  EXPECT_EQ("* 3 FETCH (UID 3 FLAGS ())\r\n* SEARCH 1\r\nq OK SEARCH completed\r\n", seen)
      << "its own change is no news to it";

  b->command("d", "STORE 1 +FLAGS.SILENT (\\Deleted)");
  b->command("x", "EXPUNGE");
  EXPECT_EQ("* SEARCH 2 3\r\nq OK SEARCH completed\r\n", a->command("q", "SEARCH ALL"))
      << "its number kept until its EXPUNGE may be told";
  EXPECT_EQ("* 1 EXPUNGE\r\nn OK NOOP completed\r\n", a->command("n", "NOOP"));
  EXPECT_EQ(
      "* 1 FETCH (UID 2 FLAGS (\\Seen \\Flagged))\r\n* 2 FETCH (UID 3 FLAGS ())\r\n"
      "f OK FETCH completed\r\n",
      a->command("f", "FETCH 1:2 (UID FLAGS)"));
}

// A spool file the store finds damaged is the account's to mend: the FETCH or SEARCH that met
// it waits for that and reads the mended text; one the account cannot mend is left out of the
// answer as a lost one.
TEST_F(ImapSessionTest, ADamagedSpoolFileIsReadOnceTheAccountMendsIt) {
  import_three();
  const std::string path = account_->store().find(2)->spool_path;
  const std::string text = toolkit_read_file(path);
  std::atomic<bool> can_mend{false};
  account_->on_mend = [&](std::uint32_t uid) {
    if (!can_mend || uid != 2) return false;
    std::ofstream(path, std::ios::binary) << text;
    return true;
  };
  auto c = logged_in();
  std::filesystem::remove(path);
  std::string r = c->command("f", "FETCH 1:3 (BODY.PEEK[TEXT])");
  EXPECT_TRUE(has(r, "* 1 FETCH")) << r;
  EXPECT_TRUE(has(r, "* 3 FETCH")) << r;
  EXPECT_FALSE(has(r, "* 2 FETCH")) << r;
  EXPECT_TRUE(has(r, "f NO Some messages are no longer available")) << r;
  EXPECT_EQ(1, account_->mends);

  can_mend = true;
  r = c->command("g", "FETCH 2 (BODY.PEEK[TEXT])");
  EXPECT_TRUE(has(r, "* 2 FETCH (BODY[TEXT] {" + std::to_string(kMixedBody.size()) + "}\r\n" +
                         kMixedBody + ")\r\ng OK"))
      << r;
  std::filesystem::remove(path);
  EXPECT_TRUE(has(c->command("s", "SEARCH BODY Inner"), "* SEARCH 2\r\ns OK"));
  EXPECT_EQ(3, account_->mends);
  // A message that is not damaged but gone asks for no mend.
  EXPECT_TRUE(has(c->command("h", "UID FETCH 9 (BODY.PEEK[])"), "h OK"));
  EXPECT_EQ(3, account_->mends);
}

// Header sections of the message are answered from the header the store keeps, the same
// bytes with or without the spool file; what needs more of the text still reads the file, and
// so does a header too long for the store to keep.
TEST_F(ImapSessionTest, HeaderSectionsAndHeaderKeysAreAnsweredFromTheStoreWithoutTheSpoolFile) {
  import_three();
  const std::string long_header =
      "Subject: long\r\nX-Long: " + std::string(STORE_HEADER_MAX, 'x') + "\r\n\r\nbody\r\n";
  account_->import(long_header);
  std::vector<std::string> paths;
  for (std::uint32_t uid : {1, 2, 3, 4}) paths.push_back(account_->store().find(uid)->spool_path);
  static const char* const fetches[] = {
      "FETCH 1:3 (BODY.PEEK[HEADER])",
      "FETCH 1:3 (BODY.PEEK[HEADER.FIELDS (Subject From)])",
      "FETCH 1:3 (BODY.PEEK[HEADER.FIELDS.NOT (Subject)])",
      "FETCH 1:3 (RFC822.HEADER)",
      "FETCH 1:3 (BODY.PEEK[HEADER]<5.20> BODY.PEEK[HEADER.FIELDS (Date)]<0.1>)",
      "FETCH 3,2,2,1 (BODY.PEEK[HEADER])",
  };
  // Header keys of SEARCH read the kept headers too.
  static const char* const searches[] = {
      "SEARCH 1:3 HEADER Subject \"\"",
      "SEARCH 1:3 FROM @ NOT HEADER X-None \"\"",
  };
  auto c = logged_in();
  std::vector<std::string> with_files, searched;
  for (const char* f : fetches) with_files.push_back(c->command("f", f));
  for (const char* q : searches) searched.push_back(c->command("s", q));
  for (const std::string& p : paths) std::filesystem::remove(p);
  for (std::size_t i = 0; i < std::size(fetches); ++i) {
    SCOPED_TRACE(fetches[i]);
    const std::string r = c->command("f", fetches[i]);
    EXPECT_TRUE(has(r, "* 3 FETCH") && has(r, "f OK")) << r;
    EXPECT_EQ(with_files[i], r);
  }
  for (std::size_t i = 0; i < std::size(searches); ++i) {
    SCOPED_TRACE(searches[i]);
    EXPECT_TRUE(has(searched[i], "* SEARCH 1 2 3\r\n")) << searched[i];
    EXPECT_EQ(searched[i], c->command("s", searches[i]));
  }
  EXPECT_EQ(0, account_->mends);
  // The text, a part and the header kept nowhere but in the file need the file.
  for (const char* need : {"1 (BODY.PEEK[HEADER] BODY.PEEK[TEXT])", "2 (BODY.PEEK[1])",
                           "4 (BODY.PEEK[HEADER.FIELDS (Subject)])"}) {
    SCOPED_TRACE(need);
    const std::string r = c->command("g", std::string("FETCH ") + need);
    EXPECT_EQ("g NO Some messages are no longer available; the others were sent\r\n", r);
  }
}

TEST_F(ImapSessionTest, SequenceNumbersBeyondTheMailboxAreRefused) {
  import_three();
  auto c = logged_in();
  EXPECT_TRUE(has(c->command("a", "FETCH 4 FLAGS"), "a BAD"));
  EXPECT_TRUE(has(c->command("b", "FETCH 2:* FLAGS"), "b OK"));
  EXPECT_TRUE(has(c->command("s", "SEARCH 2:4"), "s BAD"));
  EXPECT_TRUE(has(c->command("s", "SEARCH NOT 4"), "s BAD"));
  EXPECT_TRUE(has(c->command("s", "UID SEARCH UID 9:10"), "* SEARCH\r\ns OK"));
  EXPECT_TRUE(has(c->command("p", "COPY 2:4 Archive"), "p BAD"));
  EXPECT_TRUE(has(c->command("m", "MOVE 4 Archive"), "m BAD"));
  EXPECT_EQ("p OK COPY completed\r\n", c->command("p", "UID COPY 9 Archive"))
      << "absent UIDs copy nothing";
  // UIDs that do not exist are simply not there; "n:*" still names the highest.
  EXPECT_EQ("b OK FETCH completed\r\n", c->command("b", "UID FETCH 10:20 FLAGS"));
  EXPECT_TRUE(has(c->command("c", "UID FETCH 10:* FLAGS"), "* 3 FETCH (UID 3 FLAGS"));
}

// A message is \Recent in exactly one session: the first SELECT told of it. EXAMINE shows it
// without taking it; STATUS counts what no session has taken yet.
TEST_F(ImapSessionTest, RecentBelongsToOneSession) {
  import_three(true);
  auto ex = logged_in("EXAMINE INBOX");
  EXPECT_EQ("* SEARCH 1 2 3\r\nr OK SEARCH completed\r\n", ex->command("r", "SEARCH RECENT"));
  auto other = logged_in(nullptr);
  EXPECT_TRUE(has(other->command("s", "STATUS INBOX (RECENT)"), "(RECENT 3)"));
  const std::string first = other->command("a", "SELECT INBOX");
  EXPECT_TRUE(has(first, "* 3 RECENT")) << first;
  auto second = logged_in(nullptr);
  const std::string late = second->command("b", "SELECT INBOX");
  EXPECT_TRUE(has(late, "* 0 RECENT")) << late;
  EXPECT_TRUE(has(second->command("s", "STATUS INBOX (RECENT)"), "(RECENT 0)"));

  account_->import("From: f@example.com\r\nSubject: new\r\n\r\nnew\r\n");
  account_->poke();
  const std::string told = second->command("n", "NOOP");
  EXPECT_TRUE(has(told, "* 4 EXISTS\r\n* 1 RECENT\r\n")) << told;
  const std::string not_told = other->command("n", "NOOP");
  EXPECT_TRUE(has(not_told, "* 4 EXISTS\r\n* 3 RECENT\r\n")) << not_told;
  static const struct {
    const char* search;
    const char* in_first;
    const char* in_second;
  } cases[] = {
      {"SEARCH RECENT", "* SEARCH 1 2 3", "* SEARCH 4"},
      {"SEARCH NEW", "* SEARCH 1 3", "* SEARCH 4"},  // recent and not \Seen
      {"SEARCH OLD", "* SEARCH 4", "* SEARCH 1 2 3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.search);
    EXPECT_TRUE(has(other->command("k", k.search), std::string(k.in_first) + "\r\n"));
    EXPECT_TRUE(has(second->command("k", k.search), std::string(k.in_second) + "\r\n"));
  }
  EXPECT_TRUE(has(second->command("f", "FETCH 4 FLAGS"), "FLAGS (\\Recent)"));
  EXPECT_TRUE(has(other->command("f", "FETCH 4 FLAGS"), "FLAGS ()"));
}

TEST_F(ImapSessionTest, StarInAnEmptyMailboxIsRefused) {
  auto c = logged_in();
  static const char* const refused[] = {"FETCH * FLAGS", "FETCH 1:* FLAGS",
                                        "STORE * +FLAGS (\\Seen)", "SEARCH *",
                                        "SEARCH OR 1 SEEN", "SEARCH NOT 2:*",
                                        "COPY * Archive", "MOVE 1 Archive"};
  for (const char* cmd : refused) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(has(c->command("a", cmd), "a BAD")) << "no message is numbered in it";
  }
  EXPECT_EQ("u OK FETCH completed\r\n", c->command("u", "UID FETCH 1:* FLAGS"))
      << "UID sets keep their own rule";
}

// ---- STORE, EXPUNGE and a second session -------------------------------------------------

TEST_F(ImapSessionTest, StoreAndExpungeReachASecondSession) {
  import_three();
  auto a = logged_in();
  auto b = logged_in();

  // Flags come back in the server's own order, \Seen before \Deleted, whatever order the client
  // used.
  EXPECT_EQ("* 1 FETCH (FLAGS (\\Seen \\Deleted))\r\nt OK STORE completed\r\n",
            a->command("t", "STORE 1 +FLAGS (\\Deleted \\Seen)"));
  // A new keyword joins FLAGS at once.
  EXPECT_EQ(
      "* 2 FETCH (FLAGS (\\Seen $Work) UID 2)\r\n"
      "* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Work)\r\n"
      "u OK STORE completed\r\n",
      a->command("u", "UID STORE 2 FLAGS ($Work \\Seen)"));
  // A .SILENT change gives this session no FETCH line; the other session still hears of it below.
  EXPECT_EQ("v OK STORE completed\r\n", a->command("v", "STORE 3 -FLAGS.SILENT (\\Answered)"));
  // A client may invent keywords like $Work, but a name with a backslash is reserved for the
  // system flags, so an unknown one is refused.
  EXPECT_TRUE(has(a->command("w", "STORE 1 +FLAGS (\\Bogus)"), "w BAD"));

  // B learns of every change at its next command, EXPUNGE only where it may.
  const std::string n = b->command("n", "NOOP");
  // The second session gets the enlarged list of flags too, and just once.
  EXPECT_TRUE(has(n, "* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft $Work)")) << n;
  EXPECT_EQ(n.find("* FLAGS"), n.rfind("* FLAGS")) << n;
  // These reports carry the UID, unlike the answer to STORE by sequence number above.
  EXPECT_TRUE(has(n, "* 1 FETCH (UID 1 FLAGS (\\Seen \\Deleted))")) << n;
  EXPECT_TRUE(has(n, "* 2 FETCH (UID 2 FLAGS (\\Seen $Work))")) << n;
  EXPECT_TRUE(has(n, "* 3 FETCH (UID 3 FLAGS ())")) << n;

  EXPECT_EQ("* 1 EXPUNGE\r\nx OK EXPUNGE completed\r\n", a->command("x", "EXPUNGE"));
  EXPECT_EQ(1, account_->expunges);
  auto queue = account_->store().deletion_queue();
  ASSERT_TRUE(queue);
  EXPECT_EQ(1u, queue->size()) << "the site deletion is queued";

  // For this session message 1 is gone from the store but not yet announced, so it keeps its old
  // number and the answer may not mention the removal.
  const std::string f = b->command("f", "FETCH 1 (UID)");
  EXPECT_FALSE(has(f, "EXPUNGE")) << f;
  const std::string uf = b->command("g", "UID FETCH 3 (UID)");
  EXPECT_TRUE(has(uf, "* 1 EXPUNGE\r\n* 2 FETCH (UID 3)\r\n"))
      << "a UID command may announce it, and numbers after it: " << uf;
}

TEST_F(ImapSessionTest, UidExpungeCloseAndUnselect) {
  import_three();
  auto c = logged_in();
  c->command("d", "STORE 1:3 +FLAGS.SILENT (\\Deleted)");
  // All three messages are marked \Deleted, but only the UID named goes; the other two stay for
  // the checks below.
  EXPECT_EQ("* 2 EXPUNGE\r\nu OK EXPUNGE completed\r\n", c->command("u", "UID EXPUNGE 2"));
  EXPECT_TRUE(has(c->command("n", "UNSELECT"), "n OK"));
  EXPECT_EQ(2u, account_->store().list()->size()) << "UNSELECT expunges nothing";

  EXPECT_TRUE(has(c->command("e", "EXAMINE INBOX"), "e OK"));
  // Two messages are still marked \Deleted here, so only the read-only mailbox keeps them from
  // being expunged.
  EXPECT_TRUE(has(c->command("x", "EXPUNGE"), "x NO"));
  EXPECT_TRUE(has(c->command("s", "STORE 1 +FLAGS (\\Seen)"), "s NO"));
  EXPECT_EQ("c OK CLOSE completed\r\n", c->command("c", "CLOSE"));
  EXPECT_EQ(2u, account_->store().list()->size()) << "CLOSE of EXAMINE expunges nothing";

  EXPECT_TRUE(has(c->command("s", "SELECT INBOX"), "s OK"));
  // In a mailbox opened for writing, CLOSE removes the marked messages but sends no EXPUNGE lines,
  // since the client is leaving the mailbox anyway.
  EXPECT_EQ("c OK CLOSE completed\r\n", c->command("c", "CLOSE")) << "silent";
  EXPECT_EQ(0u, account_->store().list()->size());
}

// ---- SEARCH ------------------------------------------------------------------------------

TEST_F(ImapSessionTest, SearchKeys) {
  import_three();
  account_->store().change_flags({3}, store_change::add, STORE_DELETED | STORE_DRAFT, {"$Later"});
  auto c = logged_in();
  static const struct {
    const char* key;
    const char* seqs;
  } cases[] = {
      {"ALL", " 1 2 3"},
      {"SEEN", " 2"},
      {"UNSEEN", " 1 3"},
      {"UNSEEN NOT DELETED", " 1"},
      {"FLAGGED", " 2"},
      {"UNFLAGGED", " 1 3"},
      {"ANSWERED", " 3"},
      {"UNANSWERED", " 1 2"},
      {"DELETED", " 3"},
      {"UNDELETED", " 1 2"},
      {"DRAFT", " 3"},
      {"UNDRAFT", " 1 2"},
      {"KEYWORD $later", " 3"},
      {"UNKEYWORD $Later", " 1 2"},
      {"NEW", ""},
      {"RECENT", ""},
      {"OLD", " 1 2 3"},
      {"2:3", " 2 3"},
      {"*", " 3"},
      {"UID 1,3", " 1 3"},
      {"UID 3:*", " 3"},
      {"OR 1 FLAGGED", " 1 2"},
      {"NOT (OR 1 2)", " 3"},
      {"1 OR 2 3", ""},
      {"(SEEN FLAGGED) OR ANSWERED UNDRAFT", " 2"},
      {"FROM alice", " 1"},
      {"FROM CAROL@EXAMPLE", " 2"},
      {"TO bob", " 1 2"},
      {"CC dave", " 2"},
      {"BCC dave", ""},
      {"SUBJECT quarterly", " 2"},
      {"SUBJECT \"big one\"", " 3"},
      {"HEADER Message-ID <m1@", " 1"},
      {"HEADER MIME-Version \"\"", " 2"},
      {"BODY \"this is the BODY\"", " 1"},
      {"BODY Hello", " 1"},  // and not message 1's subject alone
      {"BODY \"Subject: Hello\"", ""},
      {"TEXT \"Subject: Hello\"", " 1"},
      {"TEXT \"inner body\"", " 2"},
      {"TEXT \"line at 299\"", " 3"},
      {"LARGER 1000", " 3"},
      {"SMALLER 1000", " 1 2"},
      {"SMALLER 255", " 1"},  // message 1 has 254 bytes
      {"SMALLER 254", ""},
      {"LARGER 254", " 2 3"},
      // INTERNALDATE in its own zone (+0100): 3-Mar-2020 11:00, 15-Apr-2020 13:00, 20-May-2020.
      {"SINCE 15-Apr-2020", " 2 3"},
      {"ON 15-Apr-2020", " 2"},
      {"BEFORE 15-Apr-2020", " 1"},
      {"BEFORE 1-Jan-2000", ""},
      // Date: headers: 2-Mar-2020, 15-Apr-2020, none.
      {"SENTON 2-Mar-2020", " 1"},
      {"SENTBEFORE 1-Apr-2020", " 1"},
      {"SENTSINCE 2-Mar-2020", " 1 2"},
      {"CHARSET UTF-8 FROM alice", " 1"},
      {"CHARSET US-ASCII SUBJECT hello", " 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ("* SEARCH"s + k.seqs + "\r\nq OK SEARCH completed\r\n",
              c->command("q", "SEARCH "s + k.key));
  }
  EXPECT_TRUE(has(c->command("q", "SEARCH CHARSET X-NO-SUCH-CHARSET FROM alice"),
                  "q NO [BADCHARSET (UTF-8 US-ASCII)]"));
  EXPECT_TRUE(has(c->command("q", "SEARCH FROB"), "q BAD"));
}

// A needle that nearly matches everywhere in a text of one letter: a naive search would take
// hours, a linear one no time.
TEST_F(ImapSessionTest, TextSearchesStayLinear) {
  // About a million start positions, each matching 30000 letters before the final b fails, would
  // cost a plain search some 31 thousand million comparisons.
  account_->import("Subject: a\r\n\r\n" + std::string(1 << 20, 'a') + "\r\n");
  auto c = logged_in();
  // Capital letters against a text in small ones, so that ignoring case is part of what has to
  // stay fast. Without its last letter the same needle is found, which shows that the search does
  // look at the text.
  const std::string needle = std::string(30000, 'A') + "b";
  EXPECT_EQ("* SEARCH\r\nq OK SEARCH completed\r\n",
            c->command("q", "SEARCH BODY \"" + needle + "\""));
  EXPECT_EQ("* SEARCH 1\r\nq OK SEARCH completed\r\n",
            c->command("q", "SEARCH TEXT \"" + needle.substr(0, 30000) + "\""));
}

TEST_F(ImapSessionTest, UidSearchAnswersUids) {
  import_three();
  auto c = logged_in();
  c->command("d", "STORE 1 +FLAGS (\\Deleted)");
  c->command("x", "EXPUNGE");  // UIDs 2 and 3 are now messages 1 and 2
  // Plain numbers in UID SEARCH are still sequence numbers; only the results are UIDs. After the
  // removal, "UID SEARCH 2" means the second message and answers UID 3, while "SEARCH UID 3"
  // answers its sequence number 2.
  EXPECT_EQ("* SEARCH 2 3\r\nu OK SEARCH completed\r\n", c->command("u", "UID SEARCH ALL"));
  EXPECT_EQ("* SEARCH 3\r\nu OK SEARCH completed\r\n", c->command("u", "UID SEARCH 2"));
  EXPECT_EQ("* SEARCH 2\r\nu OK SEARCH completed\r\n", c->command("u", "SEARCH UID 3"));
}

// Messages whose words are only found decoded: encoded words in the header, base64 and
// quoted-printable parts, charsets other than UTF-8.
void import_encoded(imap_fake_account& a) {
  a.import(  // 1
      "From: =?utf-8?b?SsO8cmdlbiBHcm/Dnw==?= <jg@example.com>\r\n"
      "To: =?iso-8859-1?q?J=F6rg?= <jo@example.com>\r\n"
      "Subject: =?iso-8859-1?q?Z=FCrich?=\r\n"
      "\r\n"
      "plain body\r\n");
  a.import(  // 2
      "From: b@example.com\r\n"
      "Subject: =?utf-8?q?Gr=C3?=\r\n =?utf-8?q?=BC=C3=9Fe_aus_Z=C3=BCrich?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "VGhlIHNlY3JldHdvcmQgaXMgaGVyZS4NCg==\r\n"
      "--b\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "Stra=DFe, soft=\r\nbreak, caf=E9\r\n"
      "--b--\r\n");
  a.import(  // 3
      "From: c@example.com\r\n"
      "Subject: =?koi8-r?b?8NLJ18XU?=\r\n"
      "Content-Type: text/plain; charset=x-no-such-charset\r\n"
      "\r\n"
      "raw \xFC bytes\r\n");
  a.import(  // 4
      "From: d@example.com\r\n"
      "Subject: files\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Type: image/png\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "UE5HiQDDnCBBdHRhY2hlZFdvcmQg/w==\r\n"  // "PNG\x89\0Ü AttachedWord \xFF"
      "--b--\r\n");
}

TEST_F(ImapSessionTest, SearchMatchesTheDecodedText) {
  import_encoded(*account_);
  auto c = logged_in();
  static const struct {
    const char* key;
    const char* seqs;
  } cases[] = {
      {"SUBJECT \"Z\xC3\xBCrich\"", " 1 2"},
      {"SUBJECT \"z\xC3\x9CRICH\"", " 1 2"},
      {"SUBJECT \"Grüße aus\"", " 2"},  // a character cut between two words
      {"SUBJECT \"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2\"", " 3"},  // ПРИВЕТ in KOI8-R
      {"SUBJECT iso-8859-1", ""},  // the encoded word as written is no longer matched
      {"FROM \"j\xC3\xBCrgen gro\xC3\x9F\"", " 1"},
      {"FROM jg@example", " 1"},
      {"TO \"J\xC3\xB6rg\"", " 1"},
      {"HEADER Subject \"Z\xC3\xBCrich\"", " 1 2"},
      {"BODY secretword", " 2"},
      {"BODY SECRETWORD", " 2"},
      {"BODY VGhlIHNlY3Jl", ""},  // the base64 text itself
      {"BODY softbreak", " 2"},
      {"BODY \"Straße\"", " 2"},
      {"BODY \"caf\xC3\x89\"", " 2"},
      {"BODY \"raw \xFC\"", " 3"},  // an unknown charset: its bytes as written
      {"TEXT \"Subject: Z\xC3\xBCrich\"", " 1"},
      {"TEXT secretword", " 2"},
      {"BODY \"Z\xC3\xBCrich\"", ""},
      {"OR BODY secretword BODY softbreak", " 2"},
      {"BODY secretword NOT BODY softbreak", ""},
      {"CHARSET UTF-8 SUBJECT {7}\r\nZ\xC3\xBCrich", " 1 2"},
      {"CHARSET ISO-8859-1 SUBJECT {6}\r\nZ\xFCrich", " 1 2"},
      {"CHARSET KOI8-R SUBJECT {6}\r\n\xF0\xD2\xC9\xD7\xC5\xD4", " 3"},
      {"CHARSET ISO-8859-1 BODY \"Stra\xDF\x65\"", " 2"},
      // The bytes of an attachment in no charset: ASCII in any case, and beyond it in any case
      // when the needle is.
      {"BODY attachedword", " 4"},
      {"TEXT ATTACHEDWORD", " 4"},
      {"BODY \"\xC3\x9C attachedword\"", " 4"},
      {"BODY \"\xC3\xBC ATTACHEDWORD\"", " 4"},
      {"BODY UE5HiQ", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    const std::string r = c->command("q", "SEARCH "s + k.key);
    EXPECT_TRUE(has(r, "* SEARCH"s + k.seqs + "\r\nq OK SEARCH completed\r\n")) << r;
  }
}

// A header larger than the part read as fields: the keys of every field up to there are
// answered from one reading of it, and TEXT still sees the rest as written.
TEST_F(ImapSessionTest, SearchAHugeHeader) {
  std::string m = "From: a@example.com\r\nSubject: =?utf-8?q?early_caf=C3=A9?=\r\n";
  while (m.size() < MIME_INDEXED_HEADER + 50000) m += "X-Filler: some filler text here\r\n";
  m += "X-Late: lateword\r\n\r\nbody\r\n";
  account_->import(m);
  auto c = logged_in();
  static const struct {
    std::string key;
    const char* seqs;
  } cases[] = {
      {"SUBJECT \"caf\xC3\xA9\"", " 1"},
      {"HEADER X-Late lateword", ""},
      {"TEXT lateword", " 1"},
      {"SUBJECT early TEXT lateword", " 1"},  // the header read in part first, then all of it
      {"BODY lateword", ""},
      {"NOT SUBJECT x", " 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ("* SEARCH"s + k.seqs + "\r\nq OK SEARCH completed\r\n",
              c->command("q", "SEARCH " + k.key));
  }
  std::string keys;
  for (int i = 0; i < 2000; ++i) keys += " SUBJECT early FROM a@example";
  EXPECT_EQ("* SEARCH 1\r\nq OK SEARCH completed\r\n", c->command("q", "SEARCH" + keys));
}

// The header sections of one FETCH share one reading of each message's header.
TEST_F(ImapSessionTest, HeaderSectionsOfSeveralMessagesInOneFetch) {
  import_three();
  auto c = logged_in();
  const std::string r = c->command(
      "f",
      "FETCH 1:2 (BODY.PEEK[HEADER.FIELDS (Subject)] BODY.PEEK[HEADER.FIELDS.NOT (Subject)] "
      "BODY.PEEK[HEADER.FIELDS (From)])");
  EXPECT_TRUE(
      has(r, "* 1 FETCH (BODY[HEADER.FIELDS (Subject)] " + literal("Subject: Hello there\r\n\r\n")))
      << r;
  EXPECT_TRUE(has(r, "BODY[HEADER.FIELDS (From)] " +
                         literal("From: Alice <alice@example.com>\r\n\r\n") + ")\r\n* 2 FETCH"))
      << r;
  EXPECT_TRUE(has(r, "* 2 FETCH (BODY[HEADER.FIELDS (Subject)] " +
                         literal("Subject: Quarterly report\r\n\r\n")))
      << r;
  EXPECT_TRUE(has(r, "BODY[HEADER.FIELDS (From)] " +
                         literal("From: Carol <carol@example.org>\r\n\r\n") + ")\r\nf OK"))
      << r;
  EXPECT_FALSE(has(r, "Subject: Hello there\r\nFrom")) << r;
}

// A search that runs past its deadline answers NO, and the next command is served.
TEST_F(ImapSessionTest, SearchStopsAtItsDeadline) {
  import_three();
  auto c = logged_in();
  // The search's 60 s become 0 ms; the autologout's 30 minutes still some 25 ms, so the NOOP
  // goes with the search.
  waits_shorten_for_tests(70000);
  const std::string r = c->command("q", "SEARCH TEXT nowhere\r\nn NOOP");
  waits_shorten_for_tests(1);
  EXPECT_TRUE(has(r, "q NO [LIMIT] The search took too long and was stopped\r\n")) << r;
  EXPECT_FALSE(has(r, "* SEARCH")) << r;
  EXPECT_TRUE(has(c->until("n "), "n OK NOOP completed")) << r;
}

// ---- Whole syncs ------------------------------------------------------------------------

TEST_F(ImapSessionTest, DesktopShapedFirstSync) {
  import_three();
  client c(backend_.get());
  c.greeting();
  EXPECT_TRUE(has(c.command("1", "capability"), "1 OK"));
  EXPECT_TRUE(has(c.command("2", "ID (\"name\" \"Thunderbird\" \"version\" \"115\")"), "* ID ("));
  EXPECT_TRUE(
      has(c.command("3", "authenticate PLAIN AGJvYkBleGFtcGxlLmNvbQBzZWNyZXQgcHc="), "3 OK"));
  EXPECT_TRUE(has(c.command("4", "namespace"), "* NAMESPACE"));
  EXPECT_TRUE(has(c.command("5", "list \"\" \"*\""), "INBOX"));
  const std::string sel = c.command("6", "select \"INBOX\"");
  EXPECT_TRUE(has(sel, "* 3 EXISTS")) << sel;
  // Compared in full, with the UID once per message although the client didn't list it.
  EXPECT_EQ(
      "* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS (\\Seen \\Flagged))\r\n"
      "* 3 FETCH (UID 3 FLAGS (\\Answered))\r\n7 OK FETCH completed\r\n",
      c.command("7", "UID fetch 1:* (FLAGS)"));
  const std::string heads = c.command(
      "8",
      "UID fetch 1:3 (UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (From To Cc Bcc Subject "
      "Date Message-ID Priority X-Priority References Newsgroups In-Reply-To Content-Type "
      "Reply-To)])");
  EXPECT_TRUE(has(heads, "* 1 FETCH (UID 1 RFC822.SIZE " + std::to_string(kPlain.size()) +
                             " FLAGS () BODY[HEADER.FIELDS (From To Cc Bcc Subject Date "
                             "Message-ID Priority X-Priority References Newsgroups In-Reply-To "
                             "Content-Type Reply-To)] {"))
      << heads;
  EXPECT_TRUE(has(heads,
                  "Subject: Hello there\r\nDate: Mon, 2 Mar 2020 09:00:00 +0100\r\n"
                  "Message-ID: <m1@example.com>\r\n\r\n)"))
      << heads;
  EXPECT_TRUE(has(heads, "* 3 FETCH (UID 3")) << heads;
  EXPECT_TRUE(has(c.command("9", "UID fetch 2 (UID RFC822.SIZE BODYSTRUCTURE)"),
                  "BODYSTRUCTURE ((\"text\" \"plain\""));
  // Asks for up to 10240 bytes of a message of 254; the answer is the whole message, with the true
  // size in its literal.
  const std::string body = c.command("10", "UID fetch 1 (UID RFC822.SIZE BODY.PEEK[]<0.10240>)");
  EXPECT_TRUE(has(body, "BODY[]<0> " + literal(kPlain))) << body;
  EXPECT_EQ(0u, account_->store().find(1)->flags) << "peeks leave \\Seen alone";
  // until() stops at the tagged line, so BYE has to come before it.
  EXPECT_TRUE(has(c.command("11", "logout"), "* BYE"));
  EXPECT_TRUE(c.closed());
}

TEST_F(ImapSessionTest, PhoneShapedSyncWithIdle) {
  import_three();
  client c(backend_.get());
  c.login();
  EXPECT_TRUE(has(c.command("1", "EXAMINE INBOX"), "1 OK [READ-ONLY]"));
  EXPECT_EQ("* SEARCH 1 3\r\n2 OK SEARCH completed\r\n",
            c.command("2", "UID SEARCH 1:3 SINCE 1-Mar-2020 NOT SEEN"));
  const std::string f =
      c.command("3",
                "UID FETCH 1,3 (UID FLAGS INTERNALDATE RFC822.SIZE "
                "BODY.PEEK[HEADER.FIELDS (date subject from content-type to cc)])");
  EXPECT_TRUE(has(f, "* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"03-Mar-2020 11:00:00 +0100\"")) << f;
  EXPECT_TRUE(has(c.command("4", "SELECT INBOX"), "4 OK [READ-WRITE]"));

  c.send("5 IDLE\r\n");
  // From here on the client may send only DONE; what the server sends comes without a request.
  EXPECT_EQ("+ idling\r\n", c.line());
  const std::string kNew = "From: Frank <frank@example.com>\r\nSubject: new\r\n\r\nnew mail\r\n";
  account_->import(kNew);
  // line() blocks until the session reports by itself, so this also shows that the import woke it.
  EXPECT_EQ("* 4 EXISTS\r\n", c.line());
  // A flag change by another party is announced too.
  account_->store().change_flags({1}, store_change::add, STORE_FLAGGED, {});
  account_->poke();
  // Uses until() because other untagged lines may come before this one.
  EXPECT_TRUE(has(c.until("* 1 FETCH"), "* 1 FETCH (UID 1 FLAGS (\\Flagged))"));
  c.send("DONE\r\n");
  EXPECT_TRUE(has(c.until("5 "), "5 OK IDLE terminated"));
  EXPECT_GT(account_->waits, 0);
  EXPECT_GT(account_->polls, 0) << "IDLE asks the account to poll";
  EXPECT_TRUE(has(c.command("6", "UID FETCH 4 (RFC822.SIZE)"),
                  "RFC822.SIZE " + std::to_string(kNew.size())));

  // Anything but DONE ends IDLE with BAD.
  c.send("7 IDLE\r\n");
  EXPECT_EQ("+ idling\r\n", c.line());
  // While idling, this line isn't run as a command. It ends IDLE, and the BAD is the answer to the
  // IDLE itself.
  c.send("7 NOOP\r\n");
  EXPECT_TRUE(c.line().starts_with("7 BAD"));
  EXPECT_TRUE(has(c.command("8", "NOOP"), "8 OK"));
}

// The account ends the sessions of a password that is no longer good: one in IDLE at once, one
// that waits for its client at its next command, which is not run. Each gets "* BYE" with the
// account's reason, then the close; a session let in afterwards goes on.
TEST_F(ImapSessionTest, ASessionTheAccountEndsSaysByeAndCloses) {
  import_three();
  auto idling = logged_in();
  auto waiting = logged_in();
  auto unselected = logged_in(nullptr);
  idling->send("i IDLE\r\n");
  EXPECT_EQ("+ idling\r\n", idling->line());
  const std::string why = "The password has been changed; log in with the new one";
  account_->end_sessions(why);
  EXPECT_EQ("* BYE " + why + "\r\n", idling->line());
  EXPECT_TRUE(idling->closed());

  auto after = logged_in();
  EXPECT_EQ("* BYE " + why + "\r\n", waiting->command("w", "UID STORE 1 +FLAGS (\\Deleted)"));
  EXPECT_TRUE(waiting->closed());
  EXPECT_EQ("* BYE " + why + "\r\n", unselected->command("u", "SELECT INBOX"));
  EXPECT_TRUE(unselected->closed());
  const std::string flags = after->command("a", "UID FETCH 1 (FLAGS)");
  EXPECT_TRUE(has(flags, "* 1 FETCH (UID 1 FLAGS ())")) << "the STORE was not run: " << flags;
  EXPECT_TRUE(has(after->command("b", "NOOP"), "b OK"));
}

TEST_F(ImapSessionTest, IdleWithoutAMailboxWaitsQuietly) {
  client c(backend_.get());
  c.login();
  c.send("i IDLE\r\n");
  EXPECT_EQ("+ idling\r\n", c.line());
  // Long enough for a session that doesn't really wait to go round far more than three times.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("DONE\r\n");
  EXPECT_EQ("i OK IDLE terminated\r\n", c.line());
  EXPECT_LE(account_->waits, 3) << "one wait until DONE, no busy loop";
}

// ---- Bad input ---------------------------------------------------------------------------

TEST_F(ImapSessionTest, BadInputGetsBadAndTheSessionGoesOn) {
  import_three();
  auto c = logged_in();
  // The text is a std::string because one row holds a NUL, at which a plain C string would end. An
  // empty line has no tag, so its BAD comes untagged. After the literal over the limit the server
  // has to pass over its 100000 bytes, or it would read them as commands.
  static const struct {
    std::string sent;
    const char* reply;
  } cases[] = {
      {"\r\n", "* BAD"},
      {"x\r\n", "x BAD"},
      {"x FROB\r\n", "x BAD"},
      {"x FETCH\r\n", "x BAD"},
      {"x FETCH 1 (FLAGS\r\n", "x BAD"},
      {"x FETCH 0 FLAGS\r\n", "x BAD"},
      {"x FETCH 1 BODY[9999999999999]\r\n", "x BAD"},
      {"x UID FROB 1\r\n", "x BAD"},
      {"x SEARCH ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((ALL"
       "))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))\r\n",
       "x BAD"},
      {"x \x01\xff\x80 junk\r\n", "x BAD"},
      // A field name is echoed in the answer, where no string may hold a NUL.
      {"x FETCH 1 BODY.PEEK[HEADER.FIELDS ({3}\r\na\0b)]\r\n"s, "x BAD"},
      {"x NOOP " + std::string(70000, 'a') + "\r\n", "x BAD"},  // over the line limit
      {"x LOGIN {100000+}\r\n" + std::string(100000, 'p') + " y\r\n", "x BAD"},
  };
  for (const auto& k : cases) {
    // Only the start of the text, so that the long rows don't fill the log.
    SCOPED_TRACE(k.sent.substr(0, 40));
    c->send(k.sent);
    // The first two characters, "x " or "* ", are enough to know the line that ends the answer.
    const std::string r = c->until(std::string(k.reply).substr(0, 2));
    EXPECT_TRUE(has(r, k.reply)) << r.substr(0, 200);
    // Also shows that the session is in step again: left-over bytes of the bad input would give
    // answers before this one.
    EXPECT_TRUE(has(c->command("ok", "NOOP"), "ok OK")) << "still serving";
  }
  // A synchronising literal over the limit gets no "+": the client never sends it.
  c->send("y LOGIN {100000}\r\n");
  EXPECT_TRUE(c->line().starts_with("y BAD"));
  EXPECT_TRUE(has(c->command("ok", "NOOP"), "ok OK"));
}

// Commands made of random pieces of IMAP syntax: each gets its tagged answer, and the session
// serves the next command (run under the sanitizers, any fault in between shows too).
TEST_F(ImapSessionTest, RandomCommandsNeverBreakTheSession) {
  import_three();
  auto c = logged_in();
  // IDLE and LOGOUT have to stay out of this list. The first would wait for DONE and swallow the
  // NOOP that follows, the second would end the session.
  static const char* const words[] = {
      "FETCH",
      "UID",
      "SEARCH",
      "STORE",
      "SELECT",
      "EXAMINE",
      "STATUS",
      "LIST",
      "LSUB",
      "NOOP",
      "CHECK",
      "EXPUNGE",
      "CLOSE",
      "UNSELECT",
      "COPY",
      "ENABLE",
      "ID",
      "NAMESPACE",
      "CAPABILITY",
      "INBOX",
      "1",
      "2",
      "3",
      "4",
      "0",
      "*",
      "1:*",
      "2,3",
      "4294967295",
      "99999999999",
      ":",
      ",",
      "(",
      ")",
      "[",
      "]",
      "<",
      ">",
      ".",
      "\"",
      "\\",
      "NIL",
      "FLAGS",
      "+FLAGS",
      "-FLAGS.SILENT",
      "\\Seen",
      "\\Deleted",
      "$kw",
      "BODY",
      "BODY.PEEK",
      "BODY[]",
      "BODY[1.2.3]",
      "BODY[HEADER.FIELDS",
      "(Subject)",
      "BODY[TEXT]<0.10>",
      "<1.2>",
      "RFC822",
      "RFC822.SIZE",
      "ENVELOPE",
      "BODYSTRUCTURE",
      "ALL",
      "FAST",
      "FULL",
      "TEXT",
      "HEADER",
      "MIME",
      "NOT",
      "OR",
      "SINCE",
      "1-Jan-2020",
      "32-Feb-2020",
      "LARGER",
      "CHARSET",
      "UTF-8",
      "KOI8-R",
      "MESSAGES",
      "UIDNEXT",
      "\"\"",
      "%",
      "\x01",
      "\xff",
  };
  // A fixed seed gives the same commands on every run, so a failure can be repeated.
  std::mt19937 rng(21);
  for (int i = 0; i < 400; ++i) {
    std::string cmd = "r" + std::to_string(i);
    const int n = static_cast<int>(rng() % 8);
    for (int w = 0; w < n; ++w) {
      // One piece in four is joined to the one before without a blank, which gives words like
      // "FETCH1" and syntax broken in the middle.
      const bool glue = rng() % 4 == 0;
      if (!glue) cmd += ' ';
      if (rng() % 16 == 0) {
        // Up to 19 letters with the right size in front, so the server can tell where the command
        // goes on.
        const std::string lit(rng() % 20, static_cast<char>('a' + rng() % 26));
        cmd += "{" + std::to_string(lit.size()) + "+}\r\n" + lit;
      } else {
        cmd += words[rng() % std::size(words)];
      }
    }
    SCOPED_TRACE(cmd);
    // command() puts the tag in front itself, so only the text after the first blank is passed.
    // With no blank find() gives npos, and npos + 1 is 0, so the whole text is sent: with no
    // pieces, round 0 sends "r0 r0".
    const std::string r = c->command("r" + std::to_string(i), cmd.substr(cmd.find(' ') + 1));
    // Fatal, because after a missing answer all later ones would be matched to the wrong command.
    ASSERT_TRUE(has(r, "r" + std::to_string(i) + " ")) << r;
    ASSERT_TRUE(has(c->command("ok", "NOOP"), "ok OK"));
  }
}

TEST_F(ImapSessionTest, NotLoggedInInTime) {
  // The factor holds for the whole process. It is set before the client starts its session and put
  // back to 1 at the end, so that later tests have normal limits.
  waits_shorten_for_tests(600);  // 60 s to log in become 100 ms
  client c(backend_.get());
  c.greeting();
  EXPECT_TRUE(has(c.until("* BYE"), "* BYE")) << "closed by the login time limit";
  EXPECT_TRUE(c.closed());
  waits_shorten_for_tests(1);
}

TEST_F(ImapSessionTest, AutologoutAfterNoCommand) {
  // 30 minutes become 200 ms; the login, sent before the session starts, comes in time.
  waits_shorten_for_tests(9000);
  client_options o;
  // The same factor cuts the 60 seconds for logging in to under 7 ms, too short to count on an
  // exchange with the test's thread.
  o.first = "a LOGIN bob@example.com \"secret pw\"\r\n";
  client c(backend_.get(), o);
  c.greeting();
  EXPECT_TRUE(has(c.until("a "), "a OK"));
  EXPECT_TRUE(has(c.until("* BYE"), "* BYE Autologout"));
  EXPECT_TRUE(c.closed());
  waits_shorten_for_tests(1);
}

TEST_F(ImapSessionTest, LogoutEndsTheSessionAndLetsTheAccountGo) {
  // The references are counted instead of assuming a number, so the test checks only what the
  // session adds: one after the login, none after its end.
  const long before = account_.use_count();  // the test's and the backend's
  client c(backend_.get());
  c.login();
  EXPECT_TRUE(has(c.command("s", "SELECT INBOX"), "s OK"));
  EXPECT_EQ(before + 1, account_.use_count());
  EXPECT_EQ("* BYE Logging out\r\nq OK LOGOUT completed\r\n", c.command("q", "LOGOUT"));
  EXPECT_TRUE(c.closed());
  // The client may see the close before the session's function has returned, so this waits up to
  // 10 seconds for done_. Only then is the count of references final.
  for (int i = 0; i < 2000 && !c.session_done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(c.session_done());
  EXPECT_EQ(before, account_.use_count()) << "the session let go of the account";
}

// ---- The worker register ------------------------------------------------------------------

struct worker_start {
  // A thread started by pthread_create gets a single pointer, so the socket and the settings
  // travel together in one heap object.
  sock_ptr s;
  imap_session_config_t config;
};

void* registered_worker(void* p) {
  // Takes over the object first, so it is freed however the session ends, and not before, since
  // the session uses the settings in it.
  std::unique_ptr<worker_start> w(static_cast<worker_start*>(p));
  imap_session_run(std::move(w->s), w->config);
  return nullptr;
}

// Reads what has come within a generous time, up to a line ending; "" when the peer closed.
std::string read_line(int fd) {
  std::string line;
  char ch;
  while (!line.ends_with("\r\n")) {
    pollfd p{fd, POLLIN, 0};
    // Reads a single byte at a time, so nothing after the line ending is taken and lost between
    // calls. A timeout returns what has come so far, just as a close does.
    if (::poll(&p, 1, 20000) != 1 || ::read(fd, &ch, 1) != 1) return line;
    line += ch;
  }
  return line;
}

// A session started as the listener starts one: in a slot of the register. The client's end.
int start_in_slot(imap_backend_t* backend) {
  int fds[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  pthread_t* t = nullptr;
  pthread_attr_t* a = nullptr;
  thread_get_free(&t, &a);
  EXPECT_NE(nullptr, t);
  auto* w = new worker_start{sock_adopt(fds[1], 4096, nullptr), {}};
  w->config.backend = backend;
  // Tells the register which connection belongs to the slot, so that it can end a session waiting
  // on it. Done before the thread starts, so the slot is complete when the session runs.
  thread_set_client(t, fds[1]);
  // From here the new thread owns w. The caller has to close the descriptor that is returned.
  EXPECT_EQ(0, pthread_create(t, a, registered_worker, w));
  return fds[0];
}

TEST_F(ImapSessionTest, TheListenerMayCloseOnlySessionsNotLoggedIn) {
  // With a single slot the register is full as soon as one session runs, which is when room has to
  // be made.
  thread_init(1);
  const int first = start_in_slot(backend_.get());
  EXPECT_TRUE(read_line(first).starts_with("* OK"));
  EXPECT_TRUE(thread_make_room(5000)) << "a session not logged in makes room";
  // An empty string also comes after a timeout, but only after 20 seconds; here the close gives it
  // at once.
  EXPECT_EQ("", read_line(first)) << "and is closed";
  ::close(first);
  thread_clean();

  const int second = start_in_slot(backend_.get());
  EXPECT_TRUE(read_line(second).starts_with("* OK"));
  const std::string login = "a LOGIN "s + kUser + " \"" + kPassword + "\"\r\n";
  ASSERT_EQ(static_cast<ssize_t>(login.size()), ::write(second, login.data(), login.size()));
  EXPECT_TRUE(read_line(second).starts_with("a OK"));
  EXPECT_FALSE(thread_make_room(100)) << "a logged-in session is never closed to make room";

  // The stop ends a session that waits for its client at once: its connection is shut down,
  // or, when the stop came before it began to wait, it says goodbye first.
  thread_stop_clients();
  EXPECT_TRUE(thread_wait_all(5000));
  std::string last = read_line(second);
  if (last.starts_with("* BYE")) last = read_line(second);
  EXPECT_EQ("", last);
  ::close(second);
  thread_clean();
}

// ---- TLS ---------------------------------------------------------------------------------

class ImapTlsTest : public ImapSessionTest {
 protected:
  static void SetUpTestSuite() {
    tls_ = new test_tls();
    server_ = tls_->server.get();
    client_ = tls_->client.get();
  }
  static void TearDownTestSuite() { delete tls_; }
  void SetUp() override {
    ImapSessionTest::SetUp();
    ASSERT_TRUE(server_ && client_);
  }
  static test_tls* tls_;
  static tls_context* server_;
  static tls_context* client_;
};

test_tls* ImapTlsTest::tls_ = nullptr;
tls_context* ImapTlsTest::server_ = nullptr;
tls_context* ImapTlsTest::client_ = nullptr;

TEST_F(ImapTlsTest, StartTlsOpensTheLoginToARemotePeer) {
  client c(backend_.get(), remote(server_));
  const std::string g = c.greeting();
  EXPECT_TRUE(has(g, " STARTTLS")) << g;
  EXPECT_TRUE(has(g, " LOGINDISABLED")) << g;
  EXPECT_FALSE(has(g, "AUTH=PLAIN")) << g;
  EXPECT_TRUE(has(c.command("a", "LOGIN "s + kUser + " \"" + kPassword + "\""), "a NO"));
  // A command sent in the clear behind STARTTLS is dropped, never run as if sent through TLS.
  c.send("b STARTTLS\r\nc LOGIN "s + kUser + " \"" + kPassword + "\"\r\n");
  // This answer has to be read before the handshake starts, as it is the last line in plain text.
  EXPECT_EQ("b OK Begin TLS negotiation now\r\n", c.line());
  ASSERT_TRUE(c.start_tls(*client_));
  // An answer to c would come before this one and break the exact comparison.
  EXPECT_EQ("d OK NOOP completed\r\n", c.command("d", "NOOP")) << "no answer to c";
  // The capabilities are asked for again because TLS changes them: the login is open now, and
  // STARTTLS is no longer offered.
  const std::string caps = c.command("e", "CAPABILITY");
  EXPECT_TRUE(has(caps, "AUTH=PLAIN")) << caps;
  EXPECT_FALSE(has(caps, "STARTTLS")) << caps;
  EXPECT_FALSE(has(caps, "LOGINDISABLED")) << caps;
  EXPECT_TRUE(has(c.command("f", "STARTTLS"), "f BAD")) << "TLS is on already";
  EXPECT_TRUE(
      has(c.command("g", "AUTHENTICATE PLAIN AGJvYkBleGFtcGxlLmNvbQBzZWNyZXQgcHc="), "g OK"));
  EXPECT_TRUE(has(c.command("h", "SELECT INBOX"), "h OK"));
}

TEST_F(ImapTlsTest, ImplicitTlsGreetsThroughTls) {
  import_three();
  client c(backend_.get(), remote(server_, true));
  // With implicit TLS the server sends nothing in plain text, so the handshake comes before the
  // greeting is read.
  ASSERT_TRUE(c.start_tls(*client_));
  const std::string g = c.greeting();
  EXPECT_TRUE(g.starts_with("* OK [CAPABILITY IMAP4rev1")) << g;
  EXPECT_FALSE(has(g, "STARTTLS")) << g;
  EXPECT_TRUE(has(g, "AUTH=PLAIN")) << g;
  EXPECT_TRUE(has(c.command("a", "LOGIN "s + kUser + " \"" + kPassword + "\""), "a OK"));
  EXPECT_TRUE(has(c.command("b", "SELECT INBOX"), "* 3 EXISTS"));
  // The same size gives the same bytes as the third imported message, so the answer can be
  // compared in full, through many TLS records.
  const std::string big = big_message(300000);
  EXPECT_TRUE(has(c.command("c", "FETCH 3 BODY.PEEK[]"), "BODY[] " + literal(big) + ")\r\nc OK"));
}

TEST_F(ImapTlsTest, WithoutTlsConfiguredStartTlsIsRefused) {
  client c(backend_.get());
  c.greeting();
  // After the refusal the connection stays in plain text, and the NOOP that follows is answered as
  // usual.
  EXPECT_TRUE(has(c.command("a", "STARTTLS"), "a BAD"));
  EXPECT_TRUE(has(c.command("b", "NOOP"), "b OK"));
}

}  // namespace
