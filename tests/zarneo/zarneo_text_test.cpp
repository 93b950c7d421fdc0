// The webmail backend's text work: form values, size and UIDL items, session ids, listing
// lines, TOP's counting and cutting over every split of a message, and dot-stuffing.
#include "zarneo_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

TEST(FormEncode, EncodesLikeABrowserForm) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abcXYZ019*-._", "abcXYZ019*-._"},
      {"a b", "a+b"},
      {"p&q=r", "p%26q%3Dr"},  // cannot add a parameter
      {"x@y.example", "x%40y.example"},
      {"100%+", "100%25%2B"},
      {"\r\n/?#", "%0D%0A%2F%3F%23"},
      {"\xc3\xa9", "%C3%A9"},  // bytes above 127 as upper-case hex
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, form_encode(c.in));
  }
}

TEST(ParseSize, AddsTwoAndScalesKilobytes) {
  static const struct {
    const char* item;
    int size;  // -1: no size
  } cases[] = {
      {"345", 347},
      {"0", 2},
      {"1 KB", 3072},
      {"1 kb", 3072},
      {"2KB", 4096},
      {"12 KB", 14336},
      {"  <b>7</b> 9", 9},  // the first run of digits
      {"KB", -1},
      {"", -1},
      {"99999999999999999999", INT_MAX},  // clamped, not wrapped
      {"2147483646", INT_MAX},
      {"3000000 KB", INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::optional<int> s = parse_size(c.item);
    if (c.size < 0)
      EXPECT_FALSE(s.has_value());
    else
      EXPECT_EQ(c.size, s.value_or(-1));
  }
  EXPECT_FALSE(parse_size(nullptr).has_value());
}

// The kilobyte mark counts wherever it stands, before the number too, in any case, but only
// as the two letters side by side.
TEST(ParseSize, TheKilobyteMarkIsFoundAnywhereInAnyCase) {
  static const struct {
    const char* item;
    int size;
  } cases[] = {
      {"KB 5", 7168},  {"5 Kb", 7168}, {"5 kB", 7168}, {"5 xkbx", 7168},
      {"5 k b", 7},    {"5 K", 7},     {"5 MB", 7},    {"x9y", 11},
      {"5 bk", 7},     {"k", -1},      {"5k", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(c.size, parse_size(c.item).value_or(-1));
  }
}

TEST(ParseListedSize, KeepsTheNumberAndUnitAsShown) {
  static const struct {
    const char* item;
    const char* number;  // null: nothing
    size_unit_e unit;
  } cases[] = {
      {"900", "900", size_unit_e::bytes},
      {"0", "0", size_unit_e::bytes},
      {"452 bytes", "452", size_unit_e::bytes},
      {"452B", "452", size_unit_e::bytes},
      {"12 KB", "12", size_unit_e::kb},  // the site's three spellings
      {"12KB", "12", size_unit_e::kb},
      {"12 kb", "12", size_unit_e::kb},
      {" 3\tKiB", "3", size_unit_e::kb},
      {"7k", "7", size_unit_e::kb},
      {"1.2 MB", "1.2", size_unit_e::mb},
      {"1.25mb", "1.25", size_unit_e::mb},
      {"0.5 KB", "0.5", size_unit_e::kb},
      {"2 M", "2", size_unit_e::mb},
      {"  <b>7</b> 9", "7", size_unit_e::bytes},  // the first number, as the estimate takes it
      {"12 KB (2 files)", "12", size_unit_e::kb},
      {"KB", nullptr, size_unit_e::bytes},
      {"", nullptr, size_unit_e::bytes},
      {"2 GB", nullptr, size_unit_e::bytes},  // a unit not known
      {"12 kilobits", nullptr, size_unit_e::bytes},
      {"1,234 KB", nullptr, size_unit_e::bytes},   // 1.234 or 1234: either may be meant
      {"1.5", nullptr, size_unit_e::bytes},        // a fraction of a byte
      {"1.2345 MB", nullptr, size_unit_e::bytes},  // more decimals than a listing shows
      {"1234567890123 KB", nullptr, size_unit_e::bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::optional<listed_size_t> l = parse_listed_size(c.item);
    if (c.number == nullptr) {
      EXPECT_FALSE(l.has_value()) << l->number;
      continue;
    }
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(c.number, l->number);
    EXPECT_EQ(c.unit, l->unit);
  }
  EXPECT_FALSE(parse_listed_size(nullptr).has_value());
}

TEST(ListedLengths, BytesExactlyKilobytesAndMegabytesRoundedDownOrToTheNearest) {
  static const struct {
    const char* number;  // null: no size listed
    size_unit_e unit;
    std::uint64_t low, high;
  } cases[] = {
      {"900", size_unit_e::bytes, 900, 900},
      {"0", size_unit_e::bytes, 0, 0},
      // 3 KB: a size rounded down (3072..4095) or rounded to the nearest (2560..3583).
      {"3", size_unit_e::kb, 2560, 4095},
      {"0", size_unit_e::kb, 0, 1023},
      {"1", size_unit_e::mb, 524288, 2097151},
      // 1.2 MB: from 1.15 MB (1205862.4 bytes) to under 1.3 MB (1363148.8 bytes).
      {"1.2", size_unit_e::mb, 1205863, 1363148},
      {"0.5", size_unit_e::kb, 461, 614},
      {"999999999999", size_unit_e::mb, 1999999999997ULL * 524288, 1000000000000ULL * 1048576 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    mail_msg_t m;
    m.listed_size = c.number;
    m.listed_unit = c.unit;
    std::optional<length_range_t> r = listed_lengths(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(c.low, r->low);
    EXPECT_EQ(c.high, r->high);
  }
  EXPECT_FALSE(listed_lengths(mail_msg_t{}).has_value());
}

TEST(ParseUidl, DropsTheSevenCharacterPrefixAndTheDelimiter) {
  const char* re = "&msgid=[^&\"]+[&\"]";
  static const struct {
    const char* item;
    const char* exp;
    const char* uidl;  // null: none
  } cases[] = {
      {"a href=\"/w?ID=1&msgid=M0042&Folder=INBOX\"", re, "M0042"},
      {"a href=\"/w?ID=1&msgid=abcd\"", re, "abcd"},  // a 12-character match: 4 characters
      {"a href=\"/w?ID=1\"", re, nullptr},
      {"xxxxxxx;", "x+;", nullptr},  // 8 characters: no room
      {"xxxxxxxy;", "x+y;", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::optional<std::string> u = parse_uidl(c.item, c.exp);
    if (c.uidl == nullptr)
      EXPECT_FALSE(u.has_value()) << *u;
    else
      EXPECT_EQ(c.uidl, u.value_or("<none>"));
  }
}

TEST(ParseSessionId, TakesTheTextBetweenTheQueryOpenerAndTheLastCharacter) {
  const char* cgi = "/cgi-bin/webmail";
  const char* re = "\\?ID=[A-Za-z0-9]+&";
  EXPECT_EQ("abc123", parse_session_id("<a href=\"/cgi-bin/webmail?ID=abc123&Act=1\">", cgi, re)
                          .value_or("<none>"));
  // A match of m characters with a CGI path of n gives m - n - 5 characters.
  EXPECT_EQ("Z", parse_session_id("/cgi-bin/webmail?ID=Z&", cgi, re).value_or("<none>"));
  EXPECT_FALSE(parse_session_id("/cgi-bin/webmail?ID=&", cgi, re).has_value());
  EXPECT_FALSE(parse_session_id("/cgi-bin/other?ID=abc&", cgi, re).has_value());
  EXPECT_FALSE(parse_session_id("/x?ID=abc&", "/x", "").has_value());  // no room for an id
}

TEST(DigitCount, CountsDecimalDigits) {
  static const struct {
    long n;
    int digits;
  } cases[] = {{0, 1}, {1, 1}, {-5, 1}, {9, 1}, {10, 2}, {999, 3}, {1000, 4}, {INT_MAX, 10}};
  for (const auto& c : cases) EXPECT_EQ(c.digits, digit_count(c.n)) << c.n;
}

namespace {

popstate_t mailbox(std::vector<std::pair<int, const char*>> msgs) {
  popstate_t p;
  for (auto [size, uidl] : msgs) {
    mail_msg_t m;
    m.size = size;
    if (uidl) m.uidl = uidl;
    p.msg_list.push_back(m);
  }
  return p;
}

}  // namespace

namespace {

// A UIDL a client may see: 1 to 70 characters from 0x21 to 0x7E.
bool valid_uidl(const std::string& u) {
  if (u.empty() || u.size() > 70) return false;
  for (unsigned char c : u)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string repeated(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

}  // namespace

TEST(UidlShown, EscapesOrDigestsTheSiteId) {
  const std::string x70(70, 'x'), x71(71, 'x');
  static const struct {
    std::string id;
    std::string shown;
  } cases[] = {
      {"U1", "U1"},
      {"EVIL ID\r+OK", "EVIL%20ID%0D+OK"},
      {"%", "%25"},
      {"!~", "!~"},  // both ends of the range stay
      {std::string("\x20\x7f\0", 3), "%20%7F%00"},
      {"caf\xc3\xa9\xff", "caf%C3%A9%FF"},
      {x70, x70},                                    // 70 characters: shown as it is
      {x71, "%%4d940845dcc3905f"},                   // 71: the digest
      {std::string(23, ' '), repeated("%20", 23)},   // 69 characters once escaped
      {std::string(24, ' '), "%%0dfc760baa9c6285"},  // 72 once escaped: the digest
      {"", "%%cbf29ce484222325"},                    // an empty id still shows a UIDL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string shown = uidl_shown(c.id);
    EXPECT_EQ(c.shown, shown);
    EXPECT_TRUE(valid_uidl(shown)) << shown;
  }
}

TEST(UidlShown, DifferentIdsNeverShowTheSameUidl) {
  const std::string x71(71, 'x');
  // Ids whose escaped or digest forms could meet: literal escapes, literal digests, ids that
  // differ only past the 70th character or only in letter case of an escape.
  const std::vector<std::string> ids = {
      "",
      "%",
      "%25",
      "%%",
      "%2525",
      " ",
      "%20",
      "%%cbf29ce484222325",
      "%%4d940845dcc3905f",
      x71,
      x71 + "x",
      x71.substr(0, 70) + "y",
      std::string(24, ' '),
      std::string(1, '\0'),
      "%00",
      "a%2fb",
      "a/b",
      "a%2Fb",
      "\xff",
      "%FF",
  };
  std::map<std::string, std::string> seen;
  for (const std::string& id : ids) {
    const std::string shown = uidl_shown(id);
    EXPECT_TRUE(valid_uidl(shown)) << shown;
    auto [at, fresh] = seen.emplace(shown, id);
    EXPECT_TRUE(fresh) << "'" << id << "' and '" << at->second << "' both show " << shown;
    EXPECT_EQ(shown, uidl_shown(id));  // the same id, the same UIDL
  }
}

TEST(GetData, UidlListingShowsSafeUidls) {
  popstate_t p = mailbox({{10, "EVIL ID\r+OK"}, {20, nullptr}, {30, ""}});
  p.msg_list.push_back(mail_msg_t{});
  p.msg_list.back().uidl = std::string(100, 'z');
  EXPECT_EQ(
      "1 EVIL%20ID%0D+OK\r\n2 0\r\n3 %%cbf29ce484222325\r\n4 " + uidl_shown(std::string(100, 'z')),
      get_data(&p, uidl_counter, uidl_printer));
}

TEST(GetData, JoinsListingLinesWithoutAFinalLineEnd) {
  popstate_t three = mailbox({{345, "a1"}, {12, nullptr}, {4096, "UID-3"}});
  EXPECT_EQ("1 345\r\n2 12\r\n3 4096", get_data(&three, size_counter, size_printer));
  EXPECT_EQ("1 a1\r\n2 0\r\n3 UID-3", get_data(&three, uidl_counter, uidl_printer));

  popstate_t one = mailbox({{0, "00000"}});
  EXPECT_EQ("1 0", get_data(&one, size_counter, size_printer));
  EXPECT_EQ("1 00000", get_data(&one, uidl_counter, uidl_printer));

  popstate_t none;
  EXPECT_EQ("", get_data(&none, size_counter, size_printer));

  // Numbers whose width changes (9 -> 10) and the largest size still fit their lines.
  std::vector<std::pair<int, const char*>> many(10, {INT_MAX, "u"});
  popstate_t ten = mailbox(many);
  std::string text = get_data(&ten, size_counter, size_printer);
  EXPECT_NE(std::string::npos, text.find("\r\n10 2147483647"));
  EXPECT_EQ(0u, text.rfind("1 2147483647\r\n", 0));
}
