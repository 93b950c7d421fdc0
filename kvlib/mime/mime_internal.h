// mime_internal.h - what the files of the MIME module share: header fields and the lexer of
// structured field values. Not for use outside kvlib/mime.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mime.h"

// One header field: its name and the byte ranges of the whole field (its lines with their line
// ends) and of its raw value (after the colon, folding included).
struct mime_field_t {
  std::string_view name;
  std::size_t begin = 0, end = 0;
  std::size_t value_begin = 0;
};

// The fields of the header in [begin,end), in order, up to the empty line, within the bounds
// of MIME_MAX_HEADER and MIME_MAX_FIELDS. A line without a colon that does not continue a
// field, with its continuation lines, comes as a field with an empty name (which no lookup
// matches).
std::vector<mime_field_t> mime_fields(std::string_view msg, std::size_t begin, std::size_t end);

// The first field named name (any case), or null.
const mime_field_t* mime_field_find(const std::vector<mime_field_t>& fields, std::string_view name);

// A raw value unfolded (its line ends removed, a bare CR made a blank) with leading and
// trailing blanks removed.
std::string mime_unfold(std::string_view raw);

// Case-insensitive equality of ASCII text.
bool mime_iequal(std::string_view a, std::string_view b);

// Lexer of RFC 2045/5322 structured values: skips blanks, folding and (nested) comments.
class mime_lexer {
 public:
  explicit mime_lexer(std::string_view s) : s_(s) {}
  // Skips blanks and comments; the text of the last comment skipped is kept.
  void skip_cfws();
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c);
  // An RFC 2045 token (any byte but blanks, controls and tspecials).
  bool token(std::string* out);
  // A quoted string, unquoted, its escapes removed.
  bool quoted(std::string* out);
  // A parameter value: a quoted string, or else any run of bytes up to a blank, ';' or '('.
  bool value(std::string* out);
  // Moves past the next c (or to the end).
  void skip_past(char c);
  std::size_t pos() const { return i_; }
  void set_pos(std::size_t i) { i_ = i; }
  const std::string& last_comment() const { return comment_; }
  void clear_comment() { comment_.clear(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::string comment_;
};

// The parameter list after the first word of a Content-Type or Content-Disposition value,
// with RFC 2231 continuations joined (extended ones after the plain ones).
std::vector<mime_param_t> mime_parse_params(mime_lexer& lx);
