// zarneo_session.h - the webmail backend's session record, its mail domains, the login key
// and the login cache with its refusal penalty: what both the POP3 operations
// (zarneo_engine.h) and the web steps (zarneo_utils.h) use.
//
// Each session record and its zarneo_other_t belong to one worker thread (and, during a
// download, to the page-fetch thread it waits for); the login cache and the penalty table are
// shared and locked here.
#pragma once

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
  std::vector<int> rows;                  // message rows found on each of them
};

// The backend's part of a session record. The login is id, webmailserver, referrer and
// cookies (empty texts: none).
struct zarneo_other_t {
  const zarneo_domain_t* domain = nullptr;  // chosen at USER; a row of zarneo_domain
  std::string id;
  std::string webmailserver;
  std::string referrer;
  cookielist_t cookies;
  bool taken = false;               // this connection took its key's cache entry at PASS
  prod_cons_t* running = nullptr;   // channel of the RETR or TOP being streamed, if any
  msg_stream_t stream;              // what that answer has passed on so far
  std::string pending;              // received for that answer, not yet passed on
  bool relogged = false;            // the current command has already logged in afresh
  zarneo_trace_t* trace = nullptr;  // not owned; null unless a probe runs the session
  bool inbox_cut = false;           // the last inbox reading stopped at its page limit
};

// One cached login.
struct session_t {
  std::string wpop;
  std::string id;
  std::string referrer;
  cookielist_t cl;
  int used = 0;  // 1 while a connection works with it
};

// Copies the text of src before the first endchar into dest and returns its length; -1 (dest
// untouched) when src has no endchar.
int get_substr(const char* src, char endchar, std::string* dest);

// The domain row that the text after the first "@" of username names; row 0 by default.
const zarneo_domain_t* get_domain(const char* username);

// The login cache key of a connection: user, "@", domain name, password.
std::string zarneo_login_key(const popstate_t* p);

// The account's name once zarneo_user has read the user name: user, "@", domain name. What
// names the account everywhere (its IMAP store, the instance the route service picks for it).
std::string zarneo_account_name(popstate_t* p);

// The connection's backend record; aborts when the session record has none.
zarneo_other_t* zarneo_other(popstate_t* p);

void* zarneo_new_other();
void zarneo_delete_other(void* other);

// Stops and releases the download of an answer that the POP3 side gave up on; its fetch thread
// may still append to the connection's cookies until it has been joined.
void zarneo_stop_download(zarneo_other_t* o);

// ---- The login cache: login key -> session_t ----

// What zarneo_cache_take found for the connection's key.
enum class zarneo_cache_e {
  reserved,  // nothing cached: the entry is now held, empty, while the connection logs in
  cached,    // a cached login, now moved into the connection, which holds the entry
  in_use,    // another connection holds the entry
};

// Takes the entry of the connection's login key (zarneo_login_key), or reserves it. A key is
// taken before the web login begins, so that a second PASS for it is refused at once, also
// while the first is still logging in: one mailbox never has two sessions.
zarneo_cache_e zarneo_cache_take(popstate_t* p);

// Puts the connection's login back under its key, free for the next connection; when another
// connection holds the entry meanwhile, the entry stays theirs and this login goes.
void zarneo_cache_give_back(popstate_t* p);

// Discards the connection's web login, and its cache entry unless another connection uses it.
void free_session(popstate_t* p);

// Discards the connection's web login but keeps its hold on the key's cache entry, so that no
// other connection gets in while this one logs in afresh.
void zarneo_drop_login(popstate_t* p);

// A password refused by the site is refused again at once, without a web request, for this
// long: the site is spared repeated logins and the client gets its answer at once.
inline constexpr long zarneo_penalty_seconds = 500;

// Remembers that the site refused the login key; whether it did so less than
// zarneo_penalty_seconds ago.
void zarneo_penalty_set(const std::string& key);
bool zarneo_penalty_active(const std::string& key);
