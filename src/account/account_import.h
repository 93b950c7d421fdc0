// account_import.h - one message from the site into the account's store: download through the
// backend's RETR, the checks the POP3 side makes, the text IMAP serves (mime_normalise), its
// structures and INTERNALDATE, then a spool file.
//
// Each call works on its own data and the store given (whose operations lock themselves);
// the download uses the connection record p, which belongs to the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mime.h"
#include "mime_date.h"
#include "popserver.h"
#include "store.h"

// Undoes the dot-stuffing of a POP3 answer piece by piece: the answer's text, every line ended
// by CR LF, becomes the message again.
class account_unstuffer {
 public:
  // Appends piece without the "." that was added at the start of each of its lines.
  void feed(std::string_view piece, std::string& out);

 private:
  bool line_start_ = true;
  bool after_cr_ = false;
};

// The longest download kept in memory: a longer one goes into its spool file as it comes.
constexpr std::size_t kAccountInMemory = 1 << 20;

// A download's text as it comes, unstuffed: in memory up to kAccountInMemory bytes, beyond that
// written into a spool file of the store as it is served (mime_normalise, piece by piece), so
// that a large message costs no more memory than a small one.
class account_received {
 public:
  explicit account_received(imap_store& store) : store_(&store) {}

  // Adds a piece of the POP3 answer. When the spool file cannot be made or written, the
  // failure is kept and every later piece ignored, so that the download can still be read
  // to its end.
  void feed(std::string_view piece);

  // The message ready for store.add: described (from memory, or from its spool file mapped)
  // and in a spool file flushed and named; nullopt with *why set when that cannot be done.
  std::optional<store_new_message> prepare(std::string_view site_id, std::int64_t first_seen,
                                           std::string* why);

  bool in_memory() const { return !spool_; }

 private:
  void spill();
  void write_normalised(std::string_view text);

  imap_store* store_;
  account_unstuffer unstuff_;
  std::string text_;  // in memory: the text so far; spilled: one piece's, on its way out
  std::optional<store_spool_writer> spool_;
  std::string out_;          // one piece normalised, on its way to the spool file
  bool after_cr_ = false;    // the last byte written to the spool file was a CR
  std::uint64_t written_ = 0;
  std::string why_;          // why the spool file failed
};

// Downloads message number msg (1-based, of p's current snapshot) through f->retr into *got:
// 0, or the backend's code (2 failed or cut, 5 gone or not a message, 4 internal).
int account_download(const popserver_functions_t* f, popstate_t* p, int msg,
                     account_received* got);

// INTERNALDATE of a message: the date of its first Received: field, else of Date:, else none.
std::optional<mime_date_t> account_internaldate(std::string_view msg, const mime_part_t& root);

// What the store keeps of a message whose text (as served: mime_normalise) is msg: its
// structures and INTERNALDATE (first_seen, seconds since the epoch, when the message names
// none). The spool field is left empty.
store_new_message account_describe(std::string_view site_id, std::string_view msg,
                                   std::int64_t first_seen);

// The first half of an import: the downloaded text normalised, described and written to a
// spool file of store, ready for store.add (or store.spool_discard). nullopt, with *why set,
// when the spool file cannot be written.
std::optional<store_new_message> account_prepare(imap_store& store, std::string_view site_id,
                                                 std::string_view text, std::int64_t first_seen,
                                                 std::string* why);

// The whole import of one downloaded text: account_prepare, then added to store (getting the
// next UID). The UID, or 0 with *why set.
std::uint32_t account_import(imap_store& store, std::string_view site_id, std::string_view text,
                             std::int64_t first_seen, std::string* why);
