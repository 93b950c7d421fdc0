// imap_parser_test.cpp - the IMAP command reader, parser and renderers: tables of accepted and
// refused commands, the sequences real clients send, literals split at every byte, the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap_command.h"
#include "imap_output.h"
#include "imap_reader.h"

namespace {

// ---- Describing a parsed command in one line, for the tables -----------------------------

std::string seqset_text(const imap_seqset_t& s) {
  // Ranges print in stored order with their ends as stored, so a table row such as 5:3 shows that
  // the parser keeps what the client wrote; sorting and merging are left to imap_seqset_resolve.
  std::string out;
  for (const imap_seq_range_t& r : s.ranges) {
    if (!out.empty()) out += ",";
    // IMAP_STAR is a marker kept in lo or hi in place of a number. It has to differ from
    // 4294967295, which the FETCH table expects to see printed in digits.
    auto n = [](std::uint32_t v) { return v == IMAP_STAR ? std::string("*") : std::to_string(v); };
    // A single number is held as a range with equal ends, so 4 prints as "4" and a lone star as
    // "*", not "*:*".
    out += r.lo == r.hi ? n(r.lo) : n(r.lo) + ":" + n(r.hi);
  }
  return out;
}

// The brackets make an empty string visible and show where one argument ends: LOGIN with an empty
// password gives <joe><>. Nothing is escaped, so a value holding brackets of its own prints as
// <<x@y>>.
std::string str(const std::string& s) {
  return "<" + s + ">";
}

std::string date_text(const imap_date_t& d) {
  // The padded, fixed order makes all spellings of a day compare equal: both "1-Feb-1994" and
  // "01-Feb-1994" would give 1994-02-01. snprintf cuts the text at the buffer's size and cannot
  // run past it.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string key_text(const imap_search_key_t& k) {
  // Indexed directly by k.kind, so the order must follow the IMAP_SEARCH_ constants one for one. A
  // kind added in the middle of the enum without its name here shifts all later names and makes
  // unrelated table rows fail.
  static const char* const names[] = {
      "AND",        "OR",        "NOT",     "SEQ",       "UID",        "ALL",     "ANSWERED",
      "DELETED",    "DRAFT",     "FLAGGED", "NEW",       "OLD",        "RECENT",  "SEEN",
      "UNANSWERED", "UNDELETED", "UNDRAFT", "UNFLAGGED", "UNSEEN",     "KEYWORD", "UNKEYWORD",
      "BCC",        "BODY",      "CC",      "FROM",      "SUBJECT",    "TEXT",    "TO",
      "HEADER",     "BEFORE",    "ON",      "SINCE",     "SENTBEFORE", "SENTON",  "SENTSINCE",
      "LARGER",     "SMALLER"};
  // The lookup runs before the switch, so each kind needs an entry, even AND, whose name is not
  // printed.
  const std::string name = names[k.kind];
  switch (k.kind) {
    case IMAP_SEARCH_AND:
    case IMAP_SEARCH_OR:
    case IMAP_SEARCH_NOT: {
      // AND shows as bare parentheses because it has no keyword in the protocol: it is the implied
      // joining of keys in a list. "NOT OR ANSWERED DRAFT" therefore becomes (NOT(OR(ANSWERED
      // DRAFT))), the outer pair being the AND around the whole search.
      std::string out = (k.kind == IMAP_SEARCH_AND ? "" : name) + "(";
      // Recurses once for each level of the tree. The depth is bounded because only trees that
      // imap_parse accepted get here, and it refuses deep nesting.
      for (std::size_t i = 0; i < k.children.size(); ++i)
        out += (i ? " " : "") + key_text(k.children[i]);
      return out + ")";
    }
    case IMAP_SEARCH_SEQSET:
    case IMAP_SEARCH_UID:
      // The prefix is what tells message numbers from UIDs: "2" gives SEQ:2 while "UID 2" gives
      // UID:2.
      return name + ":" + seqset_text(k.set);
    case IMAP_SEARCH_KEYWORD:
    case IMAP_SEARCH_UNKEYWORD:
    case IMAP_SEARCH_BCC:
    case IMAP_SEARCH_BODY:
    case IMAP_SEARCH_CC:
    case IMAP_SEARCH_FROM:
    case IMAP_SEARCH_SUBJECT:
    case IMAP_SEARCH_TEXT:
    case IMAP_SEARCH_TO:
      return name + str(k.text);
    case IMAP_SEARCH_HEADER:
      // The header field name comes first, then the text searched for, each in its own brackets.
      return name + str(k.field) + str(k.text);
    case IMAP_SEARCH_BEFORE:
    case IMAP_SEARCH_ON:
    case IMAP_SEARCH_SINCE:
    case IMAP_SEARCH_SENTBEFORE:
    case IMAP_SEARCH_SENTON:
    case IMAP_SEARCH_SENTSINCE:
      return name + ":" + date_text(k.date);
    case IMAP_SEARCH_LARGER:
    case IMAP_SEARCH_SMALLER:
      return name + ":" + std::to_string(k.number);
    // Reached by the keys without an argument, such as SEEN. A new kind that carries a value needs
    // a case above, or the tables would print its name alone and not notice a wrong value.
    default:
      return name;
  }
}

std::string att_text(const imap_fetch_att_t& a) {
  // Indexed by a.item in enum order. A body section has no entry here, because its text is built
  // from several fields.
  static const char* const names[] = {"ENVELOPE",      "FLAGS",       "INTERNALDATE", "RFC822",
                                      "RFC822.HEADER", "RFC822.SIZE", "RFC822.TEXT",  "BODY",
                                      "BODYSTRUCTURE", "UID"};
  // This return has to come before the rest: section and partial are read only for
  // IMAP_FETCH_BODY_SECTION, and names must not be indexed with that value.
  if (a.item != IMAP_FETCH_BODY_SECTION) return names[a.item];
  // Indexed by a.section.text. The empty first entry stands for a section without a text part, so
  // the whole message prints as BODY[] and a numbered part as BODY[1.2.3].
  static const char* const texts[] = {"",     "HEADER", "HEADER.FIELDS", "HEADER.FIELDS.NOT",
                                      "TEXT", "MIME"};
  std::string out = a.peek ? "BODY.PEEK[" : "BODY[";
  for (std::size_t i = 0; i < a.section.part.size(); ++i)
    out += (i ? "." : "") + std::to_string(a.section.part[i]);
  // The dot belongs between a part number and a text name and is written only when both are
  // present: part 2 with MIME gives 2.MIME, part 2 alone gives 2, and HEADER alone has no leading
  // dot.
  if (!a.section.part.empty() && a.section.text != IMAP_SECTION_ALL) out += ".";
  out += texts[a.section.text];
  if (!a.section.fields.empty()) {
    out += " (";
    for (std::size_t i = 0; i < a.section.fields.size(); ++i)
      out += (i ? " " : "") + a.section.fields[i];
    out += ")";
  }
  out += "]";
  // Presence is tested on the optional, not on the numbers, since an offset of 0 is valid:
  // <0.32768> must still print.
  if (a.partial)
    out += "<" + std::to_string(a.partial->first) + "." + std::to_string(a.partial->second) + ">";
  return out;
}

std::string list_text(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  // The square brackets are written for an empty list too, so "FLAGS ()" shows as FLAGS[] and the
  // row proves that an empty list was accepted.
  return "[" + out + "]";
}

struct args_text {
  // The visitor for cmd.args, with one overload for each kind of arguments; a new alternative in
  // the variant does not compile until it has one here. Commands that hold no arguments give an
  // empty string, from which parsed() knows to add no space after the name.
  std::string operator()(std::monostate) const { return ""; }
  std::string operator()(const imap_login_args_t& a) const { return str(a.user) + str(a.password); }
  std::string operator()(const imap_authenticate_args_t& a) const {
    // An absent initial response and an empty one are different results: "PLAIN" prints without
    // brackets, "PLAIN =" prints PLAIN<>. The response is shown as it was sent, still in base64.
    return a.mechanism + (a.initial ? str(*a.initial) : "");
  }
  std::string operator()(const imap_mailbox_args_t& a) const { return str(a.mailbox); }
  std::string operator()(const imap_create_args_t& a) const {
    // Without special uses nothing is added, so a plain CREATE prints as the mailbox alone.
    return str(a.mailbox) + (a.use.empty() ? "" : " USE" + list_text(a.use));
  }
  std::string operator()(const imap_rename_args_t& a) const { return str(a.from) + str(a.to); }
  std::string operator()(const imap_list_args_t& a) const {
    std::string out = str(a.reference) + str(a.pattern);
    // The first pattern is in a.pattern and only further ones are here: (INBOX "Sent*") gives
    // <INBOX><Sent*>, the second from this loop.
    for (const std::string& p : a.more_patterns) out += str(p);
    // Selection options go in front and return options behind, as in the command itself. Empty
    // lists leave no trace, so "LIST () "" % RETURN ()" reads the same as the plain form, <><%>.
    if (!a.select.empty()) out = "SELECT" + list_text(a.select) + " " + out;
    if (!a.returns.empty()) out += " RETURN" + list_text(a.returns);
    return out;
  }
  std::string operator()(const imap_status_args_t& a) const {
    // Indexed by the status item, in enum order.
    static const char* const names[] = {"MESSAGES", "RECENT",  "UIDNEXT",        "UIDVALIDITY",
                                        "UNSEEN",   "DELETED", "DELETED-STORAGE"};
    std::vector<std::string> items;
    for (imap_status_item_e i : a.items) items.push_back(names[i]);
    return str(a.mailbox) + list_text(items);
  }
  std::string operator()(const imap_append_args_t& a) const {
    std::string out = str(a.mailbox) + list_text(a.flags);
    if (a.date) {
      char buf[64];
      // The zone prints as signed minutes, the form the parser stores: -0700 is -(7 * 60) = -420,
      // +0530 is 5 * 60 + 30 = 330, and the sign flag makes UTC "+0".
      std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d %+d", date_text(a.date->date).c_str(),
                    a.date->hour, a.date->minute, a.date->second, a.date->zone_minutes);
      out += buf;
    }
    return out + str(a.message);
  }
  std::string operator()(const imap_search_args_t& a) const {
    // An absent charset prints nothing, so a search without one starts directly with the tree.
    return (a.charset ? "CHARSET" + str(*a.charset) + " " : "") + key_text(a.key);
  }
  std::string operator()(const imap_fetch_args_t& a) const {
    std::vector<std::string> items;
    for (const imap_fetch_att_t& i : a.items) items.push_back(att_text(i));
    return seqset_text(a.set) + " " + list_text(items);
  }
  std::string operator()(const imap_store_args_t& a) const {
    // Indexed by a.mode: the empty entry is for plain FLAGS, which replaces the flags, the others
    // for adding and removing.
    static const char* const modes[] = {"", "+", "-"};
    return seqset_text(a.set) + " " + modes[a.mode] + "FLAGS" + (a.silent ? ".SILENT" : "") +
           list_text(a.flags);
  }
  std::string operator()(const imap_copy_args_t& a) const {
    return seqset_text(a.set) + " " + str(a.mailbox);
  }
  std::string operator()(const imap_expunge_args_t& a) const { return seqset_text(a.set); }
  std::string operator()(const imap_id_args_t& a) const {
    // NIL and an empty list are kept apart: "ID NIL" leaves the optional empty, while "ID ()"
    // holds a list with no pairs and prints "()".
    if (!a.fields) return "NIL";
    std::string out;
    // A field's value may itself be NIL. It prints without brackets, so it cannot be mistaken for
    // the string "NIL", which would be <NIL>.
    for (const auto& f : *a.fields) out += str(f.first) + (f.second ? str(*f.second) : "NIL");
    return "(" + out + ")";
  }
  std::string operator()(const imap_enable_args_t& a) const { return list_text(a.capabilities); }
};

