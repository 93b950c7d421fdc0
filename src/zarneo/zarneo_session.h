// zarneo_session.h - the webmail backend's session record, its mail domains, the login key
// and the login cache with its refusal penalty: what both the POP3 operations
// (zarneo_engine.h) and the web steps (zarneo_utils.h) use.
//
// Each session record and its zarneo_other_t belong to one worker thread (and, during a
// download, to the page-fetch thread it waits for); the login cache and the penalty table are
// shared and locked here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libhttp.h"
#include "popstate.h"
#include "zarneo_stream.h"

// One supported mail domain.
struct zarneo_domain_t {
  const char* domainname;  // the part after "@" of the addresses
  const char* website;     // host-name suffix of its webmail servers, beginning with "."
  const char* choice;      // short word sent in the login request
};

// Four domains and a closing row of empty texts.
extern const zarneo_domain_t zarneo_domain[5];

// What a session saw of the site, kept only when a probe asks for it (zarneo_probe.h).
struct zarneo_trace_t {
  std::optional<std::string> login_page;  // the answer to the login request
  std::vector<std::string> inbox_pages;   // every inbox page read, in order
  std::vector<int> rows;                  // rows the row pattern matched on each of them
  int unnamed = 0;                        // rows in which UIDLREGEX found no id
  int sizeless = 0;                       // rows without digits in their size item
  std::optional<long> count;              // the number of messages the first page shows
  int listed = 0;                         // the messages the last reading gave (ids unique)
  std::vector<bool> ended;                // whether each page holds PAGEENDREGEX
  std::string failure;                    // why the last reading failed, as the log says it
};

// The backend's part of a session record. The login is id, webmailserver, referrer and
// cookies (empty texts: none).
struct zarneo_other_t {
  const zarneo_domain_t* domain = nullptr;  // chosen at USER; a row of zarneo_domain
  std::string id;
  std::string webmailserver;
  std::string referrer;
  cookielist_t cookies;
  bool taken = false;               // this connection took its account's cache entry at PASS
  std::uint64_t held = 0;           // ... whose number (session_t) was then this
  prod_cons_t* running = nullptr;   // channel of the RETR or TOP being streamed, if any
  msg_stream_t stream;              // what that answer has passed on so far
  std::string pending;              // received for that answer, not yet passed on
  int answering = 0;                // the number of the message that answer downloads
  bool close_framed = false;        // its download is ended by the close of the connection
  bool html = false;                // its download's Content-Type is text/html
  msg_whole_t whole;                // and then, whether what it received is whole
  bool relogged = false;            // the current command has already logged in afresh
  zarneo_trace_t* trace = nullptr;  // not owned; null unless a probe runs the session
  bool inbox_cut = false;           // the last inbox reading stopped at its page limit
  std::string listing_cause;        // why the last reading did not read as the configuration says
  std::string cause_logged;         // the cause last logged for this account (kept with the login)
  bool keep_login = false;          // a reading failed on a sound web login: QUIT gives it back
};

// A password kept only as a salted digest, compared in constant time.
struct password_seal_t {
  std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 32> digest{};
  bool ok = false;  // false when no digest could be made: it then matches nothing
};

// One cached login: the account's web login and the password that the site took for it.
struct session_t {
  std::string wpop;
  std::string id;
  std::string referrer;
  cookielist_t cl;
  int used = 0;  // 1 while a connection works with it
  password_seal_t password;
  std::uint64_t number = 0;  // changes whenever another password replaces the entry's
  std::string cause_logged;  // see zarneo_other_t
};

// Copies the text of src before the first endchar into dest and returns its length; -1 (dest
// untouched) when src has no endchar.
int get_substr(const char* src, char endchar, std::string* dest);

// The domain row that the text after the first "@" of username names; row 0 by default.
const zarneo_domain_t* get_domain(const char* username);

// The login key of a connection: user, "@", domain name, password (the penalty table's key).
std::string zarneo_login_key(const popstate_t* p);

// The account's name once zarneo_user has read the user name: user, "@", domain name. What
// names the account everywhere (its IMAP store, the instance the route service picks for it).
std::string zarneo_account_name(popstate_t* p);

// The account of a connection, the login cache's key: zarneo_account_name.
std::string zarneo_account_key(const popstate_t* p);

// The connection's backend record; aborts when the session record has none.
zarneo_other_t* zarneo_other(popstate_t* p);

void* zarneo_new_other();
void zarneo_delete_other(void* other);

// Stops and releases the download of an answer that the POP3 side gave up on; its fetch thread
// may still append to the connection's cookies until it has been joined.
void zarneo_stop_download(zarneo_other_t* o);

// ---- The login cache: account (zarneo_account_key) -> session_t ----
//
// One entry per account, holding the password that the site last took for it. A login with
// that password takes the cached web login; one with another password is checked with the
// site by a fresh web login, and when the site takes it, it replaces the entry's password and
// login: the connection that held the entry with the old password no longer holds it
// (zarneo_cache_holds), and the old password finds no cached login any more.

// What zarneo_cache_take found for the connection's account.
enum class zarneo_cache_e {
  reserved,        // nothing cached: the entry is now held, empty, while the connection logs in
  cached,          // a cached login, now moved into the connection, which holds the entry
  in_use,          // another connection holds the entry, with the same password
  other_password,  // the entry holds another password: the connection logs in afresh, holding
                   // nothing, and zarneo_cache_replace follows when the site takes it
};

// Takes the entry of the connection's account, or reserves it. An entry is taken before the
// web login begins, so that a second PASS for it is refused at once, also while the first is
// still logging in: one mailbox never has two sessions.
zarneo_cache_e zarneo_cache_take(popstate_t* p);

// After the site took the connection's password at a fresh login (other_password): the entry
// now holds that password and is held by the connection; whoever held it before no longer
// does, and its old login is dropped. False (nothing changed) when meanwhile another
// connection holds the entry with this same password.
bool zarneo_cache_replace(popstate_t* p);

// Whether the connection holds its account's entry: false once a login with another password
// has replaced it (and for a connection that never took one).
bool zarneo_cache_holds(const popstate_t* p);

// Puts the connection's login back into its account's entry, free for the next connection;
// when another connection holds the entry meanwhile, or another password has replaced the
// connection's, the entry stays as it is and this login goes.
void zarneo_cache_give_back(popstate_t* p);

// Discards the connection's web login, and its cache entry when the connection holds it (or
// the entry is free and holds the connection's password).
void free_session(popstate_t* p);

// Discards the connection's web login but keeps its hold on the account's cache entry, so that
// no other connection gets in while this one logs in afresh.
void zarneo_drop_login(popstate_t* p);

// A password refused by the site is refused again at once, without a web request, for this
// long: the site is spared repeated logins and the client gets its answer at once.
inline constexpr long zarneo_penalty_seconds = 500;

// Remembers that the site refused the login key; whether it did so less than
// zarneo_penalty_seconds ago.
void zarneo_penalty_set(const std::string& key);
bool zarneo_penalty_active(const std::string& key);

// Whether the site refused the connection's password (its login key) less than
// zarneo_penalty_seconds ago.
bool zarneo_login_refused(const popstate_t* p);
