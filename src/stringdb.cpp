// stringdb.cpp - the configuration strings of zarneo.cfg (fourteen required keys and a few
// optional ones): finding the file, checking its first line and version, loading the key
// lines, checking the printf formats, regular expressions and row patterns among them.
//
// The main thread loads the table before any other thread exists; afterwards every thread
// reads it without a lock. Values belong to the table and live until the process ends.
#include "stringdb.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "mlex.h"
#include "regularexp.h"
#include "unique_file.h"

#ifndef KARVEL_DATADIR
#define KARVEL_DATADIR "/usr/share/karvel"  // the build sets it from the install prefix
#endif

const char* configfile = nullptr;

namespace {

constexpr const char* kRequiredVersion = "0.1.1";
constexpr const char* kMagic = "#ZARNEO.CFG";
constexpr std::size_t kMagicLen = 11;
constexpr int kRequired = 14;
constexpr int kStrings = 17;

// The required keys, then the optional ones. No key name is a prefix of another, so a key line
// matches at most one of them.
const char* const zarneo_string_name[kStrings] = {
    "CGIURL",        "LOGINCMD",      "FIRSTPAGECMD",     "NEXTPAGECMD",      "SAVECMD",
    "DELETECMD",     "IDSTRINGREGEX", "NEWFILLMESGMLEXE", "NEWFILLMESGMLEXG", "NEXTPAGEREGEX",
    "LOGINERRREGEX", "TIMEOUTREGEX",  "UIDLREGEX",        "DELMSGCMD",        "MSGCOUNTREGEX",
    "PAGEENDREGEX",  "UNREADREGEX"};

// What an optional key stands for when the file lacks it (null: the key is unset).
const char* const kOptionalDefault[kStrings - kRequired] = {nullptr, "</html>", nullptr};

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

// The keys that hold regular expressions; each is searched for in the site's pages. An
// optional key is checked when the file sets it.
const char* const kRegexKeys[] = {"IDSTRINGREGEX", "NEXTPAGEREGEX", "LOGINERRREGEX", "TIMEOUTREGEX",
                                  "UIDLREGEX",     "MSGCOUNTREGEX", "PAGEENDREGEX",  "UNREADREGEX"};

// The file that was loaded, for the messages that end start-up.
std::string loaded_path;

// What ends start-up over a configuration mistake; std::exit unless a fuzz target asked for
// something else (see zarneo_string_db_on_refusal).
void (*end_startup)(int status) = std::exit;

[[noreturn]] void end_with(int status) {
  end_startup(status);
  std::exit(status);  // a hook that returns still ends the process
}

// Ends start-up over a configuration mistake: the fatal line in the log, the reason on
// standard error, where a user at a terminal (or the service manager) reads it, and exit
// status 1. It is no crash, so the process does not abort (and leaves no core file).
[[noreturn]] void refuse(int line, const char* logged, const std::string& told) {
  logit("INTERNAL", "ABORT(%s,%4d): %s", KV_FILE, line, logged);  // logit ends the line
  std::fprintf(stderr, "karvel: %s\n", told.c_str());
  end_with(1);
}

std::string reason_of(int error) {
  return std::strerror(error);
}

// A searched path as a user reads it: a relative one with the directory it is relative to.
std::string shown_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return path + " (in " + cwd + ")";
}

[[noreturn]] void cannot_read(const std::string& path, int error) {
  const std::string told = "cannot read configuration " + path + ": " + reason_of(error);
  refuse(__LINE__, (told + "\n").c_str(), told);
}

// The file given with -c, or the first of the places searched without it. A -c file that
// cannot be read ends start-up: the user named that file, and another one found further on
// would describe some other site or an older version of it.
unique_file open_config() {
  if (configfile != nullptr) {
    if (std::FILE* f = std::fopen(configfile, "rb"); f != nullptr) {
      loaded_path = configfile;
      return unique_file(f);
    }
    const int error = errno;
    cannot_read(configfile, error);
  }
  std::vector<std::string> candidates;
  try {
    candidates = zarneo_file_places("zarneo.cfg");
  } catch (const std::bad_alloc&) {
    KV_FATAL("INTERNAL", "Unable to malloc\n");
  }
  std::string searched;
  for (const std::string& path : candidates) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb"); f != nullptr) {
      loaded_path = path;
      return unique_file(f);
    }
    searched += "\n  " + shown_path(path) + ": " + reason_of(errno);
  }
  refuse(__LINE__, "unable to find zarneo.cfg\n",
         "unable to find zarneo.cfg (give it with -c); searched:" + searched);
}

