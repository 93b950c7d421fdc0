// store.h - the local store of one account for the IMAP side: messages with their UIDs,
// flags, keywords and precomputed IMAP structures in one SQLite database, the message texts in
// spool files of their own, and the queue of site deletions still to be sent.
//
// Files under the state directory (made 0700, parents too), for the account named A:
//   <hex SHA-256 of A>.db (and SQLite's -wal, -shm)  the database, WAL mode, schema version 4
//   <hex SHA-256 of A>.lock                          held locked while the store is open
//   <hex SHA-256 of A>.spool/                        m<hex> message texts, t<hex> being written
// The name depends on the account name only, never on the password, so a changed password
// keeps the store and its UIDVALIDITY. A second open of an account whose store is already open
// (in this process or another) fails.
//
// Crash safety: a message's text is written as an unnamed file (O_TMPFILE; where the file
// system has none, under a temporary name), flushed and then named, and the folder flushed,
// before its row is added in one transaction; every change is one transaction, committed
// durably (synchronous=FULL) before it is reported. The lock file says whether the store was
// closed or left by a crash; opening after a crash removes temporary files and spool files
// without a row, and removes (reporting it) a row whose spool file is missing or of another
// size, so that message is imported again under a new UID. After a close nothing is checked,
// so an open costs no file access per message. Each row keeps the SHA-256 digest of its spool
// file, taken as the file is written; the first open_spool of a message after the store is
// opened reads the file and compares (a row of a version 1 store, which has none, takes the
// file's digest then), so a spool file lost, cut, grown or changed behind the store's back is
// never served: it is reported damaged, for the caller to have it mended (mend).
// Each message's header is taken as its spool file is written and kept in the database with
// its row (in the same transaction; a copy's row gets its original's, a mended text its own),
// so header fetches read no spool file. A store from before version 4 is brought up to it by
// taking each row's header from its spool file when the file is still the text its digest
// names (the others get none).
// Each folder has its own UIDs, UIDVALIDITY and UIDNEXT. A UIDVALIDITY is taken when its
// folder is made, from the state directory's counter (store_take_uidvalidity), and never
// changes; UIDNEXT only grows, so no UID is ever given twice in a folder. Folder names are
// data only: no file is ever named after one (spool files are named by the store).
// A copy into a folder is a second name of the same spool file (a hard link; a copied file
// where the file system refuses one), flushed before the row that names it is added; a move
// adds the copies' rows and removes the originals (queueing the site deletions of INBOX's) in
// one transaction, so a crash leaves a message in one of the folders or in both.
//
// Threads: one store may be shared by every thread of its account; each operation takes the
// store's own lock. Nothing here logs or throws: failures return false, null or nullopt, with
// the reason in *why when why is not null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_files.h"
#include "store_types.h"
#include "unique_fd.h"

struct evp_md_ctx_st;  // OpenSSL's digest state
struct store_state;    // the inside of an open store (store_state.h)
class imap_store;

// One message text being written into the spool, its digest taken as it goes. Destroying it
// before commit removes the temporary file. Must not outlive the store that made it.
class store_spool_writer {
 public:
  store_spool_writer(store_spool_writer&& o) noexcept;
  store_spool_writer& operator=(store_spool_writer&&) = delete;
  ~store_spool_writer();

  // Appends bytes. False on a write error.
  bool write(std::string_view bytes, std::string* why = nullptr);

  // The file's descriptor, open for reading too (to map what has been written).
  int fd() const { return fd_.get(); }

  // Flushes the file to disk and gives it its name; add flushes the folder before it
  // adds the rows that name such files, once for a whole batch. Returns the spool name to pass
  // in store_new_message (the store keeps the file's digest for the row that names it);
  // nullopt on failure (the temporary file is removed).
  std::optional<std::string> commit(std::string* why = nullptr);

