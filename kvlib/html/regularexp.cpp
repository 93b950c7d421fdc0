// regularexp.cpp - the daemon's regular-expression searches, through a process-wide cache of
// compiled patterns.
//
// A pattern is compiled the first time it is searched for and kept, immutable, for every
// later search by any thread; the lock guards only the map's lookups and insertions. Running
// a shared compiled pattern is safe from many threads (each search has its own match record).
// A pattern that does not compile is never kept: it is compiled, and reported, at every search.
#include "regularexp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log.h"

namespace {

constexpr int kOptions = REG_EXTENDED | REG_ICASE | REG_NEWLINE;

// The cache holds at most this many patterns; inserting one more empties it first. Patterns
// come from the configuration file, the matcher's items and fixed texts, so a few dozen is
// the usual size; the bound only keeps a stream of distinct patterns from growing it.
constexpr std::size_t kCacheLimit = 4096;

// The literal text that every match of exp must begin with at the start of a line, lower
// case: the plain characters after a leading "^", up to the first special one (less the last
// plain one when a repetition follows it). Empty when there is no such text, or when an
// alternative ("|") might match without it. Only ASCII characters count, so the case-blind
// comparison below is the library's own in the single-byte locale the daemon runs in.
std::string anchored_prefix(const char* exp) {
  std::string prefix;
  if (exp[0] != '^' || std::strchr(exp, '|') != nullptr || MB_CUR_MAX != 1) return prefix;
  for (const char* c = exp + 1; *c != '\0'; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    if (ch < 0x20 || ch > 0x7e || std::strchr(".[]()*+?{}|^$\\", ch) != nullptr) {
      if (std::strchr("*+?{", ch) != nullptr && !prefix.empty()) prefix.pop_back();
      break;
    }
    prefix.push_back(static_cast<char>(std::tolower(ch)));
  }
  return prefix;
}

// A printable ASCII character that stands for itself in an extended expression.
bool is_plain(char c) {
  const unsigned char ch = static_cast<unsigned char>(c);
  return ch >= 0x20 && ch <= 0x7e && std::strchr(".[]()*+?{}|^$\\", ch) == nullptr;
}

}  // namespace

// What a plain scan knows of a pattern's matches from its literal text.
enum class literal_form {
  none,         // nothing: the library searches the whole text
  leads,        // every match begins with the text, wherever it starts
  alone,        // the pattern is the text alone
  line_begins,  // "^" and the text: a line that begins with it
  line_equals,  // "^", the text and "$": a line that is the text
};

namespace {

// The literal text of exp and what it tells (literal_form). A text that opens exp is the
// plain characters there, less the last one when a repetition follows it; none is assumed
// when exp holds an alternative ("|") or a backslash (an escape such as "\\b" may look at the
// character before the match), nor in a multibyte locale.
std::string literal_of(const char* exp, literal_form* form) {
  *form = literal_form::none;
  std::string text;
  if (MB_CUR_MAX != 1 || std::strpbrk(exp, "|\\") != nullptr) return text;
  const bool anchored = exp[0] == '^';
  const char* c = anchored ? exp + 1 : exp;
  for (; is_plain(*c); ++c) text.push_back(*c);
  if (text.empty()) return text;
  if (anchored) {
    if (*c == '\0')
      *form = literal_form::line_begins;
    else if (c[0] == '$' && c[1] == '\0')
      *form = literal_form::line_equals;
    else
      text.clear();
    return text;
  }
  if (*c == '\0') {
    *form = literal_form::alone;
    return text;
  }
  if (std::strchr("*+?{", *c) != nullptr) text.pop_back();
  if (!text.empty()) *form = literal_form::leads;
  return text;
}

}  // namespace

// Owns one compiled pattern and the anchored prefix of its text. Immutable once made.
class regfind_pattern {
 public:
  regfind_pattern(const char* exp, int cflags)
      : prefix_(anchored_prefix(exp)), lead_(literal_of(exp, &form_)) {
    code_ = ::regcomp(&re_, exp, cflags);
    if (!lead_.empty()) fold_lead();
  }
  ~regfind_pattern() {
    if (code_ == 0) ::regfree(&re_);
  }
  regfind_pattern(const regfind_pattern&) = delete;
  regfind_pattern& operator=(const regfind_pattern&) = delete;