// "tag [UID ]NAME args", or "BAD tag: reason".
std::string parsed(std::string_view text) {
  imap_command_t cmd;
  imap_parse_error_t err;
  // On failure only err is read, as cmd is not a full result then. err.tag is empty when the tag
  // itself was refused, which gives "BAD : bad tag" with nothing between BAD and the colon.
  if (imap_parse(text, &cmd, &err) != 0) return "BAD " + err.tag + ": " + err.reason;
  std::string args = std::visit(args_text{}, cmd.args);
  // The tag appears as the client wrote it but the command name in its one upper-case spelling, so
  // "A3 Logout" gives "A3 LOGOUT". UID is a flag on the command and not a command of its own.
  return cmd.tag + " " + (cmd.uid ? "UID " : "") + imap_cmd_name(cmd.cmd) +
         (args.empty() ? "" : " " + args);
}

// ---- The parser --------------------------------------------------------------------------

struct parse_case {
  // Converted to a string_view by its length up to the first NUL, so a row cannot hold a NUL byte.
  // RenderedStringsParseBack covers that byte with a std::string.
  const char* in;
  const char* out;
};

void check_table(const parse_case* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Names the failing row by its input. EXPECT_EQ does not stop the loop, so one run reports all
    // bad rows of a table.
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(cases[i].out, parsed(cases[i].in));
  }
}

// Also fixes which tags are allowed: a dot, bare digits and a closing bracket pass, and each tag
// must come back with its case untouched.
TEST(ImapParse, CommandsWithoutArgumentsInAnyCase) {
  static const parse_case cases[] = {
      {"a1 CAPABILITY", "a1 CAPABILITY"}, {"a2 noop", "a2 NOOP"},   {"A3 Logout", "A3 LOGOUT"},
      {"t.4 STARTTLS", "t.4 STARTTLS"},   {"5 CHECK", "5 CHECK"},   {"6 close", "6 CLOSE"},
      {"7 EXPUNGE", "7 EXPUNGE"},         {"8 IDLE", "8 IDLE"},     {"9 NAMESPACE", "9 NAMESPACE"},
      {"10 unselect", "10 UNSELECT"},     {"a]b NOOP", "a]b NOOP"},  // ']' may be in a tag, '+' may
                                                                     // not
  };
  check_table(cases, std::size(cases));
}

// An atom, a quoted string and a literal must yield the same bytes. A literal is counted, not
// scanned: {6} takes "se", CR, LF and "cr" (2 + 2 + 2), and {4} takes a quote, two braces and a
// backslash without treating any of them specially.
TEST(ImapParse, StringsAtomsQuotedAndLiterals) {
  // INBOX is folded to upper case in any spelling, quoted or not, while other mailbox names keep
  // their case. The SETQUOTA rows show only the root name; the limits are checked for form but do
  // not appear in the output. Selection options are taken by LIST and refused for LSUB.
  static const parse_case cases[] = {
      {"a LOGIN joe secret", "a LOGIN <joe><secret>"},
      {"a LOGIN \"joe@example.org\" \"p a s s\"", "a LOGIN <joe@example.org><p a s s>"},
      {"a LOGIN \"q\\\"uo\\\\te\" \"\"", "a LOGIN <q\"uo\\te><>"},
      {"a LOGIN {3}\r\njoe {6}\r\nse\r\ncr", "a LOGIN <joe><se\r\ncr>"},
      {"a LOGIN {3+}\r\njoe {0}\r\n", "a LOGIN <joe><>"},
      {"a LOGIN j]oe \"caf\xc3\xa9\"", "a LOGIN <j]oe><caf\xc3\xa9>"},  // 8-bit taken in quotes
      {"a LOGIN {4}\r\n\"{}\\ x", "a LOGIN <\"{}\\><x>"},
      {"a SELECT inbox", "a SELECT <INBOX>"},
      {"a SELECT \"InBoX\"", "a SELECT <INBOX>"},
      {"a EXAMINE Archive/2026", "a EXAMINE <Archive/2026>"},
      {"a CREATE \"New folder\"", "a CREATE <New folder>"},
      {"a CREATE Sent (USE (\\Sent))", "a CREATE <Sent> USE[\\Sent]"},
      {"a create x (use (\\Archive \\Junk))", "a CREATE <x> USE[\\Archive \\Junk]"},
      {"a CREATE x (USE ())", "BAD a: expected a special use"},
      {"a CREATE x (SIZE 4)", "BAD a: unknown create parameter"},
      {"a LIST (SPECIAL-USE) \"\" *", "a LIST SELECT[SPECIAL-USE] <><*>"},
      {"a LIST \"\" (INBOX \"Sent*\") RETURN (special-use subscribed)",
       "a LIST <><INBOX><Sent*> RETURN[SPECIAL-USE SUBSCRIBED]"},
      {"a LIST () \"\" % RETURN ()", "a LIST <><%>"},
      {"a LIST \"\" % SIZE", "BAD a: expected RETURN"},
      {"a LSUB (SUBSCRIBED) \"\" *", "BAD a: expected a string or an atom"},
      {"a GETQUOTA \"\"", "a GETQUOTA <>"},
      {"a GETQUOTAROOT inbox", "a GETQUOTAROOT <INBOX>"},
      {"a SETQUOTA \"\" (STORAGE 512)", "a SETQUOTA <>"},
      {"a SETQUOTA \"\" (STORAGE)", "BAD a: expected a space"},
      {"a DELETE Trash", "a DELETE <Trash>"},
      {"a RENAME old {3}\r\nnew", "a RENAME <old><new>"},
      {"a SUBSCRIBE INBOX", "a SUBSCRIBE <INBOX>"},
      {"a UNSUBSCRIBE \"Sent\"", "a UNSUBSCRIBE <Sent>"},
      {"a LIST \"\" *", "a LIST <><*>"},
      {"a LIST \"\" %", "a LIST <><%>"},
      {"a LSUB \"\" \"INBOX*\"", "a LSUB <><INBOX*>"},
      {"a LIST ~/Mail/ %/a*]", "a LIST <~/Mail/><%/a*]>"},
      {"a STATUS INBOX (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)",
       "a STATUS <INBOX>[MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN]"},
      {"a status inbox (uidnext)", "a STATUS <INBOX>[UIDNEXT]"},
      {"a STATUS Trash (DELETED deleted-storage)", "a STATUS <Trash>[DELETED DELETED-STORAGE]"},
  };
  check_table(cases, std::size(cases));
}

