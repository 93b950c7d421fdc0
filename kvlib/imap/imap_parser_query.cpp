// imap_parser_query.cpp - the arguments of FETCH (items, sections, partials, macros) and of
// SEARCH (a tree of keys).
#include "imap_cursor.h"

namespace imap_internal {

namespace {

// Counts the keys on one branch, since search_key() calls itself for groups, NOT and OR and a
// client could otherwise nest until the stack ran out. A top-level key has depth 1: "NOT NOT SEEN"
// reaches depth 3, and a key at depth 65 is refused.
constexpr int max_search_depth = 64;

// ---- FETCH -------------------------------------------------------------------------------

void section_text(cursor& c, imap_section_t& s, bool after_part) {
  // The run takes letters and dots together, so "HEADER.FIELDS.NOT" arrives as one word and cannot
  // be mistaken for "HEADER" with something after it.
  const std::string word =
      upper(c.run([](unsigned char ch) { return std::isalpha(ch) || ch == '.'; }));
  if (word == "HEADER") {
    s.text = IMAP_SECTION_HEADER;
  } else if (word == "TEXT") {
    // MIME names the header of a body part, so it is accepted only after a part number: "[1.MIME]"
    // parses, "[MIME]" is a bad section.
    s.text = IMAP_SECTION_TEXT;
  } else if (word == "MIME" && after_part) {
    s.text = IMAP_SECTION_MIME;
  } else if (word == "HEADER.FIELDS" || word == "HEADER.FIELDS.NOT") {
    s.text = word == "HEADER.FIELDS" ? IMAP_SECTION_HEADER_FIELDS : IMAP_SECTION_HEADER_FIELDS_NOT;
    c.sp();
    c.expect('(', "expected a list of header fields");
    // The do loop demands at least one name, so an empty list "()" is left to astring() and does
    // not become a section without fields.
    do {
      s.fields.push_back(c.astring());
      // The names are echoed in the answer, and no string sent to a client may hold a NUL.
      if (s.fields.back().find('\0') != std::string::npos)
        cursor::fail("NUL in a header field name");
    } while (c.try_char(' '));
    c.expect(')', "bad list of header fields");
  } else {
    cursor::fail("bad section");
  }
}

imap_section_t section(cursor& c) {
  imap_section_t s;
  c.expect('[', "expected a section");
  // "[]" is the whole message: no part numbers and the default text.
  if (c.try_char(']')) return s;
  if (digit(c.peek())) {
    s.part.push_back(c.number(true));
    // Looks two characters ahead, because a dot may lead to another part number or to a text word.
    // In "[1.2.HEADER]" the loop takes ".2" and stops at ".H"; the dot is then consumed below and
    // HEADER goes to section_text().
    while (c.peek() == '.' && digit(c.peek(1))) {
      c.try_char('.');
      s.part.push_back(c.number(true));
    }
    if (c.try_char('.')) section_text(c, s, true);
  } else {
    section_text(c, s, false);
  }
  c.expect(']', "bad section");
  return s;
}

imap_fetch_att_t fetch_att(cursor& c) {
  static const struct {
    const char* name;
    imap_fetch_item_e item;
  } simple[] = {
      {"ENVELOPE", IMAP_FETCH_ENVELOPE},
      {"FLAGS", IMAP_FETCH_FLAGS},
      {"INTERNALDATE", IMAP_FETCH_INTERNALDATE},
      {"RFC822", IMAP_FETCH_RFC822},
      {"RFC822.HEADER", IMAP_FETCH_RFC822_HEADER},
      {"RFC822.SIZE", IMAP_FETCH_RFC822_SIZE},
      {"RFC822.TEXT", IMAP_FETCH_RFC822_TEXT},
      {"BODYSTRUCTURE", IMAP_FETCH_BODYSTRUCTURE},
      {"UID", IMAP_FETCH_UID},
  };
  // Digits belong to the run here, unlike in section_text(), because of the RFC822 items. It stops
  // at '[', so "BODY[TEXT]" gives the name "BODY" with the section still unread.
  const std::string name =
      upper(c.run([](unsigned char ch) { return std::isalnum(ch) || ch == '.'; }));
  imap_fetch_att_t a{};
  for (const auto& s : simple) {
    if (name == s.name) {
      a.item = s.item;
      return a;
    }
  }
  // BODY alone asks for the structure, while BODY followed by '[' asks for content; the next
  // character decides. BODY.PEEK has no bare form and fails in section() when no '[' follows.
  if (name == "BODY" && c.peek() != '[') {
    a.item = IMAP_FETCH_BODY;
    return a;
  }
  if (name != "BODY" && name != "BODY.PEEK") cursor::fail("unknown fetch item");
  a.item = IMAP_FETCH_BODY_SECTION;
  // Both spellings become the same item and differ only in this flag.
  a.peek = name == "BODY.PEEK";
  a.section = section(c);
  // "BODY[]<0.100>" gives offset 0 and length 100. Without '<' the partial stays unset, which is
  // different from a partial at offset 0.
  if (c.try_char('<')) {
    const std::uint32_t offset = c.number(false);
    c.expect('.', "bad partial");
    const std::uint32_t length = c.number(true);
    c.expect('>', "bad partial");
    a.partial = std::make_pair(offset, length);
  }
  return a;
}

// The macros are nested sets, so the items are added in one order with early exits: FAST stops
// after three, ALL has ENVELOPE as a fourth, FULL adds BODY as a fifth. Any other name would be
// treated as ALL.
void fetch_macro(std::vector<imap_fetch_att_t>& items, std::string_view macro) {
  const auto add = [&items](imap_fetch_item_e i) {
    imap_fetch_att_t a{};
    a.item = i;
    items.push_back(a);
  };
  add(IMAP_FETCH_FLAGS);
  add(IMAP_FETCH_INTERNALDATE);
  add(IMAP_FETCH_RFC822_SIZE);
  if (macro == "FAST") return;
  add(IMAP_FETCH_ENVELOPE);
  if (macro == "FULL") add(IMAP_FETCH_BODY);
}

}  // namespace

imap_args_t parse_fetch(cursor& c) {
  imap_fetch_args_t a;
  c.sp();
  a.set = c.seqset();
  c.sp();
  // Macros are tried only outside parentheses. Inside a list, fetch_att() does not know ALL, FAST
  // or FULL and refuses them as unknown items.
  if (c.try_char('(')) {
    do a.items.push_back(fetch_att(c));
    while (c.try_char(' '));
    c.expect(')', "bad list of fetch items");
  } else if (c.try_word("ALL")) {
    fetch_macro(a.items, "ALL");
  } else if (c.try_word("FAST")) {
    fetch_macro(a.items, "FAST");
  } else if (c.try_word("FULL")) {
    fetch_macro(a.items, "FULL");
  } else {
    a.items.push_back(fetch_att(c));
  }
  return a;
}

namespace {

// ---- SEARCH ------------------------------------------------------------------------------

imap_search_key_t search_key(cursor& c, int depth) {
  static const struct {
    const char* name;
    imap_search_key_e kind;
  } plain[] = {
      {"ALL", IMAP_SEARCH_ALL},
      {"ANSWERED", IMAP_SEARCH_ANSWERED},
      {"DELETED", IMAP_SEARCH_DELETED},
      {"DRAFT", IMAP_SEARCH_DRAFT},
      {"FLAGGED", IMAP_SEARCH_FLAGGED},
      {"NEW", IMAP_SEARCH_NEW},
      {"OLD", IMAP_SEARCH_OLD},
      {"RECENT", IMAP_SEARCH_RECENT},
      {"SEEN", IMAP_SEARCH_SEEN},
      {"UNANSWERED", IMAP_SEARCH_UNANSWERED},
      {"UNDELETED", IMAP_SEARCH_UNDELETED},
      {"UNDRAFT", IMAP_SEARCH_UNDRAFT},
      {"UNFLAGGED", IMAP_SEARCH_UNFLAGGED},
      {"UNSEEN", IMAP_SEARCH_UNSEEN},
  };
  static const struct {
    const char* name;
    imap_search_key_e kind;
  } text[] = {
      {"BCC", IMAP_SEARCH_BCC},   {"BODY", IMAP_SEARCH_BODY},       {"CC", IMAP_SEARCH_CC},
      {"FROM", IMAP_SEARCH_FROM}, {"SUBJECT", IMAP_SEARCH_SUBJECT}, {"TEXT", IMAP_SEARCH_TEXT},
      {"TO", IMAP_SEARCH_TO},
  };
  static const struct {
    const char* name;
    imap_search_key_e kind;
  } dates[] = {
      {"BEFORE", IMAP_SEARCH_BEFORE}, {"ON", IMAP_SEARCH_ON},
      {"SINCE", IMAP_SEARCH_SINCE},   {"SENTBEFORE", IMAP_SEARCH_SENTBEFORE},
      {"SENTON", IMAP_SEARCH_SENTON}, {"SENTSINCE", IMAP_SEARCH_SENTSINCE},
  };
  // Tested before anything is read, so each recursive call passes through it.
  if (depth > max_search_depth) cursor::fail("search nested too deeply");
  imap_search_key_t k;
  // A group is an AND of its keys, the same shape parse_search() gives the top level, so the
  // evaluator needs no separate case for parentheses.
  if (c.try_char('(')) {
    k.kind = IMAP_SEARCH_AND;
    do k.children.push_back(search_key(c, depth + 1));
    while (c.try_char(' '));
    c.expect(')', "bad search group");
    return k;
  }
  // A bare sequence set has no key word in front; its first character, a digit or '*', tells it
  // from the words looked up below.
  if (c.peek() == '*' || digit(c.peek())) {
    k.kind = IMAP_SEARCH_SEQSET;
    k.set = c.seqset();
    return k;
  }
  // Upper-cased once, so the exact comparisons with the tables accept any case from the client.
  const std::string word = upper(c.atom("expected a search key"));
  for (const auto& p : plain) {
    if (word == p.name) {
      k.kind = p.kind;
      return k;
    }
  }
  for (const auto& t : text) {
    if (word == t.name) {
      k.kind = t.kind;
      c.sp();
      k.text = c.astring();
      return k;
    }
  }
  for (const auto& d : dates) {
    if (word == d.name) {
      k.kind = d.kind;
      c.sp();
      k.date = c.date();
      return k;
    }
  }
  if (word == "KEYWORD" || word == "UNKEYWORD") {
    k.kind = word == "KEYWORD" ? IMAP_SEARCH_KEYWORD : IMAP_SEARCH_UNKEYWORD;
    c.sp();
    k.text = c.atom("bad keyword");
  } else if (word == "HEADER") {
    k.kind = IMAP_SEARCH_HEADER;
    c.sp();
    k.field = c.astring();
    c.sp();
    k.text = c.astring();
  } else if (word == "LARGER" || word == "SMALLER") {
    k.kind = word == "LARGER" ? IMAP_SEARCH_LARGER : IMAP_SEARCH_SMALLER;
    c.sp();
    k.number = c.number(false);
  } else if (word == "UID") {
    k.kind = IMAP_SEARCH_UID;
    c.sp();
    k.set = c.seqset();
  } else if (word == "NOT") {
    // matches() in imap_search.cpp reads children[0] of NOT, and children[0] and [1] of OR,
    // without checking the size. These branches must go on pushing exactly one and two keys.
    k.kind = IMAP_SEARCH_NOT;
    c.sp();
    k.children.push_back(search_key(c, depth + 1));
  } else if (word == "OR") {
    k.kind = IMAP_SEARCH_OR;
    c.sp();
    k.children.push_back(search_key(c, depth + 1));
    c.sp();
    k.children.push_back(search_key(c, depth + 1));
  } else {
    cursor::fail("unknown search key");
  }
  return k;
}

}  // namespace

imap_args_t parse_search(cursor& c) {
  imap_search_args_t a;
  c.sp();
  if (c.try_word("CHARSET")) {
    c.sp();
    // Upper-cased because imap_search() compares it exactly with "US-ASCII" and "UTF-8".
    a.charset = upper(c.astring());
    c.sp();
  }
  // Keys side by side must all hold: "UNSEEN LARGER 1000" becomes an AND with two children. A
  // single key is wrapped as well, so the root is always an AND.
  a.key.kind = IMAP_SEARCH_AND;
  a.key.children.push_back(search_key(c, 1));
  while (c.try_char(' ')) a.key.children.push_back(search_key(c, 1));
  return a;
}

}  // namespace imap_internal
