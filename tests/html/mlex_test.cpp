// HTML and pattern tokenizers, token comparison, keep marks and the debug print forms.
#include "mlex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "regularexp.h"
#include "toolkit_files.h"

namespace {

using tokens_t = std::vector<std::pair<int, std::string>>;  // (kind, text)

// Cuts text with tokenizer and returns the kinds and texts of the tokens; frees the list.
tokens_t cut(std::string text, list_t* (*tokenizer)(char*)) {
  list_t* l = tokenizer(text.data());
  tokens_t out;
  for (list_t* n = l; n != nullptr; n = n->next) {
    const token_t* t = static_cast<token_t*>(n->data);
    EXPECT_EQ(0, t->dustlen);
    out.emplace_back(t->tag, text.substr(t->start, t->stop - t->start));
  }
  list_free(l, std::free);
  return out;
}

tokens_t html(const std::string& t) {
  return cut(t, tokenize_html);
}
tokens_t exp(const std::string& t) {
  return cut(t, tokenize_exp);
}

}  // namespace

TEST(TokenizeHtml, NineTokenPage) {
  const tokens_t want = {{0, "a"}, {1, "b"},
                         {0, "c"}, {1, "!-- x > y --"},
                         {0, "d"}, {1, "script>if (1<2) x();</script"},
                         {0, ""},  {0, "e"},
                         {1, "i"}};
  EXPECT_EQ(want, html("a<b>c<!-- x > y -->d<script>if (1<2) x();</script><>e<i>f"));
}

