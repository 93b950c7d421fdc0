// fuzz_mime.cpp - the MIME parser on any bytes: the part tree keeps its ranges inside the
// message and nested in order, and everything rendered from it is well-formed IMAP (balanced
// parentheses, quoted strings without CR, LF or 8-bit bytes, literals with exact counts, NIL,
// numbers), for the message as given and in its served form, with every section of every part
// and a section label taken from the input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mime.h"

namespace {

// Each input goes through run twice, as given and normalised; run verifies the part tree before it
// renders and walks it, because the walk relies on the tree's shape. A broken rule ends here in an
// abort, which libFuzzer reports with the input, so the code after a check may rely on its
// condition, such as indexing s[i] after i < s.size().
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_mime: %s\n", what);
  std::abort();
}

// Reads one IMAP value at i: a list, NIL, a number, a quoted string or a literal.
void read_value(std::string_view s, std::size_t& i, int depth) {
  check(i < s.size(), "value expected at the end");
  check(depth < 200, "lists nested too deep");
  if (s[i] == '(') {
    ++i;
    for (bool first = true;; first = false) {
      check(i < s.size(), "unbalanced parenthesis");
      if (s[i] == ')') break;
      // A space is taken only between items, so "(1 )" fails: after the space the next value would
      // have to begin at ')'.
      if (!first && s[i] == ' ') {
        ++i;
      } else {  // lists of addresses and of parts run together: "(a)(b)"
        check(first || (s[i] == '(' && s[i - 1] == ')'), "no space between list items");
      }
      read_value(s, i, depth + 1);
    }
    ++i;
  } else if (s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The backslash is refused too, so no escapes need handling and the first quote met is the
      // end of the string.
      check(c != '\r' && c != '\n' && c != 0 && c < 128 && c != '\\',
            "bad byte in a quoted string");
    }
    check(i < s.size(), "unended quoted string");
    ++i;
  } else if (s[i] == '{') {
    std::size_t n = 0, k = i + 1;
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) n = n * 10 + (s[k] - '0');
    // At least one digit is required. In "{5}\r\nhello" k goes from 2 to 5 past the head, and i
    // ends at 10.
    check(k > i + 1 && s.substr(k, 3) == "}\r\n", "bad literal head");
    k += 3;
    // Compared by subtraction, as k + n could wrap round for a huge n.
    check(s.size() - k >= n, "literal longer than the text");
    check(s.substr(k, n).find('\0') == std::string_view::npos, "NUL in a literal");
    i = k + n;
  } else if (s.substr(i, 3) == "NIL") {
    i += 3;
  } else {
    const std::size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    check(i > b, "neither list, string, number nor NIL");
  }
}

void check_imap(std::string_view s) {
  std::size_t i = 0;
  check(!s.empty() && s[0] == '(', "not a list");
  read_value(s, i, 0);
  // read_value stops after one value, so whatever follows the closing parenthesis shows only here.
  check(i == s.size(), "bytes after the list");
}

// lo is where the previous sibling's body ended and hi the end of the parent's body. Gaps between
// siblings are allowed, overlaps are not.
void check_tree(std::string_view msg, const mime_part_t& p, std::size_t lo, std::size_t hi) {
  check(lo <= p.header_begin && p.header_begin <= p.header_end, "header out of place");
  check(p.header_end == p.body_begin && p.body_begin <= p.body_end && p.body_end <= hi,
        "body out of place");
  if (p.kind == MIME_MULTIPART) check(!p.children.empty(), "multipart without parts");
  if (p.kind == MIME_MESSAGE) check(p.children.size() == 1, "message without one child");
  if (p.kind == MIME_LEAF) check(p.children.empty(), "leaf with children");
  if (p.kind != MIME_MULTIPART) {
    // Counts LF bytes, so an unended last line adds nothing: "a\nb" has 1 line.
    std::size_t lines = 0;
    for (std::size_t i = p.body_begin; i < p.body_end; ++i) lines += msg[i] == '\n';
    check(lines == p.body_lines, "wrong line count");
  }
  std::size_t at = p.body_begin;
  for (const auto& c : p.children) {
    check_tree(msg, c, at, p.body_end);
    at = c.body_end;
  }
}