 private:
  friend class imap_store;
  struct sha_free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  store_spool_writer(imap_store* store, std::string name, unique_fd fd, bool unnamed);
  imap_store* store_;
  std::string name_;  // without the prefix
  unique_fd fd_;
  bool unnamed_;  // made with O_TMPFILE: named at commit, no temporary name to remove
  bool done_ = false;
  std::unique_ptr<evp_md_ctx_st, sha_free> sha_;  // null when OpenSSL failed: no digest kept
  store_header_taker header_{STORE_HEADER_MAX};  // the text's header, as it is written
};

class imap_store {
 public:
  // Opens the store of the account named account (user@domain) under state_dir, making what
  // is missing. Null on failure, *why saying why: among others "store schema version N is
  // newer than this program's 1" and "the store of this account is already open".
  static std::unique_ptr<imap_store> open(const std::string& state_dir, std::string_view account,
                                          std::string* why = nullptr);

  ~imap_store();
  imap_store(const imap_store&) = delete;
  imap_store& operator=(const imap_store&) = delete;

  // What open repaired: one line for each row removed for a missing or wrong spool file.
  const std::vector<std::string>& repairs() const;
  // INBOX's UIDVALIDITY.
  std::uint32_t uidvalidity() const;
  // The database's full path.
  const std::string& db_path() const;

  // A new spool file under a temporary name; nullopt when it cannot be made.
  std::optional<store_spool_writer> spool_begin(std::string* why = nullptr);
  // Writes bytes as one spool file (spool_begin, write, commit); returns its spool name.
  std::optional<std::string> spool_write(std::string_view bytes, std::string* why = nullptr);
  // Removes a committed spool file that will not be imported after all.
  void spool_discard(const std::string& spool);

  // The message operations below without a folder work on INBOX; those with one on any folder.
  // A folder that does not exist (deleted meanwhile) holds no messages: listings are empty,
  // counts fail.

  // Imports messages into INBOX in the order given, in one transaction, each with the next UID; the
  // size is the spool file's. Returns their UIDs; nullopt (nothing imported) when a spool file is
  // missing, a site id is already in the store, the UIDs are used up or the database fails.
  std::optional<std::vector<std::uint32_t>> add(const std::vector<store_new_message>& msgs,
                                                std::string* why = nullptr);
  // One message: its UID, or 0 on failure.
  std::uint32_t add(const store_new_message& msg, std::string* why = nullptr);

  // Every message in UID order. nullopt when the database fails.
  std::optional<std::vector<store_entry>> list(std::string* why = nullptr);
  std::optional<std::vector<store_entry>> list(store_folder_id folder, std::string* why = nullptr);
  // The same, shared and read-only: as long as nothing in the store changes (a message, its flags
  // or keywords, a folder, by this object or any other writer), every call gives the listing
  // read first, without reading the database again. Null when the database fails.
  std::shared_ptr<const store_listing> listing(store_folder_id folder, std::string* why = nullptr);
  // The listing of folder kept from an earlier call when still current, else null; never reads.
  std::shared_ptr<const store_listing> current_listing(store_folder_id folder);
  // A listing that an earlier open of this store gave (current_listing before its close): kept
  // as the current one when the store has not changed since, else dropped. So a store closed
  // and opened again lists its folder without reading it.
  void adopt(std::shared_ptr<const store_listing> l);
  // One message by UID or by site id (INBOX's only); nullopt when absent (or the database fails).
  std::optional<store_message> find(std::uint32_t uid, std::string* why = nullptr);
  std::optional<store_message> find(store_folder_id folder, std::uint32_t uid,
                                    std::string* why = nullptr);
  std::optional<store_message> find_site(std::string_view site_id, std::string* why = nullptr);

  // Applies flags (store_flag bits) and keywords to each present UID of uids, in one
  // transaction. Returns the new state of each of them, in UID order; absent UIDs are skipped.
  // nullopt when a keyword is empty, too long or would pass STORE_KEYWORDS_MAX (nothing
  // changes), or the database fails.
  std::optional<std::vector<store_entry>> change_flags(const std::vector<std::uint32_t>& uids,
                                                       store_change how, unsigned flags,
                                                       const std::vector<std::string>& keywords,
                                                       std::string* why = nullptr);
  std::optional<std::vector<store_entry>> change_flags(store_folder_id folder,
                                                       const std::vector<std::uint32_t>& uids,
                                                       store_change how, unsigned flags,
                                                       const std::vector<std::string>& keywords,
                                                       std::string* why = nullptr);

