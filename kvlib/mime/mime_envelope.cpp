// mime_envelope.cpp - ENVELOPE (RFC 3501 section 7.4.2): raw header texts and RFC 5322
// address lists with groups, parsed tolerantly; a missing local part or domain is shown as
// "MISSING_MAILBOX" or "MISSING_DOMAIN", since NIL there would mean a group.
#include <cstring>

#include "mime.h"
#include "mime_internal.h"

namespace {

// Builds the parenthesised ENVELOPE list from a message's header fields. Address fields go through
// tokenize, then address_parser::list, then render_addresses; the other fields are unfolded and go
// straight to nstring. The methods of address_parser share the cursor i_ over the token vector,
// and each leaves it at the first token it did not use. The loops end because mailbox either moves
// the cursor or stops at a separator or the end, which its callers handle.
enum tok_e { TOK_WORD, TOK_QUOTED, TOK_LITERAL, TOK_COMMENT, TOK_SPECIAL };

struct tok_t {
  tok_e kind;
  std::string text;  // a word as written, a quoted string or comment without its quotes
};

bool is_special(char c) {
  // strchr also finds the terminating NUL, so a NUL byte counts as special and becomes a token of
  // its own.
  return std::strchr("()<>[]:;@\\,\"", c) != nullptr;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<tok_t> tokenize(std::string_view s) {
  std::vector<tok_t> out;
  mime_lexer lx(s);
  for (;;) {
    // Without this, a comment already emitted would be emitted again before every later token.
    lx.clear_comment();
    lx.skip_cfws();
    // Comments that follow each other directly yield one token, with the text of the last. This
    // comes before the end check so that a trailing comment is kept.
    if (!lx.last_comment().empty()) out.push_back({TOK_COMMENT, lx.last_comment()});
    if (lx.at_end()) break;
    const char c = lx.peek();
    std::string text;
    if (c == '"') {
      lx.quoted(&text);
      out.push_back({TOK_QUOTED, std::move(text)});
    } else if (c == '[') {
      // The literal is cut from the input with its brackets; an unclosed one runs to the end.
      const std::size_t b = lx.pos();
      lx.skip_past(']');
      out.push_back({TOK_LITERAL, std::string(s.substr(b, lx.pos() - b))});
    } else if (is_special(c)) {
      lx.set_pos(lx.pos() + 1);
      out.push_back({TOK_SPECIAL, std::string(1, c)});
    } else {
      const std::size_t b = lx.pos();
      std::size_t e = b;
      while (e < s.size() && !is_blank(s[e]) && !is_special(s[e])) ++e;
      lx.set_pos(e);
      out.push_back({TOK_WORD, std::string(s.substr(b, e - b))});
    }
  }
  return out;
}

// An absent item is rendered as NIL. Group markers rely on this: the start has just a mailbox,
// holding the group's name, and the end has nothing set.
struct address_t {
  std::optional<std::string> name, adl, mailbox, host;
};

class address_parser {
 public:
  explicit address_parser(std::vector<tok_t> toks) : t_(std::move(toks)) {}

  std::vector<address_t> list() {
    std::vector<address_t> out;
    while (i_ < t_.size()) {
      // Separators produce no entry, so empty members, as in "a,,b", vanish.
      if (special(",") || special(";") || special(">") || special(":")) {
        ++i_;
        continue;
      }
      std::size_t j = i_;
      while (j < t_.size() &&
             (t_[j].kind == TOK_WORD || t_[j].kind == TOK_QUOTED || t_[j].kind == TOK_COMMENT))
        ++j;
      // Words or quoted strings must stand before the colon for a group; comments alone do not
      // name one. "Team: ;" gives two entries, the start marker and the end marker.
      if (j < t_.size() && j > i_ && is(j, ":") && phrase(i_, j)) {
        group(out, j);
      } else {
        mailbox(out);
      }
    }
    return out;
  }

 private:
  bool is(std::size_t k, const char* s) const {
    return k < t_.size() && t_[k].kind == TOK_SPECIAL && t_[k].text == s;
  }
  bool special(const char* s) const { return is(i_, s); }

  // The words of [b,e) joined by single spaces; nullopt when there are none.
  std::optional<std::string> phrase(std::size_t b, std::size_t e) const {
    std::string out;
    bool any = false;
    for (std::size_t k = b; k < e; ++k) {
      if (t_[k].kind != TOK_WORD && t_[k].kind != TOK_QUOTED) continue;
      if (any) out += ' ';
      out += t_[k].text;
      any = true;
    }
    if (!any || out.empty()) return std::nullopt;
    return out;
  }

  void group(std::vector<address_t>& out, std::size_t colon) {
    out.push_back({std::nullopt, std::nullopt, phrase(i_, colon), std::nullopt});
    i_ = colon + 1;
    while (i_ < t_.size() && !special(";")) {
      if (special(",") || special(">") || special(":")) {
        ++i_;
        continue;
      }
      mailbox(out);
    }
    if (special(";")) ++i_;
    // The end marker is added even when the text stops before ";", so each start marker has its
    // partner.
    out.push_back({});
  }

  // Adds the mailbox at i_ to out: [phrase] "<" [route ":"] addr-spec ">" or addr-spec. A
  // member of only comments is none (RFC 5322 obs-addr-list), and a stray special is skipped.
  void mailbox(std::vector<address_t>& out) {
    while (i_ < t_.size() && t_[i_].kind == TOK_COMMENT) ++i_;
    // The separator is left in place: list and group step over a comma, and ";" is what ends a
    // group.
    if (i_ == t_.size() || special(",") || special(";")) return;
    address_t a;
    const std::size_t start = i_;
    std::size_t j = i_;
    while (j < t_.size() &&
           (t_[j].kind == TOK_WORD || t_[j].kind == TOK_QUOTED || t_[j].kind == TOK_COMMENT))
      ++j;
    std::string comment;
    if (is(j, "<")) {
      // The words before "<" are the display name. Without "<" the same words are read again from
      // start as the addr-spec.
      a.name = phrase(start, j);
      i_ = j + 1;
      if (special("@")) a.adl = route();
      addr_spec(a, &comment);
      if (special(">")) ++i_;
    } else {
      addr_spec(a, &comment);
    }
    // Picks up comments after the closing ">"; the last one wins, and it serves as the name only
    // when there was no phrase.
    for (std::size_t k = i_; k < t_.size() && t_[k].kind == TOK_COMMENT; ++k, ++i_)
      comment = t_[k].text;
    if (!a.name && !comment.empty()) a.name = comment;
    // Nothing was used, as with a stray ")". Stepping over the token keeps the calling loop from
    // running forever.
    if (i_ == start) {
      ++i_;
      return;
    }
    out.push_back(std::move(a));
  }

  // "@dom,@dom:" before the addr-spec of an angle address.
  std::string route() {
    std::string out;
    while (i_ < t_.size() && !special(":") && !special(">")) {
      // Commas are kept and the final colon is not, so "@a,@b:" gives "@a,@b".
      if (t_[i_].kind != TOK_COMMENT) out += t_[i_].text;
      ++i_;
    }
    if (special(":")) ++i_;
    return out;
  }

  void addr_spec(address_t& a, std::string* comment) {
    std::string local, domain;
    bool at = false;
    while (i_ < t_.size()) {
      const tok_t& t = t_[i_];
      if (t.kind == TOK_COMMENT) {
        if (!local.empty() || at) *comment = t.text;  // a comment before it names nothing
      } else if (t.kind == TOK_SPECIAL) {
        // A second "@" or another special ends the address and stays for the caller.
        if (t.text != "@" || at) break;
        at = true;
      } else {
        (at ? domain : local) += t.text;
      }
      ++i_;
    }
    a.mailbox = local.empty() ? "MISSING_MAILBOX" : local;
    a.host = domain.empty() ? "MISSING_DOMAIN" : domain;
  }

  std::vector<tok_t> t_;
  std::size_t i_ = 0;
};

std::string nstring(const std::optional<std::string>& s) {
  // A field that is present but empty is still a string; NIL stands for an absent one.
  return s ? mime_imap_string(*s) : std::string("NIL");
}

std::string render_addresses(const std::vector<address_t>& list) {
  if (list.empty()) return "NIL";
  std::string out = "(";
  for (const auto& a : list) {
    out += '(';
    out +=
        nstring(a.name) + ' ' + nstring(a.adl) + ' ' + nstring(a.mailbox) + ' ' + nstring(a.host);
    out += ')';
  }
  out += ')';
  return out;
}

}  // namespace

std::string mime_envelope(std::string_view msg, const mime_part_t& message) {
  const auto fields = mime_fields(msg, message.header_begin, message.header_end);
  // A field given twice counts with its last value, as the reference servers read it.
  auto raw = [&](const char* name) -> std::optional<std::string> {
    const mime_field_t* f = nullptr;
    for (const auto& field : fields)
      if (mime_iequal(field.name, name)) f = &field;
    if (!f) return std::nullopt;
    return mime_unfold(msg.substr(f->value_begin, f->end - f->value_begin));
  };
  auto addresses = [&](const char* name) -> std::vector<address_t> {
    const auto value = raw(name);
    if (!value) return {};
    return address_parser(tokenize(*value)).list();
  };
  const auto from = addresses("From");
  auto sender = addresses("Sender");
  auto reply_to = addresses("Reply-To");
  // The test is on the parsed list, so a Sender or Reply-To field that is present but holds no
  // address also falls back to From.
  if (sender.empty()) sender = from;
  if (reply_to.empty()) reply_to = from;
  std::string out = "(";
  // Clients tell the ten items apart by position alone, so this order must stay as it is.
  out += nstring(raw("Date")) + ' ';
  out += nstring(raw("Subject")) + ' ';
  out += render_addresses(from) + ' ';
  out += render_addresses(sender) + ' ';
  out += render_addresses(reply_to) + ' ';
  out += render_addresses(addresses("To")) + ' ';
  out += render_addresses(addresses("Cc")) + ' ';
  out += render_addresses(addresses("Bcc")) + ' ';
  out += nstring(raw("In-Reply-To")) + ' ';
  out += nstring(raw("Message-ID"));
  out += ')';
  return out;
}