void collect_part(const mime_part_t& p, const std::string& path, std::vector<std::string>& out);

// The paths of a message's parts (multipart parts, else its one part 1), at most 64.
void collect_message(const mime_part_t& m, const std::string& prefix,
                     std::vector<std::string>& out) {
  // A message that is not multipart still has a part 1. For a message at path "2" the prefix is
  // "2.", giving "2.1" either for its only part or for the first of several.
  if (m.kind != MIME_MULTIPART) {
    collect_part(m, prefix + "1", out);
    return;
  }
  for (std::size_t k = 0; k < m.children.size(); ++k)
    collect_part(m.children[k], prefix + std::to_string(k + 1), out);
}

void collect_part(const mime_part_t& p, const std::string& path, std::vector<std::string>& out) {
  // Once 64 paths are kept, the remaining calls return at once without descending, which bounds
  // the section checks made for a tree with very many parts.
  if (out.size() >= 64) return;
  out.push_back(path);
  if (p.kind == MIME_MULTIPART) {
    for (std::size_t k = 0; k < p.children.size(); ++k)
      collect_part(p.children[k], path + "." + std::to_string(k + 1), out);
  } else if (p.kind == MIME_MESSAGE) {
    // front() needs the one child that check_tree has already required of every message part.
    collect_message(p.children.front(), path + ".", out);
  }
}

void check_section(std::string_view msg, const mime_part_t& root, const std::string& label,
                   bool must_parse, bool must_find = false) {
  mime_section_t s;
  const bool ok = mime_section(msg, root, label, &s);
  check(ok || !must_parse, "a valid section label refused");
  if (!ok) return;
  check(s.found || !must_find, "a part of the tree not found by its path");
  if (s.built) {
    // Empty for a header of no fields and no empty line, else ended by a line end (CR LF in
    // the served form, where every line end is one).
    check(s.text.empty() || s.text.ends_with('\n'), "a field list that does not end a line");
  } else {
    check(s.begin <= s.end && s.end <= msg.size(), "section range outside the message");
    check(s.found || s.begin == s.end, "a missing part with bytes");
  }
}

void run(std::string_view msg, std::string_view spec_from_input) {
  const mime_part_t root = mime_parse(msg);
  check_tree(msg, root, 0, msg.size());
  check_imap(mime_envelope(msg, root));
  if (auto v = mime_header_value(msg, root, "Received"))
    check(v->find('\n') == std::string::npos, "a line end left in a header value");
  check_imap(mime_bodystructure(msg, root, false));
  check_imap(mime_bodystructure(msg, root, true));
  std::vector<std::string> paths;
  collect_message(root, "", paths);
  for (const std::string& p : paths) {
    check_section(msg, root, p, true, true);
    check_section(msg, root, p + ".MIME", true, true);
    // HEADER and TEXT must parse for every path but may find nothing, so must_find stays false.
    check_section(msg, root, p + ".HEADER", true);
    check_section(msg, root, p + ".TEXT", true);
    check_section(msg, root, p + ".HEADER.FIELDS (SUBJECT \"Content-Type\")", true);
  }
  check_section(msg, root, "", true);
  check_section(msg, root, "HEADER.FIELDS.NOT (FROM)", true);
  // The input's own label may be refused; if it is accepted, its result must keep the same range
  // rules.
  check_section(msg, root, std::string(spec_from_input), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Without a line feed find gives npos, so min picks 80 and substr stops at the end of a shorter
  // input. The label also stays in the message as its first bytes.
  const std::string_view label = in.substr(0, std::min<std::size_t>(in.find('\n'), 80));
  run(in, label);
  const std::string served = mime_normalise(in);
  check(served.find('\0') == std::string::npos, "NUL left in the served form");
  run(served, label);
  return 0;
}
