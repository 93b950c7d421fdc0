// imap_mailbox.h - the commands of the selected state that read or change messages: FETCH,
// SEARCH and STORE (with their UID forms), answered over a session's view and its account's
// store.
//
// Internal to the IMAP session. Each writes its untagged answers to out and returns the text
// of the tagged reply after the tag ("OK FETCH completed", "NO ...", "BAD ...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imap_account.h"
#include "imap_command.h"
#include "imap_conn.h"
#include "imap_view.h"
#include "mime.h"

// The sequence numbers a set names, ascending: sequence numbers (uid false) or UIDs. False
// when a sequence number lies beyond the view (an empty view named by any number among them).
bool imap_view_select(const imap_view& view, const imap_seqset_t& set, bool uid,
                      std::vector<std::uint32_t>* seqs);

// The MIME tree of the message last fetched by part, kept by a session across its FETCH
// commands: a client that fetches a large part in pieces has the message parsed once. A UID's
// text never changes, so the tree stays right for as long as the UID lives.
struct imap_fetch_cache {
  std::uint32_t uid = 0;
  mime_part_t tree;
};

std::string imap_fetch(imap_conn& out, imap_view& view, imap_account_t& account,
                       const imap_fetch_args_t& args, bool uid, bool read_only,
                       imap_fetch_cache& cache);

std::string imap_search(imap_conn& out, const imap_view& view, imap_account_t& account,
                        const imap_search_args_t& args, bool uid);

std::string imap_store_flags(imap_conn& out, imap_view& view, imap_account_t& account,
                             const imap_store_args_t& args, bool uid, bool read_only);
