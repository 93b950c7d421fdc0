// mime_fields.cpp - header fields, unfolding and the lexer of structured values, with the
// parameter lists of Content-Type and Content-Disposition (RFC 2045, RFC 2231).
#include <algorithm>
#include <cstring>

#include "mime.h"
#include "mime_internal.h"

namespace {

// Parameters kept per field, and pieces per RFC 2231 parameter: enough for any real message,
// and what bounds the work on a hostile one.
constexpr std::size_t MAX_PARAMS = 64;
constexpr std::size_t MAX_PIECES = 1000;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The position after the line that starts at pos (after its LF, or end).
std::size_t next_line(std::string_view msg, std::size_t pos, std::size_t end) {
  // Needs pos <= end, since the length is unsigned and would wrap.
  const void* lf = std::memchr(msg.data() + pos, '\n', end - pos);
  return lf ? static_cast<const char*>(lf) - msg.data() + 1 : end;
}

bool is_empty_line(std::string_view msg, std::size_t pos, std::size_t next) {
  // The length is tested before the bytes, so pos + 1 is read only inside the line. A line of
  // blanks is not empty and does not end the header.
  return (next - pos == 1 && msg[pos] == '\n') ||
         (next - pos == 2 && msg[pos] == '\r' && msg[pos + 1] == '\n');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_tspecial(char c) {
  return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes above 127 pass, so raw UTF-8 text can be part of a token.
  return u > 32 && u != 127 && !is_tspecial(c);
}

// One piece of an RFC 2231 parameter: name*N, name*N* or name*.
struct piece_t {
  std::string base;
  long index = 0;
  bool extended = false;
  std::string value;
};

// Splits an RFC 2231 name; false for a plain name.
bool split_2231(const std::string& name, piece_t* p) {
  // May leave p partly filled when it returns false, so the caller must then ignore it.
  const std::size_t star = name.find('*');
  if (star == std::string::npos || star == 0) return false;
  std::string_view rest = std::string_view(name).substr(star + 1);
  p->base = name.substr(0, star);
  p->extended = false;
  p->index = 0;
  if (rest.empty()) {
    p->extended = true;
    return true;
  }
  std::size_t k = 0;
  long index = 0;
  // The bound keeps index from overflowing: for "title*1234567" the loop stops at 123456, the "7"
  // is left over, and the name counts as plain.
  while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9' && index < 100000)
    index = index * 10 + (rest[k++] - '0');
  if (k == 0) return false;
  if (k < rest.size() && rest[k] == '*') {
    p->extended = true;
    ++k;
  }
  if (k != rest.size()) return false;
  p->index = index;
  return true;
}

// Joins the pieces of one parameter in index order: "base*" with charset'language' kept when
// any piece is extended ("''" when the first is not), else "base" with the values joined.
mime_param_t join_pieces(std::vector<piece_t> pieces) {
  // Pieces may arrive in any order; those with equal numbers keep their order of appearance. The
  // vector must not be empty, because front() is read below.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const piece_t& a, const piece_t& b) { return a.index < b.index; });
  bool extended = false;
  for (const auto& p : pieces) extended = extended || p.extended;
  mime_param_t out;
  // "title*0*" with us-ascii'en'a and "title*1" with b become "title*" with us-ascii'en'ab.
  out.name = pieces.front().base + (extended ? "*" : "");
  if (extended && !pieces.front().extended) out.value = "''";
  for (const auto& p : pieces) out.value += p.value;
  return out;
}

}  // namespace

bool mime_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::vector<mime_field_t> mime_fields(std::string_view msg, std::size_t begin, std::size_t end) {
  std::vector<mime_field_t> out;
  const std::size_t limit = end - begin > MIME_MAX_HEADER ? begin + MIME_MAX_HEADER : end;
  for (std::size_t pos = begin; pos < limit;) {
    std::size_t next = next_line(msg, pos, end);
    if (is_empty_line(msg, pos, next)) break;
    next = std::min(next, limit);  // a line that runs past the limit is read up to it
    if (is_blank(msg[pos]) && !out.empty()) {
      out.back().end = next;  // a continuation line
    } else if (out.size() == MIME_MAX_FIELDS) {
      break;
    } else {
      const void* colon =
          is_blank(msg[pos]) ? nullptr : std::memchr(msg.data() + pos, ':', next - pos);
      if (colon) {
        const std::size_t c = static_cast<const char*>(colon) - msg.data();
        std::size_t name_end = c;
        while (name_end > pos && is_blank(msg[name_end - 1])) --name_end;
        out.push_back({msg.substr(pos, name_end - pos), pos, next, c + 1});
      } else {
        out.push_back({std::string_view(), pos, next, pos});  // not a field: no name
      }
    }
    pos = next;
  }
  return out;
}

const mime_field_t* mime_field_find(const std::vector<mime_field_t>& fields,
                                    std::string_view name) {
  for (const auto& f : fields)
    if (mime_iequal(f.name, name)) return &f;
  return nullptr;
}

std::optional<std::string> mime_header_value(std::string_view msg, const mime_part_t& part,
                                             std::string_view name) {
  const auto fields = mime_fields(msg, part.header_begin, part.header_end);
  const mime_field_t* f = mime_field_find(fields, name);
  // An empty name would match the nameless entries of malformed lines, so it is refused.
  if (!f || name.empty()) return std::nullopt;
  return mime_unfold(msg.substr(f->value_begin, f->end - f->value_begin));
}

std::string mime_unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\n' || (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) continue;
    out += c == '\r' ? ' ' : c;  // a bare CR ends no line, and separates what it stands between
  }
  std::size_t b = 0, e = out.size();
  while (b < e && is_blank(out[b])) ++b;
  while (e > b && is_blank(out[e - 1])) --e;
  return out.substr(b, e - b);
}

