// store_files.h - the files of a store beside its database: folders made 0700, the lock file,
// spool names and the listing of the spool folder. Failures return false with *why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

// Prefixes of spool file names: a finished message text, one being written.
inline constexpr char STORE_SPOOL_DONE = 'm';
inline constexpr char STORE_SPOOL_TEMP = 't';

// Makes path and its missing parents, each made 0700 whatever the umask.
bool store_make_dirs(const std::string& path, std::string* why);

// Opens (making it 0600) and locks path for this open file only; fails when it is held.
bool store_lock_file(const std::string& path, unique_fd* out, std::string* why);

// Makes path when missing and gives it mode 0600, so that the database is for us alone.
bool store_touch_private(const std::string& path, std::string* why);

// The lock file also says how the store was left: store_mark_open before the store changes,
// store_mark_closed once it is closed. store_was_closed is true only after such a close, so a
// crash (or a store from before the mark) makes the next open check everything. Both marks are
// flushed to disk. False on a write error.
bool store_was_closed(int lock_fd);
bool store_mark_open(int lock_fd, std::string* why);
bool store_mark_closed(int lock_fd, std::string* why);

// A fresh random name of 32 hex digits.
std::string store_random_name();

// Flushes the folder dir to disk, so a rename or an unlink in it lasts.
bool store_sync_dir(const std::string& dir, std::string* why);

// The names in dir (without "." and ".."). False when it cannot be read.
bool store_list_dir(const std::string& dir, std::vector<std::string>* names, std::string* why);

// The reason of the last failed system call, after what.
std::string store_errno_text(const std::string& what);

// The header of a message text taken as its bytes come: up to and with the empty line that
// ends it (the whole text when there is none); none once it is longer than max bytes.
class store_header_taker {
 public:
  explicit store_header_taker(std::size_t max) : max_(max) {}
  void feed(std::string_view bytes);
  // What was taken once the whole text has been fed; nullopt when the header was too long.
  std::optional<std::string> take() &&;

 private:
  enum class state { open, ended, too_long };
  std::size_t max_;
  std::string header_;
  state state_ = state::open;
};

// The SHA-256 digest (32 bytes) of the whole file fd, read from its start without moving its
// offset, and its header fed to *header when given. False when it cannot be read.
bool store_file_digest(int fd, std::string* out, std::string* why,
                       store_header_taker* header = nullptr);

// The hex SHA-256 digest of account: the base name of its store's files.
std::string store_digest(std::string_view account);

// Takes count numbers from the UIDVALIDITY counter of the state directory (its file
// "uidvalidity", locked through "uidvalidity.lock" while it changes): the first number taken is
// above every number taken from it before and not below the time now (so stores made apart
// still differ), the rest follow it. The counter is flushed to disk before the numbers are
// given. False when it cannot be read or written, or the numbers would pass 32 bits.
bool store_take_uidvalidity(const std::string& state_dir, unsigned count, std::uint32_t* first,
                            std::string* why);
