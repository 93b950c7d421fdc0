// mime_envelope.cpp - ENVELOPE (RFC 3501 section 7.4.2): raw header texts and RFC 5322
// address lists with groups, parsed tolerantly; a missing local part or domain is shown as
// "MISSING_MAILBOX" or "MISSING_DOMAIN", since NIL there would mean a group; a display name
// alone keeps its name with both.
#include <algorithm>
#include <cstring>
#include <deque>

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

// The tokens of a value, lexed as the parser asks for them and forgotten once it is past
// them, so that a long address list costs the memory of one member, not of the list.
class token_source {
 public:
  explicit token_source(std::string_view s) : s_(s), lx_(s) {}

  // Token k of the value (counted from its start), or null past its end. k is never before
  // the last drop.
  const tok_t* at(std::size_t k) {
    while (k - base_ >= buf_.size()) {
      if (!lex()) return nullptr;
    }
    return &buf_[k - base_];
  }

  // Forgets the tokens before k.
  void drop(std::size_t k) {
    const std::size_t n = std::min(k - base_, buf_.size());
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    base_ += n;
  }

 private:
  // Adds the next token to buf_; false at the end.
  bool lex() {
    lx_.clear_comment();
    lx_.skip_cfws();
    if (!lx_.last_comment().empty()) {
      buf_.push_back({TOK_COMMENT, lx_.last_comment()});
      return true;
    }
    if (lx_.at_end()) return false;
    const char c = lx_.peek();
    std::string text;
    if (c == '"') {
      lx_.quoted(&text);
      buf_.push_back({TOK_QUOTED, std::move(text)});
    } else if (c == '[') {
      const std::size_t b = lx_.pos();
      lx_.skip_past(']');
      buf_.push_back({TOK_LITERAL, std::string(s_.substr(b, lx_.pos() - b))});
    } else if (is_special(c)) {
      lx_.set_pos(lx_.pos() + 1);
      buf_.push_back({TOK_SPECIAL, std::string(1, c)});
    } else {
      const std::size_t b = lx_.pos();
      std::size_t e = b;
      while (e < s_.size() && !is_blank(s_[e]) && !is_special(s_[e])) ++e;
      lx_.set_pos(e);
      buf_.push_back({TOK_WORD, std::string(s_.substr(b, e - b))});
    }
    return true;
  }

  std::string_view s_;
  mime_lexer lx_;
  std::deque<tok_t> buf_;
  std::size_t base_ = 0;  // the number of tokens dropped
};

// Tokens one member of a list may hold before its address: a member with more is no address
// and is skipped, which bounds what the parser keeps of any value.
constexpr std::size_t kMaxMemberTokens = 1000;

// An absent item is rendered as NIL. Group markers rely on this: the start has just a mailbox,
// holding the group's name, and the end has nothing set.
struct address_t {
  std::optional<std::string> name, adl, mailbox, host;
};

// Whether two words are written as one dotted word: "a" "." "b", "a." "b".
bool dot_joined(const std::string& before, const std::string& after) {
  return before.ends_with('.') || after.starts_with('.');
}

// RFC 5322 address lists, parsed tolerantly into *out, which holds at most MIME_MAX_ADDRESSES
// entries when done; what comes after is left out.
class address_parser {
 public:
  address_parser(std::string_view value, std::vector<address_t>* out) : t_(value), out_(out) {}

  void list() {
    while (room(1) && t_.at(i_)) {
      t_.drop(i_);
      if (special(",") || special(";") || special(">") || special(":")) {
        ++i_;
        continue;
      }
      const std::size_t j = words_from(i_);
      if (j - i_ >= kMaxMemberTokens) {
        skip_member(false);
      } else if (is(j, ":") && phrase(i_, j)) {
        if (!room(2)) break;
        group(j);
      } else {
        mailbox(false);
      }
    }
  }

 private:
  bool room(std::size_t n) const { return out_->size() + n <= MIME_MAX_ADDRESSES; }

  const tok_t* tok(std::size_t k) { return t_.at(k); }
  bool kind_is(std::size_t k, tok_e kind) {
    const tok_t* t = tok(k);
    return t && t->kind == kind;
  }
  bool is(std::size_t k, const char* s) {
    const tok_t* t = tok(k);
    return t && t->kind == TOK_SPECIAL && t->text == s;
  }
  bool special(const char* s) { return is(i_, s); }
  bool is_word(std::size_t k) {
    const tok_t* t = tok(k);
    return t && (t->kind == TOK_WORD || t->kind == TOK_QUOTED || t->kind == TOK_COMMENT);
  }

  // The end of the run of words, quoted strings and comments that starts at k (at most
  // kMaxMemberTokens of them).
  std::size_t words_from(std::size_t k) {
    std::size_t j = k;
    while (j - k < kMaxMemberTokens && is_word(j)) ++j;
    return j;
  }

  // The words of [b,e) joined by single spaces; nullopt when there are none.
  std::optional<std::string> phrase(std::size_t b, std::size_t e) {
    std::string out;
    bool any = false;
    for (std::size_t k = b; k < e; ++k) {
      const tok_t* t = tok(k);
      if (t->kind != TOK_WORD && t->kind != TOK_QUOTED) continue;
      if (any) out += ' ';
      out += t->text;
      any = true;
    }
    if (!any || out.empty()) return std::nullopt;
    return out;
  }

  // Moves past the rest of a member: to the next "," (or ";" in a group, or the end).
  void skip_member(bool in_group) {
    while (tok(i_) && !special(",") && !(in_group && special(";"))) {
      ++i_;
      t_.drop(i_);
    }
  }