void mime_lexer::skip_cfws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i_;
    } else if (c == '(') {
      // Each comment replaces the one before, which is why just the last is available afterwards.
      comment_.clear();
      int level = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_++];
        if (d == '\\' && i_ < s_.size()) {
          comment_ += s_[i_++];
        } else if (d == '(') {
          // The outermost parentheses are dropped and nested ones kept: "(a (b) c)" is stored as
          // "a (b) c".
          if (level++ > 0) comment_ += d;
        } else if (d == ')') {
          if (--level == 0) break;
          comment_ += d;
        } else if (d != '\r' && d != '\n') {
          comment_ += d;
        }
      }
    } else {
      return;
    }
  }
}

bool mime_lexer::eat(char c) {
  // peek() returns NUL at the end as well as for a real NUL byte; at_end() tells the two apart.
  if (peek() != c || at_end()) return false;
  ++i_;
  return true;
}

bool mime_lexer::token(std::string* out) {
  const std::size_t b = i_;
  while (i_ < s_.size() && is_token_char(s_[i_])) ++i_;
  // On failure neither the position nor *out has changed, so the caller can try something else.
  if (i_ == b) return false;
  *out = std::string(s_.substr(b, i_ - b));
  return true;
}

bool mime_lexer::quoted(std::string* out) {
  if (!eat('"')) return false;
  out->clear();
  while (i_ < s_.size()) {
    const char c = s_[i_++];
    if (c == '"') return true;
    // A backslash that is the very last byte has nothing to escape and is kept as text.
    if (c == '\\' && i_ < s_.size()) {
      *out += s_[i_++];
    } else if (c != '\r' && c != '\n') {
      *out += c;
    }
  }
  return true;  // an unended quoted string runs to the end of the value
}

bool mime_lexer::value(std::string* out) {
  if (peek() == '"') return quoted(out);
  const std::size_t b = i_;
  while (i_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    // Looser than token(): "/" and "=" are accepted, so an unquoted a=b/c is read whole.
    if (c <= 32 || c == 127 || c == ';' || c == '(' || c == '"') break;
    ++i_;
  }
  if (i_ == b) return false;
  *out = std::string(s_.substr(b, i_ - b));
  return true;
}

void mime_lexer::skip_past(char c) {
  while (i_ < s_.size() && s_[i_] != c) {
    // A quoted string is passed over as a unit, so a ";" inside it does not end the search.
    if (s_[i_] == '"') {
      std::string ignored;
      quoted(&ignored);
    } else {
      ++i_;
    }
  }
  if (i_ < s_.size()) ++i_;
}

std::vector<mime_param_t> mime_parse_params(mime_lexer& lx) {
  std::vector<mime_param_t> plain;
  std::vector<std::vector<piece_t>> joined;  // pieces by parameter, in order of appearance
  for (;;) {
    lx.skip_cfws();
    if (lx.at_end()) break;
    // Each pass uses up at least one byte here, so the loop ends even though the failures below
    // just continue. After a failure, the next pass skips ahead to the following ";".
    if (!lx.eat(';')) lx.skip_past(';');  // garbage before the next parameter
    lx.skip_cfws();
    std::string name, value;
    // "*" is a token character, so a name such as "title*0*" arrives in one piece for split_2231.
    if (!lx.token(&name)) continue;
    lx.skip_cfws();
    if (!lx.eat('=')) continue;
    lx.skip_cfws();
    if (!lx.value(&value)) continue;
    // All pieces of one parameter count once. When the limit is reached, later pieces of a
    // parameter already begun are dropped too.
    if (plain.size() + joined.size() >= MAX_PARAMS) continue;  // the rest is read and dropped
    piece_t piece;
    if (!split_2231(name, &piece)) {
      plain.push_back({std::move(name), std::move(value)});
      continue;
    }
    piece.value = std::move(value);
    // Names are compared without case, so "Title*0" and "title*1" belong together. front() is
    // valid because a group is created with its first piece.
    auto same = std::find_if(joined.begin(), joined.end(), [&](const std::vector<piece_t>& v) {
      return mime_iequal(v.front().base, piece.base);
    });
    if (same == joined.end()) {
      joined.push_back({std::move(piece)});
    } else if (same->size() < MAX_PIECES) {
      same->push_back(std::move(piece));
    }
  }
  // Joining waits until the whole list is read, since a missing earlier piece may still come last.
  for (auto& pieces : joined) plain.push_back(join_pieces(std::move(pieces)));
  return plain;
}
