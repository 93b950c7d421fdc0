// zarneo_text.cpp - see zarneo_text.h. No network, no shared state.
#include "zarneo_text.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libhttp.h"
#include "regularexp.h"

std::string format_text(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = buildfilename(fmt, ap);
  va_end(ap);
  return out;
}

std::string form_encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are read as unsigned so that those from 0x80 up still give hex indexes of 0 to 15. A
  // blank becomes "+", so a literal "+" has to be escaped: "a b+c" gives "a+b%2Bc".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the text holds "KB" in any case.
bool holds_kb(const char* s) {
  for (; *s != '\0'; ++s)
    if (lower(s[0]) == 'k' && lower(s[1]) == 'b') return true;
  return false;
}

}  // namespace

std::optional<int> parse_size(const char* item) {
  if (item == nullptr) return std::nullopt;
  const char* digit = item;
  while (*digit != '\0' && !is_digit(*digit)) ++digit;
  if (*digit == '\0') return std::nullopt;
  long long v = 0;
  for (; is_digit(*digit); ++digit) {
    v = v * 10 + (*digit - '0');
    if (v > INT_MAX) v = INT_MAX;  // stays clamped however many digits follow
  }
  v += 2;
  if (holds_kb(item)) v *= 1024;
  return static_cast<int>(v > INT_MAX ? INT_MAX : v);
}

namespace {

// The unit a word after a size names, or nothing when it names none of them.
std::optional<size_unit_e> unit_of(std::string_view word) {
  std::string w;
  for (char c : word) w += lower(c);
  if (w.empty() || w == "b" || w == "byte" || w == "bytes") return size_unit_e::bytes;
  if (w == "k" || w == "kb" || w == "kib") return size_unit_e::kb;
  if (w == "m" || w == "mb" || w == "mib") return size_unit_e::mb;
  return std::nullopt;
}

std::uint64_t unit_bytes(size_unit_e unit) {
  switch (unit) {
    case size_unit_e::kb:
      return 1024;
    case size_unit_e::mb:
      return 1024 * 1024;
    case size_unit_e::bytes:
      break;
  }
  return 1;
}

constexpr std::size_t kMaxSizeDigits = 12;
constexpr std::size_t kMaxSizeDecimals = 3;

}  // namespace

std::optional<listed_size_t> parse_listed_size(const char* item) {
  if (item == nullptr) return std::nullopt;
  const std::string_view s(item);
  std::size_t at = 0;
  while (at < s.size() && !is_digit(s[at])) ++at;
  if (at == s.size()) return std::nullopt;
  std::size_t end = at;
  while (end < s.size() && is_digit(s[end])) ++end;
  std::size_t decimals = 0;
  if (end + 1 < s.size() && s[end] == '.' && is_digit(s[end + 1])) {
    std::size_t d = end + 1;
    while (d < s.size() && is_digit(s[d])) ++d;
    decimals = d - end - 1;
    end = d;
  } else if (end + 1 < s.size() && s[end] == ',' && is_digit(s[end + 1])) {
    return std::nullopt;  // a decimal comma or a thousands separator: either may be meant
  }
  if (end - at - (decimals > 0 ? 1 : 0) > kMaxSizeDigits || decimals > kMaxSizeDecimals)
    return std::nullopt;
  std::size_t w = end;
  while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
  std::size_t word_end = w;
  while (word_end < s.size() &&
         ((s[word_end] >= 'a' && s[word_end] <= 'z') || (s[word_end] >= 'A' && s[word_end] <= 'Z')))
    ++word_end;
  std::optional<size_unit_e> unit = unit_of(s.substr(w, word_end - w));
  if (!unit || (decimals > 0 && *unit == size_unit_e::bytes)) return std::nullopt;
  return listed_size_t{std::string(s.substr(at, end - at)), *unit};
}

std::optional<length_range_t> listed_lengths(const mail_msg_t& m) {
  if (!m.listed_size) return std::nullopt;
  // The number as digits and a scale: "1.2" is 12 tenths.
  std::uint64_t digits = 0, scale = 1;
  bool decimal = false;
  for (char c : *m.listed_size) {
    if (c == '.') {
      decimal = true;
      continue;
    }
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (decimal) scale *= 10;
  }
  const std::uint64_t unit = unit_bytes(m.listed_unit);
  if (unit == 1) return length_range_t{digits, digits};
  // Whole lengths n with (digits - 1/2) * step <= n < (digits + 1) * step, step = unit / scale.
  const std::uint64_t low =
      digits == 0 ? 0 : ((2 * digits - 1) * unit + 2 * scale - 1) / (2 * scale);
  const std::uint64_t high = ((digits + 1) * unit + scale - 1) / scale - 1;
  return length_range_t{low, high};
}