// Mechanisms and capabilities are folded to upper case, so later code can compare them exactly.
// The lone "=" is how a client sends an initial response of zero bytes, and it must not be lost as
// if none had been given.
TEST(ImapParse, AuthenticateIdEnable) {
  static const parse_case cases[] = {
      {"a AUTHENTICATE plain", "a AUTHENTICATE PLAIN"},
      {"a AUTHENTICATE PLAIN AGpvZQBzZWNyZXQ=", "a AUTHENTICATE PLAIN<AGpvZQBzZWNyZXQ=>"},
      {"a AUTHENTICATE PLAIN =", "a AUTHENTICATE PLAIN<>"},
      {"a AUTHENTICATE XOAUTH2 dXNlcg==", "a AUTHENTICATE XOAUTH2<dXNlcg==>"},
      {"a ID NIL", "a ID NIL"},
      {"a ID nil", "a ID NIL"},
      {"a ID ()", "a ID ()"},
      {"a ID (\"name\" \"Thunderbird\" \"version\" NIL)", "a ID (<name><Thunderbird><version>NIL)"},
      {"a ID ({4}\r\nname \"x\")", "a ID (<name><x>)"},
      {"a ENABLE UTF8=ACCEPT condstore", "a ENABLE [UTF8=ACCEPT CONDSTORE]"},
  };
  check_table(cases, std::size(cases));
}

// The flag list and the date are optional and independent of each other. The date rows cover a day
// padded with a space, a month in lower case, a leap day and second 60, which is accepted as a
// leap second. A literal of {0} gives an empty message and is not an error here.
TEST(ImapParse, AppendFlagsDateAndLiteral) {
  static const parse_case cases[] = {
      {"a APPEND INBOX {5}\r\nhello", "a APPEND <INBOX>[]<hello>"},
      {"a APPEND INBOX (\\Seen $Label1) {5+}\r\nhello", "a APPEND <INBOX>[\\Seen $Label1]<hello>"},
      {"a APPEND INBOX () \"17-Jul-1996 02:44:25 -0700\" {2}\r\nhi",
       "a APPEND <INBOX>[]1996-07-17 02:44:25 -420<hi>"},
      {"a APPEND Sent \" 7-Feb-2024 23:59:60 +0530\" {0}\r\n",
       "a APPEND <Sent>[]2024-02-07 23:59:60 +330<>"},
      {"a APPEND Sent \"29-feb-2024 00:00:00 +0000\" {1}\r\n\n",
       "a APPEND <Sent>[]2024-02-29 00:00:00 +0<\n>"},
  };
  check_table(cases, std::size(cases));
}

// ALL, FAST and FULL are replaced by their items during parsing, so code behind the parser sees no
// macros. They stand alone only: "(ALL)" is among the refused rows. The largest 32-bit number is
// accepted in each numeric place, and 5:3 keeps its order.
TEST(ImapParse, FetchItemsSectionsAndMacros) {
  static const parse_case cases[] = {
      {"a FETCH 1 ALL", "a FETCH 1 [FLAGS INTERNALDATE RFC822.SIZE ENVELOPE]"},
      {"a FETCH 1:* fast", "a FETCH 1:* [FLAGS INTERNALDATE RFC822.SIZE]"},
      {"a FETCH * FULL", "a FETCH * [FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY]"},
      {"a FETCH 2 uid", "a FETCH 2 [UID]"},
      {"a FETCH 1,3:5,9:* (ENVELOPE FLAGS INTERNALDATE RFC822 RFC822.HEADER RFC822.SIZE "
       "RFC822.TEXT BODY BODYSTRUCTURE UID)",
       "a FETCH 1,3:5,9:* [ENVELOPE FLAGS INTERNALDATE RFC822 RFC822.HEADER RFC822.SIZE "
       "RFC822.TEXT BODY BODYSTRUCTURE UID]"},
      {"a FETCH 1 BODY[]", "a FETCH 1 [BODY[]]"},
      {"a FETCH 1 body.peek[]<0.32768>", "a FETCH 1 [BODY.PEEK[]<0.32768>]"},
      {"a FETCH 1 (BODY[HEADER] BODY[TEXT] BODY.PEEK[1] BODY[1.2.3])",
       "a FETCH 1 [BODY[HEADER] BODY[TEXT] BODY.PEEK[1] BODY[1.2.3]]"},
      {"a FETCH 1 (BODY[2.MIME] BODY[2.1.HEADER] BODY[3.TEXT]<100.200>)",
       "a FETCH 1 [BODY[2.MIME] BODY[2.1.HEADER] BODY[3.TEXT]<100.200>]"},
      {"a FETCH 1 BODY.PEEK[HEADER.FIELDS (From \"To\" {2}\r\nCc)]",
       "a FETCH 1 [BODY.PEEK[HEADER.FIELDS (From To Cc)]]"},
      {"a FETCH 1 BODY[1.HEADER.FIELDS.NOT (Received)]",
       "a FETCH 1 [BODY[1.HEADER.FIELDS.NOT (Received)]]"},
      {"a FETCH 4294967295 BODY[4294967295]<4294967295.4294967295>",
       "a FETCH 4294967295 [BODY[4294967295]<4294967295.4294967295>]"},
      {"a UID FETCH 5:3 (FLAGS)", "a UID FETCH 5:3 [FLAGS]"},
  };
  check_table(cases, std::size(cases));
}

// System flags come back in one spelling, so \deleted and \SEEN become \Deleted and \Seen, while
// keywords such as $Forwarded stay as sent. The parentheses may be left out, and an empty list is
// valid: with plain FLAGS it means a message with no flags.
TEST(ImapParse, StoreCopyMoveExpunge) {
  static const parse_case cases[] = {
      {"a STORE 1 FLAGS (\\Seen)", "a STORE 1 FLAGS[\\Seen]"},
      {"a STORE 1:* +FLAGS.SILENT (\\deleted)", "a STORE 1:* +FLAGS.SILENT[\\Deleted]"},
      {"a STORE 2 -flags \\SEEN \\Flagged", "a STORE 2 -FLAGS[\\Seen \\Flagged]"},
      {"a STORE 2 FLAGS ()", "a STORE 2 FLAGS[]"},
      {"a STORE 3 +FLAGS ($Forwarded NonJunk \\Answered \\Draft)",
       "a STORE 3 +FLAGS[$Forwarded NonJunk \\Answered \\Draft]"},
      {"a UID STORE 7 -FLAGS.SILENT ($Junk)", "a UID STORE 7 -FLAGS.SILENT[$Junk]"},
      {"a COPY 1:3 Trash", "a COPY 1:3 <Trash>"},
      {"a UID COPY 4 \"INBOX\"", "a UID COPY 4 <INBOX>"},
      {"a MOVE 2 Archive", "a MOVE 2 <Archive>"},
      {"a uid move 2,4 Archive", "a UID MOVE 2,4 <Archive>"},
      {"a UID EXPUNGE 3:5,9", "a UID EXPUNGE 3:5,9"},
  };
  check_table(cases, std::size(cases));
}

