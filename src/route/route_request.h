// route_request.h - the requests of nginx's mail proxy (its auth_http protocol) and their
// answers: an HTTP/1.0 GET whose header carries Auth-Method, Auth-User, Auth-Pass,
// Auth-Protocol, Auth-Login-Attempt and Client-IP; an answer of "HTTP/1.0 200 OK" with
// Auth-Status and either Auth-Server and Auth-Port or Auth-Wait.
//
// The password is never read into anything: its header line is skipped. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A request's header may hold this many bytes, its blank line included.
inline constexpr std::size_t route_header_limit = 8192;

enum class route_protocol_e { pop3, imap };

// What a request asks.
struct route_request_t {
  std::string user;       // Auth-User with its %XX escapes undone
  route_protocol_e protocol = route_protocol_e::pop3;
  std::string method;     // Auth-Method, lower case
  std::string client_ip;  // Client-IP, possibly empty
  long attempt = 1;       // Auth-Login-Attempt
};

// The Auth-Status texts of the refusals (nginx hands them to the client).
inline constexpr const char* route_status_invalid = "Invalid request";
inline constexpr const char* route_status_too_large = "Request too large";
inline constexpr const char* route_status_timed_out = "Request timed out";
inline constexpr const char* route_status_protocol = "Unsupported protocol";
inline constexpr const char* route_status_method = "Unsupported authentication method";
inline constexpr const char* route_status_login = "Invalid login name";
inline constexpr const char* route_status_unavailable = "Temporary server problem, try again later";

// The offset just past the blank line that ends the header in data (lines end in CR LF or LF);
// npos while it has not come.
std::size_t route_header_end(std::string_view data);

// Parses a whole header (up to and including its blank line). True with the request in *out;
// false with the Auth-Status text of the refusal in *status.
bool route_parse_request(std::string_view header, route_request_t* out, const char** status);

// The account a login name belongs to, normalised as the webmail backend names it
// (zarneo_user, then zarneo_account_name: "user@domain").
std::string route_account_key(const std::string& user);

// The answers, whole, with the blank line that ends them.
std::string route_answer_ok(const std::string& address, unsigned short port);
std::string route_answer_refused(const char* status, long wait_seconds);