  // Removes for good the present messages of uids (by_client: only those marked \Deleted, and
  // the site ids of INBOX's join the deletion queue), rows and spool files. Returns the UIDs
  // removed in ascending order; nullopt when the database fails (nothing removed).
  std::optional<std::vector<std::uint32_t>> expunge(const std::vector<std::uint32_t>& uids,
                                                    store_expunge why_gone,
                                                    std::string* why = nullptr);
  std::optional<std::vector<std::uint32_t>> expunge(store_folder_id folder,
                                                    const std::vector<std::uint32_t>& uids,
                                                    store_expunge why_gone,
                                                    std::string* why = nullptr);

  // The deletion queue, oldest first. Entries stay until deletions_sent confirms them.
  std::optional<std::vector<store_deletion>> deletion_queue(std::string* why = nullptr);
  bool deletions_sent(const std::vector<std::int64_t>& seqs, std::string* why = nullptr);
  // Whether site_id waits in the deletion queue (such a message must not be imported again);
  // true too when the database fails, so that nothing deleted is imported again.
  bool deletion_pending(std::string_view site_id);

  // The keywords set on any message of the folder, sorted (for FLAGS).
  std::optional<std::vector<std::string>> keywords(std::string* why = nullptr);
  std::optional<std::vector<std::string>> keywords(store_folder_id folder,
                                                   std::string* why = nullptr);
  std::optional<store_counts> counts(std::string* why = nullptr);
  std::optional<store_counts> counts(store_folder_id folder, std::string* why = nullptr);
  // The folder's UIDVALIDITY, UIDNEXT and highest UID alone (the others left 0), without
  // reading its messages; nullopt as counts.
  std::optional<store_counts> uids(store_folder_id folder, std::string* why = nullptr);

  // Opens the spool file of uid for reading. The first open of uid since the store was opened
  // reads the whole file and compares its digest with the row's; later ones check its size.
  // nullopt when the UID is absent, the database or the file cannot be read, or the file is
  // missing, not of the size its row says or not the text it was stored with: it is never
  // served then, and *damaged (when given) is set true for these last three.
  std::optional<store_spool_fd> open_spool(std::uint32_t uid, std::string* why = nullptr,
                                           bool* damaged = nullptr);
  std::optional<store_spool_fd> open_spool(store_folder_id folder, std::uint32_t uid,
                                           std::string* why = nullptr, bool* damaged = nullptr);

  // The header of uid's text (up to and with the empty line that ends it, the whole text when
  // there is none), kept in the store as the text was written, so that no spool file is opened
  // for it. nullopt when the message is absent, the store keeps no header for it (a row of an
  // older store whose file was not its text, a header longer than STORE_HEADER_MAX) or the
  // database fails: the caller reads it from the spool file (open_spool) then.
  std::optional<std::string> header(store_folder_id folder, std::uint32_t uid,
                                    std::string* why = nullptr);
  // The headers kept of folder's messages with UIDs from first to last, in UID order (those
  // with none kept left out), read together. nullopt when the database fails.
  std::optional<std::vector<std::pair<std::uint32_t, std::string>>> headers(
      store_folder_id folder, std::uint32_t first, std::uint32_t last, std::string* why = nullptr);

  // Puts text (an INBOX message downloaded again, in a spool file committed for it) in place of the
  // damaged spool file of uid. When text is the one uid was stored with (the same digest; for a
  // row that has none yet, the same size and structures), under the same UID with everything
  // else kept; otherwise as a new message with the next UID, uid's flags and keywords, and uid
  // removed (no site deletion queued), in one transaction. Returns the UID text is now stored
  // under; 0 when uid is absent, its site id is not text's, the UIDs are used up or the
  // database fails (text's spool file is then the caller's to discard).
  std::uint32_t mend(std::uint32_t uid, const store_new_message& text, std::string* why = nullptr);

