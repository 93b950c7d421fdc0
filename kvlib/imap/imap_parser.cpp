// imap_parser.cpp - a recursive-descent parser of IMAP4rev1 commands (with LITERAL+, SASL-IR,
// ID, ENABLE, IDLE, NAMESPACE, UNSELECT, UIDPLUS and MOVE). A syntax error throws a local
// exception that imap_parse turns into its error record; nothing escapes.
#include <cctype>
#include <cstring>

#include "imap_command.h"

namespace {

constexpr int max_search_depth = 64;

struct syntax_error {
  const char* reason;
};

bool is_ctl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}
bool atom_char(unsigned char c) {
  return c < 0x80 && !is_ctl(c) && !std::strchr("(){ %*\"\\]", c);
}
bool astring_char(unsigned char c) {
  return atom_char(c) || c == ']';
}
bool list_char(unsigned char c) {
  return atom_char(c) || c == '%' || c == '*' || c == ']';
}
bool tag_char(unsigned char c) {
  return astring_char(c) && c != '+';
}
bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int days_in_month(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The text of one command and a position in it; every reader throws syntax_error.
class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}

  [[noreturn]] static void fail(const char* why) { throw syntax_error{why}; }
  bool at_end() const { return p_ >= s_.size(); }
  unsigned char peek(std::size_t ahead = 0) const {
    return p_ + ahead < s_.size() ? static_cast<unsigned char>(s_[p_ + ahead]) : 0;
  }
  bool try_char(char c) {
    if (at_end() || s_[p_] != c) return false;
    ++p_;
    return true;
  }
  void expect(char c, const char* why) {
    if (!try_char(c)) fail(why);
  }
  void sp() { expect(' ', "expected a space"); }
  void end() {
    if (!at_end()) fail("unexpected text at the end");
  }

  // A run of characters of a class, possibly empty.
  template <typename pred>
  std::string_view run(pred ok) {
    const std::size_t start = p_;
    while (!at_end() && ok(peek())) ++p_;
    return s_.substr(start, p_ - start);
  }

  std::string atom(const char* why = "expected an atom") {
    std::string_view a = run(atom_char);
    if (a.empty()) fail(why);
    return std::string(a);
  }

  // Whether the next atom is word (any case); consumes it only then.
  bool try_word(std::string_view word) {
    const std::size_t start = p_;
    if (iequal(run(atom_char), word)) return true;
    p_ = start;
    return false;
  }

  std::uint32_t number(bool nonzero) {
    std::string_view d = run(digit);
    if (d.empty()) fail("expected a number");
    if (nonzero && d[0] == '0') fail("expected a number above zero");
    std::uint64_t v = 0;
    for (char c : d) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > 0xffffffffull) fail("number too large");
    }
    return static_cast<std::uint32_t>(v);
  }

  std::string quoted() {
    expect('"', "expected a quoted string");
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated quoted string");
      unsigned char c = peek();
      ++p_;
      if (c == '"') return out;
      if (c == '\\') {
        c = peek();
        if (c != '"' && c != '\\') fail("bad escape in a quoted string");
        ++p_;
      } else if (c == '\r' || c == '\n' || c == 0) {
        fail("line end or NUL in a quoted string");
      }
      out.push_back(static_cast<char>(c));
    }
  }

  std::string literal() {
    expect('{', "expected a literal");
    const std::uint32_t n = number(false);
    try_char('+');
    expect('}', "bad literal");
    if (!try_char('\r') || !try_char('\n')) fail("expected a line end after a literal");
    if (s_.size() - p_ < n) fail("literal is cut short");
    std::string out(s_.substr(p_, n));
    p_ += n;
    return out;
  }

  std::string string() {
    if (peek() == '"') return quoted();
    if (peek() == '{') return literal();
    fail("expected a string");
  }

  std::string astring() {
    if (peek() == '"' || peek() == '{') return string();
    std::string_view a = run(astring_char);
    if (a.empty()) fail("expected a string or an atom");
    return std::string(a);
  }

  std::optional<std::string> nstring() {
    if (try_word("NIL")) return std::nullopt;
    return string();
  }

  std::string mailbox() {
    std::string m = astring();
    return iequal(m, "INBOX") ? "INBOX" : m;
  }

  std::string list_mailbox() {
    if (peek() == '"' || peek() == '{') return string();
    std::string_view a = run(list_char);
    if (a.empty()) fail("expected a mailbox pattern");
    return std::string(a);
  }

  std::uint32_t seq_number() {
    if (try_char('*')) return IMAP_STAR;
    if (!digit(peek())) fail("bad sequence set");
    return number(true);
  }

  imap_seqset_t seqset() {
    imap_seqset_t set;
    do {
      imap_seq_range_t r;
      r.lo = r.hi = seq_number();
      if (try_char(':')) r.hi = seq_number();
      set.ranges.push_back(r);
    } while (try_char(','));
    return set;
  }

  int month() {
    std::string_view m = s_.substr(p_, 3);
    for (int i = 0; i < 12; ++i) {
      if (iequal(m, month_names[i])) {
        p_ += 3;
        return i + 1;
      }
    }
    fail("bad month");
  }

  // Exactly n digits.
  int digits(int n, const char* why) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!digit(peek())) fail(why);
      v = v * 10 + (peek() - '0');
      ++p_;
    }
    return v;
  }

  imap_date_t date_text(int day) {
    imap_date_t d{};
    d.day = day;
    expect('-', "bad date");
    d.month = month();
    expect('-', "bad date");
    d.year = digits(4, "bad date");
    if (d.day < 1 || d.day > days_in_month(d.year, d.month)) fail("bad date");
    return d;
  }

  // d-MMM-yyyy, quoted or not.
  imap_date_t date() {
    const bool q = try_char('"');
    std::string_view day = run(digit);
    if (day.empty() || day.size() > 2) fail("bad date");
    imap_date_t d = date_text(std::stoi(std::string(day)));
    if (q) expect('"', "bad date");
    return d;
  }

  // "dd-MMM-yyyy hh:mm:ss +zzzz", the day as two digits, a space and a digit, or one digit.
  imap_datetime_t date_time() {
    expect('"', "bad date-time");
    try_char(' ');
    std::string_view day = run(digit);
    if (day.empty() || day.size() > 2) fail("bad date-time");
    imap_datetime_t t{};
    t.date = date_text(std::stoi(std::string(day)));
    sp();
    t.hour = digits(2, "bad time");
    expect(':', "bad time");
    t.minute = digits(2, "bad time");
    expect(':', "bad time");
    t.second = digits(2, "bad time");
    if (t.hour > 23 || t.minute > 59 || t.second > 60) fail("bad time");
    sp();
    const unsigned char sign = peek();
    if (sign != '+' && sign != '-') fail("bad time zone");
    ++p_;
    const int hh = digits(2, "bad time zone"), mm = digits(2, "bad time zone");
    if (mm > 59) fail("bad time zone");
    t.zone_minutes = (sign == '-' ? -1 : 1) * (hh * 60 + mm);
    expect('"', "bad date-time");
    return t;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

// ---- Flags -------------------------------------------------------------------------------

std::string flag(cursor& c) {
  static const char* const system[] = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};
  if (c.try_char('\\')) {
    std::string name = "\\" + c.atom("bad flag");
    for (const char* s : system)
      if (iequal(name, s)) return s;
    cursor::fail("unknown system flag");
  }
  return c.atom("bad flag");
}

