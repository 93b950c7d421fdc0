// zarneo_engine.h - the Zarneo webmail backend: mail domains, the login cache, and the POP3
// operations of zarneo_functions (USER, PASS, QUIT, listings, RETR and TOP).
//
// Each session record and its zarneo_other_t belong to one POP3 worker thread (and, during a
// download, to the page-fetch thread it waits for); the login cache is shared and locked here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libhttp.h"
#include "popserver.h"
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

// The connection's backend record; aborts when the session record has none.
zarneo_other_t* zarneo_other(popstate_t* p);

void* zarneo_new_other();
void zarneo_delete_other(void* other);

int zarneo_user(popstate_t* p, const std::string& username);
int zarneo_pass(popstate_t* p, const std::string& password);
int zarneo_quit(popstate_t* p);
int zarneo_quit_update(popstate_t* p);

// Discards the connection's web login, and its cache entry unless another connection uses it.
void free_session(popstate_t* p);

// Discards the connection's web login but keeps its hold on the key's cache entry, so that no
// other connection gets in while this one logs in afresh.
void zarneo_drop_login(popstate_t* p);

// The time a POP3 command that needs the web site may take: clients give up after 100 s.
inline constexpr long zarneo_command_seconds = 90;

// A password refused by the site is refused again at once, without a web request, for this
// long: the site is spared repeated logins and the client gets its answer at once.
inline constexpr long zarneo_penalty_seconds = 500;

// Remembers that the site refused the login key; whether it did so less than
// zarneo_penalty_seconds ago.
void zarneo_penalty_set(const std::string& key);
bool zarneo_penalty_active(const std::string& key);

// DELE: reads the inbox first when the connection has not read it, then marks the message.
int zarneo_dele(popstate_t* p, int msg);

int zarneo_stat(popstate_t* p, int* messages, long long* size);
int zarneo_list(popstate_t* p, int msg, std::string& buffer);
int zarneo_uidl(popstate_t* p, int msg, std::string& buffer);
int zarneo_list_all(popstate_t* p, std::string& buffer);
int zarneo_uidl_all(popstate_t* p, std::string& buffer);
int zarneo_noop(popstate_t* p);

// Streamed answers: 0 with a piece (call again), 7 at the end (with a piece or none), 2 when
// the download failed, 5 for a message number out of range, 1 for TOP with negative lines.
int zarneo_retr(popstate_t* p, int msg, std::optional<std::string>& buffer, asyncop_t* a);
int zarneo_top(popstate_t* p, long msg, long lines, std::optional<std::string>& buffer,
               asyncop_t* a);

// Starts the page-fetch thread that downloads message num into the channel at a->other.
// 0, or 4 when the thread cannot be started.
int zarneo_retr_msg_thread(popstate_t* state, int num, asyncop_t* a);

// For a connection that holds its web login for a long time (the IMAP side): reads the inbox
// afresh within the current login, dropping the previous snapshot and its marks. 0, or the
// code of zarneo_list_retry; *complete is false when the reading stopped at the page limit
// (the listing then misses messages).
int zarneo_relist(popstate_t* p, bool* complete);

// Deletes on the site, in as few requests as zarneo_delete makes, the messages of the current
// snapshot whose site ids are among site_ids (reading the inbox first when there is no
// snapshot); ids the snapshot does not show are already gone. 0 when every request was done,
// else the code of zarneo_delete or of the reading. The snapshot is stale afterwards: the next
// listing reads the inbox again.
int zarneo_delete_sites(popstate_t* p, const std::vector<std::string>& site_ids);

// A second connection record on p's web login and inbox snapshot, for downloads beside p's
// own (the IMAP side imports several messages at once on one login). It takes no login cache
// entry, so it neither holds nor frees the mailbox lock; a session that ended is replaced for
// it alone. Released by zarneo_quit, before p.
popstate_t* zarneo_share_login(popstate_t* p);

extern const popserver_functions_t zarneo_functions;
