// The message-stream transformer: exact answers for whole messages, the same answer for every
// split into pieces, TOP's "done" at the cut, and the answer rules checked against a plain
// line-by-line reference on random messages.
#include "zarneo_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "unstuffed.h"

namespace {

using namespace std::string_literals;

constexpr std::size_t kNever = std::string::npos;

struct stream_case {
  const char* name;
  std::string message;
  long lines;          // -1 RETR, else TOP's body line count
  std::string answer;  // without the final "." line
  std::size_t cut;  // TOP: message bytes after which feed reports done; kNever when it never does
};

const std::string kMail = "From: a\r\nSubject: b\r\n\r\nl1\r\nl2\r\n.l3\r\nl4\r\n";
const std::string kMailHead = "From: a\r\nSubject: b\r\n";
const std::string kMailAnswer = kMailHead + "\r\nl1\r\nl2\r\n..l3\r\nl4\r\n";
const std::string kBareLf = "From: a\nSubject: b\n\nl1\nl2\n";

const std::vector<stream_case>& cases() {
  static const std::vector<stream_case> all = {
      // RETR
      {"empty message", "", -1, "", kNever},
      {"CR LF message", kMail, -1, kMailAnswer, kNever},
      {"bare LF message", kBareLf, -1, "From: a\r\nSubject: b\r\n\r\nl1\r\nl2\r\n", kNever},
      {"bare LF before a dot line", "A: b\r\n\n.\r\n", -1, "A: b\r\n\r\n..\r\n", kNever},
      {"message of LF dot CR LF", "\n.\r\n", -1, "\r\n..\r\n", kNever},
      {"leading dot", ".hidden\r\nx", -1, "..hidden\r\nx\r\n", kNever},
      {"a lone dot", ".", -1, "..\r\n", kNever},
      {"two dots", "A: b\r\n\r\n..\r\n...x\n", -1, "A: b\r\n\r\n...\r\n....x\r\n", kNever},
      {"bare CR before a dot", "A: b\r\n\r\nx\r.y\r\n\r.z\n", -1, "A: b\r\n\r\nx\r.y\r\n\r.z\r\n",
       kNever},
      {"bare CR before CR LF", "a\r\r\nb\r\r\r\n", -1, "a\r\r\nb\r\r\r\n", kNever},
      {"bare CR at the end", "A: b\r\n\r\nx\r", -1, "A: b\r\n\r\nx\r\r\n", kNever},
      {"NUL bytes", "A: \0b\r\n\r\nc\0\r\n.\0\n\0"s, -1, "A: \0b\r\n\r\nc\0\r\n..\0\r\n\0\r\n"s,
       kNever},
      {"last line without line end", "A: b\r\n\r\nlast", -1, "A: b\r\n\r\nlast\r\n", kNever},
      {"only line ends", "\n\r\n\n", -1, "\r\n\r\n\r\n", kNever},
      // TOP on a CR LF message
      {"TOP 0", kMail, 0, kMailHead + "\r\n", 23},
      {"TOP 1", kMail, 1, kMailHead + "\r\nl1\r\n", 27},
      {"TOP 3 stuffs the body", kMail, 3, kMailHead + "\r\nl1\r\nl2\r\n..l3\r\n", 36},
      {"TOP of every body line", kMail, 4, kMailAnswer, 40},
      {"TOP large", kMail, 1000000, kMailAnswer, kNever},
      // TOP counts lines as the client sees them
      {"TOP 0 bare LF", kBareLf, 0, kMailHead + "\r\n", 20},
      {"TOP 1 bare LF", kBareLf, 1, kMailHead + "\r\nl1\r\n", 23},
      {"TOP 1 mixed line ends", "A: b\n\r\nx\r\ny\n", 1, "A: b\r\n\r\nx\r\n", 10},
      {"TOP 1 bare CR is data", "A: b\r\n\r\nx\ry\r\nz\r\n", 1, "A: b\r\n\r\nx\ry\r\n", 13},
      {"TOP 0 header ends with the message", "A: b\r\n\r\n", 0, "A: b\r\n\r\n", 8},
      {"TOP 0 a line of one bare CR does not end the header", "A: b\r\n\r\r\nbody\r\n", 0,
       "A: b\r\n\r\r\nbody\r\n", kNever},
      {"TOP 0 dot in the header", ".A: b\r\n\r\n.x\r\n", 0, "..A: b\r\n\r\n", 9},
      {"TOP 1 dot in the header and body", ".A: b\r\n\r\n.x\r\n", 1, "..A: b\r\n\r\n..x\r\n", 13},
      {"TOP 0 NUL in the header", "A: \0\r\nB: c\r\n\r\nbody\0\r\nmore\r\n"s, 0,
       "A: \0\r\nB: c\r\n\r\n"s, 14},
      {"TOP 1 NUL in the body", "A: \0\r\nB: c\r\n\r\nbody\0\r\nmore\r\n"s, 1,
       "A: \0\r\nB: c\r\n\r\nbody\0\r\n"s, 21},
      {"TOP 0 no header end", "A: b\r\nC: d\r\n", 0, "A: b\r\nC: d\r\n", kNever},
      {"TOP 3 no header end, no last line end", "A: b\r\nC: d", 3, "A: b\r\nC: d\r\n", kNever},
      {"TOP 3 fewer body lines", "A: b\r\n\r\nl1\r\nl2", 3, "A: b\r\n\r\nl1\r\nl2\r\n", kNever},
      {"TOP 2 last wanted line without line end", "A: b\r\n\r\nl1\r\nl2", 2,
       "A: b\r\n\r\nl1\r\nl2\r\n", kNever},
      {"TOP 0 empty message", "", 0, "", kNever},
      // An empty first line: the header is empty
      {"TOP 0 empty first line", "\r\nbody1\r\nbody2\r\n", 0, "\r\n", 2},
      {"TOP 1 empty first line", "\r\nbody1\r\nbody2\r\n", 1, "\r\nbody1\r\n", 9},
      {"TOP 0 empty first line bare LF", "\nx\n", 0, "\r\n", 1},
      {"TOP 1 empty first line, dot body", "\n.\n", 1, "\r\n..\r\n", 3},
  };
  return all;
}

// Feeds the pieces into a buffer that already holds a status line, checks that feed reports
// done exactly once the cut's bytes have been fed, and returns what was appended.
std::string stream(const stream_case& c, const std::vector<std::size_t>& sizes) {
  static const std::string kBefore = "+OK ANSWER FOLLOW\r\n";
  msg_stream_t m;
  msgstream_init(&m, c.lines);
  std::string out = kBefore;
  std::size_t fed = 0;
  for (std::size_t size : sizes) {
    const std::size_t before = out.size();
    const bool was_done = c.cut != kNever && fed >= c.cut;
    fed += size;
    const bool done = msgstream_feed(&m, std::string_view(c.message).substr(fed - size, size), out);
    EXPECT_EQ(c.cut != kNever && fed >= c.cut, done) << "after " << fed << " bytes";
    if (was_done) {
      EXPECT_EQ(before, out.size()) << "appended after the cut";
    }
  }
  msgstream_finish(&m, out);
  EXPECT_EQ(kBefore, out.substr(0, kBefore.size())) << "out was not appended to";
  return out.substr(kBefore.size());
}

// "a\r\n" becomes visible as a\r\n, NUL as \0: failure messages stay readable.
std::string shown(const std::string& s) {
  std::string r;
  for (char ch : s) {
    if (ch == '\r')
      r += "\\r";
    else if (ch == '\n')
      r += "\\n";
    else if (ch == '\0')
      r += "\\0";
    else
      r += ch;
  }
  return r;
}

TEST(MsgStream, WholeMessages) {
  for (const stream_case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.answer), shown(msgstream_whole(c.message, c.lines)));
    EXPECT_EQ(shown(c.answer), shown(stream(c, {c.message.size()})));
  }
}