// The keys of a search form an AND at the top, and each parenthesised group is another AND below
// it. OR takes exactly the next two keys and NOT the next one, where a group counts as one key:
// "OR SEEN (FLAGGED SINCE 1-Feb-1994)" has two children.
TEST(ImapParse, SearchKeysAsATree) {
  // A bare set means message numbers even under UID SEARCH, so 1:25 there is still SEQ:1:25. The
  // SUBJECT literal ends in the middle of a UTF-8 character and is still accepted, as the parser
  // passes the bytes on without checking them against the charset.
  static const parse_case cases[] = {
      {"a SEARCH ALL", "a SEARCH (ALL)"},
      {"a SEARCH UNSEEN NOT DELETED", "a SEARCH (UNSEEN NOT(DELETED))"},
      {"a SEARCH OR SEEN (FLAGGED SINCE 1-Feb-1994) NOT OR ANSWERED DRAFT",
       "a SEARCH (OR(SEEN (FLAGGED SINCE:1994-02-01)) NOT(OR(ANSWERED DRAFT)))"},
      {"a SEARCH CHARSET utf-8 SUBJECT {4}\r\ncaf\xc3",
       "a SEARCH CHARSET<UTF-8> (SUBJECT<caf\xc3>)"},
      {"a SEARCH 1:5,* UID 10:* LARGER 100 SMALLER 4294967295",
       "a SEARCH (SEQ:1:5,* UID:10:* LARGER:100 SMALLER:4294967295)"},
      {"a SEARCH ANSWERED DELETED DRAFT FLAGGED NEW OLD RECENT SEEN UNANSWERED UNDELETED "
       "UNDRAFT UNFLAGGED UNSEEN",
       "a SEARCH (ANSWERED DELETED DRAFT FLAGGED NEW OLD RECENT SEEN UNANSWERED UNDELETED "
       "UNDRAFT UNFLAGGED UNSEEN)"},
      {"a SEARCH BCC a CC \"b c\" FROM d TO e BODY f TEXT g SUBJECT \"\"",
       "a SEARCH (BCC<a> CC<b c> FROM<d> TO<e> BODY<f> TEXT<g> SUBJECT<>)"},
      {"a SEARCH HEADER Message-ID \"<x@y>\" KEYWORD $Forwarded UNKEYWORD Junk",
       "a SEARCH (HEADER<Message-ID><<x@y>> KEYWORD<$Forwarded> UNKEYWORD<Junk>)"},
      {"a SEARCH BEFORE \"01-Jan-2000\" ON 29-Feb-2000 SENTBEFORE 31-dec-1999 SENTON 1-JAN-2000 "
       "SENTSINCE 2-Mar-2000",
       "a SEARCH (BEFORE:2000-01-01 ON:2000-02-29 SENTBEFORE:1999-12-31 SENTON:2000-01-01 "
       "SENTSINCE:2000-03-02)"},
      {"a SEARCH ((SEEN) (UID 1 (NOT 2)))", "a SEARCH (((SEEN) (UID:1 (NOT(SEQ:2)))))"},
      {"a UID SEARCH 1:25 SINCE 01-Dec-2026 NOT DELETED",
       "a UID SEARCH (SEQ:1:25 SINCE:2026-12-01 NOT(DELETED))"},
      {"a SEARCH charset US-ASCII ALL", "a SEARCH CHARSET<US-ASCII> (ALL)"},
  };
  check_table(cases, std::size(cases));
}

// The whole reply text is compared, so rewording a reason means changing rows here. Once a tag has
// been read it must be in the error whatever fails later, because the server's BAD reply has to
// carry it.
TEST(ImapParse, RefusedWithReasonAndTag) {
  // Several rows sit just past an accepted value: 4294967296 is 2^32, one more than fits; hour 24
  // follows 23; <0.0> fails on its length, since offset 0 is fine. In the {10} row only the five
  // bytes "abc x" are left. "Inbox\xe9" fails as leftover text because the atom simply ends before
  // the 8-bit byte.
  static const parse_case cases[] = {
      {"", "BAD : empty command line"},
      {"a1", "BAD a1: missing command"},
      {"+ NOOP", "BAD : bad tag"},
      {"(a NOOP", "BAD : bad tag"},
      {"r1+ NOOP", "BAD : bad tag"},  // never answered with a tag the client did not send
      {"a1{3} NOOP", "BAD : bad tag"},
      {"a\"b NOOP", "BAD : bad tag"},
      {"a1 FROB", "BAD a1: unknown command"},
      {"a1  NOOP", "BAD a1: expected a command"},
      {"a1 NOOP extra", "BAD a1: unexpected text at the end"},
      {"a1 NOOP ", "BAD a1: unexpected text at the end"},
      {"a1 UID LOGIN x y", "BAD a1: unknown UID command"},
      {"a1 UID EXPUNGE", "BAD a1: expected a space"},
      {"a1 UID", "BAD a1: expected a space"},
      {"a1 SELECT", "BAD a1: expected a space"},
      {"a1 SELECT Inbox\xe9", "BAD a1: unexpected text at the end"},
      {"a1 LOGIN joe", "BAD a1: expected a space"},
      {"a1 LOGIN \"us\\er\" x", "BAD a1: bad escape in a quoted string"},
      {"a1 LOGIN \"joe x", "BAD a1: unterminated quoted string"},
      {"a1 LOGIN {10}\r\nabc x", "BAD a1: literal is cut short"},
      {"a1 LOGIN {3} abc x", "BAD a1: expected a line end after a literal"},
      {"a1 LOGIN {3+} abc x", "BAD a1: expected a line end after a literal"},
      {"a1 LOGIN {99999999999}\r\nx y", "BAD a1: number too large"},
      {"a1 LOGIN \"a\r\nb\" x", "BAD a1: line end or NUL in a quoted string"},
      {"a1 LOGIN (x) y", "BAD a1: expected a string or an atom"},
      {"a1 AUTHENTICATE PLAIN abc", "BAD a1: bad initial response"},
      {"a1 AUTHENTICATE PLAIN ab=c", "BAD a1: bad initial response"},
      {"a1 AUTHENTICATE PLAIN a===", "BAD a1: bad initial response"},
      {"a1 STATUS INBOX (MESSAGES FOO)", "BAD a1: unknown status item"},
      {"a1 STATUS INBOX ()", "BAD a1: expected a status item"},
      {"a1 APPEND INBOX \"hello\"", "BAD a1: bad date-time"},
      {"a1 APPEND INBOX hello", "BAD a1: expected a literal"},
      {"a1 APPEND INBOX \"30-Feb-2024 00:00:00 +0000\" {0}\r\n", "BAD a1: bad date"},
      {"a1 APPEND INBOX \"1-Feb-2024 24:00:00 +0000\" {0}\r\n", "BAD a1: bad time"},
      {"a1 APPEND INBOX \"1-Feb-2024 00:00:00 0000\" {0}\r\n", "BAD a1: bad time zone"},
      {"a1 APPEND INBOX (\\Recent) {0}\r\n", "BAD a1: unknown system flag"},
      {"a1 FETCH 0 FLAGS", "BAD a1: expected a number above zero"},
      {"a1 FETCH 01 FLAGS", "BAD a1: expected a number above zero"},
      {"a1 FETCH 1: FLAGS", "BAD a1: bad sequence set"},
      {"a1 FETCH 1,,2 FLAGS", "BAD a1: bad sequence set"},
      {"a1 FETCH 4294967296 FLAGS", "BAD a1: number too large"},
      {"a1 FETCH 1", "BAD a1: expected a space"},
      {"a1 FETCH 1 (FLAGS", "BAD a1: bad list of fetch items"},
      {"a1 FETCH 1 ()", "BAD a1: unknown fetch item"},
      {"a1 FETCH 1 (ALL)", "BAD a1: unknown fetch item"},
      {"a1 FETCH 1 FLAGS UID", "BAD a1: unexpected text at the end"},
      {"a1 FETCH 1 BODY.PEEK", "BAD a1: expected a section"},
      {"a1 FETCH 1 BODY[MIME]", "BAD a1: bad section"},
      {"a1 FETCH 1 BODY[0]", "BAD a1: expected a number above zero"},
      {"a1 FETCH 1 BODY[1.]", "BAD a1: bad section"},
      {"a1 FETCH 1 BODY[HEADER", "BAD a1: bad section"},
      {"a1 FETCH 1 BODY[HEADER.FIELDS]", "BAD a1: expected a space"},
      {"a1 FETCH 1 BODY[HEADER.FIELDS ()]", "BAD a1: expected a string or an atom"},
      {"a1 FETCH 1 BODY[]<0.0>", "BAD a1: expected a number above zero"},
      {"a1 FETCH 1 BODY[]<5>", "BAD a1: bad partial"},
      {"a1 FETCH 1 MODSEQ", "BAD a1: unknown fetch item"},
      {"a1 STORE 1 FLAGS (\\Recent)", "BAD a1: unknown system flag"},
      {"a1 STORE 1 FLAGS (\\*)", "BAD a1: bad flag"},
      {"a1 STORE 1 +FLAG (\\Seen)", "BAD a1: expected FLAGS"},
      {"a1 STORE 1 FLAGS (\\Seen", "BAD a1: bad flag list"},
      {"a1 STORE 1 FLAGS", "BAD a1: expected a space"},
      {"a1 COPY 1", "BAD a1: expected a space"},
      {"a1 SEARCH", "BAD a1: expected a space"},
      {"a1 SEARCH FOO", "BAD a1: unknown search key"},
      {"a1 SEARCH SINCE 31-Feb-2026", "BAD a1: bad date"},
      {"a1 SEARCH SINCE 1-Foo-2026", "BAD a1: bad month"},
      {"a1 SEARCH SINCE 1-Feb-26", "BAD a1: bad date"},
      {"a1 SEARCH SINCE \"1-Feb-2026", "BAD a1: bad date"},
      {"a1 SEARCH OR SEEN", "BAD a1: expected a space"},
      {"a1 SEARCH (SEEN", "BAD a1: bad search group"},
      {"a1 SEARCH ()", "BAD a1: expected a search key"},
      {"a1 SEARCH LARGER x", "BAD a1: expected a number"},
      {"a1 SEARCH CHARSET", "BAD a1: expected a space"},
      {"a1 ID", "BAD a1: expected a space"},
      {"a1 ID (\"name\")", "BAD a1: expected a space"},
      {"a1 ID (name \"x\")", "BAD a1: expected a string"},
      {"a1 ENABLE", "BAD a1: expected a space"},
  };
  check_table(cases, std::size(cases));
}

