// site_mlex_check.cpp - runs the row patterns of a configuration file over one saved page with
// Karvel's HTML matcher and prints what it keeps, so that the site's tests can check them.
//
// Usage: site_mlex_check CONFIG PAGE. Prints one JSON line per answer: {"0": kept piece 0,
// "1": kept piece 1}, null for a piece that is missing. Single-threaded.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "list.h"
#include "mlex.h"

namespace {

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of a key line "KEY value" (the last one wins), or nothing.
std::optional<std::string> config_value(const std::string& config, const std::string& key) {
  std::optional<std::string> value;
  std::istringstream lines(config);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0)
      value = line.substr(key.size() + 1);
  }
  return value;
}

std::string json(const std::optional<std::string>& s) {
  if (!s) return "null";
  std::string out = "\"";
  for (unsigned char c : *s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: site_mlex_check CONFIG PAGE\n";
    return 2;
  }
  auto config = read_file(argv[1]);
  auto page = read_file(argv[2]);
  if (!config || !page) {
    std::cerr << "cannot read " << (config ? argv[2] : argv[1]) << "\n";
    return 2;
  }
  auto exp = config_value(*config, "NEWFILLMESGMLEXE");
  auto get = config_value(*config, "NEWFILLMESGMLEXG");
  if (!exp || !get) {
    std::cerr << "the configuration lacks a row pattern\n";
    return 2;
  }
  // The matcher writes into all three texts.
  std::vector<char> str(page->begin(), page->end()), e(exp->begin(), exp->end()),
      g(get->begin(), get->end());
  str.push_back('\0');
  e.push_back('\0');
  g.push_back('\0');
  list_t* res = mlmatch(str.data(), e.data(), g.data());
  const int answers = list_len(res);
  for (int y = 0; y < answers; ++y) {
    auto uidl = mlmatch_get_result(0, y, res, str.data());
    auto size = mlmatch_get_result(1, y, res, str.data());
    std::cout << "{\"0\": " << json(uidl) << ", \"1\": " << json(size) << "}\n";
  }
  mlmatch_free_results(res);
  return 0;
}
