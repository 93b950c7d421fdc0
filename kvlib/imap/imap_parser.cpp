// imap_parser.cpp - a recursive-descent parser of IMAP4rev1 commands (with LITERAL+, SASL-IR,
// ID, ENABLE, IDLE, NAMESPACE, UNSELECT, UIDPLUS, MOVE, QUOTA, CREATE-SPECIAL-USE and the
// extended LIST): the command table and every
// command but FETCH and SEARCH. A syntax error throws a local exception that imap_parse turns
// into its error record; nothing escapes.
#include "imap_cursor.h"

using namespace imap_internal;

namespace {

// ---- Flags -------------------------------------------------------------------------------

std::string flag(cursor& c) {
  // A system flag is matched without regard to case and returned in this spelling, so "\seen"
  // becomes "\Seen". A keyword keeps the client's spelling, and a backslash name not listed here
  // is a syntax error.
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
  // "()" is a valid empty list, which has to be caught before the loop, as that needs at least one
  // flag.
  if (c.try_char(')')) return flags;
  do flags.push_back(flag(c));
  while (c.try_char(' '));
  c.expect(')', "bad flag list");
  return flags;
}

// ---- The other commands ------------------------------------------------------------------

imap_args_t parse_none(cursor&) {
  // Reads nothing; whatever follows the command's name is left to the c.end() call in imap_parse.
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
  // A lone "=" is how SASL-IR writes an initial response that is present but empty, as opposed to
  // none being sent.
  if (c.try_char('=')) {
    a.initial = "";
    return a;
  }
  const std::string_view b64 =
      c.run([](unsigned char ch) { return std::isalnum(ch) || ch == '+' || ch == '/'; });
  const std::string_view pad = c.run([](unsigned char ch) { return ch == '='; });
  // Checks only the shape, and the text is kept undecoded. "QQ==" passes with 2 digits and 2 pads,
  // 4 in all.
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

// A parenthesised list of atoms in upper case: "(A B)"; "()" when empty is allowed.
std::vector<std::string> option_list(cursor& c, bool empty_ok) {
  std::vector<std::string> out;
  c.expect('(', "expected a list of options");
  if (empty_ok && c.try_char(')')) return out;
  do out.push_back(upper(c.atom("expected an option")));
  while (c.try_char(' '));
  c.expect(')', "bad list of options");
  return out;
}

// Accepts a name alone or with one USE parameter, as in "CREATE x (USE (\Drafts \Sent))".
imap_args_t parse_create(cursor& c) {
  imap_create_args_t a;
  c.sp();
  a.mailbox = c.mailbox();
  if (!c.try_char(' ')) return a;
  c.expect('(', "expected create parameters");
  if (!c.try_word("USE")) cursor::fail("unknown create parameter");
  c.sp();
  c.expect('(', "expected a list of special uses");
  do {
    c.expect('\\', "expected a special use");
    // Puts back the backslash that expect consumed. The use keeps the client's spelling and is not
    // compared with a list here.
    a.use.push_back("\\" + c.atom("expected a special use"));
  } while (c.try_char(' '));
  c.expect(')', "bad list of special uses");
  c.expect(')', "bad create parameters");
  return a;
}

imap_args_t parse_quota_root(cursor& c) {
  imap_mailbox_args_t a;
  c.sp();
  // A quota root is not a mailbox name, so it is read as a plain astring, though it travels in the
  // mailbox field.
  a.mailbox = c.astring();
  return a;
}

// The limits are parsed for their syntax and then dropped; only the root reaches the command's
// arguments.
imap_args_t parse_setquota(cursor& c) {
  imap_mailbox_args_t a;
  c.sp();
  a.mailbox = c.astring();
  c.sp();
  c.expect('(', "expected a list of limits");
  if (c.try_char(')')) return a;
  do {
    c.atom("expected a resource");
    c.sp();
    c.number(false);
  } while (c.try_char(' '));
  c.expect(')', "bad list of limits");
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
  // Only peeks, because option_list expects to read the "(" itself.
  if (c.peek() == '(') {
    a.select = option_list(c, true);
    c.sp();
  }
  a.reference = c.astring();
  c.sp();
  if (c.try_char('(')) {
    // The first pattern of a list goes to pattern and the others to more_patterns, so a user of
    // the arguments has to look at both.
    a.pattern = c.list_mailbox();
    while (c.try_char(' ')) a.more_patterns.push_back(c.list_mailbox());
    c.expect(')', "bad list of patterns");
  } else {
    a.pattern = c.list_mailbox();
  }
  if (c.try_char(' ')) {
    if (!c.try_word("RETURN")) cursor::fail("expected RETURN");
    c.sp();
    a.returns = option_list(c, true);
  }
  return a;
}

imap_args_t parse_lsub(cursor& c) {
  // Shares LIST's argument type but reads only the two basic fields; select, more_patterns and
  // returns stay as constructed.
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
      {"UNSEEN", IMAP_STATUS_UNSEEN},     {"DELETED", IMAP_STATUS_DELETED},
      {"DELETED-STORAGE", IMAP_STATUS_DELETED_STORAGE},
  };
  imap_status_args_t a;
  c.sp();
  a.mailbox = c.mailbox();
  c.sp();
  c.expect('(', "expected a list of status items");
  // Needs at least one item. Items are kept in the order asked for, repeats included, and an
  // unknown one fails the whole command.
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
  // Flags and date are both optional and are told apart by their first character. Their order is
  // fixed: flags after a date would fail, because only the literal may follow it.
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
  // The sign must be taken before the word, since '+' and '-' may be part of an atom. With
  // neither, mode keeps its initial value.
  if (c.try_char('+'))
    a.mode = IMAP_STORE_ADD;
  else if (c.try_char('-'))
    a.mode = IMAP_STORE_REMOVE;
  const std::string word = upper(c.atom("expected FLAGS"));
  // ".SILENT" is part of the same atom, so the two spellings are compared whole.
  if (word == "FLAGS.SILENT")
    a.silent = true;
  else if (word != "FLAGS")
    cursor::fail("expected FLAGS");
  c.sp();
  // Flags may come in parentheses or bare. Only the parenthesised form can be empty.
  if (c.peek() == '(') {
    a.flags = flag_list(c);
  } else {
    do a.flags.push_back(flag(c));
    while (c.try_char(' '));
  }
  return a;
}

// Serves MOVE as well, whose arguments have the same form.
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
  // From here on fields is set, so "()" gives an empty list while NIL leaves it missing.
  a.fields.emplace();
  c.expect('(', "expected NIL or a list");
  if (c.try_char(')')) return a;
  do {
    // Read into a variable first: two reads within one argument list could run in either order and
    // swap the name with its value.
    std::string field = c.string();
    c.sp();
    a.fields->emplace_back(std::move(field), c.nstring());
  } while (c.try_char(' '));
  c.expect(')', "bad ID list");
  return a;
}

