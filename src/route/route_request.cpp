// route_request.cpp - see route_request.h.
#include "route_request.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "popstate.h"
#include "zarneo_engine.h"
#include "zarneo_session.h"

namespace {

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// A field value: visible bytes, blanks and tabs, and bytes from 0x80 (RFC 9110's field-vchar,
// obs-text included); no other control byte.
bool value_fits(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line of rest (without its CR LF or LF), taken off rest.
std::string_view next_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == rest.npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "GET target HTTP/1.x".
bool request_line_fits(std::string_view line) {
  if (line.substr(0, 4) != "GET ") return false;
  line.remove_prefix(4);
  const std::size_t blank = line.find(' ');
  if (blank == 0 || blank == line.npos) return false;
  const std::string_view target = line.substr(0, blank);
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;
  const std::string_view version = line.substr(blank + 1);
  return version == "HTTP/1.0" || version == "HTTP/1.1";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The login name with nginx's %XX escapes undone; nothing for a broken escape or a control
// byte in the result.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    out += c;
  }
  return out;
}

// The fields a request must or may carry, each at most once.
struct seen_t {
  std::optional<std::string_view> method, user, protocol, attempt, client_ip;
  bool pass = false;
};

// Files one field line; false for a line that is no field, or a field given twice.
bool take_field(std::string_view line, seen_t* seen) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == line.npos) return false;
  const std::string_view name = line.substr(0, colon);
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  const std::string key = lower(name);
  if (key == "auth-pass") {  // never looked at, never kept
    if (seen->pass) return false;
    seen->pass = true;
    return true;
  }
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (!value_fits(value)) return false;
  std::optional<std::string_view>* slot = key == "auth-method"          ? &seen->method
                                          : key == "auth-user"          ? &seen->user
                                          : key == "auth-protocol"      ? &seen->protocol
                                          : key == "auth-login-attempt" ? &seen->attempt
                                          : key == "client-ip"          ? &seen->client_ip
                                                                        : nullptr;
  if (slot == nullptr) return true;  // other fields (Host, Auth-Salt, Client-Host...) are not used
  if (slot->has_value()) return false;
  *slot = value;
  return true;
}

}  // namespace

std::size_t route_header_end(std::string_view data) {
  for (std::size_t lf = data.find('\n'); lf != data.npos; lf = data.find('\n', lf + 1)) {
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
  }
  return std::string_view::npos;
}

bool route_parse_request(std::string_view header, route_request_t* out, const char** status) {
  *status = route_status_invalid;
  if (header.size() > route_header_limit) {
    *status = route_status_too_large;
    return false;
  }
  std::string_view rest = header;
  if (!request_line_fits(next_line(rest))) return false;
  seen_t seen;
  for (;;) {
    if (rest.empty()) return false;  // no blank line at the end
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    if (!take_field(line, &seen)) return false;
  }
  if (!rest.empty()) return false;  // bytes after the header: a GET has no body
  if (!seen.method || !seen.user || !seen.protocol) return false;
  route_request_t r;
  r.method = lower(*seen.method);
  const std::string protocol = lower(*seen.protocol);
  if (protocol == "pop3") {
    r.protocol = route_protocol_e::pop3;
  } else if (protocol == "imap") {
    r.protocol = route_protocol_e::imap;
  } else {
    *status = route_status_protocol;
    return false;
  }
  // The instance logs in with the client's own password, which nginx has in the clear only for
  // these methods.
  if (r.method != "plain" && r.method != "login") {
    *status = route_status_method;
    return false;
  }
  if (seen.attempt) {
    const std::string_view a = *seen.attempt;
    if (a.empty() || a.size() > 9 || a.find_first_not_of("0123456789") != a.npos) return false;
    r.attempt = std::strtol(std::string(a).c_str(), nullptr, 10);
  }
  if (seen.client_ip) r.client_ip = std::string(*seen.client_ip);
  std::optional<std::string> user = unescaped(*seen.user);
  if (!user || user->empty()) {
    *status = route_status_login;
    return false;
  }
  r.user = std::move(*user);
  *out = std::move(r);
  return true;
}

std::string route_account_key(const std::string& user) {
  zarneo_other_t other;
  popstate_t p;
  p.other = &other;
  zarneo_user(&p, user);
  return zarneo_account_name(&p);
}

std::string route_answer_ok(const std::string& address, unsigned short port) {
  return "HTTP/1.0 200 OK\r\nAuth-Status: OK\r\nAuth-Server: " + address +
         "\r\nAuth-Port: " + std::to_string(port) + "\r\n\r\n";
}

std::string route_answer_refused(const char* status, long wait_seconds) {
  return std::string("HTTP/1.0 200 OK\r\nAuth-Status: ") + status +
         "\r\nAuth-Wait: " + std::to_string(wait_seconds) + "\r\n\r\n";
}
