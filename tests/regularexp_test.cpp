// Regular-expression search: options, offsets, counting, bad patterns.
#include "regularexp.h"

#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "log_capture.h"

TEST(Regfind, FindsWithTheDaemonsOptions) {
  static const struct {
    const char* text;
    const char* exp;
    int so, eo;
  } cases[] = {
      {"abc", "b", 1, 2},
      {"xabc", "ABC", 1, 4},    // case is ignored
      {"a\nc", "a.c", -1, -1},  // "." does not match a newline
      {"x\nab", "^ab", 2, 4},   // "^" matches after a newline
      {"ab\nx", "ab$", 0, 2},   // "$" matches before a newline
      {"a+b", "a\\+b", 0, 3},   // extended syntax
      {"abc", "(b", -1, -1},    // does not compile
      {"", "x", -1, -1},
      {"ab", "^b", -1, -1},  // no execution flags: "^" is the start of the text
      {"a\nb", "a$", 0, 1},
      {"ABC", "[a-c]+", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.exp);
    regmatch_t m = regfind(c.text, c.exp);
    EXPECT_EQ(c.so, m.rm_so);
    EXPECT_EQ(c.eo, m.rm_eo);
    EXPECT_EQ(c.so, regfind_start(c.text, c.exp));
    EXPECT_EQ(c.eo, regfind_end(c.text, c.exp));
  }
}

TEST(Regfind, NullArgumentsMatchNothing) {
  EXPECT_EQ(-1, regfind(nullptr, "a").rm_so);
  EXPECT_EQ(-1, regfind("a", nullptr).rm_eo);
}

TEST(RegfindCount, CountsSuccessiveMatches) {
  static const struct {
    const char* text;
    const char* exp;
    int count;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", "\r\n", 3},
      {"", "\r\n", 0},
      {"aaa", "^a", 3},  // each search starts a new string
      {"abab", "ab", 2},
      {"xyz", "(", 0},
      {"abc", "x*", 1},  // an empty match ends the count instead of looping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.count, regfind_count(c.text, c.exp));
  }
  EXPECT_EQ(0, regfind_count(nullptr, "\r\n"));
}

TEST(Regfind, BadPatternIsOneDebugLineAtVerbosityTwo) {
  regex_t re;
  const int code = ::regcomp(&re, "(b", REG_EXTENDED | REG_ICASE | REG_NEWLINE);
  ASSERT_NE(0, code);
  char error_text[256];
  ::regerror(code, &re, error_text, sizeof error_text);

  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    log_capture log(level);
    const regmatch_t m = regfind("abc", "(b");
    const std::string written = log.text();
    EXPECT_EQ(-1, m.rm_so);
    EXPECT_EQ(-1, m.rm_eo);
    if (level < 2) {
      EXPECT_EQ("", written);
    } else {
      EXPECT_EQ(0u, written.find("DBG(regularexp,")) << written;
      const std::string tail =
          std::string("): ERROR: Internal compiling regexp (b, ") + error_text + "\n";
      EXPECT_EQ(written.size() - tail.size(), written.find(tail)) << written;
    }
  }
}
