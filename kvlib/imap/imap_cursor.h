// imap_cursor.h - the pieces shared by the files of the IMAP parser: character classes and a
// cursor over one command's text whose readers throw syntax_error, which imap_parse catches.
// Internal to kvimap.
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "imap_command.h"

namespace imap_internal {

// Reads one command's text from left to right, each reader checking the syntax at the position and
// moving past what it accepts. Small readers such as run, number and quoted are combined into
// larger ones such as astring, seqset and date_time. A failed reader throws and does not restore
// the position, so alternatives are chosen by peek, try_char or try_word beforehand. The error
// keeps only a pointer to its reason, which must therefore outlive the throw, as string literals
// do.
struct syntax_error {
  const char* reason;
};

inline bool is_ctl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}
inline bool atom_char(unsigned char c) {
  // Bytes from 0x80 up are refused, so 8-bit text has to come as a quoted string or literal.
  return c < 0x80 && !is_ctl(c) && !std::strchr("(){ %*\"\\]", c);
}
inline bool astring_char(unsigned char c) {
  return atom_char(c) || c == ']';
}
inline bool list_char(unsigned char c) {
  return atom_char(c) || c == '%' || c == '*' || c == ']';
}
inline bool tag_char(unsigned char c) {
  return astring_char(c) && c != '+';
}
inline bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