std::vector<std::string> flag_list(cursor& c) {
  std::vector<std::string> flags;
  c.expect('(', "expected a flag list");
  if (c.try_char(')')) return flags;
  do flags.push_back(flag(c));
  while (c.try_char(' '));
  c.expect(')', "bad flag list");
  return flags;
}

// ---- FETCH -------------------------------------------------------------------------------

void section_text(cursor& c, imap_section_t& s, bool after_part) {
  const std::string word =
      upper(c.run([](unsigned char ch) { return std::isalpha(ch) || ch == '.'; }));
  if (word == "HEADER") {
    s.text = IMAP_SECTION_HEADER;
  } else if (word == "TEXT") {
    s.text = IMAP_SECTION_TEXT;
  } else if (word == "MIME" && after_part) {
    s.text = IMAP_SECTION_MIME;
  } else if (word == "HEADER.FIELDS" || word == "HEADER.FIELDS.NOT") {
    s.text = word == "HEADER.FIELDS" ? IMAP_SECTION_HEADER_FIELDS : IMAP_SECTION_HEADER_FIELDS_NOT;
    c.sp();
    c.expect('(', "expected a list of header fields");
    do s.fields.push_back(c.astring());
    while (c.try_char(' '));
    c.expect(')', "bad list of header fields");
  } else {
    cursor::fail("bad section");
  }
}