TEST(ImapParse, NestingIsBounded) {
  // The parentheses are balanced, so depth is the only thing wrong with this input. The limit
  // protects the stack, as both the parser's tree and key_text nest one level for each group.
  const std::string deep = std::string(200, '(') + "ALL" + std::string(200, ')');
  EXPECT_EQ("BAD a: search nested too deeply", parsed("a SEARCH " + deep));
  std::string nots;
  // NOT nests without any parentheses, so a count of open groups alone would let this chain
  // through.
  for (int i = 0; i < 200; ++i) nots += "NOT ";
  EXPECT_EQ("BAD a: search nested too deeply", parsed("a SEARCH " + nots + "SEEN"));
  const std::string fine = std::string(60, '(') + "ALL" + std::string(60, ')');
  // 60 levels must still be accepted, which places the limit between 60 and 200. The first
  // character is enough to tell: success starts with the tag "a", refusal with the "B" of BAD.
  EXPECT_EQ('a', parsed("a SEARCH " + fine)[0]);
}

// ---- What real clients send --------------------------------------------------------------

TEST(ImapParse, ClientSequencesAllParse) {
  // Only acceptance is checked here; the tables above check what comes out. Each line is parsed on
  // its own, so repeated tags do not matter, and none ends in CRLF because the reader removes that
  // before a command reaches the parser.
  static const char* const lines[] = {
      // Thunderbird
      "1 capability",
      "2 ID (\"name\" \"Thunderbird\" \"version\" \"115.3.1\")",
      "3 authenticate PLAIN",
      "3 login \"joe@zarneo.example\" \"secret\"",
      "4 namespace",
      "5 list \"\" \"*\"",
      "6 lsub \"\" \"*\"",
      "7 select \"INBOX\"",
      "8 UID fetch 1:* (FLAGS)",
      "9 UID fetch 1:4 (UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (From To Cc Bcc Subject "
      "Date Message-ID Priority X-Priority References Newsgroups In-Reply-To Content-Type "
      "Reply-To)])",
      "10 UID fetch 3 (UID RFC822.SIZE BODY.PEEK[]<0.32768>)",
      "11 UID fetch 3 (UID RFC822.SIZE BODY.PEEK[]<32768.32768>)",
      "12 UID fetch 3 (BODYSTRUCTURE)",
      "13 UID fetch 3 (UID RFC822.SIZE BODY.PEEK[2.MIME] BODY.PEEK[2])",
      "14 IDLE",
      "15 UID fetch 4:* (FLAGS)",
      "16 uid store 3 +Flags (\\Seen)",
      "17 uid store 3 +Flags (\\Deleted)",
      "18 expunge",
      "19 logout",
      // Thunderbird Android / K-9
      "2 AUTHENTICATE PLAIN AGpvZUB6YXJuZW8uZXhhbXBsZQBzZWNyZXQ=",
      "3 EXAMINE \"INBOX\"",
      "4 UID SEARCH 1:25 SINCE 01-Dec-2026 NOT DELETED",
      "5 UID SEARCH 1:25 NOT DELETED",
      "6 UID FETCH 4,2,3 (UID INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (date subject "
      "from content-type to cc reply-to message-id references in-reply-to X-K9mail-Identity "
      "Chat-Version)])",
      "7 UID FETCH 4 (UID BODYSTRUCTURE)",
      "8 UID FETCH 4 (UID BODY.PEEK[TEXT]<0.4096>)",
      "9 UID FETCH 4 (UID BODY.PEEK[1.1])",
      "10 SEARCH UNSEEN NOT DELETED",
      "11 UID FETCH 1:* (UID FLAGS)",
      "12 UID STORE 4 +FLAGS.SILENT (\\Deleted)",
      "13 UID EXPUNGE 4",
      // FairEmail
      "14 SEARCH SINCE 1-Nov-2026",
      "15 UID FETCH 1:5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)",
      "16 UID FETCH 5 (BODY.PEEK[HEADER])",
      // neomutt
      "a0000 CAPABILITY",
      "a0001 ENABLE UTF8=ACCEPT",
      "a0002 SELECT \"INBOX\"",
      "a0003 FETCH 1:3 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM "
      "SENDER SUBJECT TO CC MESSAGE-ID REFERENCES CONTENT-TYPE CONTENT-DESCRIPTION IN-REPLY-TO "
      "REPLY-TO LINES LIST-POST X-LABEL X-ORIGINAL-TO)])",
      "a0004 UID FETCH 1:5 (UID FLAGS)",
      "a0005 UID FETCH 2 BODY.PEEK[]",
      "a0006 UID STORE 3 +FLAGS.SILENT (\\Deleted)",
      "a0007 STATUS \"INBOX\" (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)",
      "a0008 EXPUNGE",
      // mbsync
      "3 NAMESPACE",
      "4 LIST \"\" \"INBOX*\"",
      "5 UID FETCH * (UID)",
      "6 UID FETCH 1:100 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (X-TUID MESSAGE-ID)])",
      "7 UID FETCH 3 (FLAGS INTERNALDATE BODY.PEEK[])",
      "8 UID STORE 3 +FLAGS.SILENT (\\Deleted \\Seen)",
      "9 UID EXPUNGE 3",
      "10 CLOSE",
      // offlineimap3
      "EKHF3 EXAMINE INBOX",
      "EKHF4 FETCH 1:* (FLAGS UID INTERNALDATE)",
      "EKHF5 UID FETCH 5 (BODY.PEEK[])",
      "EKHF6 UID STORE 5 +FLAGS (\\Seen)",
      // fetchmail
      "A0004 SEARCH UNSEEN",
      "A0005 FETCH 1:2 RFC822.SIZE",
      "A0006 FETCH 1 RFC822.HEADER",
      "A0007 FETCH 1 BODY.PEEK[TEXT]",
      "A0008 STORE 1 +FLAGS (\\Seen \\Deleted)",
      // getmail6
      "NLBC3 FETCH 1:3 (UID RFC822.SIZE)",
      "NLBC4 UID FETCH 6:* (UID RFC822.SIZE)",
      // Python imaplib
      "JLOB1 CAPABILITY",
      "JLOB2 LOGIN joe \"pass word\"",
      "JLOB2 LOGIN joe {9}\r\npass word",
      "JLOB3 SELECT INBOX",
      "JLOB4 SEARCH ALL",
      "JLOB5 FETCH 1 (RFC822)",
      "JLOB6 LOGOUT",
      // curl
      "A002 LOGIN joe secret",
      "A002 AUTHENTICATE PLAIN AGpvZQBzZWNyZXQ=",
      "A003 SELECT INBOX",
      "A004 UID FETCH 1 BODY[]",
      "A005 LIST \"\" *",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    imap_command_t cmd;
    imap_parse_error_t err;
    EXPECT_EQ(0, imap_parse(line, &cmd, &err)) << err.reason;
  }
  // DONE, which ends IDLE, has no tag and so cannot go through imap_parse. The match ignores case
  // but covers the whole line: a trailing space or a tag in front makes it fail.
  EXPECT_TRUE(imap_is_done("DONE"));
  EXPECT_TRUE(imap_is_done("done"));
  EXPECT_FALSE(imap_is_done("DONE "));
  EXPECT_FALSE(imap_is_done("a DONE"));
}

