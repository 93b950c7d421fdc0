// imap_command.h - one IMAP4rev1 command as a typed record, the parser that makes it from an
// assembled command (imap_reader.h), and sequence sets.
//
// Pure functions on values: any thread may call them. The parser checks syntax only; what a
// command means for a mailbox (which flags exist, whether a number is in range) is the
// caller's to decide.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// ---- Sequence sets -----------------------------------------------------------------------

// '*' in a sequence set: the largest number in use.
constexpr std::uint32_t IMAP_STAR = 0;

// One seq-number or seq-range as written: either end may be IMAP_STAR, and lo > hi is allowed.
struct imap_seq_range_t {
  std::uint32_t lo;
  std::uint32_t hi;
  bool operator==(const imap_seq_range_t&) const = default;
};

struct imap_seqset_t {
  std::vector<imap_seq_range_t> ranges;
  bool operator==(const imap_seqset_t&) const = default;
};

// A range of numbers first..last, first <= last.
struct imap_range_t {
  std::uint32_t first;
  std::uint32_t last;
  bool operator==(const imap_range_t&) const = default;
};

// The numbers of the set as sorted, disjoint, non-adjacent ranges within 1..star, where star
// is what '*' stands for: the message count for sequence numbers, the highest UID for UIDs
// (so that "n:*" with n above the highest UID still holds the highest, as UID sets must).
// Nothing for star 0. *beyond, when given, tells whether the set named a number above star.
std::vector<imap_range_t> imap_seqset_resolve(const imap_seqset_t& set, std::uint32_t star,
                                              bool* beyond = nullptr);

// Whether n is in the set, '*' standing for star.
bool imap_seqset_contains(const imap_seqset_t& set, std::uint32_t n, std::uint32_t star);

// Parses a whole text as a sequence set; nothing when it is not one.
std::optional<imap_seqset_t> imap_parse_seqset(std::string_view text);

// ---- Dates -------------------------------------------------------------------------------

// A calendar date of a SEARCH key ("1-Feb-1994"); compares by year, month, day.
struct imap_date_t {
  int year;
  int month;  // 1..12
  int day;    // 1..31, valid for the month
  auto operator<=>(const imap_date_t&) const = default;
};

// A date-time of APPEND ("17-Jul-1996 02:44:25 -0700").
struct imap_datetime_t {
  imap_date_t date;
  int hour, minute, second;
  int zone_minutes;  // east of UTC, -0700 gives -420
  bool operator==(const imap_datetime_t&) const = default;
};

// ---- Commands ----------------------------------------------------------------------------

enum imap_cmd_e {
  IMAP_CMD_CAPABILITY,
  IMAP_CMD_NOOP,
  IMAP_CMD_LOGOUT,
  IMAP_CMD_STARTTLS,
  IMAP_CMD_AUTHENTICATE,
  IMAP_CMD_LOGIN,
  IMAP_CMD_SELECT,
  IMAP_CMD_EXAMINE,
  IMAP_CMD_CREATE,
  IMAP_CMD_DELETE,
  IMAP_CMD_RENAME,
  IMAP_CMD_SUBSCRIBE,
  IMAP_CMD_UNSUBSCRIBE,
  IMAP_CMD_LIST,
  IMAP_CMD_LSUB,
  IMAP_CMD_STATUS,
  IMAP_CMD_APPEND,
  IMAP_CMD_CHECK,
  IMAP_CMD_CLOSE,
  IMAP_CMD_EXPUNGE,
  IMAP_CMD_SEARCH,
  IMAP_CMD_FETCH,
  IMAP_CMD_STORE,
  IMAP_CMD_COPY,
  IMAP_CMD_MOVE,
  IMAP_CMD_IDLE,
  IMAP_CMD_ID,
  IMAP_CMD_ENABLE,
  IMAP_CMD_NAMESPACE,
  IMAP_CMD_UNSELECT,
  IMAP_CMD_GETQUOTA,
  IMAP_CMD_GETQUOTAROOT,
  IMAP_CMD_SETQUOTA,
};

// The command's name in upper case ("FETCH"), without "UID ".
const char* imap_cmd_name(imap_cmd_e cmd);

struct imap_login_args_t {
  std::string user;
  std::string password;
};

