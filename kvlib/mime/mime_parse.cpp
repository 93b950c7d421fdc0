// mime_parse.cpp - the tree of MIME parts of a message: header ranges, content fields,
// multipart boundaries (RFC 2046) and encapsulated messages, with the depth and part limits.
//
// One pass over the lines: each open multipart pushes its boundary; a line that starts with
// "--" and a boundary of any open multipart (the innermost checked first, a prefix match as RFC
// 2046 asks) ends every part inside that multipart. Nothing is copied but the field values.
#include <algorithm>
#include <cstring>

#include "mime.h"
#include "mime_internal.h"

namespace {

// Where a part's content stopped: at the boundary line that starts at line (level: its
// multipart's place on the stack, close: "--" followed) or at the end (level -1, line the
// message's size).
struct stop_t {
  std::size_t line = 0;
  int level = -1;
  bool close = false;
};

void set_default_type(mime_part_t& p, bool digest_child) {
  p.type = digest_child ? "message" : "text";
  p.subtype = digest_child ? "rfc822" : "plain";
  p.params.clear();
}

// Content-Type: type "/" subtype parameters; malformed ones leave the default.
void read_content_type(std::string_view value, mime_part_t& p) {
  mime_lexer lx(value);
  lx.skip_cfws();
  std::string type, subtype;
  if (!lx.token(&type)) return;
  lx.skip_cfws();
  if (!lx.eat('/')) return;
  lx.skip_cfws();
  if (!lx.token(&subtype)) return;
  p.type = std::move(type);
  p.subtype = std::move(subtype);
  p.params = mime_parse_params(lx);
}

void read_disposition(std::string_view value, mime_part_t& p) {
  mime_lexer lx(value);
  lx.skip_cfws();
  std::string word;
  if (!lx.token(&word)) return;
  p.disposition = std::move(word);
  p.disposition_params = mime_parse_params(lx);
}

void read_languages(std::string_view value, mime_part_t& p) {
  mime_lexer lx(value);
  for (;;) {
    lx.skip_cfws();
    if (lx.at_end()) break;
    std::string tag;
    if (lx.token(&tag)) {
      if (p.languages.size() < 100) p.languages.push_back(std::move(tag));
    } else {
      lx.skip_past(',');
    }
  }
}

std::optional<std::string> read_encoding(std::string_view value) {
  mime_lexer lx(value);
  lx.skip_cfws();
  std::string word;
  if (lx.token(&word)) return word;
  return std::nullopt;
}

// The Content-* fields of a part's header (the first of each name counts).
void read_content_fields(std::string_view msg, mime_part_t& p) {
  const auto fields = mime_fields(msg, p.header_begin, p.header_end);
  auto value_of = [&](const char* name) -> std::optional<std::string_view> {
    const mime_field_t* f = mime_field_find(fields, name);
    if (!f) return std::nullopt;
    return msg.substr(f->value_begin, f->end - f->value_begin);
  };
  if (auto v = value_of("Content-Type")) read_content_type(*v, p);
  if (auto v = value_of("Content-Transfer-Encoding")) p.encoding = read_encoding(*v);
  if (auto v = value_of("Content-ID")) p.id = mime_unfold(*v);
  if (auto v = value_of("Content-Description")) p.description = mime_unfold(*v);
  if (auto v = value_of("Content-MD5")) p.md5 = mime_unfold(*v);
  if (auto v = value_of("Content-Location")) p.location = mime_unfold(*v);
  if (auto v = value_of("Content-Disposition")) read_disposition(*v, p);
  if (auto v = value_of("Content-Language")) read_languages(*v, p);
}

std::string boundary_of(const mime_part_t& p) {
  for (const auto& prm : p.params)
    if (mime_iequal(prm.name, "boundary")) return prm.value;
  return {};
}

class parser {
 public:
  explicit parser(std::string_view msg) : msg_(msg) {}

