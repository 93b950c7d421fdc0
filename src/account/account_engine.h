// account_engine.h - the IMAP side's accounts: one engine per account (user@domain), shared by
// every session logged in to it and closed when the last one lets go. An engine holds one
// connection record of the webmail backend for its whole life: its web login (from the same
// cache as POP3's) and with it the account's POP3 mailbox lock, so POP3 and IMAP never serve
// one account at once. Its own thread drives every site request: listings at SELECT and once
// per poll interval and the deletions that EXPUNGE queued, one at a time, and the downloads of
// new messages, a few at once on the same web login.
//
// The backend object and every account it gives out may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imap_account.h"
#include "popserver.h"

// The operations of a webmail backend that an engine drives. functions gives USER, PASS, RETR
// (streamed downloads with their checks), QUIT and QUIT with update (which gives the web login
// back to the cache and with it the mailbox lock); the rest are the long-lived connection's
// own.
struct account_site_t {
  const popserver_functions_t* functions = nullptr;
  // A fresh listing within the live web login: 0, or a POP3 result code; *complete false when
  // the listing is known to miss messages.
  int (*relist)(popstate_t* p, bool* complete) = nullptr;
  // One deletion on the site for the site ids (of the current listing): 0, or a result code.
  int (*delete_sites)(popstate_t* p, const std::vector<std::string>& site_ids) = nullptr;
  // The account's name, user@domain, once functions->user has read the user name.
  std::string (*account_name)(popstate_t* p) = nullptr;
  // A second record on p's web login and listing, for a download beside p's own, released by
  // functions->quit before p; null: one download at a time.
  popstate_t* (*share_login)(popstate_t* p) = nullptr;
};

// The Zarneo backend's table.
extern const account_site_t account_zarneo_site;

// ~/.karvel/state ($HOME's, else the user database's home; "." when neither is known).
std::string account_default_state_dir();

struct account_config_t {
  std::string state_dir = account_default_state_dir();
  long poll_seconds = 60;  // the least time between two listings without SELECT
  // How long a sync waits for the imports of its listing. A first listing of a large inbox
  // takes long to import, and a client whose SELECT gets no answer gives up: the imports go on
  // after the sync returns, each announced by a new generation.
  long sync_wait_seconds = 20;
  int downloads = 4;  // messages downloaded at once on the one web login (1 to 8)
  const account_site_t* site = &account_zarneo_site;
};

// The accounts of the daemon. The config's site table must outlive the backend and every
// account it gave out.
std::unique_ptr<imap_backend_t> account_backend(const account_config_t& config);