// What the store takes of a RETR answer depends on end_added: set only when the ending is the
// answer's own, whichever way the last piece went out.
TEST(MsgStream, TellsWhetherTheLastLineEndWasAdded) {
  static const struct {
    const char* message;
    long lines;
    bool added;
  } cases[] = {
      {"Subject: a\r\n\r\nunended", -1, true},
      {"Subject: a\r\n\r\nended\r\n", -1, false},
      {"Subject: a\n\nbare LF\n", -1, false},
      {"Subject: a\r\n\r\nbare CR\r", -1, true},
      {"header only", -1, true},
      {"", -1, false},
      {"Subject: a\r\n\r\none\r\ntwo", 1, false},  // TOP's cut ends with its line
      {"Subject: a\r\n\r\none", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.message));
    msg_stream_t m, in_place;
    msgstream_init(&m, c.lines);
    msgstream_init(&in_place, c.lines);
    std::string out, piece = c.message;
    msgstream_feed(&m, c.message, out);
    msgstream_feed_in_place(&in_place, piece);
    msgstream_finish(&m, out);
    msgstream_finish(&in_place, piece);
    EXPECT_EQ(c.added, m.end_added);
    EXPECT_EQ(c.added, in_place.end_added);
  }
}

TEST(MsgStream, EverySplitInTwoGivesTheWholeAnswer) {
  for (const stream_case& c : cases()) {
    for (std::size_t k = 0; k <= c.message.size(); ++k) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(k));
      EXPECT_EQ(shown(c.answer), shown(stream(c, {k, c.message.size() - k})));
    }
  }
}