  // Parses the part that starts at begin; returns where it stopped.
  stop_t part(mime_part_t& p, std::size_t begin, int depth, bool digest_child);

 private:
  std::size_t next_line(std::size_t pos) const {
    const void* lf = std::memchr(msg_.data() + pos, '\n', msg_.size() - pos);
    return lf ? static_cast<const char*>(lf) - msg_.data() + 1 : msg_.size();
  }

  // The stack level of the boundary that the line at pos starts, or -1.
  int boundary_at(std::size_t pos, bool* close) const {
    if (msg_.size() - pos < 2 || msg_[pos] != '-' || msg_[pos + 1] != '-') return -1;
    const std::string_view rest = msg_.substr(pos + 2);
    for (int lvl = static_cast<int>(bounds_.size()) - 1; lvl >= 0; --lvl) {
      const std::string& b = bounds_[lvl];
      if (rest.starts_with(b)) {
        *close = rest.substr(b.size()).starts_with("--");
        return lvl;
      }
    }
    return -1;
  }

  // The end of content before the boundary line at line: its preceding line end belongs to the
  // boundary, but content never ends before floor.
  std::size_t content_end(std::size_t line, std::size_t floor) const {
    std::size_t e = line;
    if (e > floor && msg_[e - 1] == '\n') {
      --e;
      if (e > floor && msg_[e - 1] == '\r') --e;
    }
    return e;
  }

  // Where content that stop ended, and that began at floor, ends.
  std::size_t end_of(const stop_t& stop, std::size_t floor) const {
    return stop.level < 0 ? msg_.size() : content_end(stop.line, floor);
  }

  // Scans lines from the line start from to the next boundary line of an open multipart.
  stop_t scan(std::size_t from) const {
    if (!bounds_.empty()) {
      for (std::size_t pos = from; pos < msg_.size(); pos = next_line(pos)) {
        bool close = false;
        const int lvl = boundary_at(pos, &close);
        if (lvl >= 0) return {pos, lvl, close};
      }
    }
    return {msg_.size(), -1, false};
  }

  stop_t multipart(mime_part_t& p, int depth);

  std::size_t count_lf(std::size_t begin, std::size_t end) const {
    return static_cast<std::size_t>(std::count(msg_.begin() + begin, msg_.begin() + end, '\n'));
  }

  // The lines of a part's body. An encapsulated message that is not multipart has counted its
  // own body already, so a chain of them is not counted again at every level.
  std::size_t count_lines(const mime_part_t& p) const {
    if (p.kind == MIME_MESSAGE) {
      const mime_part_t& inner = p.children.front();
      if (inner.kind != MIME_MULTIPART && inner.header_begin == p.body_begin &&
          inner.body_end == p.body_end)
        return count_lf(inner.header_begin, inner.header_end) + inner.body_lines;
    }
    return count_lf(p.body_begin, p.body_end);
  }

