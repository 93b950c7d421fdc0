// libhttp_cookies.cpp - the cookie store of a session as RFC 6265 keeps it: Set-Cookie parsing
// with its Domain, Path, Secure, Expires and Max-Age attributes, replacement of a cookie set
// again, expiry, and the Cookie line of a request.
//
// A cookie list belongs to the session that fetches with it (libhttp.h).
#include <algorithm>
#include <cstring>
#include <ctime>

#include "libhttp_internal.h"
#include "log.h"

namespace {

using sys_clock = std::chrono::system_clock;

// The longest life of a cookie: a later expiry is taken as this one.
constexpr std::chrono::seconds kLongestLife{100LL * 366 * 24 * 3600};

bool is_ctl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

bool is_wsp(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A delimiter of a cookie date (RFC 6265 section 5.1.1).
bool date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

// 1 to max digits at the start of t, then nothing or a non-digit: their value, else -1.
int leading_number(std::string_view t, std::size_t min, std::size_t max, std::size_t* used) {
  std::size_t n = 0;
  int v = 0;
  while (n < t.size() && is_digit(t[n])) {
    if (n == max) return -1;
    v = v * 10 + (t[n] - '0');
    ++n;
  }
  if (n < min) return -1;
  *used = n;
  return v;
}

// A cookie date (RFC 6265 section 5.1.1), or nothing when it is not one.
std::optional<sys_clock::time_point> parse_cookie_date(std::string_view s) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  int hour = -1, minute = -1, second = -1, day = -1, month = -1, year = -1;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && date_delimiter(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !date_delimiter(static_cast<unsigned char>(s[j]))) ++j;
    std::string_view t = s.substr(i, j - i);
    i = j;
    if (t.empty()) continue;
    std::size_t used = 0;
    if (hour < 0) {
      // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then anything but a digit.
      int h = leading_number(t, 1, 2, &used);
      std::string_view r = t.substr(used);
      if (h >= 0 && !r.empty() && r[0] == ':') {
        int m = leading_number(r.substr(1), 1, 2, &used);
        std::string_view r2 = m >= 0 ? r.substr(1 + used) : std::string_view();
        if (m >= 0 && !r2.empty() && r2[0] == ':') {
          int sec = leading_number(r2.substr(1), 1, 2, &used);
          if (sec >= 0) {
            hour = h, minute = m, second = sec;
            continue;
          }
        }
      }
    }
    if (day < 0) {
      int d = leading_number(t, 1, 2, &used);
      if (d >= 0) {
        day = d;
        continue;
      }
    }
    if (month < 0 && t.size() >= 3) {
      std::string m = lower(t.substr(0, 3));
      for (int k = 0; k < 12; ++k)
        if (m == kMonths[k]) month = k;
      if (month >= 0) continue;
    }
    if (year < 0) {
      int y = leading_number(t, 2, 4, &used);
      if (y >= 0) {
        year = y;
        continue;
      }
    }
  }
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (hour < 0 || day < 1 || day > 31 || month < 0 || year < 1601 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The clock counts in units too fine for every date a site may write: a date before 1970
  // is the clock's start, one past the longest life a cookie gets here is cut to it.
  const std::time_t t = ::timegm(&tm);
  const std::time_t latest = sys_clock::to_time_t(sys_clock::now()) + kLongestLife.count();
  return sys_clock::from_time_t(std::clamp<std::time_t>(t, 0, latest));
}

// The default path of a cookie: the request path's directory (RFC 6265 section 5.1.4).
std::string default_path(const char* request_path) {
  std::string_view p = request_path != nullptr ? request_path : "/";
  p = p.substr(0, p.find('?'));
  if (p.empty() || p[0] != '/') return "/";
  std::size_t last = p.rfind('/');
  return last == 0 ? "/" : std::string(p.substr(0, last));
}

bool domain_matches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, const std::string& cookie_path) {
  request_path = request_path.substr(0, request_path.find('?'));
  if (request_path.empty()) request_path = "/";
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         request_path[cookie_path.size()] == '/';
}

