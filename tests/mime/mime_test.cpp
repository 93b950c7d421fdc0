// mime_test.cpp - the MIME parser: exact BODYSTRUCTURE, ENVELOPE and section answers for
// tricky messages, IMAP strings, the served form, and the depth and part limits.
#include "mime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses the message afresh and formats the resulting tree. The tree refers to the text by
// offsets, so the formatter must get the same string the parser saw. With extended true the answer
// is BODYSTRUCTURE, with false the shorter BODY.
std::string structure(const std::string& msg, bool extended = true) {
  return mime_bodystructure(msg, mime_parse(msg), extended);
}

// Takes the envelope of the outermost message. A header with no body after it is enough input,
// which the envelope table below relies on.
std::string envelope(const std::string& msg) {
  return mime_envelope(msg, mime_parse(msg));
}

// What BODY[label] answers, "<none>" for a part that does not exist, "<bad>" for a bad label.
std::string section(const std::string& msg, const std::string& label) {
  // The tree must come from the same msg that is cut below, because a section is answered as
  // offsets into it.
  const mime_part_t root = mime_parse(msg);
  mime_section_t s;
  // A false return means the label itself does not parse. It has to be tested before found, since
  // a well-formed label can still name a part the message lacks, and the tests tell the two apart.
  if (!mime_section(msg, root, label, &s)) return "<bad>";
  if (!s.found) return "<none>";
  // A section that is one stretch of the message comes back as the half-open range begin to end.
  // An answer that is no such stretch, such as a field list, is assembled in text, and there the
  // offsets must not be used.
  return s.built ? s.text : msg.substr(s.begin, s.end - s.begin);
}

