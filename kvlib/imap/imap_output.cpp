// imap_output.cpp - the renderers of imap_output.h.
#include "imap_output.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mime_decode.h"

namespace {

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool astring_char(unsigned char c) {
  // The c > 0x20 test must come first: strchr also finds the terminating NUL, so a zero byte may
  // not reach it as a matter of meaning. ']' is allowed, as astrings permit it.
  return c > 0x20 && c < 0x7f && !std::strchr("(){%*\"\\", c);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end of the year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Works in eras of 400 years, 146097 days each, rounding down for negative years so that yoe
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date gives era 4 and doe
  // 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras and years from March. mp is 0 for March, and
// the last step moves January and February back into the next calendar year.
imap_date_t civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

// Division rounded down, for a positive b. Plain division would put second -1 in day 0; this gives
// day -1, so moments before 1970 get the right date.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

std::string imap_quote(std::string_view s) {
  bool literal = s.size() > IMAP_QUOTED_MAX;
  for (std::size_t i = 0; i < s.size() && !literal; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    literal = c == 0 || c == '\r' || c == '\n' || c >= 0x80;
  }
  std::string out;
  if (literal) {
    // The count is of raw bytes, and nothing is escaped in a literal.
    out = "{" + std::to_string(s.size()) + "}\r\n";
    out.append(s);
    return out;
  }
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string imap_astring(std::string_view s) {
  // An empty string cannot be an atom, since nothing would appear on the wire; it goes out as "".
  bool atom = !s.empty();
  for (std::size_t i = 0; i < s.size() && atom; ++i)
    atom = astring_char(static_cast<unsigned char>(s[i]));
  return atom ? std::string(s) : imap_quote(s);
}

std::string imap_nstring(std::optional<std::string_view> s) {
  return s ? imap_quote(*s) : std::string("NIL");
}

std::string imap_flag_list(const std::vector<std::string>& flags) {
  std::string out = "(";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += flags[i];
  }
  out.push_back(')');
  return out;
}

std::string imap_internaldate(std::time_t t, int zone_minutes) {
  // Shifts the moment by the zone and then splits it as if it were UTC. Rounding days down keeps
  // secs within 0 to 86399.
  const std::int64_t local = static_cast<std::int64_t>(t) + std::int64_t{zone_minutes} * 60;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t secs = local - days * 86400;
  const imap_date_t d = civil_from_days(days);
  // The sign is printed apart from the digits, so -90 minutes comes out as -0130.
  const int zone = zone_minutes < 0 ? -zone_minutes : zone_minutes;
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%02d-%s-%04d %02d:%02d:%02d %c%02d%02d\"", d.day,
                month_names[d.month - 1], d.year, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                zone_minutes < 0 ? '-' : '+', zone / 60, zone % 60);
  return buf;
}

std::time_t imap_datetime_to_time(const imap_datetime_t& t) {
  const std::int64_t days = days_from_civil(t.date.year, static_cast<unsigned>(t.date.month),
                                            static_cast<unsigned>(t.date.day));
  // A zone east of UTC is ahead of it, hence the subtraction: 02:44:25 -0700 becomes 09:44:25 UTC.
  return static_cast<std::time_t>(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
                                  std::int64_t{t.zone_minutes} * 60);
}

imap_date_t imap_date_of(std::time_t t) {
  return civil_from_days(floor_div(static_cast<std::int64_t>(t), 86400));
}

std::optional<std::string> imap_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // '=' counts only in the last two places of the last group, and the pad > 0 test below
      // refuses a digit after it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = mime_base64_value(static_cast<char>(c))) < 0) {
        return std::nullopt;
      }
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                            (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    // Each '=' takes one byte off the group: "QQ==" has the values 16, 16, 0, 0, so n is 0x410000
    // and only 0x41, "A", is written.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}