  // When the site's inbox was last listed completely (seconds since the epoch), kept across
  // opens: 0 when it never was; nullopt when the database fails.
  std::optional<std::int64_t> listed_at(std::string* why = nullptr);
  // Records a complete listing read at the time at (seconds since the epoch).
  bool set_listed_at(std::int64_t at, std::string* why = nullptr);

  // ---- Folders (store_folders.cpp)

  // Every folder, INBOX first, the others by name. nullopt when the database fails.
  std::optional<std::vector<store_folder>> folders(std::string* why = nullptr);
  // The folder named name ("INBOX" for INBOX); nullopt when there is none ("no such folder")
  // or the database fails.
  std::optional<store_folder> find_folder(std::string_view name, std::string* why = nullptr);
  // Makes the folder name (checked by the caller: see imap_folder_name_check), with a special
  // use or none, and a new UIDVALIDITY. nullopt when it exists ("folder exists") or the counter
  // or the database fails.
  std::optional<store_folder> create_folder(std::string_view name, std::string_view special,
                                            std::string* why = nullptr);
  // Removes a folder other than INBOX with its messages (no site deletions: they were never
  // on the site). False when it is INBOX, absent or the database fails.
  bool delete_folder(store_folder_id folder, std::string* why = nullptr);
  // Gives a folder other than INBOX the name to, and each folder under it ("from/x") the name
  // under to ("to/x"); UIDs and UIDVALIDITY stay. False when it is INBOX or absent, a new name
  // is taken ("folder exists") or the database fails.
  bool rename_folder(store_folder_id folder, std::string_view to, std::string* why = nullptr);

  // The names subscribed (LSUB), sorted, whether such folders exist or not.
  std::optional<std::vector<std::string>> subscriptions(std::string* why = nullptr);
  bool subscribe(std::string_view name, bool on, std::string* why = nullptr);

  // The bytes kept in the folders other than INBOX (what the folder quota counts).
  std::optional<std::uint64_t> usage(std::string* why = nullptr);

  // Adds msg (its text in its committed spool file, its flags and keywords) to a folder other
  // than INBOX under the next UID, when the folders' usage stays within quota bytes. Returns
  // the UID; 0 on failure (the folder is absent, a keyword is bad or one too many, the quota
  // would be passed, the database fails), with *over_quota (when given) set when the quota was
  // the cause. The spool file is then the caller's to discard.
  std::uint32_t append(store_folder_id folder, const store_new_message& msg, std::uint64_t quota,
                       std::string* why = nullptr, bool* over_quota = nullptr);

  // Copies the present messages of uids (UIDs of from) into the folder to, with their flags and
  // keywords, under to's next UIDs in UID order; with move, removes them from from as well (a
  // message moved out of INBOX is queued for deletion on the site), in the same transaction.
  // Copies into a folder other than INBOX must keep the folders' usage within quota bytes.
  // Returns what was copied, in UID order; nullopt when to is INBOX or absent, the quota would
  // be passed (*over_quota set), the UIDs are used up or the database fails (nothing done).
  std::optional<std::vector<store_copied>> copy(store_folder_id from,
                                                const std::vector<std::uint32_t>& uids,
                                                store_folder_id to, bool move, std::uint64_t quota,
                                                std::string* why = nullptr,
                                                bool* over_quota = nullptr);

 private:
  friend class store_spool_writer;
  explicit imap_store(std::unique_ptr<store_state> p);
  std::unique_ptr<store_state> p_;
};

// Test-only hook: hook is called with the name of each step of a copy or move as it is done
// ("copy: linked" when the copies' spool files are named and flushed, "copy: committed" after
// the transaction, "copy: done" after the originals' spool files of a move are removed), so a
// test program can stop the daemon there. Test programs call it at start-up, before any other
// thread exists; nothing in the daemon does.
void store_steps_for_tests(void (*hook)(const char* step));
