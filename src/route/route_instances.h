// route_instances.h - the instance list of the route service: one Karvel instance a line,
// "name host pop3port imapport weight", "#" to the end of a line is a comment.
//
// Plain values; parsing touches no shared state (the host lookup is the caller's).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// One Karvel instance behind the proxy.
struct route_instance_t {
  std::string name;     // unique in the list; what the hashing and the log use
  std::string host;     // as written in the file
  std::string address;  // host resolved: the numeric address nginx connects to
  unsigned short pop3_port = 0;
  unsigned short imap_port = 0;
  long weight = 1;  // 1 to route_max_weight: its share of the accounts, relative to the others
};

inline constexpr long route_max_weight = 10000;

// Turns a host into its numeric address, or nothing when it has none.
using route_resolver_t = std::function<std::optional<std::string>(const std::string& host)>;

// The numeric address of host: an IPv6 address as it is, else the first IPv4 address of a name
// or dotted address (the system's lookup).
std::optional<std::string> route_resolve_host(const std::string& host);

// Parses a whole instance file. True with the list in *out; false with "line N: reason" (or a
// reason about the whole file) in *why, *out untouched.
bool route_parse_instances(const std::string& text, const route_resolver_t& resolve,
                           std::vector<route_instance_t>* out, std::string* why);

// Reads and parses the file at path, resolving hosts with route_resolve_host. As
// route_parse_instances; a file that cannot be read gives "cannot read PATH: reason".
bool route_load_instances(const std::string& path, std::vector<route_instance_t>* out,
                          std::string* why);
