// imap_folders_test.cpp - folder names: modified UTF-7 both ways and its bad forms, the rules of
// a folder name, and LIST pattern matching.
#include "imap_folders.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ImapMutf7, DecodesAndEncodesBackToTheSameWire) {
  static const struct {
    const char* wire;
    const char* utf8;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Sent Items", "Sent Items"},
      {"&-", "&"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"Entw&APw-rfe", "Entw\xc3\xbcrfe"},  // Entwürfe
      {"&BBoEPgRABDcEOAQ9BDA-",
       "\xd0\x9a\xd0\xbe\xd1\x80\xd0\xb7\xd0\xb8\xd0\xbd\xd0\xb0"},  // Корзина
      {"&ZeVnLIqe-", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},        // 日本語
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-",                            // RFC 3501's example
       "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"&2D3eAA-", "\xf0\x9f\x98\x80"},  // beyond the BMP: a pair
      {"caf&AOk-/r&AOk-sum&AOk-", "caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const std::optional<std::string> utf8 = imap_mutf7_decode(c.wire);
    ASSERT_TRUE(utf8);
    EXPECT_EQ(c.utf8, *utf8);
    EXPECT_EQ(c.wire, imap_mutf7_encode(c.utf8));
  }
}

TEST(ImapMutf7, RefusesWhatIsNotWellFormed) {
  static const char* const cases[] = {
      "Entw\xc3\xbcrfe",  // raw 8-bit: not on the wire
      "tab\there",        // a control character
      "&APw",             // no end of the run
      "&APw-&",           // an "&" that begins nothing
      "&AP-",             // 12 bits: no whole character
      "&APx-",            // padding bits not zero
      "&AGE-",            // "a" encoded: it stands for itself
      "&ACY-",            // "&" encoded: it is "&-"
      "&2D0-",            // a lone high surrogate
      "&3gA-",            // a lone low surrogate
      "&3gDYPQ-",         // the pair reversed
      "&AP*-",            // not base64
      "&APw=-",           // standard base64's padding
      "&AP/8-",           // standard base64's '/'
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(imap_mutf7_decode(c));
  }
}

TEST(ImapFolderName, KeepsTheRules) {
  static const struct {
    std::string name;
    const char* problem;  // "" when the name is good
  } cases[] = {
      {"Work", ""},
      {"Work/2026/Q1", ""},
      {"caf\xc3\xa9", ""},
      {std::string(200, 'x'), ""},
      {std::string(201, 'x'), "a level of the name is longer than 200 bytes"},
      {"a/b/c/d/e/f/g/h/i/j", ""},
      {"a/b/c/d/e/f/g/h/i/j/k", "the name has more than 10 levels"},
      {"", "the name has an empty level"},
      {"/Work", "the name has an empty level"},
      {"Work/", "the name has an empty level"},
      {"Work//x", "the name has an empty level"},
      {"..", "the name has a level . or .."},
      {"Work/../../etc", "the name has a level . or .."},
      {"./x", "the name has a level . or .."},
      {"...", ""},  // only "." and ".." are refused
      {"a\x01z", "the name holds a control character"},
      {"a\xc2\x85z", "the name holds a control character"},  // U+0085
      {"a*", "the name holds a wildcard (* or %)"},
      {"50%", "the name holds a wildcard (* or %)"},
      {"INBOX/Sub", "INBOX has no folders under it"},
      {"inbox/Sub", "INBOX has no folders under it"},
      {"INBOXES", ""},
      {"\xc3\x28", "the name is not UTF-8"},
      {"\xed\xa0\x80", "the name is not UTF-8"},  // a surrogate written in UTF-8
      {"\xc0\xaf", "the name is not UTF-8"},      // an overlong "/"
      {"x\xe6\x97", "the name is not UTF-8"},     // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.problem, imap_folder_name_problem(c.name));
  }
}

TEST(ImapListMatch, WildcardsAndInboxInAnyCase) {
  static const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "Work/2026", true},
      {"%", "Work/2026", false},
      {"%", "Work", true},
      {"Work/%", "Work/2026", true},
      {"Work/%", "Work/2026/Q1", false},
      {"Work/*", "Work/2026/Q1", true},
      {"Work*", "Work", true},
      {"work", "Work", false},  // case matters but for INBOX
      {"inbox", "INBOX", true},
      {"In%", "INBOX", true},
      {"I*B%X", "INBOX", true},
      {"%/*", "INBOX", false},
      {"", "INBOX", false},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"%\xc3\xa9", "caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(c.match, imap_list_match(c.pattern, c.name));
  }
}

}  // namespace