  bool ok() const { return code_ == 0; }
  std::string error_text() const {
    char text[256] = {};
    ::regerror(code_, &re_, text, sizeof text);
    return text;
  }
  const regex_t* get() const { return &re_; }

  // False when the pattern cannot match [from, end): a line must begin with the anchored prefix,
  // and the only line start is the text's own when it holds no newline. A quick test that
  // spares the library's search for most texts the matcher compares an anchored item with.
  bool may_match(const char* from, const char* end) const {
    if (prefix_.empty()) return true;
    std::size_t i = 0;
    for (; i < prefix_.size(); ++i)
      if (from + i == end || std::tolower(static_cast<unsigned char>(from[i])) != prefix_[i]) break;
    return i == prefix_.size() ||
           std::memchr(from + i, '\n', static_cast<std::size_t>(end - from) - i) != nullptr;
  }

  // What the literal text (the lead) tells of the matches, and its length.
  literal_form form() const { return form_; }
  std::size_t lead_size() const { return lead_.size(); }

  // The first line of [from, end) that begins with the lead (line_begins) or is the lead
  // (line_equals), compared as find_lead compares, or null.
  const char* find_line(const char* from, const char* end) const {
    const std::size_t n = lead_.size();
    for (const char* line = from;;) {
      if (static_cast<std::size_t>(end - line) >= n && lead_at(line) &&
          (form_ == literal_form::line_begins || line + n == end || line[n] == '\n'))
        return line;
      const void* next = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
      if (next == nullptr) return nullptr;
      line = static_cast<const char*>(next) + 1;
    }
  }

  // The first place in [from, end) where the lead literal stands, compared as the library
  // compares without regard to case (each byte through toupper), or null. A byte of the
  // literal that has no other case is looked for with memchr; the rest is then compared.
  const char* find_lead(const char* from, const char* end) const {
    const std::size_t n = lead_.size();
    if (static_cast<std::size_t>(end - from) < n) return nullptr;
    const char* last = end - n;  // the last place where the literal still fits
    if (sole_ >= 0) {
      const char anchor = lead_[static_cast<std::size_t>(sole_)];
      for (const char* at = from; at <= last;) {
        const void* hit = std::memchr(at + sole_, anchor, static_cast<std::size_t>(last - at) + 1);
        if (hit == nullptr) return nullptr;
        at = static_cast<const char*>(hit) - sole_;
        if (lead_at(at)) return at;
        ++at;
      }
      return nullptr;
    }
    for (const char* at = from; at <= last; ++at)
      if (lead_at(at)) return at;
    return nullptr;
  }

 private:
  // The case table of the literal's bytes, and the first of them that no other byte folds to.
  void fold_lead() {
    for (int b = 0; b < 256; ++b) upper_[b] = static_cast<unsigned char>(std::toupper(b));
    for (std::size_t i = 0; i < lead_.size() && sole_ < 0; ++i) {
      const unsigned char c = upper_[static_cast<unsigned char>(lead_[i])];
      int folding = 0;
      for (int b = 0; b < 256; ++b) folding += upper_[b] == c;
      if (folding == 1) sole_ = static_cast<int>(i);
    }
  }

  bool lead_at(const char* at) const {
    for (std::size_t i = 0; i < lead_.size(); ++i)
      if (upper_[static_cast<unsigned char>(at[i])] != upper_[static_cast<unsigned char>(lead_[i])])
        return false;
    return true;
  }

  std::string prefix_;
  literal_form form_ = literal_form::none;
  std::string lead_;
  int sole_ = -1;  // the place in lead_ of a byte with one case only, or -1
  unsigned char upper_[256] = {};
  regex_t re_{};
  int code_ = -1;
};

