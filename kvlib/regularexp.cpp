// regularexp.cpp - compile, run once, free: the whole of the daemon's regular-expression use.
#include "regularexp.h"

#include <string>

#include "log.h"

namespace {

// Owns one compiled pattern.
class compiled_regex {
 public:
  explicit compiled_regex(const char* exp) {
    // REG_NEWLINE makes ^ and $ match at line breaks too, and keeps a dot from matching across
    // one.
    code_ = ::regcomp(&re_, exp, REG_EXTENDED | REG_ICASE | REG_NEWLINE);
  }
  ~compiled_regex() {
    // A failed regcomp leaves nothing that regfree may be given.
    if (code_ == 0) ::regfree(&re_);
  }
  // A copy would free the same compiled pattern twice.
  compiled_regex(const compiled_regex&) = delete;
  compiled_regex& operator=(const compiled_regex&) = delete;

  bool ok() const { return code_ == 0; }
  std::string error_text() const {
    char text[256] = {};
    ::regerror(code_, &re_, text, sizeof text);
    return text;
  }
  const regex_t* get() const { return &re_; }

 private:
  regex_t re_{};
  int code_ = -1;
};

}  // namespace

regmatch_t regfind(const char* from, const char* exp) {
  regmatch_t result{-1, -1};
  if (from == nullptr || exp == nullptr) return result;
  compiled_regex re(exp);
  if (!re.ok()) {
    KV_DEBUG("REGEX", "ERROR: Internal compiling regexp %s, %s\n", exp, re.error_text().c_str());
    return result;
  }
  regmatch_t match[1];
  // Byte offsets of the leftmost match, the end exclusive: "bc" in "abcd" gives 1 and 3; no match
  // leaves both at -1.
  if (::regexec(re.get(), from, 1, match, 0) == 0) result = match[0];
  return result;
}

int regfind_start(const char* from, const char* exp) {
  return regfind(from, exp).rm_so;
}

int regfind_end(const char* from, const char* exp) {
  return regfind(from, exp).rm_eo;
}

// Counts matches that do not overlap, resuming at the end of the last one: "aa" in "aaaa" gives 2.
// An empty match at the current position counts once and stops the loop, which could not advance.
int regfind_count(const char* from, const char* exp) {
  int count = 0;
  if (from == nullptr) return 0;
  for (const char* pos = from;;) {
    regmatch_t m = regfind(pos, exp);
    if (m.rm_so < 0 || m.rm_eo == 0) return count + (m.rm_so >= 0);  // an empty match ends it
    ++count;
    pos += m.rm_eo;
  }
}

std::optional<std::string> regfind_check(const char* exp) {
  regex_t re{};
  // Uses the same flags as compiled_regex, so a pattern passes here exactly when regfind can
  // compile it.
  const int code = ::regcomp(&re, exp, REG_EXTENDED | REG_ICASE | REG_NEWLINE);
  if (code == 0) {
    ::regfree(&re);
    return std::nullopt;
  }
  char text[256] = {};
  ::regerror(code, &re, text, sizeof text);
  return std::string(text);
}
