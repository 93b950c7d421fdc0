// zarneo_utils.h - the webmail backend's web work: the login, the reading of the inbox and the
// deletion at QUIT.
//
// Each call runs in the POP3 worker thread of its session and touches only that session's
// records (free_session aside, which locks the login cache). No lock is held while it waits.
#pragma once

#include <optional>
#include <string>

#include "popstate.h"

// Fixed hosts of the web site: the home page, and the label of the webmail servers
// ("wpop" + 1..21 + the domain's website suffix).
inline constexpr char zarneo_homepage_host[] = "www.zarneo.example";
inline constexpr char zarneo_server_label[] = "wpop";

// A webmail server number from 1 to 21, each equally likely.
unsigned int zarneo_ultraverystupidloadbalancing();

// 0 logged in (or an attempt had begun), 1 refused or no session id, 3 a page not fetched.
int zarneo_login(popstate_t* state);

// Up to three logins, each failure followed by a 500-second pause: 0, 3 (refused) or 2
// (network failure at the last attempt).
int zarneo_login_retry(popstate_t* p);

// Reads the inbox unless it has been read for this login: 0, or 3 when a page was not fetched
// or shows that the web session has ended.
int zarneo_list_inbox(popstate_t* state);

// Appends the message rows of one inbox page to the mailbox. Returns 0.
int zarneo_fill_msg(popstate_t* state, const std::string& body);

// Fills m's uidl and size from the row's UIDL and size items (either may be absent).
void set_msg_size_uidl(mail_msg_t* m, const std::optional<std::string>& size,
                       const std::optional<std::string>& uidl);

// Makes the mailbox ready: 0; after a failed reading discards the login, logs in afresh and
// pauses 500 seconds before the next of three readings. 3, or the code of the failed login.
int zarneo_list_retry(popstate_t* p);

// Deletes the marked messages with one request: 0 (none marked, or answered), 3 no page.
int zarneo_delete(popstate_t* state);