namespace {

using shared_regex = std::shared_ptr<const regfind_pattern>;

// A cache key: the compile options and the pattern text. Lookups use a view of the caller's
// text, so a search that finds its pattern allocates nothing.
struct key_view {
  int cflags;
  std::string_view text;
};

struct pattern_key {
  int cflags;
  std::string text;
};

struct key_hash {
  using is_transparent = void;
  std::size_t operator()(const key_view& k) const noexcept {
    return std::hash<std::string_view>{}(k.text) ^ static_cast<std::size_t>(k.cflags);
  }
  std::size_t operator()(const pattern_key& k) const noexcept {
    return (*this)(key_view{k.cflags, k.text});
  }
};

struct key_equal {
  using is_transparent = void;
  static key_view view(const key_view& k) { return k; }
  static key_view view(const pattern_key& k) { return {k.cflags, k.text}; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a).cflags == view(b).cflags && view(a).text == view(b).text;
  }
};

class regex_cache {
 public:
  shared_regex find(const key_view& k) const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : it->second;
  }

  // Keeps re for k, unless another thread has kept one first; the one kept.
  shared_regex insert(const key_view& k, shared_regex re) {
    std::unique_lock<std::shared_mutex> guard(mutex_);
    auto it = map_.find(k);
    if (it != map_.end()) return it->second;
    if (map_.size() >= kCacheLimit) map_.clear();  // searches under way keep their patterns
    map_.emplace(pattern_key{k.cflags, std::string(k.text)}, re);
    return re;
  }

  std::size_t size() const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<pattern_key, shared_regex, key_hash, key_equal> map_;
};

regex_cache& cache() {
  static regex_cache instance;
  return instance;
}

// The compiled form of exp from the cache, compiled and kept on its first use; null when it
// does not compile (then *error holds the library's text, when error is given).
shared_regex compiled(const char* exp, std::string* error) {
  const key_view k{kOptions, exp};
  if (shared_regex re = cache().find(k)) return re;
  auto re = std::make_shared<const regfind_pattern>(exp, kOptions);
  if (!re->ok()) {
    if (error != nullptr) *error = re->error_text();
    return nullptr;
  }
  return cache().insert(k, std::move(re));
}

// The first match of re in the len bytes at from, which hold no NUL, with its first nmatch - 1
// groups: whether there is one. When every match begins with a literal, the library searches
// only from the literal's first place on (told whether a line begins there), and a pattern
// that is that literal alone is found by the scan itself.
bool search(const char* from, std::size_t len, const regfind_pattern& re, regmatch_t* match,
            std::size_t nmatch) {
  const char* end = from + len;
  const literal_form form = re.form();
  if (form == literal_form::alone || form == literal_form::line_begins ||
      form == literal_form::line_equals) {
    const char* at = form == literal_form::alone ? re.find_lead(from, end) : re.find_line(from, end);
    if (at == nullptr) return false;
    const regoff_t shift = static_cast<regoff_t>(at - from);
    match[0] = {shift, shift + static_cast<regoff_t>(re.lead_size())};
    for (std::size_t i = 1; i < nmatch; ++i) match[i] = {-1, -1};
    return true;
  }
  if (!re.may_match(from, end)) return false;
  const char* at = from;
  int eflags = REG_STARTEND;
  if (form == literal_form::leads) {
    at = re.find_lead(from, end);
    if (at == nullptr) return false;
    if (at > from && at[-1] != '\n') eflags |= REG_NOTBOL;
  }
  match[0] = {0, static_cast<regoff_t>(end - at)};
  if (::regexec(re.get(), at, nmatch, match, eflags) != 0) return false;
  const regoff_t shift = static_cast<regoff_t>(at - from);
  for (std::size_t i = 0; i < nmatch; ++i)
    if (match[i].rm_so >= 0) match[i].rm_so += shift, match[i].rm_eo += shift;
  return true;
}

regmatch_t first_match(const char* from, std::size_t len, const regfind_pattern& re) {
  regmatch_t match[1];
  if (!search(from, len, re, match, 1)) return {-1, -1};
  return match[0];
}

regmatch_t first_match(const char* from, const regfind_pattern& re) {
  return first_match(from, std::strlen(from), re);
}

}  // namespace

regmatch_t regfind(const char* from, const char* exp) {
  if (from == nullptr || exp == nullptr) return {-1, -1};
  if (*exp == '\0') return {0, 0};  // the empty pattern matches at the start of any text
  std::string error;
  shared_regex re = compiled(exp, &error);
  if (!re) {
    KV_DEBUG("REGEX", "ERROR: Internal compiling regexp %s, %s\n", exp, error.c_str());
    return {-1, -1};
  }
  return first_match(from, *re);
}

