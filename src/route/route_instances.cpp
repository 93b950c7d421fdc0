// route_instances.cpp - parsing of the instance list (see route_instances.h).
#include "route_instances.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "altsocklib.h"
#include "log.h"

namespace {

// Turns the text of an instance file into a list of instances, or into a reason for refusing it.
// route_load_instances reads the file and passes its text to route_parse_instances, which takes it
// line by line: words_of cuts a line, instance_of checks and resolves it, and its name and ports
// are then compared with those of earlier lines. The first bad line ends the parse. The caller's
// list is replaced only after the whole text has passed.
constexpr std::size_t kMaxNameLength = 64;

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  // A '#' cuts even inside a word: "mail1#old" leaves "mail1". The extraction below also drops a
  // CR at the line's end, as it counts as white space.
  std::istringstream in(line.substr(0, line.find('#')));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool name_fits(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // unsigned char matters: isalnum is undefined for negative values other than EOF.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// A whole number of decimal digits from low to high, or nothing.
std::optional<long> number_in(const std::string& text, long low, long high) {
  // Nine digits at most, so strtol cannot overflow even a 32-bit long (999999999 is below
  // 2147483647). Signs and blanks are refused, leading zeros are not.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  const long n = std::strtol(text.c_str(), nullptr, 10);
  if (n < low || n > high) return std::nullopt;
  return n;
}

std::string quoted(const std::string& text) {
  return "'" + log_escape(text) + "'";
}

// One instance line (already cut into its words): the instance, or nothing with the reason.
std::optional<route_instance_t> instance_of(const std::vector<std::string>& w,
                                            const route_resolver_t& resolve, std::string* why) {
  if (w.size() != 5) {
    *why = "expected 5 fields (name host pop3port imapport weight), found " +
           std::to_string(w.size());
    return std::nullopt;
  }
  route_instance_t in;
  in.name = w[0];
  in.host = w[1];
  if (!name_fits(in.name)) {
    *why = "instance name " + quoted(in.name) +
           " is not 1 to 64 letters, digits, '.', '_' or '-'";
    return std::nullopt;
  }
  const std::optional<long> pop3 = number_in(w[2], 1, 65535);
  const std::optional<long> imap = number_in(w[3], 1, 65535);
  const std::optional<long> weight = number_in(w[4], 1, route_max_weight);
  // The order protects the dereferences: the ports are compared only once both are known to be
  // numbers. The first failing test gives the reason.
  if (!pop3) *why = "POP3 port " + quoted(w[2]) + " is not a number from 1 to 65535";
  else if (!imap) *why = "IMAP port " + quoted(w[3]) + " is not a number from 1 to 65535";
  else if (*pop3 == *imap) *why = "the POP3 and the IMAP port are the same";
  else if (!weight)
    *why = "weight " + quoted(w[4]) + " is not a whole number from 1 to " +
           std::to_string(route_max_weight);
  if (!pop3 || !imap || *pop3 == *imap || !weight) return std::nullopt;
  in.pop3_port = static_cast<unsigned short>(*pop3);
  in.imap_port = static_cast<unsigned short>(*imap);
  in.weight = *weight;
  // Resolved last, so a line with a bad field costs no lookup.
  std::optional<std::string> address = resolve(in.host);
  if (!address) {
    *why = "host " + quoted(in.host) + " has no address";
    return std::nullopt;
  }
  in.address = *address;
  return in;
}

}  // namespace

std::optional<std::string> route_resolve_host(const std::string& host) {
  std::string text = host;
  // Strips the brackets of an address such as "[::1]"; the size test leaves "[]" as it is.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (std::optional<ip_address_t> v6 = parse_ipv6(text.c_str())) return ip_address_text(*v6);
  if (std::optional<in_addr_t> v4 = lookup_ipv4(text.c_str()))
    return ip_address_text(ip_address_v4(*v4));
  return std::nullopt;
}

bool route_parse_instances(const std::string& text, const route_resolver_t& resolve,
                           std::vector<route_instance_t>* out, std::string* why) {
  std::vector<route_instance_t> list;
  std::map<std::string, int> name_line;                 // name -> line
  std::map<std::string, std::pair<std::string, int>> port_user;  // "address port" -> name, line
  std::istringstream in(text);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines count too, so the number matches the file's own lines.
    ++line_no;
    const std::vector<std::string> words = words_of(line);
    if (words.empty()) continue;
    std::string reason;
    std::optional<route_instance_t> instance = instance_of(words, resolve, &reason);
    if (instance) {
      if (auto seen = name_line.find(instance->name); seen != name_line.end())
        reason = "instance name " + quoted(instance->name) + " is already used on line " +
                 std::to_string(seen->second);
      for (unsigned short port : {instance->pop3_port, instance->imap_port}) {
        const std::string where = instance->address + " " + std::to_string(port);
        auto user = port_user.find(where);
        // An earlier reason, such as a name already used, is kept.
        if (reason.empty() && user != port_user.end())
          reason = "port " + std::to_string(port) + " of " + instance->address +
                   " is already instance " + quoted(user->second.first) + "'s on line " +
                   std::to_string(user->second.second);
      }
    }
    if (!reason.empty()) {
      *why = "line " + std::to_string(line_no) + ": " + reason;
      return false;
    }
    // The instance is present here, since instance_of gives a reason whenever it returns nothing.
    // Entering the line only after its checks keeps it from clashing with itself.
    name_line[instance->name] = line_no;
    for (unsigned short port : {instance->pop3_port, instance->imap_port})
      port_user[instance->address + " " + std::to_string(port)] = {instance->name, line_no};
    // Moved last, because the two maps above still read its fields.
    list.push_back(std::move(*instance));
  }
  // A text of nothing but blanks and comments is refused too, so a successful parse gives at least
  // one instance.
  if (list.empty()) {
    *why = "no instance listed";
    return false;
  }
  *out = std::move(list);
  return true;
}

bool route_load_instances(const std::string& path, std::vector<route_instance_t>* out,
                          std::string* why) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail bit of text, not of file, so it passes the test below and is
  // refused by the parser as "no instance listed".
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return route_parse_instances(text.str(), route_resolve_host, out, why);
}
