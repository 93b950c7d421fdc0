// Regular-expression search: options, offsets, counting, bad patterns.
#include "regularexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

namespace {

// The first match as the library gives it for a pattern compiled on the spot.
regmatch_t library_match(const char* text, const char* exp) {
  regex_t re;
  regmatch_t m[1] = {{-1, -1}};
  if (::regcomp(&re, exp, REG_EXTENDED | REG_ICASE | REG_NEWLINE) != 0) return m[0];
  if (::regexec(&re, text, 1, m, 0) != 0) m[0] = {-1, -1};
  ::regfree(&re);
  return m[0];
}

}  // namespace

// Searches through the cache find what the library finds, the first time (compiled) and the
// second (cached); anchored patterns are tried on texts where the quick prefix test must not
// reject a match the library would find.
TEST(RegfindCache, SameMatchesAsTheLibrary) {
  static const struct {
    const char* text;
    const char* exp;
  } cases[] = {
      {"a href=\"x?ID=1&msgid=7\"", "^a .*&msgid="},
      {"A HREF=\"x&MSGID=7\"", "^a .*&msgid="},  // case is ignored in the prefix too
      {"td", "^a .*&msgid="},
      {"", "^a"},
      {"b\na x", "^a"},   // "^" after a newline: the prefix need not open the text
      {"b\nab", "^ab$"},  // ... nor the line it is found on first
      {"xa", "^a"},
      {"td align=right", "^td( |$)"},
      {"td", "^td( |$)"},
      {"tdx", "^td( |$)"},
      {"/td", "^/td$"},
      {"/TD", "^/td$"},
      {"/b", "^/(b|td)$"},  // alternation: no prefix assumed
      {"b", "^a|b"},
      {"c", "^ab?c"},  // the repeated character is not part of the prefix
      {"ac", "^ab*c"},
      {"abbc", "^ab{2}c"},
      {"ac", "^ab{0,1}c"},
      {"a.c", "^a\\.c"},
      {"Set-Cookie: a=1", "^Set-Cookie:[ \t]*"},
      {"x\r\nSet-Cookie: a=1", "^Set-Cookie:[ \t]*"},
      {"\xe9t\xe9", "^\xe9t"},  // bytes above ASCII are left to the library
      {"  5 KB", "^[[:space:]]*[0-9]"},
      {"anything", ""},
      {"", ""},
      {"aaa", "^a"},
      {"xyz", "y"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " ~ " + c.exp + (round ? " (cached)" : ""));
      const regmatch_t want = library_match(c.text, c.exp);
      const regmatch_t got = regfind(c.text, c.exp);
      EXPECT_EQ(want.rm_so, got.rm_so);
      EXPECT_EQ(want.rm_eo, got.rm_eo);
      const auto compiled = regfind_compile(c.exp);
      ASSERT_NE(nullptr, compiled);
      const regmatch_t again = regfind_compiled(c.text, compiled.get());
      EXPECT_EQ(want.rm_so, again.rm_so);
      EXPECT_EQ(want.rm_eo, again.rm_eo);
    }
  }
}

namespace {

// The first group as the library gives it, or -1, -1.
regmatch_t library_group(const char* text, const char* exp) {
  regex_t re;
  regmatch_t m[2] = {{-1, -1}, {-1, -1}};
  if (::regcomp(&re, exp, REG_EXTENDED | REG_ICASE | REG_NEWLINE) != 0) return m[1];
  if (::regexec(&re, text, 2, m, 0) != 0) m[1] = {-1, -1};
  ::regfree(&re);
  return m[1];
}

}  // namespace