std::shared_ptr<const regfind_pattern> regfind_compile(const char* exp) {
  if (exp == nullptr) return nullptr;
  return compiled(exp, nullptr);
}

regmatch_t regfind_compiled(const char* from, const regfind_pattern* re) {
  if (from == nullptr || re == nullptr) return {-1, -1};
  return first_match(from, *re);
}

regmatch_t regfind_span(std::string_view text, const regfind_pattern* re) {
  if (re == nullptr) return {-1, -1};
  return first_match(text.data(), text.size(), *re);
}

regmatch_t regfind_group_span(std::string_view text, const regfind_pattern* re) {
  if (re == nullptr || re->get()->re_nsub < 1) return {-1, -1};
  regmatch_t match[2];
  if (!search(text.data(), text.size(), *re, match, 2)) return {-1, -1};
  return match[1];
}

regmatch_t regfind_group(const char* from, const char* exp) {
  if (from == nullptr || exp == nullptr) return {-1, -1};
  shared_regex re = compiled(exp, nullptr);
  return regfind_group_span(from, re.get());
}

int regfind_groups(const char* exp) {
  shared_regex re = exp != nullptr ? compiled(exp, nullptr) : nullptr;
  return re ? static_cast<int>(re->get()->re_nsub) : -1;
}

int regfind_start(const char* from, const char* exp) {
  return regfind(from, exp).rm_so;
}

int regfind_end(const char* from, const char* exp) {
  return regfind(from, exp).rm_eo;
}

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

std::size_t regfind_cache_size() {
  return cache().size();
}

namespace {

// The end of the interval "{n}", "{n,}" or "{n,m}" that begins at exp[i], or 0 when none does.
std::size_t interval_end(const char* exp, std::size_t i) {
  std::size_t j = i + 1;
  bool digits = false;
  while (exp[j] >= '0' && exp[j] <= '9') ++j, digits = true;
  if (exp[j] == ',')
    for (++j; exp[j] >= '0' && exp[j] <= '9'; ++j) {
    }
  return digits && exp[j] == '}' ? j + 1 : 0;
}

// Whether exp has a repetition right after another ("a++", "a*{2}"): undefined in POSIX
// extended expressions, and the system's compiler answers such a run by building an
// automaton that grows with every operator, until memory runs out.
bool stacked_repetition(const char* exp) {
  bool after_repetition = false;
  for (std::size_t i = 0; exp[i] != '\0';) {
    char c = exp[i];
    std::size_t next = i + 1;
    bool repetition = false;
    if (c == '\\') {
      next = exp[i + 1] != '\0' ? i + 2 : i + 1;
    } else if (c == '[') {  // a bracket expression: its "+" and "*" are plain characters
      next = i + 1;
      if (exp[next] == '^') ++next;
      if (exp[next] == ']') ++next;
      while (exp[next] != '\0' && exp[next] != ']') {
        if (exp[next] == '[' &&
            (exp[next + 1] == ':' || exp[next + 1] == '.' || exp[next + 1] == '=')) {
          const char close = exp[next + 1];
          next += 2;
          while (exp[next] != '\0' && !(exp[next] == close && exp[next + 1] == ']')) ++next;
          if (exp[next] != '\0') next += 2;
          continue;
        }
        ++next;
      }
      if (exp[next] == ']') ++next;
    } else if (c == '*' || c == '+' || c == '?') {
      repetition = true;
    } else if (c == '{') {
      std::size_t end = interval_end(exp, i);
      if (end != 0) {
        repetition = true;
        next = end;
      }
    }
    if (repetition && after_repetition) return true;
    after_repetition = repetition;
    i = next;
  }
  return false;
}

}  // namespace

std::optional<std::string> regfind_check(const char* exp) {
  if (stacked_repetition(exp)) return std::string("one repetition operator follows another");
  regex_t re{};
  const int code = ::regcomp(&re, exp, REG_EXTENDED | REG_ICASE | REG_NEWLINE);
  if (code == 0) {
    ::regfree(&re);
    return std::nullopt;
  }
  char text[256] = {};
  ::regerror(code, &re, text, sizeof text);
  return std::string(text);
}