// The two numbers after the encoding of a text part are body bytes and line ends. "\r\nabc" has an
// empty header and gives 3 and 0, because its last line is unended; the body "a\nb\n" gives 4 and
// 2. The digest row holds "Subject: in\r\n\r\nx", which is 11 + 2 + 2 + 1 = 16 bytes and 2 lines;
// the CR LF before "--d--" counts for the delimiter. A type other than text or message/rfc822 has
// a byte count and no line count.
TEST(Mime, BodyStructureOfTrickyMessages) {
  static const struct {
    const char* name;
    std::string msg;
    // Compared as exact text, so spacing, letter case and parameter order all matter. Parameters
    // split into numbered pieces follow the plain ones, and a charset the parser supplies itself
    // comes last.
    const char* bodystructure;
  } cases[] = {
      {"no header, no final line end", "\r\nabc",
       R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 3 0 NIL NIL NIL NIL))"},
      {"empty message", "",
       R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0 NIL NIL NIL NIL))"},
      {"header only", "Subject: x\r\nContent-Type: image/png",
       R"(("image" "png" NIL NIL NIL "7bit" 0 NIL NIL NIL NIL))"},
      {"LF-only counts the bytes as given", "Subject: x\n\na\nb\n",
       R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 4 2 NIL NIL NIL NIL))"},
      {"case and comments kept out of values",
       "Content-Type: Text/HTML (c) ; (c) Charset = \"UTF-8\" (c)\r\n"
       "Content-Transfer-Encoding: (c) Base64\r\n\r\nPGI+\r\n",
       R"(("Text" "HTML" ("Charset" "UTF-8") NIL NIL "Base64" 6 1 NIL NIL NIL NIL))"},
      {"8-bit and quotes go as literals",
       "Content-Type: application/x; name=\"\xc3\xa9\"; q=\"a\\\"b\"\r\n\r\n",
       "(\"application\" \"x\" (\"name\" {2}\r\n\xc3\xa9 \"q\" {3}\r\na\"b) NIL NIL \"7bit\" 0 "
       "NIL NIL NIL NIL)"},
      {"RFC 2231: pieces joined in order, extended ones keep charset'language'",
       "Content-Type: text/plain; b*1=\"c\"; a*=x''y; b*0*=us-ascii'en'%41; plain=1\r\n\r\n",
       R"(("text" "plain" ("plain" "1" "b*" "us-ascii'en'%41c" "a*" "x''y" "charset" "us-ascii") NIL NIL "7bit" 0 0 NIL NIL NIL NIL))"},
      {"RFC 2231: a plain first piece gets an empty charset and language",
       "Content-Disposition: attachment; filename*0=\"a b\"; filename*1*=%41\r\n\r\n",
       R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0 NIL ("attachment" ("filename*" "''a b%41")) NIL NIL))"},
      {"digest parts default to message/rfc822",
       "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: in\r\n\r\nx\r\n"
       "--d--\r\n",
       R"((("message" "rfc822" NIL NIL NIL "7bit" 16 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 1 0 NIL NIL NIL NIL) 2 NIL NIL NIL NIL) "digest" ("boundary" "d") NIL NIL NIL))"},
      {"a multipart without its boundary shows one empty part",
       "Content-Type: multipart/mixed; boundary=zz\r\n\r\nnone here\r\n",
       R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0 NIL NIL NIL NIL) "mixed" ("boundary" "zz") NIL NIL NIL))"},
      {"the line end before a delimiter is the delimiter's",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n\r\n--b\r\n\r\nab\r\n\r\n"
       "--b--",
       R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0 NIL NIL NIL NIL)("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 4 1 NIL NIL NIL NIL) "mixed" ("boundary" "b") NIL NIL NIL))"},
      {"an outer delimiter ends an unclosed inner multipart",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nA\r\n--o\r\n\r\nB\r\n"
       "--o--\r\n",
       R"(((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 1 0 NIL NIL NIL NIL) "alternative" ("boundary" "i") NIL NIL NIL)("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 1 0 NIL NIL NIL NIL) "mixed" ("boundary" "o") NIL NIL NIL))"},
      {"extension data of a part and of a multipart",
       "Content-Type: multipart/mixed; boundary=x\r\nContent-Language: en, fr\r\n"
       "Content-Location: here\r\n\r\n--x\r\nContent-MD5: abc=\r\n"
       "Content-Disposition: inline\r\nContent-Language: de-CH\r\nContent-ID: <i@x>\r\n"
       "Content-Description: a\r\n  folded one\r\n\r\nx\r\n--x--\r\n",
       R"((("text" "plain" ("charset" "us-ascii") "<i@x>" "a  folded one" "7bit" 1 0 "abc=" ("inline" NIL) ("de-CH") NIL) "mixed" ("boundary" "x") NIL ("en" "fr") "here"))"},
      {"a malformed Content-Type is text/plain", "Content-Type: text\r\n\r\nx",
       R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 1 0 NIL NIL NIL NIL))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace above
    // names the row that differed.
    EXPECT_EQ(c.bodystructure, structure(c.msg));
  }
}

// The attached part has a disposition and the multipart a boundary parameter, so there is
// extension data to leave out. Neither may show up here, while the envelope and the structure of
// the enclosed message must stay.
TEST(Mime, BodyLeavesOutTheExtensionData) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: message/rfc822\r\n"
      "Content-Disposition: attachment\r\n\r\nSubject: s\r\n\r\nbody\r\n--x--\r\n";
  // The enclosed message is "Subject: s\r\n\r\nbody", 12 + 2 + 4 = 18 bytes with 2 line ends. Its
  // text part has 4 bytes and no line end, because the CR LF before "--x--" belongs to the
  // delimiter.
  EXPECT_EQ(
      R"((("message" "rfc822" NIL NIL NIL "7bit" 18 (NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 4 0) 2) "mixed"))",
      structure(msg, false));
}

