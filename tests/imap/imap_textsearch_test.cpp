// imap_textsearch_test.cpp - SEARCH's comparison: case folding of UTF-8 (whole and cut at every
// byte) and the finder of a needle in a text that comes in pieces.
#include "imap_textsearch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ImapTextSearch, FoldsCaseOfTheCoveredScripts) {
  static const struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"HeLLo World 42 @[`{", "hello world 42 @[`{"},
      {"Z\xC3\x9C"
       "RICH \xC3\x80\xC3\x9E",
       "z\xC3\xBCrich \xC3\xA0\xC3\xBE"},                        // Ü À Þ
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                  // × and ß have no simple folding
      {"\xC5\xB8\xC5\x81\xC4\x80", "\xC3\xBF\xC5\x82\xC4\x81"},  // Ÿ Ł Ā
      {"\xC5\xBF", "s"},                                         // long s
      {"\xC7\x84\xC7\x85", "\xC7\x86\xC7\x86"},                  // Ǆ ǅ
      {"\xCE\xA3\xCE\x8A\xCF\x82", "\xCF\x83\xCE\xAF\xCF\x83"},  // Σ Ί and final ς
      {"\xD0\x9F\xD0\xA0\xD0\x81", "\xD0\xBF\xD1\x80\xD1\x91"},  // П Р Ё
      {"\xD4\xB1", "\xD5\xA1"},                                  // Armenian Ա
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      {"\xE2\x84\xAA\xE2\x84\xAB", "k\xC3\xA5"},                 // Kelvin and Ångström signs
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret
      {"\xC4\xB0", "\xC4\xB0"},                                  // dotted I: only a Turkish folding
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // no case
      // Invalid UTF-8 stays as written, so text in an unknown charset matches itself.
      {"Z\xDCrich \xFF\xC3(", "z\xDCrich \xFF\xC3("},
      {"\xC3", "\xC3"},
      {"\xE2\x84", "\xE2\x84"},
      // Leads of sequences without a folding next to ones with: € then the Kelvin sign, a cut
      // sequence, Ü, an emoji and a lead at the end, as in the bytes of a binary attachment.
      {"\xE2\x82\xAC\xE2\x84\xAA", "\xE2\x82\xAC" "k"},
      {"\xE3\x81\xC3\x9C\xF0\x9F\x98\x80\x80\xC4", "\xE3\x81\xC3\xBC\xF0\x9F\x98\x80\x80\xC4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    EXPECT_EQ(c.folded, imap_fold(text));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
        imap_folder f;
        std::string out;
        f.feed(text.substr(0, cut), out);
        f.feed(text.substr(cut, cut2 - cut), out);
        f.feed(text.substr(cut2), out);
        f.finish(out);
        EXPECT_EQ(c.folded, out) << "cut at " << cut << " and " << cut2;
      }
    }
  }
}

// Whether the finder sees needle in text given in pieces of the sizes listed (the rest in one).
bool found_in_pieces(const std::string& needle, const std::string& text,
                     std::initializer_list<std::size_t> sizes) {
  imap_text_finder f(needle);
  imap_folder fold;
  std::string folded;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    folded.clear();
    fold.feed(text.substr(at, n), folded);
    f.feed(folded);
    at = std::min(text.size(), at + n);
  }
  folded.clear();
  fold.feed(text.substr(at), folded);
  fold.finish(folded);
  return f.feed(folded);
}

TEST(ImapTextSearch, FindsANeedleAcrossPieces) {
  static const struct {
    const char* needle;
    const char* text;
    bool found;
  } cases[] = {
      {"secretword", "the SecretWord is here", true},
      {"Z\xC3\xBCrich", "in Z\xC3\x9CRICH today", true},
      {"aab", "aaaaaaab", true},
      {"aab", "aaaaaaaa", false},
      {"abcabd", "abcabcabd", true},
      {"word", "wor d", false},
      {"", "anything", true},
      {"longer than the text", "short", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.needle) + " in " + c.text);
    const std::string text = c.text;
    EXPECT_EQ(c.found, imap_text_finder(c.needle).in(imap_fold(text)));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(c.found, found_in_pieces(c.needle, text, {cut})) << "cut at " << cut;
      EXPECT_EQ(c.found, found_in_pieces(c.needle, text, {cut, 1, 1, 2})) << "small pieces";
    }
  }
}

TEST(ImapTextSearch, ResetForgetsTheLastText) {
  imap_text_finder f("ab");
  EXPECT_FALSE(f.feed("xxa"));
  f.reset();
  EXPECT_FALSE(f.feed("bxx")) << "the a of the last message does not join this b";
  EXPECT_TRUE(f.feed("xab"));
  EXPECT_TRUE(f.found());
  f.reset();
  EXPECT_FALSE(f.found());
}

}  // namespace