// The cookie of one Set-Cookie value from host for request_path, or nothing when it is to be
// ignored: as browsers do, also when the value holds a control byte other than a tab (the
// header keeps such bytes in a value), and when the name or value holds a tab. An expiry in the
// past is kept in expires, for the caller to remove the stored one.
std::optional<http_cookie_t> parse_set_cookie(std::string_view text, const char* host,
                                              const char* request_path) {
  for (char ch : text)
    if (ch != '\t' && is_ctl(static_cast<unsigned char>(ch))) return std::nullopt;
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  http_cookie_t c;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (c.name.empty() || c.name.size() + c.value.size() > kHttpMaxCookieBytes) return std::nullopt;
  for (char ch : c.name + c.value)
    if (is_ctl(static_cast<unsigned char>(ch))) return std::nullopt;

  std::optional<sys_clock::time_point> expires, max_age;
  std::string domain;
  c.path = default_path(request_path);
  std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
  while (!rest.empty()) {
    std::size_t next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    std::size_t aeq = av.find('=');
    std::string name = lower(trim(av.substr(0, aeq)));
    std::string_view value = aeq == std::string_view::npos ? "" : trim(av.substr(aeq + 1));
    if (name == "expires") {
      if (auto t = parse_cookie_date(value)) expires = t;
    } else if (name == "max-age") {
      // "-"? DIGIT+, in seconds; zero or less expires the cookie at once.
      std::string_view digits = !value.empty() && value[0] == '-' ? value.substr(1) : value;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
      long long secs = 0;
      for (char d : digits) secs = std::min<long long>(secs * 10 + (d - '0'), kLongestLife.count());
      if (value[0] == '-' || secs == 0)
        max_age = sys_clock::time_point::min();
      else
        max_age = sys_clock::now() + std::chrono::seconds(secs);
    } else if (name == "domain") {
      if (value.empty()) continue;
      if (value[0] == '.') value.remove_prefix(1);
      domain = lower(value);
    } else if (name == "path") {
      if (!value.empty() && value[0] == '/') c.path = std::string(value);
    } else if (name == "secure") {
      c.secure = true;
    }
  }
  c.expires = max_age ? max_age : expires;

  const std::string h = host != nullptr ? lower(host) : std::string();
  if (!domain.empty()) {
    // A site may set a cookie for its own domain and those above it, never for another's.
    if (host != nullptr && !domain_matches(h, domain)) return std::nullopt;
    c.domain = domain;
  } else {
    c.domain = h;
    c.host_only = host != nullptr;
  }
  return c;
}

bool expired(const http_cookie_t& c, sys_clock::time_point now) {
  return c.expires && *c.expires <= now;
}

bool due(const http_cookie_t& c, const std::string& host, const char* path, bool https) {
  if (c.secure && !https) return false;
  if (!c.domain.empty() && !(c.host_only ? host == c.domain : domain_matches(host, c.domain)))
    return false;
  return path == nullptr || path_matches(path, c.path);
}

}  // namespace

http_cookie_t::http_cookie_t(const std::string& name_value) {
  std::size_t eq = name_value.find('=');
  name = name_value.substr(0, eq);
  if (eq != std::string::npos) value = name_value.substr(eq + 1);
}

http_cookie_t::http_cookie_t(const char* name_value) : http_cookie_t(std::string(name_value)) {}

void addcookies(const std::string& header, cookielist_t* cl, const char* host, const char* path) {
  if (cl == nullptr) return;
  std::optional<http_head_t> head = parse_head(header);
  if (!head) return;
  const auto now = sys_clock::now();
  std::erase_if(*cl, [now](const http_cookie_t& c) { return expired(c, now); });
  for (const std::string& text : head->values("Set-Cookie")) {
    std::optional<http_cookie_t> c = parse_set_cookie(text, host, path);
    if (!c) {
      KV_DEBUG("HTTP", "Cookie ignored: it breaks the cookie rules\n");
      continue;
    }
    auto same = std::find_if(cl->begin(), cl->end(), [&](const http_cookie_t& old) {
      // A cookie stored for every host (domain empty) is the one that any host sets again.
      return old.name == c->name && old.path == c->path &&
             (old.domain.empty() || old.domain == c->domain);
    });
    if (expired(*c, now)) {
      KV_DEBUG("HTTP", "Cookie expired: %s=*********\n\n", log_escape(c->name).c_str());
      if (same != cl->end()) cl->erase(same);
      continue;
    }
    KV_DEBUG("HTTP", "New cookie received: %s=*********\n\n", log_escape(c->name).c_str());
    if (same != cl->end()) {
      *same = std::move(*c);
      continue;
    }
    if (cl->size() >= kHttpMaxCookies) cl->erase(cl->begin());  // the oldest makes room
    cl->push_back(std::move(*c));
  }
}

std::string cookie_header(const cookielist_t& cl, const char* host, const char* path) {
  const auto now = sys_clock::now();
  const std::string h = host != nullptr ? lower(host) : std::string();
  const bool https = std::strcmp(http_site_scheme(), "https://") == 0;
  std::vector<const http_cookie_t*> sent;
  for (const http_cookie_t& c : cl)
    if (!expired(c, now) && due(c, h, path, https)) sent.push_back(&c);
  std::stable_sort(sent.begin(), sent.end(), [](const http_cookie_t* a, const http_cookie_t* b) {
    return a->path.size() > b->path.size();
  });
  std::string out;
  for (const http_cookie_t* c : sent) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}