struct imap_authenticate_args_t {
  std::string mechanism;               // upper case
  std::optional<std::string> initial;  // SASL-IR, still Base64; "=" gives an empty text
};

// SELECT, EXAMINE, DELETE, SUBSCRIBE, UNSUBSCRIBE, GETQUOTAROOT; the quota root of GETQUOTA
// and SETQUOTA (whose limits are not kept). A mailbox named INBOX in any case is "INBOX"; every
// other name is as the client gave it (modified UTF-7).
struct imap_mailbox_args_t {
  std::string mailbox;
};

// CREATE, with the special uses asked for (CREATE-SPECIAL-USE: "(USE (\Sent))"), as given.
struct imap_create_args_t {
  std::string mailbox;
  std::vector<std::string> use;
};

struct imap_rename_args_t {
  std::string from;
  std::string to;
};

// LIST and LSUB: the reference and the pattern (with '%' and '*') as given. LIST may also have
// the extended form (RFC 5258): selection options before the reference, several patterns in
// parentheses (the first in pattern, the rest in more_patterns) and return options after them;
// options in upper case.
struct imap_list_args_t {
  std::string reference;
  std::string pattern;
  std::vector<std::string> more_patterns;
  std::vector<std::string> select;
  std::vector<std::string> returns;
};

enum imap_status_item_e {
  IMAP_STATUS_MESSAGES,
  IMAP_STATUS_RECENT,
  IMAP_STATUS_UIDNEXT,
  IMAP_STATUS_UIDVALIDITY,
  IMAP_STATUS_UNSEEN,
  IMAP_STATUS_DELETED,          // QUOTA (RFC 9208): messages marked \Deleted
  IMAP_STATUS_DELETED_STORAGE,  // ... and the KiB an EXPUNGE would free
};

struct imap_status_args_t {
  std::string mailbox;
  std::vector<imap_status_item_e> items;
};

// Flags are texts: system flags in their usual case ("\Seen"), keywords as given.
struct imap_append_args_t {
  std::string mailbox;
  std::vector<std::string> flags;
  std::optional<imap_datetime_t> date;
  std::string message;
};

enum imap_search_key_e {
  IMAP_SEARCH_AND,     // children: every one holds (a parenthesised list, or the whole SEARCH)
  IMAP_SEARCH_OR,      // children: two
  IMAP_SEARCH_NOT,     // children: one
  IMAP_SEARCH_SEQSET,  // set: sequence numbers
  IMAP_SEARCH_UID,     // set: UIDs
  IMAP_SEARCH_ALL,
  IMAP_SEARCH_ANSWERED,
  IMAP_SEARCH_DELETED,
  IMAP_SEARCH_DRAFT,
  IMAP_SEARCH_FLAGGED,
  IMAP_SEARCH_NEW,
  IMAP_SEARCH_OLD,
  IMAP_SEARCH_RECENT,
  IMAP_SEARCH_SEEN,
  IMAP_SEARCH_UNANSWERED,
  IMAP_SEARCH_UNDELETED,
  IMAP_SEARCH_UNDRAFT,
  IMAP_SEARCH_UNFLAGGED,
  IMAP_SEARCH_UNSEEN,
  IMAP_SEARCH_KEYWORD,    // text: the keyword
  IMAP_SEARCH_UNKEYWORD,  // text: the keyword
  IMAP_SEARCH_BCC,        // text: what to look for, in every text key below
  IMAP_SEARCH_BODY,
  IMAP_SEARCH_CC,
  IMAP_SEARCH_FROM,
  IMAP_SEARCH_SUBJECT,
  IMAP_SEARCH_TEXT,
  IMAP_SEARCH_TO,
  IMAP_SEARCH_HEADER,  // field: the header name, text: what to look for
  IMAP_SEARCH_BEFORE,  // date: of INTERNALDATE in every date key
  IMAP_SEARCH_ON,
  IMAP_SEARCH_SINCE,
  IMAP_SEARCH_SENTBEFORE,  // date: of the Date: header in the SENT keys
  IMAP_SEARCH_SENTON,
  IMAP_SEARCH_SENTSINCE,
  IMAP_SEARCH_LARGER,  // number: of octets
  IMAP_SEARCH_SMALLER,
};