// Patterns that open with a literal text (searched for from the text's first place on) and
// patterns that are a literal text alone, or "^" and one with or without "$" (found by a plain
// scan), give the library's matches,
// groups included, wherever the literal stands and whatever the case of either side; so do
// searches over a span of a longer text, which must not see past the span.
TEST(RegfindCache, LiteralLeadsGiveTheLibrarysMatches) {
  static const struct {
    const char* text;
    const char* exp;
  } cases[] = {
      {"<p>x</p>\n</BODY>\n</html>\n", "</html>"},  // a literal alone, at the end
      {"</htm", "</html>"},                          // shorter than the literal
      {"", "</html>"},
      {"a<DIV class=\"timeout\">b", "<div class=\"timeout\">"},
      {"xxkBKb", "KB"},  // letters only: no byte without another case to look for first
      {"ABAB", "bab"},   // overlapping candidates
      {"<td>5 kb</td>", "kb"},
      {"?ID=1&msgid=&x&MSGID=42\"", "&msgid=[^&\"]+[&\"]"},  // the first place fails
      {"&msgid=7", "&msgid=[^&\"]+[&\"]"},
      {"x&Page=next\" class=a>Next page", "&Page=next\"[^>]*>Next page"},
      {"&Page=next\"\n>Next page &Page=next\">Next page", "&Page=next\"[^>]*>Next page"},
      {"<span class=\"msgcount\">12 messages</span>",
       "<span class=\"msgcount\">([0-9]+) messages?</span>"},
      {"<span class=\"msgcount\"> messages</span>",
       "<span class=\"msgcount\">([0-9]+)? messages?</span>"},  // the group takes no part
      {"abbbc", "ab+c"},  // the repeated character is not part of the literal
      {"ac", "ab*c"},
      {"xaac", "a{2}c"},
      {"ab\na", "a$"},
      {"a\nb", "a$"},
      {"ab", "ab|x"},     // alternation: no literal assumed
      {"xb", "ab|x"},
      {"foo bar", "o\\b"},  // an escape may look before the match: left to the library
      {"a.b", "a\\.b"},
      {"caf\xe9 CAF\xc9", "caf\xe9"},  // bytes above ASCII are left to the library
      // "^" and a literal, with or without "$": a line that begins with it, or is it.
      {"/TD", "^/td$"},
      {"/tdx", "^/td$"},
      {"/td\r\n", "^/td$"},  // "$" is before a newline only
      {"/td\n", "^/td$"},
      {"a\n/tdx\n/td", "^/td$"},
      {"x/td", "^/td$"},
      {"/t", "^/td$"},
      {"TD ALIGN=right", "^td align="},
      {"xtd align=", "^td align="},
      {"x\ntd align=", "^td align="},
      {"td", "^td align="},
      {"\n", "^b$"},
      {"b\n", "^b$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.exp);
    const regmatch_t want = library_match(c.text, c.exp);
    const regmatch_t got = regfind(c.text, c.exp);
    EXPECT_EQ(want.rm_so, got.rm_so);
    EXPECT_EQ(want.rm_eo, got.rm_eo);
    const auto re = regfind_compile(c.exp);
    ASSERT_NE(nullptr, re);
    const regmatch_t span = regfind_span(c.text, re.get());
    EXPECT_EQ(want.rm_so, span.rm_so);
    EXPECT_EQ(want.rm_eo, span.rm_eo);
    const regmatch_t want_group = library_group(c.text, c.exp);
    const regmatch_t group = regfind_group(c.text, c.exp);
    EXPECT_EQ(want_group.rm_so, group.rm_so);
    EXPECT_EQ(want_group.rm_eo, group.rm_eo);
    // The same text followed by more that the span leaves out.
    const std::string longer = std::string(c.text) + "</html>&msgid=9\"KB ab a";
    const regmatch_t cut = regfind_span(std::string_view(longer).substr(0, std::strlen(c.text)),
                                        re.get());
    EXPECT_EQ(want.rm_so, cut.rm_so);
    EXPECT_EQ(want.rm_eo, cut.rm_eo);
  }
}

TEST(RegfindCache, BadPatternIsReportedAtEverySearchAndNeverKept) {
  const std::size_t before = regfind_cache_size();
  log_capture log(2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(-1, regfind("abc", "(unbalanced").rm_so);
  EXPECT_EQ(nullptr, regfind_compile("(unbalanced"));
  const std::string written = log.text();
  const std::string line = "ERROR: Internal compiling regexp (unbalanced, ";
  std::size_t lines = 0;
  for (auto at = written.find(line); at != std::string::npos; at = written.find(line, at + 1))
    ++lines;
  EXPECT_EQ(3u, lines) << written;  // regfind_compile itself reports nothing
  EXPECT_EQ(before, regfind_cache_size());
}

TEST(RegfindCache, StaysBoundedAndRightWithManyDistinctPatterns) {
  for (int i = 0; i < 5000; ++i) {
    const std::string exp = "^n" + std::to_string(i) + "$";
    ASSERT_EQ(0, regfind(("N" + std::to_string(i)).c_str(), exp.c_str()).rm_so) << exp;
    ASSERT_EQ(-1, regfind(("n" + std::to_string(i + 1)).c_str(), exp.c_str()).rm_so) << exp;
    ASSERT_LE(regfind_cache_size(), 4096u);
  }
  // A pattern held across the emptying of the cache stays usable.
  const auto held = regfind_compile("^held$");
  for (int i = 0; i < 5000; ++i) regfind("x", ("^other" + std::to_string(i)).c_str());
  EXPECT_EQ(0, regfind_compiled("held", held.get()).rm_so);
}

// Threads that search the same patterns at once, several of them new to the cache, all get
// the library's answers; under the sanitizer builds this also checks the locking.
TEST(RegfindCache, ManyThreadsShareThePatterns) {
  static const char* const exps[] = {"^a .*&msgid=",
                                     "^/td$",
                                     "KB",
                                     "^td( |$)",
                                     "[0-9]+",
                                     "^shared-new-[a-z]+$",
                                     "&Page=next\"[^>]*>Next page"};
  static const char* const texts[] = {
      "a href=\"?ID=1&msgid=5\"", "/td", "12 KB", "td nowrap", "shared-new-xyz",
      "&Page=next\">Next page",   "none"};
  std::vector<regmatch_t> want;
  for (const char* e : exps)
    for (const char* t : texts) want.push_back(library_match(t, e));
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n)
    threads.emplace_back([&, n] {
      for (int round = 0; round < 300; ++round) {
        std::size_t k = 0;
        for (const char* e : exps)
          for (const char* t : texts) {
            const regmatch_t m = regfind(t, e);
            wrong[n] += m.rm_so != want[k].rm_so || m.rm_eo != want[k].rm_eo;
            ++k;
          }
        // A pattern of this thread and round: insertions race with the lookups above.
        const std::string own = "^t" + std::to_string(n) + "r" + std::to_string(round);
        wrong[n] +=
            regfind(("T" + std::to_string(n) + "R" + std::to_string(round)).c_str(), own.c_str())
                .rm_so != 0;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(8, 0), wrong);
}