// The file's text up to its end (or up to a NUL byte, where a C text would end). A file that
// opens but cannot be read (a directory) ends start-up with the reason.
std::string read_all(std::FILE* f) {
  std::string text;
  try {
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
      text.append(chunk, got);
  } catch (const std::bad_alloc&) {
    KV_FATAL("INTERNAL", "Unable to malloc\n");
  }
  if (std::ferror(f)) {
    const int error = errno;
    cannot_read(loaded_path, error);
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

// What a format key must hold, as a user reads it: "%s %s %d".
std::string conversions_shown(const char* conversions) {
  std::string out;
  for (const char* c = conversions; *c != '\0'; ++c)
    out += std::string(out.empty() ? "" : " ") + "%" + *c;
  return out;
}

void check_formats() {
  for (const auto& f : kFormats) {
    std::optional<std::string> got = conversions_of(zarneo_search_string_db(f.key));
    if (got && *got == f.conversions) continue;
    char text[64];
    std::snprintf(text, sizeof text, "bad format in %s\n", f.key);
    refuse(__LINE__, text,
           loaded_path + ": bad format in " + f.key + ": it must hold the conversions " +
               conversions_shown(f.conversions) + " in this order, and no other (%% for a %)");
  }
}

// Every regular expression compiles and finds something in particular: one that matches an
// empty text matches every page (an empty LOGINERRREGEX would refuse every password).
void check_regexes() {
  for (const char* key : kRegexKeys) {
    const char* value = zarneo_search_optional_string(key);
    if (value == nullptr) continue;
    std::string exp = value;
    std::string shown = key;
    // The session id is searched for as the CGI path directly followed by its expression.
    if (std::strcmp(key, "IDSTRINGREGEX") == 0) {
      exp = zarneo_search_string_db("CGIURL") + exp;
      shown += ", after the CGIURL value,";
    }
    std::string why;
    if (auto error = regfind_check(exp.c_str()))
      why = "does not compile: " + *error;
    else if (regfind("", exp.c_str()).rm_so >= 0)
      why = "matches every text, even an empty one";
    else if (std::strcmp(key, "MSGCOUNTREGEX") == 0 && regfind_groups(exp.c_str()) < 1)
      why = "holds no group: its first group must capture the number of messages";
    else
      continue;
    char text[64];
    std::snprintf(text, sizeof text, "bad regular expression in %s\n", key);
    refuse(__LINE__, text, loaded_path + ": " + shown + " " + why);
  }
}

// The row pattern and its get template, checked as the matcher reads them.
void check_patterns() {
  auto fault = mlmatch_check(zarneo_search_string_db("NEWFILLMESGMLEXE"),
                             zarneo_search_string_db("NEWFILLMESGMLEXG"));
  if (!fault) return;
  const char* key = fault->in_template ? "NEWFILLMESGMLEXG" : "NEWFILLMESGMLEXE";
  char text[64];
  std::snprintf(text, sizeof text, "bad pattern in %s\n", key);
  refuse(__LINE__, text, loaded_path + ": " + key + " " + fault->why);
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

const std::string& zarneo_config_path() {
  return loaded_path;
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

  const std::string first_line = "the first line must be \"#ZARNEO.CFG " +
                                 std::string(kRequiredVersion) + "\" or a later version";
  if (text.compare(0, kMagicLen, kMagic) != 0)
    refuse(__LINE__, "wrong config file\n", loaded_path + ": wrong config file: " + first_line);

  if (str_to_num(text.c_str() + kMagicLen) < str_to_num(kRequiredVersion)) {
    KV_DEBUG("INTERNAL", "This config file is too old for this software.\n");
    KV_DEBUG("INTERNAL", "Check the first line of the file. it should be >= %s\n",
             kRequiredVersion);
    refuse(__LINE__, "wrong conf file\n", loaded_path + ": too old: " + first_line);
  }

  load_lines(text);

  std::string missing;
  for (int i = 0; i < kRequired; ++i)
    if (zarneo_string_db[i] == nullptr) missing += std::string(" ") + zarneo_string_name[i];
  if (!missing.empty()) {
    KV_DEBUG("INTERNAL", "Required string not found.\n");
    KV_DEBUG("INTERNAL", "Please update your configuration file.\n\n");
    std::fprintf(stderr, "karvel: %s: required keys missing:%s\n", loaded_path.c_str(),
                 missing.c_str());
    end_with(1);
  }

  check_formats();
  check_regexes();
  check_patterns();
}

std::vector<std::string> zarneo_file_places(const std::string& name) {
  std::vector<std::string> places;
  if (const char* h = std::getenv("HOME"); h != nullptr) places.push_back(h + ("/.karvel/" + name));
  places.push_back("/usr/share/karvel/" + name);
  places.push_back(name);  // the working directory
  if (std::string installed = KARVEL_DATADIR "/" + name; installed != places[places.size() - 2])
    places.push_back(std::move(installed));
  return places;
}

const char* zarneo_search_optional_string(const char* s) {
  for (int i = 0; s != nullptr && i < kStrings; ++i) {
    if (std::strcmp(s, zarneo_string_name[i]) != 0) continue;
    if (zarneo_string_db[i] != nullptr || i < kRequired) return zarneo_string_db[i];
    return kOptionalDefault[i - kRequired];
  }
  KV_DEBUG("INTERNAL", "unable to find %s\n", s == nullptr ? "(null)" : s);
  KV_FATAL("INTERNAL", "internal\n");
}

const char* zarneo_search_string_db(const char* s) {
  const char* value = zarneo_search_optional_string(s);
  if (value != nullptr) return value;
  KV_DEBUG("INTERNAL", "%s is not set\n", s);
  KV_FATAL("INTERNAL", "internal\n");
}

void zarneo_string_db_on_refusal(void (*end)(int status)) {
  end_startup = end == nullptr ? std::exit : end;
}