// An answer has ten fields in fixed order: date, subject, from, sender, reply-to, to, cc, bcc,
// in-reply-to and message-id. An address is name, route, mailbox and host. A group opens with an
// entry holding just its name as mailbox and closes with four NILs, so "e:;" gives two entries
// with nothing between them.
TEST(Mime, EnvelopeOfTrickyHeaders) {
  static const struct {
    const char* name;
    // A std::string because one row has a NUL inside its 16 bytes; a plain character pointer would
    // end the text there and the rest of the header would be lost.
    std::string header;
    // Literal counts are bytes after the value has been put together. The subject "=?utf-8?q?a?="
    // is 13 bytes, the space left by the fold 1 and the 8-bit character 2, which makes {16}. In
    // the NUL row the replacement takes three bytes, so "a", U+FFFD and "b" make {5}.
    const char* envelope;
  } cases[] = {
      {"nothing", "\r\n", "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"sender and reply-to default to from, also when empty",
       "From: A <a@x.org>\r\nSender:\r\nSubject:  s  \r\n\r\n",
       R"((NIL "s" (("A" NIL "a" "x.org")) (("A" NIL "a" "x.org")) (("A" NIL "a" "x.org")) NIL NIL NIL NIL NIL))"},
      {"groups, routes, missing parts, comments as names",
       "To: g: a@x, (c) <b@y>;, e:;, <@r1,@r2:m@h>, nodomain, @, j@x (J)\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "g" NIL)(NIL NIL "a" "x")(NIL NIL "b" "y")(NIL NIL NIL NIL)(NIL NIL "e" NIL)(NIL NIL NIL NIL)(NIL "@r1,@r2" "m" "h")(NIL NIL "nodomain" "MISSING_DOMAIN")(NIL NIL "MISSING_MAILBOX" "MISSING_DOMAIN")("J" NIL "j" "x")) NIL NIL NIL NIL))"},
      {"quoted names unquoted, words joined by one space, empty members skipped",
       "Cc: \"a \\\"b\\\"\"  c <q@x>, , \"\" <r@x>, \"l p\"@x\r\n\r\n",
       "(NIL NIL NIL NIL NIL NIL (({7}\r\na \"b\" c NIL \"q\" \"x\")(NIL NIL \"r\" \"x\")(NIL NIL "
       "\"l p\" \"x\")) NIL NIL NIL)"},
      {"raw header texts: folding removed, no RFC 2047 decoding, 8-bit as literals",
       "Subject: =?utf-8?q?a?=\r\n \xc3\xa9\r\nDate: d (c)\r\nIn-Reply-To: <a@b>\r\n"
       "Message-ID: <m@x>\r\n\r\n",
       "(\"d (c)\" {16}\r\n=?utf-8?q?a?= \xc3\xa9 NIL NIL NIL NIL NIL NIL \"<a@b>\" \"<m@x>\")"},
      {"a member of only comments is no address", "Bcc: (c), a@b, (only a comment)\r\n\r\n",
       R"((NIL NIL NIL NIL NIL NIL NIL ((NIL NIL "a" "b")) NIL NIL))"},
      {"a text field given twice counts with its last value",
       "Subject: one\r\nSUBJECT: two\r\n\r\n", R"((NIL "two" NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"address fields given several times keep every address, in order",
       "From: a@x\r\nTo: t1@x\r\nFrom: B <b@x>\r\nCc: c1@x\r\nTO: t2@x, t3@x\r\n"
       "Cc: g: c2@x;\r\nReply-To: r1@x\r\nReply-To: r2@x\r\nBcc: b1@x\r\nbcc: b2@x\r\n\r\n",
       R"((NIL NIL ((NIL NIL "a" "x")("B" NIL "b" "x")) ((NIL NIL "a" "x")("B" NIL "b" "x")) ((NIL NIL "r1" "x")(NIL NIL "r2" "x")) ((NIL NIL "t1" "x")(NIL NIL "t2" "x")(NIL NIL "t3" "x")) ((NIL NIL "c1" "x")(NIL NIL "g" NIL)(NIL NIL "c2" "x")(NIL NIL NIL NIL)) ((NIL NIL "b1" "x")(NIL NIL "b2" "x")) NIL NIL))"},
      {"a display name alone is a name without an address, a single word a local part",
       "Bcc: Just A Name\r\nTo: Single, \"Quoted Name\", Two Words (c), (c) Name <>\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "Single" "MISSING_DOMAIN")("Quoted Name" NIL "MISSING_MAILBOX" "MISSING_DOMAIN")("Two Words" NIL "MISSING_MAILBOX" "MISSING_DOMAIN")("Name" NIL "MISSING_MAILBOX" "MISSING_DOMAIN")) NIL (("Just A Name" NIL "MISSING_MAILBOX" "MISSING_DOMAIN")) NIL NIL))"},
      {"words before an address without angle brackets are its name; dotted words one part",
       "To: John Smith john@x.example, dotted . local@x . example, a.@b\r\n\r\n",
       R"((NIL NIL NIL NIL NIL (("John Smith" NIL "john" "x.example")(NIL NIL "dotted.local" "x.example")(NIL NIL "a." "b")) NIL NIL NIL NIL))"},
      {"a bare CR ends no field and glues nothing",
       "From: cr@velmo.example\rTo: glued@x\r\nSubject: a\rb\r\nTo: real@x\r\n"
       "Cc: One <one@x>\rjunk, \"Q\rN\" <q@x>,\rtwo@x\r\n\r\n",
       R"((NIL "a b" ((NIL NIL "cr" "velmo.example")) ((NIL NIL "cr" "velmo.example")) ((NIL NIL "cr" "velmo.example")) ((NIL NIL "real" "x")) (("One" NIL "one" "x")("Q N" NIL "q" "x")(NIL NIL "two" "x")) NIL NIL NIL))"},
      {"what follows an address in its member is no part of any",
       "To: a@b.example junk <x@y>, c@d.example, \"\", ) stray\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "a" "b.example")(NIL NIL "c" "d.example")) NIL NIL NIL NIL))"},
      {"NUL in a header becomes U+FFFD", std::string("Subject: a\0b\r\n\r\n", 16),
       "(NIL {5}\r\na\xef\xbf\xbd"
       "b NIL NIL NIL NIL NIL NIL NIL NIL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.envelope, envelope(c.header));
  }
}

// Part 1 is plain text and part 2 a message that holds a multipart of its own. A number after 2
// counts the parts of the enclosed message, so 2.1 is "I1", with no extra level for the inner
// multipart itself.
TEST(Mime, SectionsOfANestedMessage) {
  const std::string msg =
      "Subject: top\r\nFrom: a@b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nP1\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\n"
      "Subject: in\r\nX-A: 1\r\n  2\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n"
      "--c\r\n\r\nI1\r\n--c\r\nContent-Type: text/html\r\n\r\nI2\r\n--c--\r\n"
      "--b--\r\n";
  // There is no line end after "--c--": the CR LF that follows it in the message belongs to the
  // outer delimiter "--b--".
  const std::string inner_text =
      "--c\r\n\r\nI1\r\n--c\r\nContent-Type: text/html\r\n\r\nI2\r\n--c--";
  // Includes the empty line that ends the header, so this and inner_text placed together are
  // exactly the body of part 2.
  const std::string inner_header =
      "Subject: in\r\nX-A: 1\r\n  2\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n";
  static const struct {
    const char* label;
    // A std::string since some rows join the two pieces above.
    std::string answer;
  } cases[] = {
      {"1", "P1"},
      {"1.MIME", "Content-Type: text/plain\r\n\r\n"},
      {"1.HEADER", "<none>"},  // HEADER is a message's, not a text part's
      {"1.1", "<none>"},       // a text part has no sub-parts
      {"2", inner_header + inner_text},
      {"2.MIME", "Content-Type: message/rfc822\r\n\r\n"},
      {"2.HEADER", inner_header},
      {"2.TEXT", inner_text},
      {"2.1", "I1"},
      {"2.2", "I2"},
      {"2.2.MIME", "Content-Type: text/html\r\n\r\n"},
      {"2.3", "<none>"},
      {"3", "<none>"},
      {"header.fields (x-a \"SUBJECT\")", "Subject: top\r\n\r\n"},
      {"2.HEADER.FIELDS (X-A)", "X-A: 1\r\n  2\r\n\r\n"},
      {"2.HEADER.FIELDS.NOT (X-A Content-Type)", "Subject: in\r\n\r\n"},
      {"HEADER.FIELDS (NONE)", "\r\n"},
      {"MIME", "<bad>"},
      {"0", "<bad>"},
      {"1.", "<bad>"},
      {"1..2", "<bad>"},
      {"01", "<bad>"},
      {"TEXT.1", "<bad>"},
      {"HEADER.FIELDS", "<bad>"},
      {"HEADER.FIELDS ()", "<bad>"},
      {"HEADER.FIELDS (A", "<bad>"},
      {"HEADER.FIELDS (A) X", "<bad>"},
      {"2.MIME.TEXT", "<bad>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Labels and field names match without regard to case, and a name may be quoted. The row
    // asking for x-a and SUBJECT without a part number gets just "Subject: top", because X-A
    // stands in the enclosed header and the outer one is all that is searched. A folded field is
    // returned with its fold as written.
    EXPECT_EQ(c.answer, section(msg, c.label));
  }
  // An empty label stands for the whole message, header included.
  EXPECT_EQ(msg, section(msg, ""));
  // The first CR LF CR LF in this message ends the outer header, and the 4 steps over those bytes
  // to the first byte of the body.
  EXPECT_EQ(msg.substr(msg.find("\r\n\r\n") + 4), section(msg, "TEXT"));
}

// A message that is not a multipart still has a part 1, namely its own body. That part has no
// header of its own, so 1.MIME answers with the message header, and a part 2 does not exist.
TEST(Mime, SectionsOfASinglePartMessage) {
  const std::string msg = "Subject: s\r\nX: y\r\n\r\nbody";
  EXPECT_EQ("body", section(msg, "1"));
  EXPECT_EQ("Subject: s\r\nX: y\r\n\r\n", section(msg, "1.MIME"));
  EXPECT_EQ("<none>", section(msg, "2"));
  EXPECT_EQ("<none>", section(msg, "1.TEXT"));  // part 1 is no message/rfc822

  // A top-level message/rfc822: part 1 is the message it holds, 1.1 that message's body.
  const std::string wrap = "Content-Type: message/rfc822\r\n\r\nSubject: w\r\n\r\nwb";
  EXPECT_EQ("Subject: w\r\n\r\nwb", section(wrap, "1"));
  // HEADER after a part number works here because part 1 holds a message, unlike the plain text
  // part above, where such a label finds nothing.
  EXPECT_EQ("Subject: w\r\n\r\n", section(wrap, "1.HEADER"));
  EXPECT_EQ("wb", section(wrap, "1.1"));
}

// RFC 3501 section 6.4.5: a field list ends with the header's empty line, except for a message
// that has no body and no empty line; its fields still end with CR LF.
TEST(Mime, FieldListsEndWithTheHeadersEmptyLineOnlyWhenItHasOne) {
  // The outer header has its empty line but the enclosed message has none, so the rule must be
  // decided from the enclosed header and not from the outer one.
  const std::string inner_only = "Content-Type: message/rfc822\r\n\r\nSubject: in\r\nX: y\r\n";
  static const struct {
    const char* name;
    std::string msg;
    const char* label;
    const char* answer;
  } cases[] = {
      {"header only", "Subject: s\r\nFrom: f\r\n", "HEADER.FIELDS (SUBJECT)", "Subject: s\r\n"},
      {"header only, NOT", "Subject: s\r\nFrom: f\r\n", "HEADER.FIELDS.NOT (SUBJECT)",
       "From: f\r\n"},
      {"header only, as stored", "Subject: s\r\nFrom: f\r\n", "HEADER",
       "Subject: s\r\nFrom: f\r\n"},
      {"header only, last line unended", "Subject: s\r\nFrom: f", "HEADER.FIELDS (FROM)",
       "From: f\r\n"},
      {"header only, unended, as stored", "Subject: s\r\nFrom: f", "HEADER",
       "Subject: s\r\nFrom: f"},
      {"empty message", "", "HEADER.FIELDS (SUBJECT)", ""},
      {"empty message, NOT", "", "HEADER.FIELDS.NOT (SUBJECT)", ""},
      {"empty header and no body", "\r\n", "HEADER.FIELDS (SUBJECT)", "\r\n"},
      {"with its empty line, no body", "Subject: s\r\n\r\n", "HEADER.FIELDS (SUBJECT)",
       "Subject: s\r\n\r\n"},
      {"with a body, nothing listed", "Subject: s\r\n\r\nbody", "HEADER.FIELDS (NONE)", "\r\n"},
      {"encapsulated header only", inner_only, "1.HEADER.FIELDS (SUBJECT)", "Subject: in\r\n"},
      {"encapsulated header only, NOT", inner_only, "1.HEADER.FIELDS.NOT (SUBJECT)", "X: y\r\n"},
      {"encapsulated header only, as stored", inner_only, "1.HEADER", "Subject: in\r\nX: y\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With "Subject: s\r\nFrom: f" a list of FROM gives "From: f\r\n", the missing line end being
    // added, while HEADER returns the stored bytes without it. When no listed field matches, what
    // is left is the closing empty line if the header has one, otherwise nothing at all.
    EXPECT_EQ(c.answer, section(c.msg, c.label));
  }
}

TEST(Mime, HeaderValues) {
  // The line without a colon must be passed over without ending the search, as X-Empty comes after
  // it. The last Received stands behind the empty line and so is body text.
  const std::string msg =
      "Received: from a\r\n\tby b; Tue, 1 Dec 2026 10:00:00 +0100\r\nReceived: second\r\n"
      "no colon line\r\nX-Empty:\r\n\r\nReceived: in the body\r\n";
  const mime_part_t root = mime_parse(msg);
  // Of two fields with the same name the first is returned here, whereas the envelope takes the
  // last Subject. Unfolding removes the CR LF and keeps the tab behind it; the space after the
  // colon is dropped.
  EXPECT_EQ("from a\tby b; Tue, 1 Dec 2026 10:00:00 +0100",
            mime_header_value(msg, root, "received").value_or("<none>"));
  // A field that is present but empty yields an empty string. The fallback text would appear if it
  // were reported as absent, so the two cases cannot be confused.
  EXPECT_EQ("", mime_header_value(msg, root, "X-Empty").value_or("<none>"));
  EXPECT_FALSE(mime_header_value(msg, root, "Date"));
  // An empty name must match no field, not even the line that has no colon.
  EXPECT_FALSE(mime_header_value(msg, root, ""));
}

// A value goes out in quotes when it can, and as a literal, a byte count in braces followed by the
// raw bytes, when it holds a quote, a backslash, a line end, an 8-bit byte or a NUL.
TEST(Mime, ImapStrings) {
  static const struct {
    // Needs a std::string for the row that is a single NUL byte. That row also shows that the
    // count is taken after the replacement: one byte goes in and {3} comes out.
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b", "{3}\r\na\"b"},
      {"a\\b", "{3}\r\na\\b"},
      {"a\r\nb", "{4}\r\na\r\nb"},
      {"\xff", "{1}\r\n\xff"},
      {std::string("\0", 1), "{3}\r\n\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, mime_imap_string(c.in));
  }
  const std::string long_text(5000, 'a');
  // Nothing in this text needs escaping, so its length alone makes it a literal. The rows above
  // show 10 plain characters still quoted; the length where the form changes is not fixed by this
  // test.
  EXPECT_EQ("{5000}\r\n" + long_text, mime_imap_string(long_text));
}

TEST(Mime, ServedFormHasCrLfAndNoNul) {
  // The length 8 is given so that the final NUL is part of the input. A bare LF gains a CR, an
  // existing CR LF is not doubled, and the NUL becomes the single byte 0x80, unlike in an IMAP
  // string, where it becomes the three bytes of U+FFFD.
  EXPECT_EQ("a\r\nb\r\n\r\nc\x80", mime_normalise(std::string("a\nb\r\n\nc\0", 8)));
  EXPECT_EQ("\r\n", mime_normalise("\n"));
  EXPECT_EQ("x\r", mime_normalise("x\r"));  // a lone CR is left alone
}

// The depth of the tree below p.
int depth_of(const mime_part_t& p) {
  int d = 0;
  // A part without children has depth 0, and a parent is one deeper than its deepest child. The
  // recursion goes as deep as the tree, which the parser's limit keeps short.
  for (const auto& c : p.children) d = std::max(d, 1 + depth_of(c));
  return d;
}

std::size_t count_of(const mime_part_t& p) {
  // Starts at 1 for p itself, so the root counts towards the total that is compared with the part
  // limit.
  std::size_t n = 1;
  for (const auto& c : p.children) n += count_of(c);
  return n;
}

TEST(Mime, DeepNestingStopsAtTheLimitAndStillParses) {
  std::string multiparts, messages;
  for (int i = 0; i < 5000; ++i) {
    // Without the trailing "z" the delimiter line "--b1" would be the beginning of "--b10", and an
    // outer boundary might be taken for an inner one. With it, "b1z" and "b10z" differ before
    // either ends.
    const std::string b = "b" + std::to_string(i) + "z";  // none the prefix of another
    // Every round opens one more level and none is closed, so the message ends with thousands of
    // multiparts still open.
    multiparts += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    // The body of one message is the header of the next, which nests them without any delimiter.
    messages += "Content-Type: message/rfc822\r\n\r\n";
  }
  // The first CR LF ends an innermost header that has no fields, and the rest is its text.
  multiparts += "\r\ninnermost\r\n";
  messages += "\r\ninnermost\r\n";
  for (const std::string* msg : {&multiparts, &messages}) {
    const mime_part_t root = mime_parse(*msg);
    EXPECT_LE(depth_of(root), MIME_MAX_DEPTH);
    const mime_part_t* p = &root;
    while (!p->children.empty()) p = &p->children.front();
    EXPECT_EQ("text", p->type);  // the part at the limit, shown as text
    // No delimiter closes anything, so the part where nesting stops must reach to the end of the
    // message. A smaller offset would mean that text was lost at the limit.
    EXPECT_EQ(msg->size(), p->body_end);
    const std::string bs = mime_bodystructure(*msg, root, true);
    // Neither the types nor the boundaries in these messages contain a parenthesis, so counting
    // characters is enough to show that each opened list is closed.
    EXPECT_EQ(std::count(bs.begin(), bs.end(), '('), std::count(bs.begin(), bs.end(), ')'));
  }
}

TEST(Mime, ManyPartsStopAtTheLimit) {
  std::string msg = "Content-Type: multipart/mixed; boundary=m\r\n\r\n";
  // Three times the limit, so the parser has to stop well before the parts run out.
  for (int i = 0; i < 3 * static_cast<int>(MIME_MAX_PARTS); ++i) msg += "--m\r\n\r\nx\r\n";
  msg += "--m--\r\n";
  const mime_part_t root = mime_parse(msg);
  // An exact count, not just an upper bound: the root and MIME_MAX_PARTS - 1 children, so parts
  // within the limit are all kept.
  EXPECT_EQ(MIME_MAX_PARTS, count_of(root));
  EXPECT_EQ("m", root.boundary);
  // Leaving out the surplus parts must not shorten the multipart, whose body still runs to the
  // last byte.
  EXPECT_EQ(msg.size(), root.body_end);
}

// The ENVELOPE entries of n addresses a0@x, a1@x...
std::string addresses(std::size_t n) {
  std::string out;
  // Entries follow one another without a space, as in the envelope lists. For n = 1 the result is
  // (NIL NIL "a0" "x").
  for (std::size_t i = 0; i < n; ++i) out += "(NIL NIL \"a" + std::to_string(i) + "\" \"x\")";
  return out;
}

// A header of any size is read within the bounds: what lies past them is served but not
// parsed, and its body still begins after its empty line.
TEST(Mime, LargeHeadersAreReadWithinTheirBounds) {
  // Lines of 1000 bytes: far fewer than MIME_MAX_FIELDS fill MIME_MAX_HEADER bytes.
  const std::string line = "X-Filler: " + std::string(988, 'a') + "\r\n";
  std::string filler;
  while (filler.size() <= MIME_MAX_HEADER) filler += line;
  // Both fields would be noticed if they were read: the Content-Type would turn the structure into
  // a multipart, and the To would add an address to the envelope.
  const std::string late = "Content-Type: multipart/mixed; boundary=b\r\nTo: late@x\r\n";
  std::string many_fields = "Subject: s\r\n";
  // Starts at 1 because Subject is already one field. The header then holds exactly
  // MIME_MAX_FIELDS of them, and the first field of late is the first one past the limit.
  for (std::size_t i = 1; i < MIME_MAX_FIELDS; ++i) many_fields += "X: y\r\n";
  std::string to_list, group;
  for (int i = 0; i < 3000; ++i) {
    // Gives "a0@x, a1@x, ..." with the numbering that addresses() uses, so the expected list can
    // be made from a count.
    to_list += (i ? ", a" : "a") + std::to_string(i) + "@x";
    group += " a" + std::to_string(i) + "@x,";
  }
  // Fields up to 20 bytes before the limit.
  const std::string near_limit =
      "Subject: s\r\nX-Pad: " + std::string(MIME_MAX_HEADER - 20 - 21, 'a') + "\r\n";
  // Ends before ", a600@x" and so holds a0 to a599. The second To field skips the two bytes ", "
  // and goes on with a600; the expected answer matches the single-field row, because the limit
  // counts addresses over both fields together.
  const std::string first_half = to_list.substr(0, to_list.find(", a600@x"));
  static const struct {
    const char* name;
    std::string header;
    // In the second row near_limit ends 20 bytes before the limit and "To: a@x,\r\n" takes 10, so
    // the limit falls among the spaces and b@x is not read. In the group row the markers count
    // too: a0, the opening, MIME_MAX_ADDRESSES - 3 members and the closing fill the limit exactly,
    // which leaves no room for after@x.
    std::string envelope;
  } cases[] = {
      {"fields past the first MIME_MAX_HEADER bytes", "Subject: s\r\n" + filler + late,
       R"((NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"a field that runs past them is read up to them",
       near_limit + "To: a@x,\r\n" + std::string(100, ' ') + "b@x\r\nCc: c@x\r\n",
       R"((NIL "s" NIL NIL NIL ((NIL NIL "a" "x")) NIL NIL NIL NIL))"},
      {"a field of one long line too",
       "Subject: s\r\nTo: " + to_list + std::string(MIME_MAX_HEADER, ' ') + "\r\n",
       "(NIL \"s\" NIL NIL NIL (" + addresses(MIME_MAX_ADDRESSES) + ") NIL NIL NIL NIL)"},
      {"fields past MIME_MAX_FIELDS", many_fields + late,
       R"((NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"an address list is cut at MIME_MAX_ADDRESSES", "To: " + to_list + "\r\n",
       "(NIL NIL NIL NIL NIL (" + addresses(MIME_MAX_ADDRESSES) + ") NIL NIL NIL NIL)"},
      {"also over repeated fields",
       "To: " + first_half + "\r\nTo: " + to_list.substr(first_half.size() + 2) + "\r\n",
       "(NIL NIL NIL NIL NIL (" + addresses(MIME_MAX_ADDRESSES) + ") NIL NIL NIL NIL)"},
      {"a group cut there is closed", "Cc: a0@x, g:" + group + ";, after@x\r\n",
       "(NIL NIL NIL NIL NIL NIL (" + addresses(1) + "(NIL NIL \"g\" NIL)" +
           addresses(MIME_MAX_ADDRESSES - 3) + "(NIL NIL NIL NIL)) NIL NIL NIL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header of each row ends with its own CR LF, so the one added here is the empty line and
    // the body is "body\r\n".
    const std::string msg = c.header + "\r\nbody\r\n";
    const mime_part_t root = mime_parse(msg);
    EXPECT_EQ(c.envelope, mime_envelope(msg, root));
    // The 6 bytes and 1 line show that the body was found behind a header longer than what is
    // parsed, and text/plain shows that the late Content-Type had no effect.
    EXPECT_EQ(R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 6 1 NIL NIL NIL NIL))",
              mime_bodystructure(msg, root, true));
    EXPECT_EQ(c.header + "\r\n", section(msg, "HEADER"));  // served whole
    EXPECT_EQ("body\r\n", section(msg, "TEXT"));
  }
}

}  // namespace