struct imap_search_key_t {
  imap_search_key_e kind = IMAP_SEARCH_AND;
  std::string text;
  std::string field;
  imap_date_t date{};
  std::uint32_t number = 0;
  imap_seqset_t set;
  std::vector<imap_search_key_t> children;
};

struct imap_search_args_t {
  std::optional<std::string> charset;  // upper case
  imap_search_key_t key;               // IMAP_SEARCH_AND of the keys given
};

// What a BODY[...] section names after its part numbers.
enum imap_section_text_e {
  IMAP_SECTION_ALL,  // the whole message or part: BODY[] or BODY[1.2]
  IMAP_SECTION_HEADER,
  IMAP_SECTION_HEADER_FIELDS,
  IMAP_SECTION_HEADER_FIELDS_NOT,
  IMAP_SECTION_TEXT,
  IMAP_SECTION_MIME,  // only after part numbers
};

struct imap_section_t {
  std::vector<std::uint32_t> part;  // 1.2.3 gives {1, 2, 3}; empty for the message itself
  imap_section_text_e text = IMAP_SECTION_ALL;
  std::vector<std::string> fields;  // HEADER.FIELDS (.NOT), as given
  bool operator==(const imap_section_t&) const = default;
};

enum imap_fetch_item_e {
  IMAP_FETCH_ENVELOPE,
  IMAP_FETCH_FLAGS,
  IMAP_FETCH_INTERNALDATE,
  IMAP_FETCH_RFC822,
  IMAP_FETCH_RFC822_HEADER,
  IMAP_FETCH_RFC822_SIZE,
  IMAP_FETCH_RFC822_TEXT,
  IMAP_FETCH_BODY,  // BODY without a section: the structure without extension data
  IMAP_FETCH_BODYSTRUCTURE,
  IMAP_FETCH_UID,
  IMAP_FETCH_BODY_SECTION,  // BODY[section]<partial> and BODY.PEEK[...]
};

struct imap_fetch_att_t {
  imap_fetch_item_e item;
  bool peek = false;  // BODY.PEEK: \Seen is not set
  imap_section_t section;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> partial;  // <offset.length>
  bool operator==(const imap_fetch_att_t&) const = default;
};

// ALL, FAST and FULL are given as the items they stand for.
struct imap_fetch_args_t {
  imap_seqset_t set;
  std::vector<imap_fetch_att_t> items;
};

enum imap_store_mode_e { IMAP_STORE_REPLACE, IMAP_STORE_ADD, IMAP_STORE_REMOVE };

struct imap_store_args_t {
  imap_seqset_t set;
  imap_store_mode_e mode = IMAP_STORE_REPLACE;
  bool silent = false;
  std::vector<std::string> flags;
};

// COPY and MOVE.
struct imap_copy_args_t {
  imap_seqset_t set;
  std::string mailbox;
};

// UID EXPUNGE; EXPUNGE has no arguments.
struct imap_expunge_args_t {
  imap_seqset_t set;
};

// ID: nothing for NIL; fields as given, values missing for NIL.
struct imap_id_args_t {
  std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> fields;
};

struct imap_enable_args_t {
  std::vector<std::string> capabilities;  // upper case
};

using imap_args_t =
    std::variant<std::monostate, imap_login_args_t, imap_authenticate_args_t, imap_mailbox_args_t,
                 imap_create_args_t, imap_rename_args_t, imap_list_args_t, imap_status_args_t,
                 imap_append_args_t, imap_search_args_t, imap_fetch_args_t, imap_store_args_t,
                 imap_copy_args_t, imap_expunge_args_t, imap_id_args_t, imap_enable_args_t>;

struct imap_command_t {
  std::string tag;
  imap_cmd_e cmd = IMAP_CMD_NOOP;
  bool uid = false;  // "UID FETCH" and the like
  imap_args_t args;  // the alternative of the command, monostate when it has none
};

// Why a command was refused: a short reason for "BAD", and the tag when one could be read
// (empty otherwise: the reply is then untagged).
struct imap_parse_error_t {
  std::string tag;
  std::string reason;
};

// Parses one command as imap_reader_t assembles it. Returns 0 and fills *cmd, or 1 and fills
// *err.
int imap_parse(std::string_view text, imap_command_t* cmd, imap_parse_error_t* err);

// Whether a line ends IDLE: "DONE" in any case.
bool imap_is_done(std::string_view line);
