// stringdb.cpp - the fourteen configuration strings of zarneo.cfg: finding the file, checking
// its first line and version, loading the key lines, checking the printf formats among them.
//
// The main thread loads the table before any other thread exists; afterwards every thread
// reads it without a lock. Values belong to the table and live until the process ends.
#include "stringdb.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "log.h"
#include "unique_file.h"

const char* configfile = nullptr;

namespace {

constexpr const char* kRequiredVersion = "0.1.1";
constexpr const char* kMagic = "#ZARNEO.CFG";
constexpr std::size_t kMagicLen = 11;
constexpr int kStrings = 14;

// No key name is a prefix of another, so a key line matches at most one of them.
const char* const zarneo_string_name[kStrings] = {
    "CGIURL",        "LOGINCMD",      "FIRSTPAGECMD",     "NEXTPAGECMD",      "SAVECMD",
    "DELETECMD",     "IDSTRINGREGEX", "NEWFILLMESGMLEXE", "NEWFILLMESGMLEXG", "NEXTPAGEREGEX",
    "LOGINERRREGEX", "TIMEOUTREGEX",  "UIDLREGEX",        "DELMSGCMD"};

char* zarneo_string_db[kStrings] = {};

// The format keys are later filled printf-style; these are the conversions their callers pass,
// in order: 's' a text, 'd' an integer.
const struct {
  const char* key;
  const char* conversions;
} kFormats[] = {
    {"LOGINCMD", "sssssdd"}, {"FIRSTPAGECMD", "ss"}, {"NEXTPAGECMD", "ss"},
    {"SAVECMD", "sss"},      {"DELETECMD", "ssds"},  {"DELMSGCMD", "ds"},
};

unique_file open_config() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr) {
    try {
      home = std::string(h) + "/.karvel/zarneo.cfg";
    } catch (const std::bad_alloc&) {
      KV_FATAL("INTERNAL", "Unable to malloc\n");
    }
  }
  const char* candidates[] = {configfile, home.empty() ? nullptr : home.c_str(),
                              "/usr/share/karvel/zarneo.cfg", "zarneo.cfg"};
  for (const char* path : candidates) {
    if (path == nullptr) continue;
    if (std::FILE* f = std::fopen(path, "rb"); f != nullptr) return unique_file(f);
  }
  KV_FATAL("INTERNAL", "unable to find zarneo.cfg");
}

// The file's text up to its end (or up to a NUL byte, where a C text would end).
std::string read_all(std::FILE* f) {
  std::string text;
  try {
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
      text.append(chunk, got);
  } catch (const std::bad_alloc&) {
    KV_FATAL("INTERNAL", "Unable to malloc\n");
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

char* copy_value(const char* begin, std::size_t len) {
  char* v = static_cast<char*>(std::malloc(len + 1));
  if (v == nullptr) KV_FATAL("INTERNAL", "Unable to malloc\n");
  std::memcpy(v, begin, len);
  v[len] = '\0';
  return v;
}

// A key line stores everything after the key name and one separator character; a bare key
// name stores an empty value. Comments and other lines set nothing.
void load_line(const char* line, std::size_t len) {
  if (len == 0 || line[0] == '#' || line[0] == ' ') return;
  for (int i = 0; i < kStrings; ++i) {
    const std::size_t name_len = std::strlen(zarneo_string_name[i]);
    if (len < name_len || std::strncmp(line, zarneo_string_name[i], name_len) != 0) continue;
    const std::size_t skip = name_len + 1 <= len ? name_len + 1 : len;
    std::free(zarneo_string_db[i]);  // the last line of a key wins
    zarneo_string_db[i] = copy_value(line + skip, len - skip);
  }
}

void load_lines(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::size_t line_end = end;
    if (nl != std::string::npos && line_end > pos && text[line_end - 1] == '\r') --line_end;
    load_line(text.data() + pos, line_end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
}

// The conversions of a printf format as 's' (text) and 'd' (integer) letters; nothing when it
// holds any conversion other than %s, %d, %i, %u and the literal %%.
std::optional<std::string> conversions_of(const char* fmt) {
  std::string out;
  for (const char* c = fmt; *c != '\0'; ++c) {
    if (*c != '%') continue;
    switch (*++c) {
      case '%':
        break;
      case 's':
        out += 's';
        break;
      case 'd':
      case 'i':
      case 'u':
        out += 'd';
        break;
      default:  // flags, widths, lengths, other conversions, or a lone "%" at the end
        return std::nullopt;
    }
  }
  return out;
}

void check_formats() {
  for (const auto& f : kFormats) {
    std::optional<std::string> got = conversions_of(zarneo_search_string_db(f.key));
    if (got && *got == f.conversions) continue;
    char text[64];
    std::snprintf(text, sizeof text, "bad format in %s\n", f.key);
    KV_FATAL("INTERNAL", text);
  }
}

}  // namespace

long str_to_num(const char* v) {
  // Three decimal integers a.b.c as "%d.%d.%d" reads them; missing ones count as zero.
  long part[3] = {0, 0, 0};
  const char* p = v;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*p != '.') break;
      ++p;
    }
    char* end = nullptr;
    errno = 0;
    long x = std::strtol(p, &end, 10);  // skips leading white space, like %d
    if (end == p) break;
    if (x > INT_MAX) x = INT_MAX;
    if (x < INT_MIN) x = INT_MIN;
    part[i] = x;
    p = end;
  }
  return part[0] * 10000 + part[1] * 100 + part[2];
}

void zarneo_init_string_db() {
  for (char*& slot : zarneo_string_db) {
    std::free(slot);  // only a second load has anything here
    slot = nullptr;
  }

  std::string text;
  {
    unique_file f = open_config();
    text = read_all(f.get());
  }

  if (text.compare(0, kMagicLen, kMagic) != 0) KV_FATAL("INTERNAL", "wrong config file");

  if (str_to_num(text.c_str() + kMagicLen) < str_to_num(kRequiredVersion)) {
    KV_DEBUG("INTERNAL", "This config file is too old for this software.\n");
    KV_DEBUG("INTERNAL", "Check the first line of the file. it should be >= %s\n",
             kRequiredVersion);
    KV_FATAL("INTERNAL", "wrong conf file\n");
  }

  load_lines(text);

  for (char* slot : zarneo_string_db) {
    if (slot != nullptr) continue;
    KV_DEBUG("INTERNAL", "Required string not found.\n");
    KV_DEBUG("INTERNAL", "Please update your configuration file.\n\n");
    std::exit(1);
  }

  check_formats();
}

const char* zarneo_search_string_db(const char* s) {
  for (int i = 0; s != nullptr && i < kStrings; ++i)
    if (std::strcmp(s, zarneo_string_name[i]) == 0) return zarneo_string_db[i];
  KV_DEBUG("INTERNAL", "unable to find %s\n", s == nullptr ? "(null)" : s);
  KV_FATAL("INTERNAL", "internal\n");
}
