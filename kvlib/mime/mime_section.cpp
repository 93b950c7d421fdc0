// mime_section.cpp - the section labels of BODY[section] (RFC 3501 section 6.4.5): part
// numbers through multiparts and encapsulated messages, HEADER, TEXT, MIME and the header
// field lists.
#include "mime.h"
#include "mime_internal.h"

namespace {

// Reads the "(name name ...)" list that ends the label.
bool read_field_list(std::string_view s, std::vector<std::string>* names) {
  std::size_t i = 0;
  if (i >= s.size() || s[i++] != '(') return false;
  for (;;) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) return false;
    if (s[i] == ')') break;
    std::string name;
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        name += s[i];
      }
      if (i >= s.size()) return false;
      ++i;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != ')' && s[i] != '(' && s[i] != '"' &&
             static_cast<unsigned char>(s[i]) > 32 && static_cast<unsigned char>(s[i]) < 127)
        name += s[i++];
      if (name.empty()) return false;
    }
    names->push_back(std::move(name));
  }
  return !names->empty() && i + 1 == s.size();
}

// Whether the last line of header is an empty one (CR LF, or LF).
bool ends_with_empty_line(std::string_view header) {
  if (!header.ends_with('\n')) return false;
  header.remove_suffix(1);
  if (header.ends_with('\r')) header.remove_suffix(1);
  return header.empty() || header.ends_with('\n');
}

bool starts_with_word(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && mime_iequal(s.substr(0, word.size()), word);
}

// The part a path of numbers leads to, or null. RFC 3501: the parts of a multipart are
// numbered from 1; a message (or encapsulated message) that is not multipart has the one part
// 1, its own body.
const mime_part_t* resolve(const mime_part_t& root, const std::vector<std::size_t>& path) {
  const mime_part_t* cur = &root;
  bool in_message = true;  // cur is a message whose parts the next number counts
  for (const std::size_t n : path) {
    if (!in_message) {
      if (cur->kind != MIME_MESSAGE && cur->kind != MIME_MULTIPART) return nullptr;
      if (cur->kind == MIME_MESSAGE) cur = &cur->children.front();
    }
    if (cur->kind == MIME_MULTIPART) {
      if (n > cur->children.size()) return nullptr;
      cur = &cur->children[n - 1];
    } else if (n != 1) {
      return nullptr;
    }
    in_message = false;
  }
  return cur;
}

}  // namespace

std::string mime_header_fields(std::string_view msg, std::size_t begin, std::size_t end,
                               const std::vector<std::string>& names, bool exclude) {
  std::string out;
  for (const auto& f : mime_fields(msg, begin, end)) {
    bool listed = false;
    for (const auto& n : names) listed = listed || mime_iequal(f.name, n);
    if (listed == exclude) continue;
    out += msg.substr(f.begin, f.end - f.begin);
    if (!out.ends_with('\n')) out += "\r\n";
  }
  // The empty line that ends the header, when it has one: a message of a header only, without
  // it, has none to give.
  if (ends_with_empty_line(msg.substr(begin, end - begin))) out += "\r\n";
  return out;
}

bool mime_section(std::string_view msg, const mime_part_t& root, std::string_view label,
                  mime_section_t* out) {
  *out = {};
  std::vector<std::size_t> path;
  std::size_t i = 0;
  while (i < label.size() && label[i] >= '0' && label[i] <= '9') {
    if (label[i] == '0') return false;
    std::size_t n = 0;
    while (i < label.size() && label[i] >= '0' && label[i] <= '9') {
      if (n > 100000000) return false;
      n = n * 10 + (label[i++] - '0');
    }
    path.push_back(n);
    if (i == label.size()) break;
    if (label[i++] != '.') return false;
    if (i == label.size()) return false;  // a trailing dot
  }
  const std::string_view text = label.substr(i);
  enum { WHOLE, MIME, HEADER, TEXT, FIELDS, FIELDS_NOT } what;
  std::vector<std::string> names;
  if (text.empty()) {
    what = WHOLE;
  } else if (mime_iequal(text, "MIME")) {
    if (path.empty()) return false;
    what = MIME;
  } else if (mime_iequal(text, "HEADER")) {
    what = HEADER;
  } else if (mime_iequal(text, "TEXT")) {
    what = TEXT;
  } else if (starts_with_word(text, "HEADER.FIELDS.NOT ")) {
    if (!read_field_list(text.substr(18), &names)) return false;
    what = FIELDS_NOT;
  } else if (starts_with_word(text, "HEADER.FIELDS ")) {
    if (!read_field_list(text.substr(14), &names)) return false;
    what = FIELDS;
  } else {
    return false;
  }
  const mime_part_t* part = resolve(root, path);
  if (!part) return true;
  if (what == WHOLE || what == MIME) {
    out->found = true;
    out->begin = path.empty() ? 0 : (what == MIME ? part->header_begin : part->body_begin);
    out->end = path.empty() ? msg.size() : (what == MIME ? part->header_end : part->body_end);
    return true;
  }
  // HEADER, TEXT and the field lists name the header or text of a message: the whole one, or
  // one that a message/rfc822 part holds.
  const mime_part_t* message = part;
  if (!path.empty()) {
    if (part->kind != MIME_MESSAGE) return true;
    message = &part->children.front();
  }
  out->found = true;
  if (what == TEXT) {
    out->begin = message->body_begin;
    out->end = message->body_end;
  } else if (what == HEADER) {
    out->begin = message->header_begin;
    out->end = message->header_end;
  } else {
    out->built = true;
    out->text = mime_header_fields(msg, message->header_begin, message->header_end, names,
                                   what == FIELDS_NOT);
  }
  return true;
}