TEST(TokenizeHtml, TagExtentsAndModes) {
  static const struct {
    const char* page;
    tokens_t tokens;
  } cases[] = {
      {"", {}},
      {"no tags at all", {}},
      {"ab<c", {}},                      // the first tag is never closed
      {"<a>b<c", {{0, ""}, {1, "a"}}},   // the text before an unclosed tag yields nothing
      {"<!-->", {{0, ""}, {1, "!--"}}},  // a complete comment
      {"<!--a>b-->c<d>", {{0, ""}, {1, "!--a>b--"}, {0, "c"}, {1, "d"}}},
      {"<!-- x <", {}},
      {"<Script>a<b>c</Script>",  // mixed case is a plain tag
       {{0, ""}, {1, "Script"}, {0, "a"}, {1, "b"}, {0, "c"}, {1, "/Script"}}},
      {"<SCRIPT>x>y</SCRIPT>z<q>", {{0, ""}, {1, "SCRIPT>x>y</SCRIPT"}, {0, "z"}, {1, "q"}}},
      {"<script></script>", {{0, ""}, {1, "script></script"}}},
      {"<script>no end", {}},
      {"<script><!-- a --></script>", {{0, ""}, {1, "script><!-- a --></script"}}},
      {"a>b<c>", {{0, "a>b"}, {1, "c"}}},  // ">" in running text is text
      {"x<a<b>c>y<z>", {{0, "x"}, {1, "a<b>c"}, {0, "y"}, {1, "z"}}},  // "<" nests in a tag
      {"x 1<2 y<z>", {}},            // the "<" in the text opens a tag never closed
      {"<><>", {{0, ""}, {0, ""}}},  // "<>" yields no tag token
      {"<a>\n<b>", {{0, ""}, {1, "a"}, {0, "\n"}, {1, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(c.tokens, html(c.page));
  }
}

TEST(RegexecMy, ReportsTheExtentOrNothing) {
  static const struct {
    const char* text;
    int so, eo;
  } cases[] = {
      {"ab<cd>e", 2, 6}, {"abc", -1, -1}, {"a<b", -1, -1}, {"<!---->", 0, 7}, {"x<<a>>", 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    regmatch_t m;
    regexec_my(c.text, &m);
    EXPECT_EQ(c.so, m.rm_so);
    EXPECT_EQ(c.eo, m.rm_eo);
  }
  regmatch_t m;
  regexec_myext("ab{c>d", &m);
  EXPECT_EQ(2, m.rm_so);
  EXPECT_EQ(5, m.rm_eo);
  regexec_myext("ab<c", &m);
  EXPECT_EQ(-1, m.rm_so);
  EXPECT_EQ(-1, m.rm_eo);
}

TEST(TokenizeExp, TwelveItemExpression) {
  const tokens_t want = {{0, ""}, {1, "^tr$"}, {0, ""}, {1, "^td$"}, {0, "^[0-9]+$"}, {1, "^/td$"},
                         {0, ""}, {1, "^td$"}, {4, ""}, {3, "^b$"},  {0, "KB"},       {1, "^/"}};
  const tokens_t got = exp("<^tr$><^td$>^[0-9]+$<^/td$><^td$>[]{^b$}KB<^/>");
  EXPECT_EQ(want, got);
  int concrete = 0;
  for (const auto& t : got) concrete += t.first == 0 || t.first == 1;
  EXPECT_EQ(10, concrete);
}

TEST(TokenizeExp, RunsAndItems) {
  static const struct {
    const char* pattern;
    tokens_t items;
  } cases[] = {
      {"[abc]<x>", {{4, "abc"}, {1, "x"}}},
      {"[0-9]+<x>", {{4, "0-9]"}, {1, "x"}}},  // a class at the start reads as optional text
      {"ab<x>cd", {{0, "ab"}, {1, "x"}}},      // text after the last item is ignored
      {"just text", {}},
      {"a<b", {}},  // an unclosed item ends the pattern
      {"<x>y<z", {{0, ""}, {1, "x"}}},
      {"{b>c<d}", {{0, ""}, {3, "b"}, {0, "c"}, {1, "d"}}},  // either closer closes
      {"<>{}<a}", {{0, ""}, {0, ""}, {0, ""}, {1, "a"}}},    // empty items yield nothing
      {"[<x>", {{4, ""}, {1, "x"}}},  // a lone "[" gives an empty optional text
      {"[]{O}", {{4, ""}, {3, "O"}}},
      {"<X>", {{0, ""}, {1, "X"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.items, exp(c.pattern));
  }
}

TEST(TokenMatchToken, ComparesKindsThenTheRegularExpression) {
  static const struct {
    short page_kind;
    const char* page_text;
    short item_kind;
    const char* item_text;
    int match;
  } cases[] = {
      {1, "td", 1, "td", 1},
      {1, "/td", 1, "td", 1},  // td is found inside /td
      {1, "/td", 1, "^td$", 0},
      {1, "TD", 1, "^td$", 1},  // either letter case
      {1, "td class=x", 1, "^td$", 0},
      {0, "", 0, "", 1},
      {0, "any", 0, "", 1},  // the empty expression matches text
      {0, "", 4, "", 1},
      {1, "b", 3, "^b$", 1},
      {0, "b", 1, "b", 0},
      {1, "b", 0, "b", 0},  // text never matches a tag item
      {0, "b", 3, "b", 0},
      {1, "b", 4, "b", 0},
      {0, "3 KB", 0, "KB", 1},
      {0, "12", 0, "^[0-9]+$", 1},
      {0, "x", 0, "(", 0},  // does not compile: never matches
      {1, "a href=\"x&msgid=1\"", 1, "^a .*&msgid=", 1},
      {1, "A HREF=x", 1, "^a ", 1},
      {1, "td", 1, "^a ", 0},
      {1, "a\nhref=x", 1, "^href", 1},  // "^" after a newline inside the tag
      {1, "td", 1, "^td@", 0},          // the "@" after the token is not its text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page_text) + " ~ " + c.item_text);
    // Each token is cut from the middle of a longer text, so matching must stop at its end.
    std::string page = std::string("@@") + c.page_text + "@@";
    std::string item = std::string("$") + c.item_text + "|$";
    token_t t{2, 2 + static_cast<int>(std::strlen(c.page_text)), c.page_kind, 0};
    token_t t1{1, 1 + static_cast<int>(std::strlen(c.item_text)), c.item_kind, 0};
    EXPECT_EQ(c.match, token_match_token(&t, page.data(), &t1, item.data()));
    EXPECT_EQ(std::string("@@") + c.page_text + "@@", page);  // the NULs are put back
    EXPECT_EQ(std::string("$") + c.item_text + "|$", item);
    // The same comparison with the item's pattern compiled beforehand, as the matcher does.
    const auto re = regfind_compile(c.item_text);
    EXPECT_EQ(c.match, token_match_compiled(&t, page.data(), &t1, item.data(), re.get()));
    EXPECT_EQ(std::string("@@") + c.page_text + "@@", page);
  }
}

TEST(TokenMatch, OffsetsCountFromTheTokenAndStopAtItsEnd) {
  std::string page = "xxabcab";
  token_t t{2, 5, 0, 0};  // "abc"
  regmatch_t m = token_match(&t, page.data(), "b");
  EXPECT_EQ(1, m.rm_so);
  EXPECT_EQ(2, m.rm_eo);
  EXPECT_EQ(-1, token_match(&t, page.data(), "ca").rm_so);  // "cab" runs past the token
  EXPECT_EQ(0, token_match(&t, page.data(), "^abc$").rm_so);
  EXPECT_EQ("xxabcab", page);
}

TEST(IsAKeep, ReadsTheFirstCharacterOfTheMark) {
  static const struct {
    const char* mark;
    int keep;
  } cases[] = {{"X", 1}, {"Xanything", 1}, {"O", 0}, {"Oops", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    std::string text = std::string("<") + c.mark + ">";
    token_t x{1, 1 + static_cast<int>(std::strlen(c.mark)), 1, 0};
    EXPECT_EQ(c.keep, is_a_keep(&x, text.data()));
  }
}

TEST(IsAKeepDeathTest, AnyOtherMarkIsFatal) {
  toolkit_tempdir dir;
  const std::string log = dir.path() + "/log.txt";
  std::string text = "<x><Yes please>";
  token_t x{4, 14, 1, 0};
  EXPECT_DEATH(
      {
        log_init(log, 0);
        verbose_output = 2;
        is_a_keep(&x, text.data());
      },
      "");
  const std::string written = toolkit_read_file(log);
  EXPECT_NE(std::string::npos, written.find("we got a 'Y'\n")) << written;
  EXPECT_NE(std::string::npos, written.find("string was 'Yes please>'\n")) << written;
  EXPECT_NE(std::string::npos, written.find("ABORT(mlex,")) << written;
  EXPECT_EQ(written.size() - std::strlen("Internal error : not X nor O\n"),
            written.rfind("Internal error : not X nor O\n"))
      << written;  // the last line written
}

TEST(PrintToken, FramesByKindAndMarksTakenDust) {
  std::string text = "abcd";
  static const struct {
    short kind;
    int dustlen;
    const char* printed;
  } cases[] = {
      {0, 0, "'bc'"},  {1, 0, "<bc>"}, {3, 0, "{bc}"},
      {3, 1, "{bc}*"}, {4, 0, "[bc]"}, {4, 1, "[bc]*1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    token_t t{1, 3, c.kind, c.dustlen};
    testing::internal::CaptureStdout();
    print_token(&t, text.data());
    EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
  }
  EXPECT_EQ("abcd", text);

  std::string page = "a<b>c<i>";
  list_t* l = tokenize_html(page.data());
  testing::internal::CaptureStdout();
  print_toklist(l, page.data(), 5);
  EXPECT_EQ("'a' (5),<b> (6),'c' (7),<i>\n\n", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  print_toklistn(l, page.data(), 2);
  EXPECT_EQ("'a',<b>\n\n", testing::internal::GetCapturedStdout());
  list_free(l, std::free);
}

TEST(NewToken, StartsWithoutSearchState) {
  token_t* t = new_token(3, 7, 4);
  EXPECT_EQ(3, t->start);
  EXPECT_EQ(7, t->stop);
  EXPECT_EQ(4, t->tag);
  EXPECT_EQ(0, t->dustlen);
  std::free(t);
}
