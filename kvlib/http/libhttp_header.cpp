// libhttp_header.cpp - an answer header read as fields: the status line, field names up to the
// colon at the start of a line (any case), obsolete line folding, and the body framing that the
// fields announce. Pure functions on their arguments; any thread may call them.
#include <cstring>

#include "libhttp_internal.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A byte that the status line may not hold: a control byte other than a tab, or DEL.
bool is_forbidden(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// A byte that no field line may hold (RFC 9110 section 5.5): CR (a bare one: a line's last CR
// is its end), LF or NUL. Other control bytes are kept in a value; a name holds none.
bool is_refused_in_field(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

// A byte of a field name (a token character).
bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// "HTTP/1.x" SP three digits, then the end of the line or SP and a reason: the status, or 0.
int parse_status_line(std::string_view line) {
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ')
    return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return 0;
  return code >= 100 && code <= 599 ? code : 0;
}

// The elements of a comma-separated list field, blanks trimmed, empty ones left out.
void split_list(std::string_view value, std::vector<std::string_view>* out) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) out->push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool http_name_is(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> http_head_t::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields)
    if (http_name_is(n, name)) out.push_back(v);
  return out;
}

std::optional<http_head_t> parse_head(std::string_view header) {
  http_head_t head;
  bool first = true;
  while (!header.empty()) {
    std::size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header.remove_prefix(nl == std::string_view::npos ? header.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line)
      if (first ? is_forbidden(static_cast<unsigned char>(c)) : is_refused_in_field(c))
        return std::nullopt;
    if (first) {
      head.status = parse_status_line(line);
      if (head.status == 0) return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) return std::nullopt;  // an empty line inside the header
    if (is_blank(line.front())) {
      // An obsolete fold continues the previous field's value, joined by one blank; before
      // the first field it would hide a field from some readers, so the answer is refused.
      if (head.fields.empty()) return std::nullopt;
      std::string& v = head.fields.back().second;
      std::string_view more = trim(line);
      if (!more.empty()) (v.empty() ? v : v.append(" ")).append(more);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_tchar(static_cast<unsigned char>(c))) return std::nullopt;
    head.fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  if (first) return std::nullopt;
  return head;
}

http_framing_e framing_of(const http_head_t& head, std::uint64_t* length) {
  *length = 0;
  // No body, whatever the fields say.
  if (head.status == 204 || head.status == 304) return HTTP_FRAMING_NONE;
  std::vector<std::string> te = head.values("Transfer-Encoding");
  if (!te.empty()) {
    // Nothing is decoded, so chunked alone is the only coding that can be read.
    std::vector<std::string_view> codings;
    for (const std::string& v : te) split_list(v, &codings);
    if (codings.size() == 1 && http_name_is(codings[0], "chunked")) return HTTP_FRAMING_CHUNKED;
    return HTTP_FRAMING_BAD;
  }
  std::vector<std::string> cl = head.values("Content-Length");
  if (cl.empty()) return HTTP_FRAMING_CLOSE;
  // Every value (of every field, and each element of a list) must be the same number.
  std::vector<std::string_view> items;
  for (const std::string& v : cl) {
    if (trim(v).empty()) return HTTP_FRAMING_BAD;
    split_list(v, &items);
  }
  std::optional<std::uint64_t> n;
  for (std::string_view item : items) {
    std::uint64_t x = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return HTTP_FRAMING_BAD;
      unsigned d = static_cast<unsigned>(c - '0');
      if (x > (UINT64_MAX - d) / 10) return HTTP_FRAMING_BAD;
      x = x * 10 + d;
    }
    if (n && *n != x) return HTTP_FRAMING_BAD;
    n = x;
  }
  if (!n) return HTTP_FRAMING_BAD;
  *length = *n;
  return HTTP_FRAMING_LENGTH;
}