inline std::string upper(std::string_view s) {
  std::string u(s);
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // which plain char can hold.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

inline const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// month must be 1..12, as it indexes the table. Century years are leap only when divisible by 400:
// 1900 gives 28 days for February, 2000 gives 29.
inline int days_in_month(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The text of one command and a position in it; every reader throws syntax_error.
class cursor {
 public:
  // Only a view is kept, so the command's text must outlive the cursor and any view that run
  // returns.
  explicit cursor(std::string_view s) : s_(s) {}

  [[noreturn]] static void fail(const char* why) { throw syntax_error{why}; }
  bool at_end() const { return p_ >= s_.size(); }
  // Gives 0 past the end, the same as for a NUL byte; where the difference matters, at_end has to
  // be asked.
  unsigned char peek(std::size_t ahead = 0) const {
    return p_ + ahead < s_.size() ? static_cast<unsigned char>(s_[p_ + ahead]) : 0;
  }
  bool try_char(char c) {
    if (at_end() || s_[p_] != c) return false;
    ++p_;
    return true;
  }
  void expect(char c, const char* why) {
    if (!try_char(c)) fail(why);
  }
  void sp() { expect(' ', "expected a space"); }
  void end() {
    if (!at_end()) fail("unexpected text at the end");
  }

  // A run of characters of a class, possibly empty.
  template <typename pred>
  std::string_view run(pred ok) {
    const std::size_t start = p_;
    while (!at_end() && ok(peek())) ++p_;
    return s_.substr(start, p_ - start);
  }

  std::string atom(const char* why = "expected an atom") {
    std::string_view a = run(atom_char);
    if (a.empty()) fail(why);
    return std::string(a);
  }

  // Whether the next atom is word (any case); consumes it only then.
  bool try_word(std::string_view word) {
    // The whole atom is read before comparing, so "NILS" does not match "NIL" and leave an "S"
    // behind.
    const std::size_t start = p_;
    if (iequal(run(atom_char), word)) return true;
    p_ = start;
    return false;
  }

  std::uint32_t number(bool nonzero) {
    std::string_view d = run(digit);
    if (d.empty()) fail("expected a number");
    // This refuses leading zeros as well as zero itself: "07" fails where a nonzero number is
    // required.
    if (nonzero && d[0] == '0') fail("expected a number above zero");
    std::uint64_t v = 0;
    for (char c : d) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checking after each digit keeps the 64-bit sum from overflowing however long the run is;
      // 4294967295 passes and 4294967296 fails.
      if (v > 0xffffffffull) fail("number too large");
    }
    return static_cast<std::uint32_t>(v);
  }

  std::string quoted() {
    expect('"', "expected a quoted string");
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated quoted string");
      unsigned char c = peek();
      ++p_;
      if (c == '"') return out;
      if (c == '\\') {
        // Only a quote or backslash may follow a backslash, so "a\"b" yields a"b. At the end of
        // the text peek gives 0, which fails here too.
        c = peek();
        if (c != '"' && c != '\\') fail("bad escape in a quoted string");
        ++p_;
      } else if (c == '\r' || c == '\n' || c == 0) {
        fail("line end or NUL in a quoted string");
      }
      out.push_back(static_cast<char>(c));
    }
  }

  std::string literal() {
    expect('{', "expected a literal");
    const std::uint32_t n = number(false);
    // The plus of a non-synchronising literal, "{3+}", is accepted and makes no difference to the
    // result.
    try_char('+');
    expect('}', "bad literal");
    if (!try_char('\r') || !try_char('\n')) fail("expected a line end after a literal");
    // The count is checked before substr, which would otherwise quietly return fewer bytes. The
    // content itself is not inspected: it may hold quotes, line ends or NUL.
    if (s_.size() - p_ < n) fail("literal is cut short");
    std::string out(s_.substr(p_, n));
    p_ += n;
    return out;
  }

  std::string string() {
    if (peek() == '"') return quoted();
    if (peek() == '{') return literal();
    fail("expected a string");
  }

  std::string astring() {
    if (peek() == '"' || peek() == '{') return string();
    std::string_view a = run(astring_char);
    if (a.empty()) fail("expected a string or an atom");
    return std::string(a);
  }

  std::optional<std::string> nstring() {
    // Only the bare atom means no value; a quoted "NIL" does not match and is read as an ordinary
    // string.
    if (try_word("NIL")) return std::nullopt;
    return string();
  }

  std::string mailbox() {
    std::string m = astring();
    // The spelling is folded after reading, so inbox, "Inbox" and a literal all name the same
    // mailbox.
    return iequal(m, "INBOX") ? "INBOX" : m;
  }

  // Unlike mailbox(), this takes unquoted wildcards and leaves INBOX in the case given.
  std::string list_mailbox() {
    if (peek() == '"' || peek() == '{') return string();
    std::string_view a = run(list_char);
    if (a.empty()) fail("expected a mailbox pattern");
    return std::string(a);
  }

  std::uint32_t seq_number() {
    if (try_char('*')) return IMAP_STAR;
    if (!digit(peek())) fail("bad sequence set");
    // Zero is refused here, which keeps IMAP_STAR, itself 0, from being confused with a written
    // number.
    return number(true);
  }

  imap_seqset_t seqset() {
    imap_seqset_t set;
    do {
      imap_seq_range_t r;
      // A single number becomes a range with equal ends. "2:4,7,9:*" gives {2,4}, {7,7} and
      // {9,IMAP_STAR}; reversed ends stay as written.
      r.lo = r.hi = seq_number();
      if (try_char(':')) r.hi = seq_number();
      set.ranges.push_back(r);
    } while (try_char(','));
    return set;
  }

  int month() {
    // Near the end the view is shorter than three characters and matches no name, since iequal
    // compares sizes first.
    std::string_view m = s_.substr(p_, 3);
    for (int i = 0; i < 12; ++i) {
      if (iequal(m, month_names[i])) {
        p_ += 3;
        return i + 1;
      }
    }
    fail("bad month");
  }

  // Exactly n digits.
  int digits(int n, const char* why) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!digit(peek())) fail(why);
      v = v * 10 + (peek() - '0');
      ++p_;
    }
    return v;
  }

  imap_date_t date_text(int day) {
    imap_date_t d{};
    d.day = day;
    expect('-', "bad date");
    d.month = month();
    expect('-', "bad date");
    d.year = digits(4, "bad date");
    // This check must follow month(), which ensures the table index is valid. 29-Feb-2024 passes,
    // 29-Feb-2023 fails.
    if (d.day < 1 || d.day > days_in_month(d.year, d.month)) fail("bad date");
    return d;
  }

  // d-MMM-yyyy, quoted or not.
  imap_date_t date() {
    const bool q = try_char('"');
    // Limiting the run to one or two digits means stoi can neither overflow nor meet an empty
    // text.
    std::string_view day = run(digit);
    if (day.empty() || day.size() > 2) fail("bad date");
    imap_date_t d = date_text(std::stoi(std::string(day)));
    if (q) expect('"', "bad date");
    return d;
  }

  // "dd-MMM-yyyy hh:mm:ss +zzzz", the day as two digits, a space and a digit, or one digit.
  imap_datetime_t date_time() {
    expect('"', "bad date-time");
    try_char(' ');
    std::string_view day = run(digit);
    if (day.empty() || day.size() > 2) fail("bad date-time");
    imap_datetime_t t{};
    t.date = date_text(std::stoi(std::string(day)));
    sp();
    t.hour = digits(2, "bad time");
    expect(':', "bad time");
    t.minute = digits(2, "bad time");
    expect(':', "bad time");
    t.second = digits(2, "bad time");
    // Second 60 is let through for leap seconds.
    if (t.hour > 23 || t.minute > 59 || t.second > 60) fail("bad time");
    sp();
    const unsigned char sign = peek();
    if (sign != '+' && sign != '-') fail("bad time zone");
    ++p_;
    const int hh = digits(2, "bad time zone"), mm = digits(2, "bad time zone");
    if (mm > 59) fail("bad time zone");
    // The sign covers hours and minutes together: -0730 gives -(7 * 60 + 30) = -450.
    t.zone_minutes = (sign == '-' ? -1 : 1) * (hh * 60 + mm);
    expect('"', "bad date-time");
    return t;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

// The arguments of FETCH and SEARCH, after the command name.
imap_args_t parse_fetch(cursor& c);
imap_args_t parse_search(cursor& c);

}  // namespace imap_internal