TEST(MsgStream, RandomSplitsGiveTheWholeAnswer) {
  std::mt19937 rng(20240611);
  for (const stream_case& c : cases()) {
    for (std::size_t max = 1; max <= 8; ++max) {
      for (int round = 0; round < 5; ++round) {
        std::vector<std::size_t> sizes;
        std::string trace = std::string(c.name) + ", pieces";
        for (std::size_t left = c.message.size(); left > 0;) {
          std::size_t n = std::min<std::size_t>(left, 1 + rng() % max);
          sizes.push_back(n);
          trace += " " + std::to_string(n);
          left -= n;
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(shown(c.answer), shown(stream(c, sizes)));
      }
    }
  }
}

// The answer as the rules state it, line by line: a line ends at LF (a CR right before it is
// part of the line end); TOP keeps the lines before the first empty one, the empty line and n
// body lines (none for TOP n 0); each line kept goes out stuffed and ended by CR LF.
std::string reference(const std::string& message, long lines) {
  std::vector<std::string> all;
  std::size_t from = 0;
  for (std::size_t lf; (lf = message.find('\n', from)) != std::string::npos; from = lf + 1) {
    std::size_t to = lf > from && message[lf - 1] == '\r' ? lf - 1 : lf;
    all.push_back(message.substr(from, to - from));
  }
  if (from < message.size()) all.push_back(message.substr(from));
  std::size_t keep = all.size();
  if (lines >= 0) {
    for (std::size_t h = 0; h < all.size(); ++h) {
      if (all[h].empty()) {
        keep = std::min<std::size_t>(keep, h + 1 + static_cast<std::size_t>(lines));
        break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < keep; ++i)
    out += (all[i].starts_with('.') ? "." : "") + all[i] + "\r\n";
  return out;
}

// Feeding in place gives exactly what appending gives, whether the pieces pass unchanged or
// not, for RETR and TOP alike, and also when the piece comes with the fetch thread's finding
// that it is plain inside. Pieces long enough for the block-wise scan are among them.
TEST(MsgStream, FeedingInPlaceAgreesWithAppending) {
  std::mt19937 rng(11);
  static const char alphabet[] = {'a', '.', '\r', '\n', 'b', 'c', 'd', 'e'};
  for (int round = 0; round < 3000; ++round) {
    std::string message;
    const std::size_t len = rng() % (round % 2 ? 200 : 600);
    const std::size_t kinds = 2 + rng() % 7;  // some messages hold only "a." or plain lines
    for (std::size_t i = 0; i < len; ++i) message += alphabet[rng() % kinds];
    if (round % 3 == 0)  // well-formed CR LF text, the common case
      for (std::size_t i = 0; i + 1 < message.size(); ++i)
        if (message[i] == '\n') message.insert(i++, 1, '\r');
    const long lines = round % 4 == 0 ? static_cast<long>(rng() % 4) : -1;
    const std::size_t longest = round % 2 ? 40 : 160;
    msg_stream_t a, b, c;
    msgstream_init(&a, lines);
    msgstream_init(&b, lines);
    msgstream_init(&c, lines);
    std::string appended, in_place, examined;
    for (std::size_t at = 0; at < message.size();) {
      std::size_t n = std::min<std::size_t>(message.size() - at, 1 + rng() % longest);
      std::string piece = message.substr(at, n);
      std::string same = piece;
      const bool done_a = msgstream_feed(&a, piece, appended);
      const bool done_b = msgstream_feed_in_place(&b, piece);
      const bool done_c = msgstream_feed_in_place(&c, same, msgstream_plain_inside(same));
      in_place += piece;
      examined += same;
      ASSERT_EQ(done_a, done_b) << shown(message);
      ASSERT_EQ(done_a, done_c) << shown(message);
      at += n;
    }
    msgstream_finish(&a, appended);
    msgstream_finish(&b, in_place);
    msgstream_finish(&c, examined);
    ASSERT_EQ(shown(appended), shown(in_place)) << shown(message);
    ASSERT_EQ(shown(appended), shown(examined)) << shown(message);
  }
}

// What the fetch thread finds of a piece matches its bytes: one change anywhere in a long
// plain piece (in every position the block-wise scan covers, and at both ends) is seen.
TEST(MsgStream, PlainInsideSeesEveryChange) {
  std::string plain;
  while (plain.size() < 300) plain += "Line of text\r\n";
  EXPECT_TRUE(msgstream_plain_inside(plain));
  EXPECT_TRUE(msgstream_plain_inside("\n" + plain));  // a first LF depends on what came before
  EXPECT_TRUE(msgstream_plain_inside(plain + "\r"));  // so does a last CR
  EXPECT_FALSE(msgstream_plain_inside(""));
  EXPECT_FALSE(msgstream_plain_inside("\n." + plain));
  for (std::size_t i = 1; i + 1 < plain.size(); ++i) {
    if (plain[i] != '\n') continue;
    std::string bare = plain;
    bare[i - 1] = 'x';  // a bare LF
    EXPECT_FALSE(msgstream_plain_inside(bare)) << "bare LF at " << i;
    std::string dot = plain;
    dot[i + 1] = '.';  // a line that begins with "."
    EXPECT_FALSE(msgstream_plain_inside(dot)) << "dot after LF at " << i;
  }
}

TEST(MsgStream, RandomMessagesFollowTheRules) {
  std::mt19937 rng(7);
  static const char alphabet[] = {'a', '.', '\r', '\n', '\0', ':'};
  for (int round = 0; round < 3000; ++round) {
    std::string message;
    for (std::size_t n = rng() % 24; n > 0; --n) message += alphabet[rng() % sizeof alphabet];
    const std::string retr = msgstream_whole(message, -1);
    SCOPED_TRACE(shown(message));
    EXPECT_EQ(shown(reference(message, -1)), shown(retr));
    EXPECT_EQ(std::string::npos, ("\r\n" + retr).find("\r\n.\r\n"));
    for (std::size_t i = 0; i < retr.size(); ++i)
      if (retr[i] == '\n') {
        EXPECT_TRUE(i > 0 && retr[i - 1] == '\r') << "bare LF at " << i;
      }
    EXPECT_TRUE(retr.empty() || retr.ends_with("\r\n"));
    for (long lines = 0; lines <= 3; ++lines) {
      SCOPED_TRACE("TOP " + std::to_string(lines));
      const std::string top = msgstream_whole(message, lines);
      EXPECT_EQ(shown(reference(message, lines)), shown(top));
      EXPECT_TRUE(retr.starts_with(top)) << "TOP is not a beginning of RETR";
    }
  }
}

TEST(MsgStream, UnstuffingGivesTheMessageWithNormalisedLineEnds) {
  static const struct {
    std::string message;
    std::string normalised;
  } cases[] = {
      {"A: b\n\n.\r\n..x\n", "A: b\r\n\r\n.\r\n..x\r\n"},
      {".\r.\n.", ".\r.\r\n.\r\n"},
      {"\0.\n.\0"s, "\0.\r\n.\0\r\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.message));
    EXPECT_EQ(shown(c.normalised), shown(unstuffed(msgstream_whole(c.message, -1))));
  }
}

}  // namespace

// Only a web page is refused: every message the site stores is delivered as it is, however it
// begins; a page is markup after leading white space, or anything beginning with "<" when the
// answer says it is text/html.
TEST(MsgStream, OnlyAWebPageIsNotAMessage) {
  static const struct {
    const char* head;
    bool html;  // the answer's Content-Type is text/html
    bool message;
  } cases[] = {
      {"From: a\r\n\r\nbody\r\n", false, true},
      {"Received: from x\r\n", false, true},
      {"From sender@example Mon Dec 21 10:00:00 2026\r\n", false, true},  // an mbox "From " line
      {"\r\n\r\nSubject: s\r\n", false, true},
      // Unusual messages that are still messages.
      {" folded: first line is a continuation\r\nSubject: s\r\n", false, true},
      {"Just a body without any header\r\n", false, true},
      {"This digest begins with text\r\n\r\n------\r\nFrom: a\r\n", false, true},
      {"// a file that begins with a comment\n", false, true},
      {"<> not markup: no letter follows\r\n", false, true},
      {"< spaced\r\n", false, true},
      {"<3 you\r\n", false, true},
      {"\r\n\r\n", false, true},  // an empty header and body
      {"Subject: s\r\n", true, true},  // text/html said, but the text is no page
      // Web pages.
      {"<html><body>No such message</body></html>", false, false},
      {"<!DOCTYPE html>\r\n<html>", false, false},
      {"\r\n\r\n<html>\r\n", false, false},
      {" \t\r\n  <HTML>", false, false},
      {"<?xml version=\"1.0\"?><error/>", false, false},
      {"<body>gone</body>", false, false},
      {"<!-- an error -->", false, false},
      {"<3 you\r\n", true, false},  // any "<" when the answer is text/html
      {"", false, false},            // nothing at all is no message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head) + (c.html ? " (text/html)" : ""));
    EXPECT_EQ(c.message, msgstream_looks_like_message(c.head, c.html));
  }
}

TEST(MsgStream, TheBoundaryIsTheTopLevelMultipartOne) {
  static const struct {
    const char* name;
    std::string head;
    std::string boundary;  // empty: none
  } cases[] = {
      {"quoted", "Content-Type: multipart/mixed; boundary=\"=_a b\"\r\n\r\nx", "=_a b"},
      {"token", "Subject: s\r\nContent-Type: multipart/alternative;boundary=b1\r\n\r\n", "b1"},
      {"names in any case", "content-type: Multipart/Related; BOUNDARY=b2; type=x\n\n", "b2"},
      {"folded, after another parameter",
       "Content-Type: multipart/mixed;\r\n\tcharset=\"a;b\";\r\n boundary=\"b3\"\r\nX: 1\r\n\r\n",
       "b3"},
      {"an escape in the quotes", "Content-Type: multipart/mixed; boundary=\"b\\\"4\"\r\n\r\n",
       "b\"4"},
      {"a token ends at a blank", "Content-Type: multipart/mixed; boundary=b5 (x)\r\n\r\n", "b5"},
      {"the first field counts",
       "Content-Type: multipart/mixed; boundary=b6\r\nContent-Type: text/plain\r\n\r\n", "b6"},
      {"a head without its end", "Content-Type: multipart/mixed; boundary=b7", "b7"},
      {"not multipart", "Content-Type: text/plain; boundary=b8\r\n\r\n", ""},
      {"no boundary", "Content-Type: multipart/mixed\r\n\r\n", ""},
      {"an empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n", ""},
      {"only in the body", "Subject: s\r\n\r\nContent-Type: multipart/mixed; boundary=b9\r\n", ""},
      {"another field's name", "X-Content-Type: multipart/mixed; boundary=b10\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.boundary, msgstream_boundary(c.head));
  }
}

namespace {

const std::string kMultipart =
    "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n"
    "--zz\r\nContent-Type: text/plain\r\n\r\none\r\n--zz\r\n\r\ntwo --zz--\r\n"
    "--zz--\r\nthe epilogue\r\n";

// Whether text, fed in the given pieces, is whole for lengths low to high.
bool whole(const std::vector<std::string>& pieces, std::uint64_t low, std::uint64_t high) {
  msg_whole_t w;
  msgwhole_init(&w, pieces.empty() ? "" : pieces[0], low, high);
  for (const std::string& p : pieces) msgwhole_feed(&w, p);
  return msgwhole_complete(&w);
}

}  // namespace

TEST(MsgWhole, AMultipartMessageIsWholeWithItsClosingDelimiterWhereverItIsSplit) {
  const std::size_t close = kMultipart.rfind("--zz--");
  static const struct {
    const char* name;
    std::size_t length;  // of kMultipart's beginning that arrives
    bool whole;
  } cases[] = {
      {"whole", kMultipart.size(), true},
      {"cut in the epilogue", kMultipart.size() - 5, true},
      {"cut right after the delimiter", close + 6, true},
      {"cut inside the delimiter", close + 5, false},
      {"cut just before the delimiter", close, false},
      {"cut in the middle", kMultipart.size() / 2, false},
  };
  for (const auto& c : cases) {
    const std::string text = kMultipart.substr(0, c.length);
    // The head is read from the first piece; the delimiter may fall across any split, and
    // across three pieces of one byte and more.
    for (std::size_t at = 60; at <= text.size(); ++at) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(at));
      ASSERT_EQ(c.whole, whole({text.substr(0, at), text.substr(at)}, 0, UINT64_MAX));
      if (at + 2 <= text.size()) {
        ASSERT_EQ(c.whole, whole({text.substr(0, at), text.substr(at, 1), text.substr(at + 1, 1),
                                  text.substr(at + 2)},
                                 0, UINT64_MAX));
      }
    }
  }
}

TEST(MsgWhole, ALengthOutsideTheListedOnesIsNotWhole) {
  const std::string plain = "Subject: s\r\n\r\nbody\r\n";
  EXPECT_TRUE(whole({plain}, plain.size(), plain.size()));
  EXPECT_FALSE(whole({plain.substr(0, 10)}, plain.size(), plain.size()));
  EXPECT_FALSE(whole({plain, "x"}, plain.size(), plain.size()));
  EXPECT_TRUE(whole({plain.substr(0, 10), plain.substr(10)}, plain.size() - 1, plain.size()));
  // A multipart message needs both.
  EXPECT_FALSE(whole({kMultipart}, kMultipart.size() + 1, UINT64_MAX));
  EXPECT_TRUE(whole({kMultipart}, 1, kMultipart.size()));
}