// ---- The reader --------------------------------------------------------------------------

// The events of input fed in pieces of chunk bytes (0: all at once), one word each:
// "CMD<text>", "+", "LONG<tag NAME>", "BIG<tag NAME>".
std::vector<std::string> events(std::string_view input, std::size_t chunk,
                                imap_reader_limits_t limits = {}) {
  // One reader serves the whole input, so state carried from one piece or command to the next is
  // tested too.
  imap_reader_t r(limits);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < input.size()) {
    // The last piece is cut to what is left. With chunk 0 the outer loop runs once over the full
    // input.
    const std::size_t n = chunk == 0 ? input.size() - at : std::min(chunk, input.size() - at);
    std::size_t done = 0;
    while (done < n) {
      // feed() stops at the first event and leaves the rest of the piece unread, so the inner loop
      // offers that rest again until the piece is used up.
      imap_feed_t f = r.feed(input.data() + at + done, n - done);
      EXPECT_GT(f.used, 0u);
      // EXPECT_GT only records the failure. Without this return, a reader that takes nothing would
      // loop here forever.
      if (f.used == 0) return out;
      done += f.used;
      // Checked after each feed and before take(), so it covers the moments when the most text is
      // held: a full line plus the larger of the two literal caps.
      EXPECT_LE(r.held(),
                limits.line_max + std::max(limits.literal_max, limits.append_literal_max) + 1);
      switch (f.event) {
        case IMAP_EVENT_NONE:
          // No event means the reader wants more input, so it must have taken all it was given;
          // stopping early without a reason is a failure.
          EXPECT_EQ(done, n);
          break;
        case IMAP_EVENT_COMMAND:
          out.push_back("CMD<" + r.take() + ">");
          break;
        case IMAP_EVENT_CONTINUE:
          out.push_back("+");
          break;
        case IMAP_EVENT_LINE_TOO_LONG:
          // The tag and name survive although the line was dropped, so that the server can answer
          // it. The name is folded to upper case and skips a UID prefix: "a1 uid fetch" gives
          // LONG<a1 FETCH>. With no command found both are empty, LONG< >.
          out.push_back("LONG<" + r.refused_tag() + " " + r.refused_name() + ">");
          break;
        case IMAP_EVENT_LITERAL_TOO_BIG:
          out.push_back("BIG<" + r.refused_tag() + " " + r.refused_name() + ">");
          break;
      }
    }
    at += n;
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Every chunking gives the same events as feeding everything at once.
std::string read_all(std::string_view input, imap_reader_limits_t limits = {}) {
  // The result for the input in one piece is the reference; the caller compares only this with its
  // expected text.
  const std::string whole = joined(events(input, 0, limits));
  // A size of 1 splits at each byte, between CR and LF and inside a {5+} marker too. The larger
  // sizes mix splits with several events inside one piece.
  for (std::size_t chunk : {1, 2, 3, 5, 7, 64}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(whole, joined(events(input, chunk, limits)));
  }
  return whole;
}

TEST(ImapReader, LinesAndLiteralsAtEveryByteBoundary) {
  // Each {n} yields a "+" and each {n+} none. The final line end is dropped, but the one after a
  // marker stays and is always written as CRLF: in the row with bare LFs, "{3+}" and LF become
  // "{3+}\r\n", then x, LF, y are the three bytes. A marker counts only directly before a line
  // end, so "{3}x" is plain text.
  static const parse_case cases[] = {
      {"a NOOP\r\n", "CMD<a NOOP>"},
      {"a NOOP\n", "CMD<a NOOP>"},  // a bare LF ends a line too
      {"a NOOP\r\nb LOGOUT\r\n", "CMD<a NOOP> CMD<b LOGOUT>"},
      {"\r\n", "CMD<>"},
      {"a NOOP\r", ""},             // not yet complete
      {"a X\r\r\n", "CMD<a X\r>"},  // only one CR belongs to the line end
      {"a LOGIN {3}\r\njoe {6}\r\nse\r\ncr\r\n", "+ + CMD<a LOGIN {3}\r\njoe {6}\r\nse\r\ncr>"},
      {"a LOGIN {3+}\r\njoe {6+}\r\nse\r\ncr\r\n", "CMD<a LOGIN {3+}\r\njoe {6+}\r\nse\r\ncr>"},
      {"a LOGIN {3+}\nx\ny {1+}\r\n\n\n", "CMD<a LOGIN {3+}\r\nx\ny {1+}\r\n\n>"},
      {"a LOGIN {0}\r\n {0+}\r\n\r\n", "+ CMD<a LOGIN {0}\r\n {0+}\r\n>"},
      {"a X {3}\r\n{3}\r\n", "+ CMD<a X {3}\r\n{3}>"},  // a literal's bytes are never a marker
      {"a X {3}x\r\nb NOOP\r\n", "CMD<a X {3}x> CMD<b NOOP>"},
      {"a X {3 }\r\n", "CMD<a X {3 }>"},
      {"a X {+}\r\n", "CMD<a X {+}>"},
      {"a X {}\r\n", "CMD<a X {}>"},
      {"a X {3}\r \r\n", "CMD<a X {3}\r >"},
      {"a APPEND INBOX {5}\r\n", "+"},  // waits for the literal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, read_all(c.in));
  }
}

TEST(ImapReader, StopsAtEachEvent) {
  imap_reader_t r;
  const std::string in = "a LOGIN {3}\r\njoe x\r\nb NOOP\r\n";
  imap_feed_t f = r.feed(in.data(), in.size());
  EXPECT_EQ(IMAP_EVENT_CONTINUE, f.event);
  // "a LOGIN " is 8 bytes, {3} is 3 and CRLF is 2. The reader must stop right there, so that the
  // caller can send its "+" before going on.
  EXPECT_EQ(13u, f.used);
  // The bytes not counted in used were not kept by the reader, so the caller has to pass them
  // again. The rest of this command, "joe x" with CRLF, is 7 bytes and ends at offset 20.
  f = r.feed(in.data() + 13, in.size() - 13);
  EXPECT_EQ(IMAP_EVENT_COMMAND, f.event);
  EXPECT_EQ("a LOGIN {3}\r\njoe x", r.take());
  // Once the command is taken the reader holds no half-read input, although more bytes are waiting
  // with the caller.
  EXPECT_TRUE(r.idle());
  f = r.feed(in.data() + 20, in.size() - 20);
  EXPECT_EQ(IMAP_EVENT_COMMAND, f.event);
  EXPECT_EQ(in.size() - 20, f.used);
  EXPECT_EQ("b NOOP", r.take());
}

TEST(ImapReader, PlainLineTakesNoLiteral) {
  imap_reader_t r;
  // Has to be called before the line is fed. Without it, {5} at the line end would ask for a
  // continuation and the next five bytes would be taken as a literal.
  r.next_line_plain();
  const std::string in = "{5}\r\nb NOOP {1}\r\n";
  imap_feed_t f = r.feed(in.data(), in.size());
  EXPECT_EQ(IMAP_EVENT_COMMAND, f.event);
  EXPECT_EQ("{5}", r.take());
  f = r.feed(in.data() + f.used, in.size() - f.used);
  EXPECT_EQ(IMAP_EVENT_CONTINUE, f.event);  // only the one line was plain
}

TEST(ImapReader, LimitsRefuseWithoutHoldingTheBytes) {
  // Caps small enough to cross by one byte: 32 for a line, 16 for the literals of an ordinary
  // command, 24 for those of APPEND. Each refusal is followed by a NOOP where possible, which
  // shows that the reader found the true start of the next command.
  imap_reader_limits_t small;
  small.line_max = 32;
  small.literal_max = 16;
  small.append_literal_max = 24;
  // 17 bytes and 100 more make 117, far over the 32 allowed.
  const std::string long_line = "a1 uid fetch 1:* " + std::string(100, 'x');
  // Full of text that looks like line ends, markers and a command. A reader that scanned the
  // skipped literal instead of counting it would report "c NOOP" as a command. Its size goes into
  // the marker from big.size(), so the two cannot drift apart.
  const std::string big = std::string(990, 'y') + "\r\n{5}\r\nc NOOP\r\n{2+}\r\nzz";
  // The sums behind the rows: 8 + 19 + 4 bytes and a CRLF make 33, one over the line cap, while 18
  // u's make exactly 32. For APPEND, 4 + 21 = 25 is over 24; for LOGIN, 8 + 9 = 17 is over 16
  // although each literal would fit alone.
  static const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {long_line + "\r\nb NOOP\r\n", "LONG<a1 FETCH> CMD<b NOOP>"},
      {std::string(32, 'z') + "\r\n",
       "CMD<"
       "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
       ">"},
      {std::string(33, 'z') + "\r\n", "LONG< >"},
      // A literal line end counts: the text with its CRLF would be 33 bytes.
      // The client waits for a "+" that does not come, so "x" would be a command of its own.
      {"a LOGIN " + std::string(19, 'u') + " {1}\r\nx\r\n", "LONG<a LOGIN> CMD<x>"},
      {"a LOGIN " + std::string(18, 'u') + " {1}\r\nx\r\n",
       "+ CMD<a LOGIN uuuuuuuuuuuuuuuuuu {1}\r\nx>"},
      // A long line's literals are skipped with it, synchronising ones never announced.
      {long_line + " {5+}\r\n{9}\r\n {4}\r\nb NOOP\r\n", "LONG<a1 FETCH> CMD<b NOOP>"},
      // A synchronising literal over the cap ends its command at once: no "+".
      {"t APPEND INBOX {25}\r\nb NOOP\r\n", "BIG<t APPEND> CMD<b NOOP>"},
      {"t X {17}\r\nb NOOP\r\n", "BIG<t X> CMD<b NOOP>"},
      // APPEND's literal is a message, with a cap of its own (for all its literals too).
      {"t APPEND Sent {24+}\r\n" + std::string(24, 'm') + "\r\n",
       "CMD<t APPEND Sent {24+}\r\nmmmmmmmmmmmmmmmmmmmmmmmm>"},
      {"t uid APPEND {4+}\r\nSent {21+}\r\n" + std::string(21, 'm') + "\r\nb NOOP\r\n",
       "BIG<t APPEND> CMD<b NOOP>"},
      {"t X {99999999999999999999999}\r\nb NOOP\r\n", "BIG<t X> CMD<b NOOP>"},
      // A non-synchronising one is skipped, CRLFs and markers in it included.
      {"t APPEND INBOX {" + std::to_string(big.size()) + "+}\r\n" + big + "\r\nb NOOP\r\n",
       "BIG<t APPEND> CMD<b NOOP>"},
      {"t APPEND INBOX {16+}\r\n" + std::string(16, 'm') + "\r\n",
       "CMD<t APPEND INBOX {16+}\r\nmmmmmmmmmmmmmmmm>"},
      // The cap is for all literals of a command together.
      {"t LOGIN {8+}\r\n12345678 {9+}\r\n123456789\r\nb NOOP\r\n", "BIG<t LOGIN> CMD<b NOOP>"},
      {"t LOGIN {8}\r\n12345678 {9}\r\nb NOOP\r\n", "+ BIG<t LOGIN> CMD<b NOOP>"},
  };
  for (const auto& c : cases) {
    // Some inputs are over a thousand bytes long, so only the start names the row.
    SCOPED_TRACE(c.in.substr(0, 60));
    // Going through read_all checks each refusal at all chunk sizes, as the bytes to skip may be
    // spread over many feeds.
    EXPECT_EQ(c.out, read_all(c.in, small));
  }
}

