// mime_date.cpp - RFC 5322 dates (see mime_date.h): a small tokenizer that skips blanks and
// comments, then the fixed order day, month, year, time, zone.
#include "mime_date.h"

#include <array>
#include <cctype>
#include <string>

namespace {

// Reads a date from left to right in a single pass and turns it into UTC seconds plus the offset
// it was written with. date_reader holds the cursor; its reading methods skip blanks, commas and
// comments first, so mime_date_parse can ask for the items in order without dealing with folding.
// Each item is checked as it arrives, and a failed check returns nullopt at once, so no half-read
// date comes out. The calendar helpers need a month from 1 to 12, which holds once a 0 from
// month_of has been refused.
class date_reader {
 public:
  explicit date_reader(std::string_view s) : s_(s) {}

  // Skips blanks, line ends, commas (after the weekday) and nested comments.
  void skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
        ++i_;
      } else if (c == '(') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  // A run of digits (at most max of them); -1 when none.
  long number(std::size_t* digits, std::size_t max = 9) {
    skip();
    long v = 0;
    std::size_t n = 0;
    // The limit can split a run: with max 2, "2024" yields 20 and leaves "24" for the next call.
    // Nine digits, the default, still fit a 32-bit long.
    while (i_ < s_.size() && n < max && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      v = v * 10 + (s_[i_++] - '0');
      ++n;
    }
    *digits = n;
    // Zero is a real value (hour 00), so a missing number has to be told apart as -1.
    return n == 0 ? -1 : v;
  }

  // A run of letters, upper-cased.
  std::string word() {
    skip();
    std::string w;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_])))
      w += static_cast<char>(std::toupper(static_cast<unsigned char>(s_[i_++])));
    return w;
  }

  bool take(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  char peek() {
    skip();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  bool at_end() {
    skip();
    return i_ >= s_.size();
  }

 private:
  void skip_comment() {
    // The cursor still stands on the opening parenthesis, so the first pass raises depth to 1. An
    // unclosed comment runs to the end of the text.
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      // An escaped byte is stepped over, so "\)" does not close the comment.
      if (c == '\\' && i_ < s_.size()) {
        ++i_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr std::array<const char*, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

int month_of(const std::string& w) {
  if (w.size() < 3) return 0;
  // Three letters decide, so "SEPT" and "SEPTEMBER" both give 9. The word must be upper case, as
  // word() returns it.
  for (std::size_t m = 0; m < kMonths.size(); ++m)
    if (w.compare(0, 3, kMonths[m]) == 0) return static_cast<int>(m) + 1;
  return 0;
}

bool is_weekday(const std::string& w) {
  for (const char* d : {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"})
    if (w.size() >= 3 && w.compare(0, 3, d) == 0) return true;
  return false;
}

bool leap(long y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in(long y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(long y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// The zone of a name: minutes east of UTC; nullopt for no known name. Military letters and
// unknown names count as -0000 (unknown), that is 0.
std::optional<int> named_zone(const std::string& w) {
  static const struct {
    const char* name;
    int minutes;
  } zones[] = {{"UT", 0},        {"UTC", 0},       {"GMT", 0},       {"Z", 0},
               {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
               {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const auto& z : zones)
    if (w == z.name) return z.minutes;
  // Z was matched in the table. Another single letter but J gives 0; other unlisted names make the
  // date invalid.
  if (w.size() == 1 && w[0] != 'J') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<mime_date_t> mime_date_parse(std::string_view text) {
  date_reader r(text);
  const std::string weekday = r.word();  // optional
  if (!weekday.empty() && !is_weekday(weekday)) return std::nullopt;
  std::size_t n = 0;
  const long day = r.number(&n, 2);
  if (day < 1) return std::nullopt;
  const int month = month_of(r.word());
  if (month == 0) return std::nullopt;
  long year = r.number(&n, 4);
  if (year < 0) return std::nullopt;
  // The count of digits decides, not the value: "04" is 2004, "99" is 1999 and "103" is 2003,
  // while "0004" stays 4 and is refused below.
  if (n == 2)
    year += year < 50 ? 2000 : 1900;
  else if (n == 3)
    year += 1900;
  if (year < 1900 || day > days_in(year, month)) return std::nullopt;

  const long hour = r.number(&n, 2);
  if (hour < 0 || hour > 23 || !r.take(':')) return std::nullopt;
  const long minute = r.number(&n, 2);
  if (minute < 0 || minute > 59 || n != 2) return std::nullopt;
  long second = 0;
  if (r.take(':')) {
    second = r.number(&n, 2);
    if (second < 0 || second > 60 || n != 2) return std::nullopt;
    if (second == 60) second = 59;  // a leap second: the time it ends in is not the next minute
  }

  int zone = 0;
  const char c = r.peek();
  if (c == '+' || c == '-') {
    r.take(c);
    const long hhmm = r.number(&n, 4);
    if (n != 4 || hhmm % 100 > 59) return std::nullopt;
    // "-0330" is read as 330, giving 3 * 60 + 30 = 210 and then -210.
    zone = static_cast<int>(hhmm / 100 * 60 + hhmm % 100) * (c == '-' ? -1 : 1);
  } else if (std::isalpha(static_cast<unsigned char>(c))) {
    std::optional<int> z = named_zone(r.word());
    if (!z) return std::nullopt;
    zone = *z;
  }
  if (!r.at_end()) return std::nullopt;

  mime_date_t d;
  // Local time is ahead of UTC by the zone, so the zone is subtracted: 01:00 +0100 on 1970-01-01
  // gives 3600 - 3600 = 0.
  d.seconds = days_from_civil(year, month, static_cast<int>(day)) * 86400 + hour * 3600 +
              minute * 60 + second - static_cast<std::int64_t>(zone) * 60;
  d.zone = zone;
  return d;
}

std::optional<mime_date_t> mime_received_date(std::string_view value) {
  const std::size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  return mime_date_parse(value.substr(semi + 1));
}