  std::string_view msg_;
  std::vector<std::string> bounds_;  // boundaries of the open multiparts, innermost last
  std::size_t parts_ = 1;
};

// The part's content ends at e, before the line end that precedes a boundary line; when the
// part has no body that line end is the one of its header's last line.
void clip(mime_part_t& p, std::size_t e) {
  p.header_begin = std::min(p.header_begin, e);
  p.header_end = std::min(p.header_end, e);
  p.body_begin = std::min(p.body_begin, e);
  p.body_end = e;
  for (auto& child : p.children)
    if (child.body_end > e) clip(child, e);
}

// An empty part at pos: what a multipart without parts or an empty message holds.
void add_empty_child(mime_part_t& p, std::size_t pos) {
  p.children.emplace_back();
  mime_part_t& inner = p.children.back();
  set_default_type(inner, false);
  inner.header_begin = inner.header_end = inner.body_begin = inner.body_end = pos;
}

stop_t parser::part(mime_part_t& p, std::size_t begin, int depth, bool digest_child) {
  p.header_begin = begin;
  set_default_type(p, digest_child);
  std::size_t pos = begin;
  stop_t stop;
  bool stopped = false;  // a boundary line came before the header's empty line
  while (pos < msg_.size()) {
    bool close = false;
    const int lvl = bounds_.empty() ? -1 : boundary_at(pos, &close);
    if (lvl >= 0) {
      stop = {pos, lvl, close};
      stopped = true;
      break;
    }
    const std::size_t next = next_line(pos);
    const bool empty = (next - pos == 1 && msg_[pos] == '\n') ||
                       (next - pos == 2 && msg_[pos] == '\r' && msg_[pos + 1] == '\n');
    pos = next;
    if (empty) break;
  }
  p.header_end = pos;
  p.body_begin = pos;
  read_content_fields(msg_, p);
  const bool is_multipart = mime_iequal(p.type, "multipart");
  const bool is_message = mime_iequal(p.type, "message") && mime_iequal(p.subtype, "rfc822");
  const bool can_split = depth < MIME_MAX_DEPTH && parts_ < MIME_MAX_PARTS;
  if ((is_multipart || is_message) && !can_split) {
    set_default_type(p, false);  // too deep or too many parts: shown as text
    p.params = {{"charset", "us-ascii"}};
  }
  if (is_multipart && can_split && !stopped && !boundary_of(p).empty()) {
    stop = multipart(p, depth);
  } else if (is_message && can_split && !stopped) {
    p.kind = MIME_MESSAGE;
    p.children.emplace_back();
    ++parts_;
    stop = part(p.children.back(), p.body_begin, depth + 1, false);
  } else {
    if (!stopped) stop = scan(p.body_begin);
    if (is_multipart && can_split) p.kind = MIME_MULTIPART;
    if (is_message && can_split) {
      p.kind = MIME_MESSAGE;  // an encapsulated message with nothing in it
      add_empty_child(p, pos);
    }
  }
  clip(p, end_of(stop, p.header_begin));
  // A multipart without a boundary or without parts shows one empty text part.
  if (p.kind == MIME_MULTIPART && p.children.empty()) add_empty_child(p, p.body_end);
  if (p.kind != MIME_MULTIPART) p.body_lines = count_lines(p);
  return stop;
}

stop_t parser::multipart(mime_part_t& p, int depth) {
  p.kind = MIME_MULTIPART;
  const bool digest = mime_iequal(p.subtype, "digest");
  p.boundary = boundary_of(p);
  bounds_.push_back(p.boundary);
  const int mine = static_cast<int>(bounds_.size()) - 1;
  stop_t stop = scan(p.body_begin);  // the preamble
  while (stop.level == mine && !stop.close) {
    const std::size_t begin = next_line(stop.line);
    if (parts_ >= MIME_MAX_PARTS) {  // past the limit the remaining parts are not listed
      stop = scan(begin);
      continue;
    }
    p.children.emplace_back();
    ++parts_;
    stop = part(p.children.back(), begin, depth + 1, digest);
  }
  bounds_.pop_back();
  if (stop.level == mine) {  // the close delimiter: the epilogue runs to an outer boundary
    stop = scan(next_line(stop.line));
  }
  return stop;
}

}  // namespace

mime_part_t mime_parse(std::string_view msg) {
  mime_part_t root;
  parser(msg).part(root, 0, 0, false);
  return root;
}

void mime_normalise_piece(std::string_view piece, bool& after_cr, std::string& out) {
  out.reserve(out.size() + piece.size() + piece.size() / 32);
  for (char c : piece) {
    if (c == '\n' && !after_cr) out += '\r';
    out += c == '\0' ? '\x80' : c;
    after_cr = c == '\r';
  }
}

std::string mime_normalise(std::string_view msg) {
  std::string out;
  bool after_cr = false;
  mime_normalise_piece(msg, after_cr, out);
  return out;
}