imap_section_t section(cursor& c) {
  imap_section_t s;
  c.expect('[', "expected a section");
  if (c.try_char(']')) return s;
  if (digit(c.peek())) {
    s.part.push_back(c.number(true));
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
  const std::string name =
      upper(c.run([](unsigned char ch) { return std::isalnum(ch) || ch == '.'; }));
  imap_fetch_att_t a{};
  for (const auto& s : simple) {
    if (name == s.name) {
      a.item = s.item;
      return a;
    }
  }
  if (name == "BODY" && c.peek() != '[') {
    a.item = IMAP_FETCH_BODY;
    return a;
  }
  if (name != "BODY" && name != "BODY.PEEK") cursor::fail("unknown fetch item");
  a.item = IMAP_FETCH_BODY_SECTION;
  a.peek = name == "BODY.PEEK";
  a.section = section(c);
  if (c.try_char('<')) {
    const std::uint32_t offset = c.number(false);
    c.expect('.', "bad partial");
    const std::uint32_t length = c.number(true);
    c.expect('>', "bad partial");
    a.partial = std::make_pair(offset, length);
  }
  return a;
}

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

imap_args_t parse_fetch(cursor& c) {
  imap_fetch_args_t a;
  c.sp();
  a.set = c.seqset();
  c.sp();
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
  if (depth > max_search_depth) cursor::fail("search nested too deeply");
  imap_search_key_t k;
  if (c.try_char('(')) {
    k.kind = IMAP_SEARCH_AND;
    do k.children.push_back(search_key(c, depth + 1));
    while (c.try_char(' '));
    c.expect(')', "bad search group");
    return k;
  }
  if (c.peek() == '*' || digit(c.peek())) {
    k.kind = IMAP_SEARCH_SEQSET;
    k.set = c.seqset();
    return k;
  }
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

imap_args_t parse_search(cursor& c) {
  imap_search_args_t a;
  c.sp();
  if (c.try_word("CHARSET")) {
    c.sp();
    a.charset = upper(c.astring());
    c.sp();
  }
  a.key.kind = IMAP_SEARCH_AND;
  a.key.children.push_back(search_key(c, 1));
  while (c.try_char(' ')) a.key.children.push_back(search_key(c, 1));
  return a;
}

// ---- The other commands ------------------------------------------------------------------

imap_args_t parse_none(cursor&) {
  return {};
}

imap_args_t parse_login(cursor& c) {
  imap_login_args_t a;
  c.sp();
  a.user = c.astring();
  c.sp();
  a.password = c.astring();
  return a;
}

imap_args_t parse_authenticate(cursor& c) {
  imap_authenticate_args_t a;
  c.sp();
  a.mechanism = upper(c.atom("expected a mechanism"));
  if (!c.try_char(' ')) return a;
  if (c.try_char('=')) {
    a.initial = "";
    return a;
  }
  const std::string_view b64 =
      c.run([](unsigned char ch) { return std::isalnum(ch) || ch == '+' || ch == '/'; });
  const std::string_view pad = c.run([](unsigned char ch) { return ch == '='; });
  if (b64.empty() || pad.size() > 2 || (b64.size() + pad.size()) % 4 != 0)
    cursor::fail("bad initial response");
  a.initial = std::string(b64) + std::string(pad);
  return a;
}

imap_args_t parse_mailbox(cursor& c) {
  imap_mailbox_args_t a;
  c.sp();
  a.mailbox = c.mailbox();
  return a;
}

imap_args_t parse_rename(cursor& c) {
  imap_rename_args_t a;
  c.sp();
  a.from = c.mailbox();
  c.sp();
  a.to = c.mailbox();
  return a;
}

imap_args_t parse_list(cursor& c) {
  imap_list_args_t a;
  c.sp();
  a.reference = c.astring();
  c.sp();
  a.pattern = c.list_mailbox();
  return a;
}

imap_args_t parse_status(cursor& c) {
  static const struct {
    const char* name;
    imap_status_item_e item;
  } items[] = {
      {"MESSAGES", IMAP_STATUS_MESSAGES}, {"RECENT", IMAP_STATUS_RECENT},
      {"UIDNEXT", IMAP_STATUS_UIDNEXT},   {"UIDVALIDITY", IMAP_STATUS_UIDVALIDITY},
      {"UNSEEN", IMAP_STATUS_UNSEEN},
  };
  imap_status_args_t a;
  c.sp();
  a.mailbox = c.mailbox();
  c.sp();
  c.expect('(', "expected a list of status items");
  do {
    const std::string word = upper(c.atom("expected a status item"));
    bool known = false;
    for (const auto& i : items) {
      if (word == i.name) {
        a.items.push_back(i.item);
        known = true;
      }
    }
    if (!known) cursor::fail("unknown status item");
  } while (c.try_char(' '));
  c.expect(')', "bad list of status items");
  return a;
}

imap_args_t parse_append(cursor& c) {
  imap_append_args_t a;
  c.sp();
  a.mailbox = c.mailbox();
  c.sp();
  if (c.peek() == '(') {
    a.flags = flag_list(c);
    c.sp();
  }
  if (c.peek() == '"') {
    a.date = c.date_time();
    c.sp();
  }
  a.message = c.literal();
  return a;
}

imap_args_t parse_store(cursor& c) {
  imap_store_args_t a;
  c.sp();
  a.set = c.seqset();
  c.sp();
  if (c.try_char('+'))
    a.mode = IMAP_STORE_ADD;
  else if (c.try_char('-'))
    a.mode = IMAP_STORE_REMOVE;
  const std::string word = upper(c.atom("expected FLAGS"));
  if (word == "FLAGS.SILENT")
    a.silent = true;
  else if (word != "FLAGS")
    cursor::fail("expected FLAGS");
  c.sp();
  if (c.peek() == '(') {
    a.flags = flag_list(c);
  } else {
    do a.flags.push_back(flag(c));
    while (c.try_char(' '));
  }
  return a;
}

imap_args_t parse_copy(cursor& c) {
  imap_copy_args_t a;
  c.sp();
  a.set = c.seqset();
  c.sp();
  a.mailbox = c.mailbox();
  return a;
}

imap_args_t parse_id(cursor& c) {
  imap_id_args_t a;
  c.sp();
  if (c.try_word("NIL")) return a;
  a.fields.emplace();
  c.expect('(', "expected NIL or a list");
  if (c.try_char(')')) return a;
  do {
    std::string field = c.string();
    c.sp();
    a.fields->emplace_back(std::move(field), c.nstring());
  } while (c.try_char(' '));
  c.expect(')', "bad ID list");
  return a;
}

imap_args_t parse_enable(cursor& c) {
  imap_enable_args_t a;
  do {
    c.sp();
    a.capabilities.push_back(upper(c.atom("expected a capability")));
  } while (!c.at_end());
  return a;
}

struct command_info {
  const char* name;
  imap_cmd_e cmd;
  imap_args_t (*parse)(cursor&);
  bool uid;  // may follow "UID "
};

const command_info commands[] = {
    {"CAPABILITY", IMAP_CMD_CAPABILITY, parse_none, false},
    {"NOOP", IMAP_CMD_NOOP, parse_none, false},
    {"LOGOUT", IMAP_CMD_LOGOUT, parse_none, false},
    {"STARTTLS", IMAP_CMD_STARTTLS, parse_none, false},
    {"AUTHENTICATE", IMAP_CMD_AUTHENTICATE, parse_authenticate, false},
    {"LOGIN", IMAP_CMD_LOGIN, parse_login, false},
    {"SELECT", IMAP_CMD_SELECT, parse_mailbox, false},
    {"EXAMINE", IMAP_CMD_EXAMINE, parse_mailbox, false},
    {"CREATE", IMAP_CMD_CREATE, parse_mailbox, false},
    {"DELETE", IMAP_CMD_DELETE, parse_mailbox, false},
    {"RENAME", IMAP_CMD_RENAME, parse_rename, false},
    {"SUBSCRIBE", IMAP_CMD_SUBSCRIBE, parse_mailbox, false},
    {"UNSUBSCRIBE", IMAP_CMD_UNSUBSCRIBE, parse_mailbox, false},
    {"LIST", IMAP_CMD_LIST, parse_list, false},
    {"LSUB", IMAP_CMD_LSUB, parse_list, false},
    {"STATUS", IMAP_CMD_STATUS, parse_status, false},
    {"APPEND", IMAP_CMD_APPEND, parse_append, false},
    {"CHECK", IMAP_CMD_CHECK, parse_none, false},
    {"CLOSE", IMAP_CMD_CLOSE, parse_none, false},
    {"EXPUNGE", IMAP_CMD_EXPUNGE, parse_none, true},
    {"SEARCH", IMAP_CMD_SEARCH, parse_search, true},
    {"FETCH", IMAP_CMD_FETCH, parse_fetch, true},
    {"STORE", IMAP_CMD_STORE, parse_store, true},
    {"COPY", IMAP_CMD_COPY, parse_copy, true},
    {"MOVE", IMAP_CMD_MOVE, parse_copy, true},
    {"IDLE", IMAP_CMD_IDLE, parse_none, false},
    {"ID", IMAP_CMD_ID, parse_id, false},
    {"ENABLE", IMAP_CMD_ENABLE, parse_enable, false},
    {"NAMESPACE", IMAP_CMD_NAMESPACE, parse_none, false},
    {"UNSELECT", IMAP_CMD_UNSELECT, parse_none, false},
};

const command_info* find_command(std::string_view name) {
  for (const auto& i : commands)
    if (iequal(name, i.name)) return &i;
  return nullptr;
}

imap_args_t parse_uid_expunge(cursor& c) {
  imap_expunge_args_t a;
  c.sp();
  a.set = c.seqset();
  return a;
}

}  // namespace

const char* imap_cmd_name(imap_cmd_e cmd) {
  for (const auto& i : commands)
    if (i.cmd == cmd) return i.name;
  return "";
}

int imap_parse(std::string_view text, imap_command_t* cmd, imap_parse_error_t* err) {
  cursor c(text);
  std::string tag;
  try {
    tag = std::string(c.run(tag_char));
    if (tag.empty()) cursor::fail(c.at_end() ? "empty command line" : "bad tag");
    if (c.at_end()) cursor::fail("missing command");
    c.sp();
    const std::string name = c.atom("expected a command");
    bool uid = false;
    const command_info* info = find_command(name);
    if (iequal(name, "UID")) {
      c.sp();
      info = find_command(c.atom("expected a command after UID"));
      if (info == nullptr || !info->uid) cursor::fail("unknown UID command");
      uid = true;
    }
    if (info == nullptr) cursor::fail("unknown command");
    imap_args_t args = uid && info->cmd == IMAP_CMD_EXPUNGE ? parse_uid_expunge(c) : info->parse(c);
    c.end();
    cmd->tag = std::move(tag);
    cmd->cmd = info->cmd;
    cmd->uid = uid;
    cmd->args = std::move(args);
    return 0;
  } catch (const syntax_error& e) {
    err->tag = std::move(tag);
    err->reason = e.reason;
    return 1;
  }
}

bool imap_is_done(std::string_view line) {
  return iequal(line, "DONE");
}

std::optional<imap_seqset_t> imap_parse_seqset(std::string_view text) {
  cursor c(text);
  try {
    imap_seqset_t set = c.seqset();
    c.end();
    return set;
  } catch (const syntax_error&) {
    return std::nullopt;
  }
}
