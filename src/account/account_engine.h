// account_engine.h - the IMAP side's accounts: one engine per account (user@domain), shared by
// every session logged in to it and closed when the last one lets go. An engine holds one
// connection record of the webmail backend for its whole life: its web login (from the same
// cache as POP3's) and with it the account's POP3 mailbox lock, so POP3 and IMAP never serve
// one account at once. Its own thread drives every site request: listings at most once per
// poll interval (at a SELECT when due, else at the poll; a store never listed completely is
// listed at its first SELECT, which waits for it) and the deletions that EXPUNGE queued, one at
// a time, and the downloads of new messages, a few at once on the same web login. The time of
// the last complete listing is kept in the store, so it holds across closes and restarts.
//
// The backend object and every account it gives out may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "account_site.h"
#include "imap_account.h"
#include "popserver.h"

// ~/.karvel/state ($HOME's, else the user database's home; "." when neither is known).
std::string account_default_state_dir();

struct account_config_t {
  std::string state_dir = account_default_state_dir();
  long poll_seconds = 60;  // the least time between two listings
  // The pause before a download that failed is tried again, doubling at each failure up to an
  // hour; negative: the poll interval.
  long retry_seconds = -1;
  // How long a sync waits for the imports of its listing. A first listing of a large inbox
  // takes long to import, and a client whose SELECT gets no answer gives up: the imports go on
  // after the sync returns, each announced by a new generation.
  long sync_wait_seconds = 20;
  int downloads = 4;  // messages downloaded at once on the one web login (1 to 8)
  std::uint64_t folder_quota = IMAP_FOLDER_QUOTA_DEFAULT;  // bytes in the account's own folders
  const account_site_t* site = &account_zarneo_site;
};

// The accounts of the daemon. The config's site table must outlive the backend and every
// account it gave out.
std::unique_ptr<imap_backend_t> account_backend(const account_config_t& config);
