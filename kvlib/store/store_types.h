// store_types.h - the values the account store (store.h) takes and gives: folders, flags,
// messages, counts, deletions, open spool files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unique_fd.h"

// A folder of the store. INBOX is folder 0; the others are numbered from 1, never reused.
using store_folder_id = std::int64_t;
inline constexpr store_folder_id STORE_INBOX = 0;

struct store_folder {
  store_folder_id id = STORE_INBOX;
  std::string name;  // UTF-8, levels joined by '/'; "INBOX" for the site's inbox
  std::uint32_t uidvalidity = 0;
  std::string special;  // its special use ("\\Trash"), or empty
};

// The folders every store has from its making (a store of an older schema gets them when it is
// brought up to date), with their special uses; each is subscribed, as INBOX is.
inline constexpr const char* STORE_DEFAULT_FOLDERS[][2] = {
    {"Trash", "\\Trash"},     {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"},
    {"Archive", "\\Archive"}, {"Junk", "\\Junk"},
};

// The system flags, as bits of a message's flags.
enum store_flag : unsigned {
  STORE_SEEN = 1,
  STORE_ANSWERED = 2,
  STORE_FLAGGED = 4,
  STORE_DELETED = 8,
  STORE_DRAFT = 16,
  STORE_ALL_FLAGS = 31,
};

// Limits on keywords: bytes in one keyword, distinct keywords in the store.
inline constexpr std::size_t STORE_KEYWORD_MAX_LEN = 100;
inline constexpr std::size_t STORE_KEYWORDS_MAX = 200;

// What a listing gives of a message.
struct store_entry {
  std::uint32_t uid = 0;
  std::string site_id;                // the site's unique id (UIDL)
  std::uint64_t size = 0;             // exact size of the spool file: RFC822.SIZE
  std::int64_t internaldate = 0;      // seconds since the epoch
  int zone = 0;                       // minutes east of UTC that INTERNALDATE is shown in
  unsigned flags = 0;                 // store_flag bits
  std::vector<std::string> keywords;  // sorted, compared without regard to ASCII case
};

// A folder's listing, shared read-only, as the store held it at one version of its contents
// (see imap_store::listing).
struct store_listing {
  store_folder_id folder = STORE_INBOX;
  std::uint32_t inbox_uidvalidity = 0;  // which store it is: a store made anew has another
  std::int64_t version = 0;             // the store's count of changes when it was read
  std::vector<store_entry> entries;     // in UID order
};

// Everything stored of a message.
struct store_message : store_entry {
  std::string envelope;  // the ENVELOPE, BODYSTRUCTURE and BODY texts given at import
  std::string bodystructure;
  std::string body;
  std::string spool_path;  // the full path of its spool file
};

// A message to import: its text already in the spool file named spool (see spool_write).
struct store_new_message {
  std::string site_id;
  std::string spool;
  std::int64_t internaldate = 0;
  int zone = 0;
  unsigned flags = 0;
  std::string envelope;
  std::string bodystructure;
  std::string body;
  std::vector<std::string> keywords;  // append only: the keywords it is stored with
};

// The figures of STATUS and SELECT.
struct store_counts {
  std::uint32_t uidvalidity = 0;
  std::uint32_t uidnext = 0;
  std::uint32_t highest_uid = 0;  // 0 when empty
  std::uint64_t messages = 0;
  std::uint64_t unseen = 0;
  std::uint64_t deleted = 0;        // marked \Deleted
  std::uint64_t deleted_bytes = 0;  // their sizes together
};

// One site deletion waiting to be sent.
struct store_deletion {
  std::int64_t seq = 0;  // its place in the queue, to confirm it with deletions_sent
  std::string site_id;
};

// The longest header a row keeps beside its text (a longer one is read from the spool file).
inline constexpr std::size_t STORE_HEADER_MAX = 256 * 1024;

// An open spool file and the size its row says it has (checked against the file).
struct store_spool_fd {
  unique_fd fd;
  std::uint64_t size = 0;
};

// How change_flags applies the given flags and keywords.
enum class store_change { set, add, remove };

// What a copy or move gave: each message's UID in the source and in the target folder.
struct store_copied {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// Why messages are expunged: a client's EXPUNGE takes only those marked \Deleted and queues
// their site deletions; a message gone from the site's listing just goes.
enum class store_expunge { by_client, gone_from_site };
