// store_state.h - the inside of an open imap_store, shared by store.cpp (open, schema, the
// message operations) and store_folders.cpp (folders, subscriptions, append, copy and move).
//
// A message's row is keyed by its folder's number and its UID together: id = folder * 2^32 +
// UID, so INBOX's ids are its UIDs (as in the stores before folders) and a folder's rows are
// one range of ids.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store_sql.h"
#include "store_types.h"

// The row id of uid in folder, and back.
inline std::int64_t store_key(store_folder_id folder, std::uint32_t uid) {
  return folder * (std::int64_t{1} << 32) + uid;
}
inline std::uint32_t store_key_uid(std::int64_t key) {
  return static_cast<std::uint32_t>(key & 0xFFFFFFFF);
}

inline constexpr std::int64_t kStoreUidLimit = 0xFFFFFFFFLL;  // the highest UID there can be

struct store_state {
  std::string state_dir, db_path, spool_dir;
  std::atomic<int> unnamed{-1};  // spool files begin unnamed: 1, 0, -1 not yet tried
  unique_fd spool_fd;            // the spool folder, which readers open their files in by name
  unique_fd lock;
  unique_sqlite db;
  std::uint32_t uidvalidity = 0;  // INBOX's
  std::vector<std::string> repairs;
  std::mutex mu;  // held by every operation on db, and for what follows
  // What was taken of committed spool files that no row names yet, by spool name: the digest
  // (empty when OpenSSL failed) and the header (none when longer than STORE_HEADER_MAX).
  struct taken {
    std::string digest;
    std::optional<std::string> header;
  };
  std::map<std::string, taken> fresh;
  // The ids whose spool file has been read and found whole since the open, or written since.
  std::set<std::int64_t> checked;

  sql_statement get_uidnext, set_uidnext, get_folder, insert_message, select_entries,
      select_all_keywords, select_by_key, select_spool, select_by_site, select_keywords,
      update_flags, insert_keyword, delete_keyword, delete_keywords, delete_message,
      insert_deletion, select_deletions, delete_deletion, select_pending, keywords_in_use,
      count_keywords, select_counts, set_digest, select_mend, update_spool, select_usage,
      insert_header, copy_header, select_header, select_headers, select_version,
      select_uids;
  // The last listing read of each folder, good for as long as the version is its own.
  std::map<store_folder_id, std::shared_ptr<const store_listing>> listings;

  bool prepare(std::string* why);
  bool make_or_check_schema(std::string* why);
  bool add_default_folders(std::string* why);
  bool take_old_headers(std::string* why);
  bool repair(std::string* why);
  bool insert(const store_new_message& m, std::int64_t key, std::uint64_t size, unsigned flags,
              std::string* why);
  std::optional<std::string> digest_of(const std::string& spool, std::string* why);
  // Keeps the header taken from spool's text as the header of the row key, when there is one.
  bool keep_header(const std::string& spool, std::int64_t key, std::string* why);

  // The UIDNEXT of a folder (nullopt with "no such folder" when absent), and its new value.
  std::optional<std::int64_t> uidnext(store_folder_id folder, std::string* why);
  bool set_next(store_folder_id folder, std::int64_t value, std::string* why);
  // The count of changes to messages, keywords and folders, which triggers keep in the database
  // (so that it also moves for writes outside this object, and goes back with a rollback).
  std::optional<std::int64_t> version(std::string* why);
  // The listing of folder kept in listings when it is still current, else null.
  std::shared_ptr<const store_listing> current_listing(store_folder_id folder);
  bool read_keywords(std::int64_t key, std::vector<std::string>* out, std::string* why);
  // Whether the folders' usage plus more bytes stays within quota (false with why otherwise).
  bool within_quota(std::uint64_t more, std::uint64_t quota, std::string* why, bool* over);
  std::string error() const { return sqlite3_errmsg(db.get()); }
  std::string spool_path(const std::string& spool) const { return spool_dir + "/" + spool; }
};

// Sets *why to text when why is given; false.
inline bool store_fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// Whether k may be a keyword (length, characters); false with why otherwise.
bool store_keyword_ok(const std::string& k, std::string* why);

// Calls the test hook of store_steps_for_tests, if one was set.
void store_step(const char* name);