imap_args_t parse_enable(cursor& c) {
  imap_enable_args_t a;
  // Each turn takes a space and a name, so ENABLE with no capability is a syntax error.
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

// The one list of commands, used to find a command by name and to name one by its code. A new
// command needs a row here, and true in the last column only if its parser also suits the UID
// form; EXPUNGE is the exception that imap_parse handles.
const command_info commands[] = {
    {"CAPABILITY", IMAP_CMD_CAPABILITY, parse_none, false},
    {"NOOP", IMAP_CMD_NOOP, parse_none, false},
    {"LOGOUT", IMAP_CMD_LOGOUT, parse_none, false},
    {"STARTTLS", IMAP_CMD_STARTTLS, parse_none, false},
    {"AUTHENTICATE", IMAP_CMD_AUTHENTICATE, parse_authenticate, false},
    {"LOGIN", IMAP_CMD_LOGIN, parse_login, false},
    {"SELECT", IMAP_CMD_SELECT, parse_mailbox, false},
    {"EXAMINE", IMAP_CMD_EXAMINE, parse_mailbox, false},
    {"CREATE", IMAP_CMD_CREATE, parse_create, false},
    {"DELETE", IMAP_CMD_DELETE, parse_mailbox, false},
    {"RENAME", IMAP_CMD_RENAME, parse_rename, false},
    {"SUBSCRIBE", IMAP_CMD_SUBSCRIBE, parse_mailbox, false},
    {"UNSUBSCRIBE", IMAP_CMD_UNSUBSCRIBE, parse_mailbox, false},
    {"LIST", IMAP_CMD_LIST, parse_list, false},
    {"LSUB", IMAP_CMD_LSUB, parse_lsub, false},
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
    {"GETQUOTA", IMAP_CMD_GETQUOTA, parse_quota_root, false},
    {"GETQUOTAROOT", IMAP_CMD_GETQUOTAROOT, parse_mailbox, false},
    {"SETQUOTA", IMAP_CMD_SETQUOTA, parse_setquota, false},
};

// Gives a pointer into the static table, which stays valid, or null for an unknown name.
const command_info* find_command(std::string_view name) {
  for (const auto& i : commands)
    if (iequal(name, i.name)) return &i;
  return nullptr;
}

// Only UID EXPUNGE carries a set. The plain form goes through parse_none under the same command
// code, so cmd->uid must be checked before the arguments are read as a set.
imap_args_t parse_uid_expunge(cursor& c) {
  imap_expunge_args_t a;
  c.sp();
  a.set = c.seqset();
  return a;
}

}  // namespace

