// zarneo_utils.h - the webmail backend's web work: the login, the reading of the inbox and the
// deletion at QUIT.
//
// Each call runs in the POP3 worker thread of its session and touches only that session's
// records (free_session aside, which locks the login cache). No lock is held while it waits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "popstate.h"

// Fixed hosts of the web site: the home page, and the label of the webmail servers
// ("wpop" + 1..21 + the domain's website suffix).
inline constexpr char zarneo_homepage_host[] = "www.zarneo.example";
inline constexpr char zarneo_server_label[] = "wpop";

// A webmail server number from 1 to 21, each equally likely.
unsigned int zarneo_ultraverystupidloadbalancing();

// 0 logged in (or an attempt had begun), 1 the site refused the name or password, 3 a page
// not fetched, 4 the answer held no session id.
int zarneo_login(popstate_t* state);

// Up to three logins with short growing pauses between them: 0, 3 (refused: at once, after
// the first refusal, which also puts the key under zarneo_penalty_set; or no session id
// three times) or 2 (network failure; no further attempt after a time-out).
int zarneo_login_retry(popstate_t* p);

// Replaces the connection's web login by a fresh one, at most once per command (2 when the
// command has already done so). The mailbox snapshot, its numbering and its deletion marks
// stay. 0, or the code of zarneo_login_retry.
int zarneo_relogin(popstate_t* p);

// Where the regular expression of configuration key first matches in a page (NUL bytes
// taken as blanks), or -1.
long zarneo_page_find(std::string_view page, const char* key);

// Whether a page (or the head of a downloaded message) is the site's session-ended page.
bool zarneo_page_lapsed(std::string_view page);

// What one inbox page shows, read as the configuration says. Pure; any thread.
struct zarneo_page_t {
  std::vector<mail_msg_t> rows;  // the rows in which UIDLREGEX found an id, in page order
  int matched = 0;               // rows the row pattern matched
  int first_unnamed = 0;         // the place (from 1) of the first row without an id; 0: none
  int unnamed = 0;               // rows without an id
  int sizeless = 0;              // rows without digits in their size item
  std::optional<long> count;     // the number of messages it shows (MSGCOUNTREGEX, when set)
  bool ends = false;             // it holds PAGEENDREGEX
  bool ids_inside = false;       // UIDLREGEX matches somewhere in it
  bool cut_short = false;        // no time was left to match its rows: nothing else is set
};

zarneo_page_t zarneo_read_page(const std::string& body);

// Reads the inbox unless it has been read for this login: 0; 2 when a page was not fetched or
// was cut (a page ended by the close of the connection that lacks PAGEENDREGEX, or the first
// page its count); 3 when a page shows that the web session has ended; 4 when a page does not
// read as the configuration says (no row matched although the count, or without MSGCOUNTREGEX
// an id in the page, says there are messages; a row without an id; no count on the first
// page); 5 when the rows do not add up to the count the first page shows. With 4 and 5, and
// with 2 for a cut page, the session's listing_cause says why, as in "UIDLREGEX found no id in
// row 3" or "28 rows but the site lists 30".
int zarneo_list_inbox(popstate_t* state);

// Appends the message rows of one inbox page to the mailbox: 0, 2 when no time was left to
// read them, 4 when a row holds no id (nothing is then appended).
int zarneo_fill_msg(popstate_t* state, const std::string& body);

// Fills m's uidl, size and listed size from the row's UIDL and size items (either may be
// absent); the uidl stays empty when UIDLREGEX finds no id in its item.
void set_msg_size_uidl(mail_msg_t* m, const std::optional<std::string>& size,
                       const std::optional<std::string>& uidl);

// Makes the mailbox ready: 0. A reading that fails part-way (a page not fetched, or cut) is
// read again from the first page, up to three readings with short pauses; a session that has
// ended is replaced by a fresh login (once per command) and read at once; rows that do not add
// up to the count are read again once. 2 when the inbox cannot be read, or the code of a
// failed new login. When the inbox does not read as the configuration says, the code is 2,
// p->failure_text holds "the inbox page does not read as zarneo.cfg says (<cause>)" (the
// configuration file's base name), and the log says so at every verbosity, once per account
// until the cause changes.
int zarneo_list_retry(popstate_t* p);

// The longest address (scheme, host, path and query) of one deletion request.
inline constexpr std::size_t zarneo_delete_url_limit = 8000;

// One deletion request: its path and query, and how many messages it names.
struct zarneo_deletion_t {
  std::string path;
  std::size_t parts;
};

// The deletion requests for the DELMSGCMD parts, in order: each DELETECMD filled with cgiurl,
// id, count and as many parts as keep scheme + host + path under limit bytes (a part too long
// for that on its own goes alone).
std::vector<zarneo_deletion_t> zarneo_delete_batches(const std::string& host, const char* deletecmd,
                                                     const char* cgiurl, const std::string& id,
                                                     int count,
                                                     const std::vector<std::string>& parts,
                                                     std::size_t limit);

// Deletes the marked messages, in as many requests as zarneo_delete_batches cuts them into,
// sent one after the other: 0 (none marked, or every request done), 2 when a request got no
// page or the site's session-ended page even after a fresh login (the requests before it
// stay done: some deleted messages are then not removed).
int zarneo_delete(popstate_t* state);