TEST(ImapReader, EndlessInputStaysWithinTheLimits) {
  imap_reader_limits_t limits;
  limits.line_max = 1024;
  limits.literal_max = 1024;
  imap_reader_t r(limits);
  const std::string junk(4096, 'j');
  // About four million bytes without a line end. No event may come, since the line is refused only
  // once it has ended, and the text held must stop growing at line_max.
  for (int i = 0; i < 1000; ++i) {
    imap_feed_t f = r.feed(junk.data(), junk.size());
    ASSERT_EQ(IMAP_EVENT_NONE, f.event);
    ASSERT_LE(r.held(), 1024u);
  }
  // The first CRLF ends the junk line and brings its refusal. The next line announces a literal of
  // four thousand million bytes, far above the cap, which the client would send without waiting.
  const std::string skip = "\r\na {4000000000+}\r\n";
  imap_feed_t f = r.feed(skip.data(), skip.size());
  EXPECT_EQ(IMAP_EVENT_LINE_TOO_LONG, f.event);
  f = r.feed(skip.data() + f.used, skip.size() - f.used);
  // The oversized literal is not reported yet: the reader first counts off its bytes. The loop
  // below feeds some four million of them, well short of the announced size, so it stays in that
  // state and must hold nothing.
  EXPECT_EQ(IMAP_EVENT_NONE, f.event);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(IMAP_EVENT_NONE, r.feed(junk.data(), junk.size()).event);
    ASSERT_EQ(0u, r.held());
  }
}

// A whole session as the reader gets it, then each command through the parser.
TEST(ImapReader, ClientSessionInPiecesParses) {
  // Mixes what a connection may carry: both kinds of literal, one inside a header field list, a
  // line ended by LF alone, and the untagged DONE after IDLE. {18} is the length of the user name
  // that follows it.
  const std::string session =
      "1 capability\r\n"
      "2 LOGIN {18}\r\njoe@zarneo.example {6+}\r\nsecret\r\n"
      "3 select INBOX\n"
      "4 UID fetch 1:* (FLAGS BODY.PEEK[HEADER.FIELDS ({4}\r\nFrom To)])\r\n"
      "5 IDLE\r\nDONE\r\n"
      "6 UID STORE 1 +FLAGS.SILENT (\\Deleted)\r\n"
      "7 UID EXPUNGE 1\r\n"
      "8 LOGOUT\r\n";
  const std::vector<std::string> got = events(session, 1);
  // The byte-by-byte events must equal those from the other chunk sizes as well.
  EXPECT_EQ(joined(got), read_all(session));
  static const char* const expected[] = {
      "1 CAPABILITY",
      "2 LOGIN <joe@zarneo.example><secret>",
      "3 SELECT <INBOX>",
      "4 UID FETCH 1:* [FLAGS BODY.PEEK[HEADER.FIELDS (From To)]]",
      "5 IDLE",
      "DONE",
      "6 UID STORE 1 +FLAGS.SILENT[\\Deleted]",
      "7 UID EXPUNGE 1",
      "8 LOGOUT",
  };
  // A second pass with a fresh reader, now offering all remaining bytes each time, so that the
  // parser gets exactly the text that take() returns.
  imap_reader_t r;
  std::size_t at = 0, k = 0;
  while (at < session.size()) {
    imap_feed_t f = r.feed(session.data() + at, session.size() - at);
    at += f.used;
    // A continuation needs no action here, because the literal's bytes are already next in the
    // session. A real server would have to send its "+" at this point.
    if (f.event != IMAP_EVENT_COMMAND) continue;
    // Stops the test before expected is read past its end if the reader splits the input into too
    // many commands.
    ASSERT_LT(k, std::size(expected));
    const std::string text = r.take();
    // DONE is compared as it stands; parsed() would take it for a tag and answer that the command
    // is missing.
    EXPECT_EQ(expected[k], imap_is_done(text) ? text : parsed(text));
    ++k;
  }
  // Catches the opposite case, where commands are missing at the end and the loop just finishes
  // early.
  EXPECT_EQ(std::size(expected), k);
  // One for {18} and one for {4}; the {6+} literal must not add a third.
  EXPECT_EQ(2, std::count(got.begin(), got.end(), "+"));
}

// ---- Sequence sets -----------------------------------------------------------------------

