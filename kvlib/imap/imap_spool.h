// imap_spool.h - one stored message's text opened for an answer: the spool descriptor for
// streaming, the header read on its own, and the bytes mapped into memory only when a part of
// the body must be looked at.
//
// Internal to the IMAP session. The mapping is released with the object, so a large message
// occupies memory only while one answer is made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap_account.h"
#include "mime.h"
#include "store.h"

class imap_spool {
 public:
  // The text of uid of folder in the account's store; nullopt when the store no longer has it
  // or cannot give it. A spool file of INBOX found damaged is mended by the account first
  // (which this waits for) and opened again.
  static std::optional<imap_spool> open(imap_account_t& account, store_folder_id folder,
                                        std::uint32_t uid);

  imap_spool(imap_spool&& o) noexcept;
  imap_spool& operator=(imap_spool&&) = delete;
  ~imap_spool();

  int fd() const { return file_.fd.get(); }
  std::uint64_t size() const { return file_.size; }
  // Every byte of the message, mapped on first use; empty when the mapping fails.
  std::string_view bytes();
  // The header alone, up to and with the empty line that ends it (the whole text when there
  // is none): read from the file without mapping it when it ends within kHeaderRead bytes.
  // Empty when the text cannot be read.
  std::string_view header();

  static constexpr std::size_t kHeaderRead = 256 * 1024;
  // The MIME tree of bytes(), parsed on first use unless given before.
  const mime_part_t& tree();
  void set_tree(mime_part_t t) { tree_ = std::move(t); }

 private:
  explicit imap_spool(store_spool_fd f) : file_(std::move(f)) {}
  store_spool_fd file_;
  std::optional<std::string> read_header() const;
  void* map_ = nullptr;
  std::optional<std::string> header_;  // what read_header found
  std::optional<mime_part_t> tree_;
};
