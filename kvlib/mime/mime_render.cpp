// mime_render.cpp - IMAP strings and the BODY and BODYSTRUCTURE lists (RFC 3501 section
// 7.4.2) of a part tree.
#include "mime.h"
#include "mime_internal.h"

namespace {

// Longer values go as literals, which a client reads by count.
constexpr std::size_t QUOTED_MAX = 1024;

void add_string(std::string& out, std::string_view s) {
  out += mime_imap_string(s);
}

// An absent value gives NIL, while one that is present but empty gives "", so a client can tell
// the two apart.
void add_nstring(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    add_string(out, *s);
  } else {
    out += "NIL";
  }
}

void add_params(std::string& out, const std::vector<mime_param_t>& params) {
  if (params.empty()) {
    out += "NIL";
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ' ';
    add_string(out, params[i].name);
    out += ' ';
    add_string(out, params[i].value);
  }
  out += ')';
}

// Content-Type parameters; a text part without a charset shows charset us-ascii.
void add_type_params(std::string& out, const mime_part_t& p) {
  if (!mime_iequal(p.type, "text")) {
    add_params(out, p.params);
    return;
  }
  for (const auto& prm : p.params)
    if (mime_iequal(prm.name, "charset")) {
      add_params(out, p.params);
      return;
    }
  // The part is const, so the default goes into a copy: a lone format=flowed comes out as
  // ("format" "flowed" "charset" "us-ascii").
  auto params = p.params;
  params.push_back({"charset", "us-ascii"});
  add_params(out, params);
}

void add_disposition(std::string& out, const mime_part_t& p) {
  if (!p.disposition) {
    out += "NIL";
    return;
  }
  // A disposition without parameters still fills both places, as in ("inline" NIL).
  out += '(';
  add_string(out, *p.disposition);
  out += ' ';
  add_params(out, p.disposition_params);
  out += ')';
}

void add_languages(std::string& out, const mime_part_t& p) {
  if (p.languages.empty()) {
    out += "NIL";
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < p.languages.size(); ++i) {
    if (i) out += ' ';
    add_string(out, p.languages[i]);
  }
  out += ')';
}

// What both kinds of part end their extension data with: disposition, language, location.
void add_extension_tail(std::string& out, const mime_part_t& p) {
  out += ' ';
  add_disposition(out, p);
  out += ' ';
  add_languages(out, p);
  out += ' ';
  add_nstring(out, p.location);
}

// Calls itself for nested parts with the same extended flag, so the whole tree takes one form; msg
// is needed just for the envelopes of encapsulated messages.
void add_body(std::string& out, std::string_view msg, const mime_part_t& p, bool extended) {
  out += '(';
  if (p.kind == MIME_MULTIPART) {
    // The children's lists follow each other with no space between them; the first space comes
    // before the subtype.
    for (const auto& child : p.children) add_body(out, msg, child, extended);
    out += ' ';
    add_string(out, p.subtype);
    if (extended) {
      out += ' ';
      add_params(out, p.params);
      add_extension_tail(out, p);
    }
    out += ')';
    return;
  }
  add_string(out, p.type);
  out += ' ';
  add_string(out, p.subtype);
  out += ' ';
  add_type_params(out, p);
  out += ' ';
  add_nstring(out, p.id);
  out += ' ';
  add_nstring(out, p.description);
  out += ' ';
  // Both arms become one temporary std::string, which lives until the call returns, so the view
  // passed on stays valid.
  add_string(out, p.encoding ? *p.encoding : "7bit");
  out += ' ' + std::to_string(p.body_size());
  if (p.kind == MIME_MESSAGE) {
    // Needs at least one child: the front one is the encapsulated message. Its envelope, its body
    // and the line count must come in this order, ahead of any extension data.
    out += ' ' + mime_envelope(msg, p.children.front()) + ' ';
    add_body(out, msg, p.children.front(), extended);
    out += ' ' + std::to_string(p.body_lines);
  } else if (mime_iequal(p.type, "text")) {
    out += ' ' + std::to_string(p.body_lines);
  }
  if (extended) {
    out += ' ';
    add_nstring(out, p.md5);
    add_extension_tail(out, p);
  }
  out += ')';
}

}  // namespace

std::string mime_imap_string(std::string_view s) {
  bool quotable = s.size() <= QUOTED_MAX;
  bool nul = false;
  // Runs to the end even once quotable is false, because a later NUL must still be noticed.
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) nul = true;
    // Quotes and backslashes also force a literal, so the quoted form never needs escaping.
    if (u == 0 || u >= 128 || c == '\r' || c == '\n' || c == '"' || c == '\\') quotable = false;
  }
  std::string out;
  if (quotable) {
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
  }
  std::string text;
  if (nul) {
    text.reserve(s.size() + 8);
    for (char c : s) {
      if (c == '\0') {
        // A literal can't carry NUL either, so each becomes the three UTF-8 bytes of U+FFFD.
        text += "\xEF\xBF\xBD";
      } else {
        text += c;
      }
    }
    // The count below must include the replacements: a, NUL, b is announced as {5}. text is
    // declared outside the block so that this view outlives it.
    s = text;
  }
  out += '{';
  out += std::to_string(s.size());
  out += "}\r\n";
  out += s;
  return out;
}

std::string mime_bodystructure(std::string_view msg, const mime_part_t& part, bool extended) {
  std::string out;
  add_body(out, msg, part, extended);
  return out;
}
