// zarneo_engine.h - the Zarneo webmail backend's POP3 operations, zarneo_functions (USER,
// PASS, QUIT, listings, RETR and TOP), over the session record and login cache of
// zarneo_session.h and the web steps of zarneo_utils.h.
//
// Each operation runs in the worker thread of its session (and a download in the page-fetch
// thread that worker waits for).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "popserver.h"
#include "popstate.h"
#include "zarneo_session.h"

int zarneo_user(popstate_t* p, const std::string& username);
int zarneo_pass(popstate_t* p, const std::string& password);
int zarneo_quit(popstate_t* p);
int zarneo_quit_update(popstate_t* p);

// The time a POP3 command that needs the web site may take: clients give up after 100 s.
inline constexpr long zarneo_command_seconds = 90;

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

// Replaces the connection's web login by a fresh one and forgets its snapshot: 0, or the code
// of zarneo_login_retry.
int zarneo_fresh_login(popstate_t* p);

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