  void group(std::size_t colon) {
    out_->push_back({std::nullopt, std::nullopt, phrase(i_, colon), std::nullopt});
    i_ = colon + 1;
    while (tok(i_) && !special(";")) {
      t_.drop(i_);
      if (special(",") || special(">") || special(":")) {
        ++i_;
        continue;
      }
      if (!room(2)) {  // the group is cut: its end marker still comes
        skip_member(true);
        continue;
      }
      if (words_from(i_) - i_ >= kMaxMemberTokens) {
        skip_member(true);
      } else {
        mailbox(true);
      }
    }
    if (special(";")) ++i_;
    out_->push_back({});
  }

  // Adds the mailbox at i_: [phrase] "<" [route ":"] addr-spec ">", or addr-spec, or a display
  // name alone (no address is made up for it); whatever follows it up to the end of the
  // member is no part of it. A member of only comments is none (RFC 5322 obs-addr-list).
  void mailbox(bool in_group) {
    while (kind_is(i_, TOK_COMMENT)) ++i_;
    if (!tok(i_) || special(",") || special(";")) return;
    address_t a;
    const std::size_t start = i_;
    const std::size_t j = words_from(i_);
    std::string comment;
    if (is(j, "<")) {
      a.name = phrase(start, j);
      i_ = j + 1;
      if (special("@")) a.adl = route();
      addr_spec(a, i_, &comment);
      while (tok(i_) && !special(">") && !special(",") && !special(";")) t_.drop(++i_);
      if (special(">")) ++i_;
    } else if (is(j, "@")) {
      // The local part is the last word before "@", with the words dotted to it; the words
      // before those are a display name written without its angle brackets.
      std::size_t local = j;
      while (local > start && kind_is(local - 1, TOK_COMMENT)) --local;
      if (local > start) {
        --local;
        while (local > start && !kind_is(local - 1, TOK_COMMENT) &&
               dot_joined(tok(local - 1)->text, tok(local)->text))
          --local;
      }
      a.name = phrase(start, local);
      i_ = local;
      addr_spec(a, local, &comment);
    } else if (single_word(start, j)) {
      i_ = start;
      addr_spec(a, start, &comment);  // a local part alone
    } else {
      a.name = phrase(start, j);  // a display name alone, or no address at all
      i_ = j;
    }
    for (; kind_is(i_, TOK_COMMENT); ++i_) comment = tok(i_)->text;
    if (!a.name && !comment.empty()) a.name = comment;
    skip_member(in_group);
    if (!a.mailbox) {
      if (!a.name) return;  // a stray special, or an empty quoted string
      a.mailbox = "MISSING_MAILBOX";
      a.host = "MISSING_DOMAIN";
    }
    out_->push_back(std::move(a));
  }

  // Whether [b,e) holds one unquoted word, or words dotted into one (besides comments).
  bool single_word(std::size_t b, std::size_t e) {
    const tok_t* last = nullptr;
    for (std::size_t k = b; k < e; ++k) {
      const tok_t* t = tok(k);
      if (t->kind == TOK_COMMENT) continue;
      if (t->kind != TOK_WORD) return false;
      if (last && !dot_joined(last->text, t->text)) return false;
      last = t;
    }
    return last != nullptr;
  }

  // "@dom,@dom:" before the addr-spec of an angle address.
  std::string route() {
    std::string out;
    while (tok(i_) && !special(":") && !special(">")) {
      if (tok(i_)->kind != TOK_COMMENT) out += tok(i_)->text;
      t_.drop(++i_);
    }
    if (special(":")) ++i_;
    return out;
  }

  // The addr-spec at k: a local part and a domain, each a word or quoted string with the words
  // dotted to it (a domain literal for the domain). It ends where a word is not dotted to the
  // one before, so no text after the address is glued to it.
  void addr_spec(address_t& a, std::size_t k, std::string* comment) {
    std::string local, domain;
    bool at = false;
    bool word = false, dot = false;  // the part being read has a word; the last ends with "."
    for (i_ = k; tok(i_); t_.drop(++i_)) {
      const tok_t& t = *tok(i_);
      if (t.kind == TOK_COMMENT) {
        if (!local.empty() || at) *comment = t.text;  // a comment before it names nothing
        continue;
      }
      if (t.kind == TOK_SPECIAL) {
        if (t.text != "@" || at) break;
        at = true;
        word = false;
        continue;
      }
      if (word && !dot && !t.text.starts_with('.')) break;
      (at ? domain : local) += t.text;
      word = true;
      dot = t.text.ends_with('.');
    }
    a.mailbox = local.empty() ? "MISSING_MAILBOX" : local;
    a.host = domain.empty() ? "MISSING_DOMAIN" : domain;
  }

  token_source t_;
  std::vector<address_t>* out_;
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
  auto value_of = [&](const mime_field_t& f) {
    return mime_unfold(msg.substr(f.value_begin, f.end - f.value_begin));
  };
  // A text field given twice counts with its last value, as the reference servers read it.
  auto raw = [&](const char* name) -> std::optional<std::string> {
    const mime_field_t* f = nullptr;
    for (const auto& field : fields)
      if (mime_iequal(field.name, name)) f = &field;
    if (!f) return std::nullopt;
    return value_of(*f);
  };
  // An address field given several times holds the addresses of all, in order.
  auto addresses = [&](const char* name) -> std::vector<address_t> {
    std::vector<address_t> out;
    for (const auto& field : fields)
      if (mime_iequal(field.name, name)) address_parser(value_of(field), &out).list();
    return out;
  };
  const auto from = addresses("From");
  auto sender = addresses("Sender");
  auto reply_to = addresses("Reply-To");
  if (sender.empty()) sender = from;
  if (reply_to.empty()) reply_to = from;
  std::string out = "(";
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
