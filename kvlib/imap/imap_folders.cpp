// imap_folders.cpp - see imap_folders.h.
#include "imap_folders.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace {

// The digits in order of value, with ',' as 63 where ordinary Base64 has '/', the character that
// separates levels in a folder name. base64_value is the inverse of this table, so the two must
// change together.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Takes a code point or a byte. Both directions share this test, so what the encoder leaves bare
// is what decode_run refuses to find in base64.
bool printable(std::uint32_t c) {
  return c >= 0x20 && c <= 0x7e;
}

// Checks nothing: the caller must pass a code point that is neither a surrogate nor past U+10FFFF.
// U+00E9 takes the second branch and gives C3 A9.
void put_utf8(std::uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code points of valid UTF-8; nullopt for anything else (overlong forms, surrogates, cut
// sequences, values past U+10FFFF).
std::optional<std::vector<std::uint32_t>> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int extra = b < 0x80             ? 0
                      : (b & 0xE0) == 0xC0 ? 1
                      : (b & 0xF0) == 0xE0 ? 2
                      : (b & 0xF8) == 0xF0 ? 3
                                           : -1;
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of s is
    // refused before that byte is read.
    if (extra < 0 || (extra > 0 && i + static_cast<std::size_t>(extra) >= s.size()))
      return std::nullopt;
    // The shift leaves the payload bits of the lead byte: mask 0x1F for one further byte, 0x0F for
    // two, 0x07 for three.
    std::uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((n & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (n & 0x3F);
    }
    // The smallest value that needs each length. C0 80 decodes to 0, which is below 0x80, so it is
    // refused as overlong.
    static const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// The characters of one base64 run (between "&" and "-"), appended to out as UTF-8.
bool decode_run(std::string_view run, std::string* out) {
  std::uint32_t bits = 0;
  int nbits = 0;
  std::vector<std::uint16_t> units;
  for (unsigned char c : run) {
    const int v = base64_value(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    // At most 15 bits wait here before a digit adds 6, so bits cannot overflow. "AOk" is 0, 14,
    // 36, or 932 in 18 bits: 932 >> 2 is the unit 0xE9, and the 2 bits left are zero.
    if (nbits >= 16) {
      nbits -= 16;
      units.push_back(static_cast<std::uint16_t>(bits >> nbits));
      // Drops the bits already used, so that the check after the loop sees only the padding.
      bits &= (1u << nbits) - 1;
    }
  }
  // What is left must be fewer than 6 bits of padding, all zero.
  if (units.empty() || nbits >= 6 || bits != 0) return false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    // A low half is consumed together with its high half below, so one met here has no partner.
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Joins a surrogate pair and steps i over its second half: D83D DE00 gives 0x10000 + 0xF400
      // + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (printable(c)) return false;  // those stand for themselves
    put_utf8(c, out);
  }
  return true;
}

// The inverse of decode_run, with the "&" and "-" written too. The caller passes a run that is not
// empty and holds no printable ASCII, since decode_run refuses both.
void encode_run(const std::vector<std::uint32_t>& chars, std::string* out) {
  std::vector<std::uint16_t> units;
  for (std::uint32_t c : chars) {
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(c));
    }
  }
  out->push_back('&');
  std::uint32_t bits = 0;
  int nbits = 0;
  for (std::uint16_t u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    // Fewer than 6 bits stay behind after each unit, so at most 21 are held at once.
    while (nbits >= 6) {
      nbits -= 6;
      out->push_back(kAlphabet[(bits >> nbits) & 0x3F]);
    }
    bits &= (1u << nbits) - 1;
  }
  // Fills the last digit with zero bits on the right. For U+00E9, two digits take 12 of the 16
  // bits; the 4 left, 1001, become 100100, or 36, 'k', giving "&AOk-".
  if (nbits > 0) out->push_back(kAlphabet[(bits << (6 - nbits)) & 0x3F]);
  out->push_back('-');
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> imap_mutf7_decode(std::string_view wire) {
  std::string out;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const auto c = static_cast<unsigned char>(wire[i]);
    if (!printable(c)) return std::nullopt;
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // '-' is not a base64 digit here, so the first one after "&" must end the run.
    const std::size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
    } else if (!decode_run(wire.substr(i + 1, end - i - 1), &out)) {
      return std::nullopt;
    }
    // Leaves i on the '-', which the loop's own step then passes over.
    i = end;
  }
  return out;
}