TEST(ImapSeqset, ResolvesAgainstTheLargestNumber) {
  // The result is sorted, overlapping and touching ranges are joined, and all is cut to star:
  // 3,1,2,7:8,9 gives 1-3 and 7-9. For 20:* with star 10 the ends are 20 and 10, swapped to 10-20
  // and cut to 10-10, with beyond set for the 20. The last row joins ranges next to the largest
  // number, where adding 1 would wrap to 0.
  static const struct {
    const char* set;
    std::uint32_t star;
    const char* ranges;
    bool beyond;
  } cases[] = {
      {"1:*", 10, "1-10", false},
      {"*", 10, "10-10", false},
      {"*:4", 10, "4-10", false},
      {"5:3", 10, "3-5", false},
      {"3,1,2,7:8,9", 10, "1-3 7-9", false},
      {"1:4,2:6,10", 10, "1-6 10-10", false},
      {"8:12", 10, "8-10", true},
      {"11", 10, "", true},
      {"20:*", 10, "10-10", true},  // the highest UID is in n:* even when n is above it
      {"1:*", 0, "", true},         // an empty mailbox has no 1
      {"4294967295:1", 4294967295u, "1-4294967295", false},
      {"4294967295,1:4294967294", 4294967295u, "1-4294967295", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    auto set = imap_parse_seqset(c.set);
    // ASSERT and not EXPECT, as the optional is dereferenced below.
    ASSERT_TRUE(set.has_value());
    bool beyond = false;
    std::string got;
    for (const imap_range_t& r : imap_seqset_resolve(*set, c.star, &beyond))
      got += (got.empty() ? "" : " ") + std::to_string(r.first) + "-" + std::to_string(r.last);
    EXPECT_EQ(c.ranges, got);
    EXPECT_EQ(c.beyond, beyond);
    // Checks the two ways of answering against each other for numbers up to 12, two past the star
    // of 10. The rows with a star of 4294967295 are left out of this loop.
    for (std::uint32_t n = 1; n <= 12 && c.star < 100; ++n) {
      bool in = false;
      for (const imap_range_t& r : imap_seqset_resolve(*set, c.star))
        in |= n >= r.first && n <= r.last;
      // The n <= c.star term mirrors the cut made by imap_seqset_resolve: for 8:12 with star 10,
      // the numbers 11 and 12 must count as outside.
      EXPECT_EQ(in, n <= c.star && imap_seqset_contains(*set, n, c.star)) << n;
    }
  }
  // The whole text must be a set: zero, an open range, a trailing comma, a third number and even a
  // trailing space make it fail.
  for (const char* bad : {"", "0", "1:", ":2", "1,", "1:2:3", "a", "1 ", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(imap_parse_seqset(bad).has_value());
  }
}

// ---- Rendering ---------------------------------------------------------------------------

TEST(ImapOutput, StringsAsAtomsQuotedOrLiterals) {
  using namespace std::string_literals;
  // The inputs are std::string with the s suffix because one holds a NUL, at which a plain C
  // string would end. An nstring is never a bare atom, since there NIL means no value, so the text
  // "NIL" has to be quoted; an astring has no such reading and may write it bare. 8-bit bytes,
  // line ends and NUL force a literal, counted in bytes: "caf\xc3\xa9" is {5}.
  static const struct {
    std::string in;
    std::string astring;
    std::string nstring;
  } cases[] = {
      {"INBOX", "INBOX", "\"INBOX\""},
      {"", "\"\"", "\"\""},
      {"a b", "\"a b\"", "\"a b\""},
      {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
      {"a]b", "a]b", "\"a]b\""},
      {"%*(){", "\"%*(){\"", "\"%*(){\""},
      {"caf\xc3\xa9", "{5}\r\ncaf\xc3\xa9", "{5}\r\ncaf\xc3\xa9"},
      {"a\r\nb", "{4}\r\na\r\nb", "{4}\r\na\r\nb"},
      {"a\0b"s, "{3}\r\na\0b"s, "{3}\r\na\0b"s},
      {"NIL", "NIL", "\"NIL\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.astring, imap_astring(c.in));
    EXPECT_EQ(c.nstring, imap_nstring(c.in));
  }
  // Only an absent value gives the bare NIL; an empty string gives a pair of quotes.
  EXPECT_EQ("NIL", imap_nstring(std::nullopt));
  EXPECT_EQ('"', imap_quote(std::string(IMAP_QUOTED_MAX, 'x'))[0]);
  // One size past the quoted form must switch to a literal even for harmless text. The 1025 is
  // written out, so this line holds only while IMAP_QUOTED_MAX is below it.
  EXPECT_EQ("{1025}\r\n" + std::string(1025, 'x'), imap_quote(std::string(1025, 'x')));
}

// What the renderers write, the parser reads back as it was.
TEST(ImapOutput, RenderedStringsParseBack) {
  // Holds NUL, CR, LF, the quote, the backslash and all 8-bit values at once, so an error in
  // choosing the form or counting the bytes shows up here.
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "joe", "", "p a s s", "\"\\", "x]y", all_bytes, std::string(3000, 'q'), "\r\n", "{3}"};
  for (const std::string& user : cases) {
    // The second round puts the difficult string in both places, which checks that parsing resumes
    // correctly after the first one, directly behind a literal for instance.
    for (const std::string& pass : {std::string("pw"), user}) {
      imap_command_t cmd;
      imap_parse_error_t err;
      ASSERT_EQ(0,
                imap_parse("t LOGIN " + imap_astring(user) + " " + imap_astring(pass), &cmd, &err))
          << err.reason;
      // std::get throws if the parser chose another kind of arguments, which fails the test.
      const auto& a = std::get<imap_login_args_t>(cmd.args);
      EXPECT_EQ(user, a.user);
      EXPECT_EQ(pass, a.password);
    }
  }
}

TEST(ImapOutput, FlagListsDatesAndBase64) {
  EXPECT_EQ("()", imap_flag_list({}));
  EXPECT_EQ("(\\Seen $Forwarded)", imap_flag_list({"\\Seen", "$Forwarded"}));

  // t is in UTC seconds and zone in minutes east of it. 837596665 is 09:44:25 UTC, so -420 minutes
  // gives 02:44:25 local time. Adding one minute to 1735689599 moves day, month and year at once,
  // and -1 checks a time before 1970, where division must round down.
  static const struct {
    std::time_t t;
    int zone;
    const char* out;
  } dates[] = {
      {0, 0, "\"01-Jan-1970 00:00:00 +0000\""},
      {837596665, -420, "\"17-Jul-1996 02:44:25 -0700\""},
      {1709164800, 330, "\"29-Feb-2024 05:30:00 +0530\""},
      {1735689599, 0, "\"31-Dec-2024 23:59:59 +0000\""},
      {1735689599, 1, "\"01-Jan-2025 00:00:59 +0001\""},
      {-1, 0, "\"31-Dec-1969 23:59:59 +0000\""},
  };
  for (const auto& d : dates) {
    SCOPED_TRACE(d.out);
    EXPECT_EQ(d.out, imap_internaldate(d.t, d.zone));
    // The APPEND parser reads the same text back to the same moment.
    imap_command_t cmd;
    imap_parse_error_t err;
    ASSERT_EQ(0, imap_parse(std::string("t APPEND INBOX ") + d.out + " {0}\r\n", &cmd, &err))
        << err.reason;
    const auto& a = std::get<imap_append_args_t>(cmd.args);
    ASSERT_TRUE(a.date.has_value());
    // The zone is taken off again: 05:30:00 +0530 must come back as midnight UTC, the t the row
    // started from.
    EXPECT_EQ(d.t, imap_datetime_to_time(*a.date));
    // The date in the text is the local one, so the zone is added before asking for the day. For
    // the +0001 row that is 1735689599 + 60, already 1 January 2025.
    EXPECT_EQ(a.date->date, imap_date_of(d.t + d.zone * 60));
  }

  // The login row gives an explicit length of 11 (1 + 3 + 1 + 6), because its bytes start with
  // NUL. Empty input decodes to an empty string, which is distinct from the nullopt for malformed
  // text: padding of the wrong length, padding followed by more data, or a character outside the
  // alphabet.
  static const struct {
    const char* in;
    std::optional<std::string> out;
  } b64[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"AGpvZQBzZWNyZXQ=", std::string("\0joe\0secret", 11)},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg=", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9*", std::nullopt},
  };
  for (const auto& b : b64) {
    SCOPED_TRACE(b.in);
    EXPECT_EQ(b.out, imap_base64_decode(b.in));
  }
}

}  // namespace