std::string listed_size_text(const mail_msg_t& m) {
  if (!m.listed_size) return "no size";
  switch (m.listed_unit) {
    case size_unit_e::kb:
      return *m.listed_size + " KB";
    case size_unit_e::mb:
      return *m.listed_size + " MB";
    case size_unit_e::bytes:
      break;
  }
  return *m.listed_size;
}

std::optional<std::string> parse_uidl(const char* item, const char* uidlregex) {
  if (item == nullptr) return std::nullopt;
  regmatch_t m = regfind(item, uidlregex);
  // The first 7 characters of the match and its last one are dropped, so uidlregex has to cover
  // them; a match shorter than 9 characters leaves no id between them.
  if (m.rm_so < 0 || m.rm_eo - 1 <= m.rm_so + 7) return std::nullopt;
  return std::string(item + m.rm_so + 7, item + m.rm_eo - 1);
}

std::optional<std::string> parse_session_id(const char* page, const char* cgiurl,
                                            const char* idregex) {
  if (page == nullptr) return std::nullopt;
  std::string exp = std::string(cgiurl) + idregex;
  regmatch_t m = regfind(page, exp.c_str());
  // cgiurl is part of the pattern, yet its plain length is the offset here, so it has to match
  // text of exactly that length.
  regoff_t begin = m.rm_so + static_cast<regoff_t>(std::strlen(cgiurl)) + 4;
  if (m.rm_so < 0 || m.rm_eo - 1 <= begin) return std::nullopt;
  return std::string(page + begin, page + m.rm_eo - 1);
}

int digit_count(long n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

namespace {

constexpr std::size_t kMaxUidl = 70;  // the longest UIDL a client accepts

std::uint64_t fnv1a_64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::string uidl_shown(std::string_view site_id) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(site_id.size());
  for (unsigned char c : site_id) {
    if (out.size() > kMaxUidl) break;  // the digest is shown anyway
    // "%" is escaped too, so that two different ids cannot end up with the same escaped text.
    if (c >= 0x21 && c <= 0x7E && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (!out.empty() && out.size() <= kMaxUidl) return out;
  // Two "%", 16 hex digits and the terminator make 19. In an escaped id a hex digit follows each
  // "%", so it cannot be mistaken for a digest. An empty id gets one too.
  char digest[19];
  std::snprintf(digest, sizeof digest, "%%%%%016llx",
                static_cast<unsigned long long>(fnv1a_64(site_id)));
  return digest;
}

int size_counter(const mail_msg_t* t) {
  return digit_count(t->size);
}

int uidl_counter(const mail_msg_t* t) {
  // The 1 is the width of the "0" that uidl_printer writes; a counter that gave less than its
  // printer writes would cut off the line end.
  return t->uidl ? static_cast<int>(uidl_shown(*t->uidl).size()) : 1;
}

void size_printer(char* s_ans, int nbytes, int msg, const mail_msg_t* t) {
  std::snprintf(s_ans, static_cast<std::size_t>(nbytes) + 1, "%d %d\r\n", msg, t->size);
}

void uidl_printer(char* s_ans, int nbytes, int msg, const mail_msg_t* t) {
  if (t->uidl)
    std::snprintf(s_ans, static_cast<std::size_t>(nbytes) + 1, "%d %s\r\n", msg,
                  uidl_shown(*t->uidl).c_str());
  else
    std::snprintf(s_ans, static_cast<std::size_t>(nbytes) + 1, "%d 0\r\n", msg);
}

std::string get_data(const popstate_t* p, int (*counter)(const mail_msg_t*),
                     void (*printer)(char*, int, int, const mail_msg_t*)) {
  std::string text;
  std::vector<char> line;
  for (int n = 1; n <= p->num_msgs(); ++n) {
    const mail_msg_t* t = &p->msg_list[static_cast<std::size_t>(n - 1)];
    if (t->flags & 1) continue;  // marked by DELE: not listed until RSET
    // For message 12 of 3456 bytes, w is 2 + 4 + 4 = 10: nine characters with CR LF, and the
    // terminator, which the printer adds back to w - 1.
    int w = digit_count(n) + counter(t) + 4;  // blank, CR, LF and the terminator
    line.assign(static_cast<std::size_t>(w), '\0');
    printer(line.data(), w - 1, n, t);
    text += line.data();
  }
  // Drops the last line's CR LF; with no message listed the text stays empty.
  if (text.size() > 1) text.resize(text.size() - 2);
  return text;
}