// A code without a row gives an empty string, not null.
const char* imap_cmd_name(imap_cmd_e cmd) {
  for (const auto& i : commands)
    if (i.cmd == cmd) return i.name;
  return "";
}

int imap_parse(std::string_view text, imap_command_t* cmd, imap_parse_error_t* err) {
  cursor c(text);
  // Declared outside the try so that the handler can still report the tag when a later part of the
  // line is bad.
  std::string tag;
  try {
    tag = std::string(c.run(tag_char));
    // An empty tag in the error record means that the line had no usable one.
    if (tag.empty()) cursor::fail(c.at_end() ? "empty command line" : "bad tag");
    // A tag ends at a space or the line's end: "r1+ NOOP" has no tag the reply may repeat.
    if (!c.at_end() && c.peek() != ' ') {
      tag.clear();
      cursor::fail("bad tag");
    }
    if (c.at_end()) cursor::fail("missing command");
    c.sp();
    const std::string name = c.atom("expected a command");
    bool uid = false;
    const command_info* info = find_command(name);
    // "UID" has no row of its own, so info is null at this point and is replaced by the command
    // that follows. "UID LOGIN" is found but refused, as its row does not allow the prefix.
    if (iequal(name, "UID")) {
      c.sp();
      info = find_command(c.atom("expected a command after UID"));
      if (info == nullptr || !info->uid) cursor::fail("unknown UID command");
      uid = true;
    }
    if (info == nullptr) cursor::fail("unknown command");
    imap_args_t args = uid && info->cmd == IMAP_CMD_EXPUNGE ? parse_uid_expunge(c) : info->parse(c);
    c.end();
    // cmd is filled only after the whole line has parsed, so a syntax error leaves it untouched.
    // Moving the tag earlier would also leave the handler with nothing to report.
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

// DONE ends an IDLE and comes without a tag, so it cannot go through imap_parse, which would take
// the word for a tag.
bool imap_is_done(std::string_view line) {
  return iequal(line, "DONE");
}

// Reads a set that stands alone, outside a command. A syntax error becomes nullopt here, without
// its reason.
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