// Collects neighbouring characters outside printable ASCII so that they share one base64 run, and
// writes the run out when a printable one or the end of the name follows.
std::string imap_mutf7_encode(std::string_view utf8) {
  const std::optional<std::vector<std::uint32_t>> chars = code_points(utf8);
  if (!chars) return std::string(utf8);  // not UTF-8: never the case for a checked name
  std::string out;
  std::vector<std::uint32_t> run;
  for (std::uint32_t c : *chars) {
    if (printable(c)) {
      if (!run.empty()) encode_run(run, &out);
      run.clear();
      out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
    } else {
      run.push_back(c);
    }
  }
  if (!run.empty()) encode_run(run, &out);
  return out;
}

std::string imap_folder_name_problem(std::string_view name) {
  const std::optional<std::vector<std::uint32_t>> chars = code_points(name);
  if (!chars) return "the name is not UTF-8";
  for (std::uint32_t c : *chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "the name holds a control character";
    if (c == '*' || c == '%') return "the name holds a wildcard (* or %)";
  }
  std::size_t levels = 0;
  for (std::size_t start = 0;; ++levels) {
    // With no further '/', find gives npos and min turns it into the end of the name, which marks
    // the last level.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view level = name.substr(start, end - start);
    // Catches an empty name and a leading, doubled or trailing '/'. For "a/" the second turn
    // starts at 2, the size, and finds an empty level.
    if (level.empty()) return "the name has an empty level";
    if (level == "." || level == "..") return "the name has a level . or ..";
    if (level.size() > IMAP_FOLDER_LEVEL_MAX)
      return "a level of the name is longer than " + std::to_string(IMAP_FOLDER_LEVEL_MAX) +
             " bytes";
    // Looks at the first level only, so "inbox" and "Inbox/a" are refused while "a/inbox" passes.
    if (levels == 0 && iequal_ascii(level, "INBOX")) return "INBOX has no folders under it";
    if (end == name.size()) break;
    start = end + 1;
  }
  // The break skips the loop's increment, so levels holds the number of '/' and the count of
  // levels is one more.
  if (levels + 1 > IMAP_FOLDER_LEVELS_MAX)
    return "the name has more than " + std::to_string(IMAP_FOLDER_LEVELS_MAX) + " levels";
  return {};
}

bool imap_list_match(std::string_view pattern, std::string_view name) {
  // INBOX is named in any case; every other name as it is.
  const bool fold = iequal_ascii(name, "INBOX");
  const auto same = [fold](char a, char b) {
    return fold ? std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b))
                : a == b;
  };
  const std::size_t n = name.size();
  // can[j]: the pattern read so far matches the first j bytes of name.
  std::vector<char> can(n + 1, 0), next(n + 1, 0);
  can[0] = 1;
  for (const char p : pattern) {
    std::fill(next.begin(), next.end(), 0);
    const bool wild = p == '*' || p == '%';
    for (std::size_t j = 0; j <= n; ++j) {
      if (!can[j]) continue;
      if (wild) {
        // A wildcard may stand for no text at all, so the position itself stays reachable.
        next[j] = 1;
        // Marks each length the wildcard can stretch to. For "a%" on "ab/c", 'a' reaches 1, then
        // '%' reaches 1 and 2 and stops at '/', so there is no match; '*' would go on to 4.
        for (std::size_t k = j; k < n && (p == '*' || name[k] != '/'); ++k) next[k + 1] = 1;
      } else if (j < n && same(p, name[j])) {
        next[j + 1] = 1;
      }
    }
    can.swap(next);
  }
  // The pattern must cover the whole name; a match of its beginning is not enough.
  return can[n] != 0;
}
