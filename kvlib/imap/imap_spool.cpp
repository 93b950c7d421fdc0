// imap_spool.cpp - see imap_spool.h.
#include "imap_spool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

std::optional<imap_spool> imap_spool::open(imap_account_t& account, store_folder_id folder,
                                           std::uint32_t uid) {
  bool damaged = false;
  std::optional<store_spool_fd> f = account.store().open_spool(folder, uid, nullptr, &damaged);
  // Only INBOX's messages can be downloaded again; the others are kept nowhere else.
  if (!f && damaged && folder == STORE_INBOX && account.mend(uid))
    f = account.store().open_spool(uid);
  if (!f) return std::nullopt;
  return imap_spool(std::move(*f));
}

imap_spool::imap_spool(imap_spool&& o) noexcept
    : file_(std::move(o.file_)),
      map_(std::exchange(o.map_, nullptr)),
      header_(std::move(o.header_)),
      tree_(std::move(o.tree_)) {}

imap_spool::~imap_spool() {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(file_.size));
}

std::string_view imap_spool::bytes() {
  // mmap refuses a length of zero, so an empty message must not reach it.
  if (file_.size == 0) return {};
  if (map_ == nullptr) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(file_.size), PROT_READ, MAP_PRIVATE,
                     file_.fd.get(), 0);
    // map_ stays null, so the next call tries again.
    if (m == MAP_FAILED) return {};
    map_ = m;
  }
  return std::string_view(static_cast<const char*>(map_), static_cast<std::size_t>(file_.size));
}

namespace {

// Where the header of text ends: after its empty line, or at the end of text.
std::size_t header_end(std::string_view text) {
  // The text is stored with CR LF line ends; an empty first line is an empty header.
  if (text.starts_with("\r\n")) return 2;
  const std::size_t end = text.find("\r\n\r\n");
  return end == std::string_view::npos ? text.size() : end + 4;
}

}  // namespace

std::string_view imap_spool::header() {
  if (map_ == nullptr && !header_) header_ = read_header();
  if (header_) return *header_;
  const std::string_view all = bytes();
  return all.substr(0, header_end(all));
}

// The header read in blocks from the start of the file; nullopt when it does not end within
// kHeaderRead bytes or the file cannot be read (the mapping then decides).
std::optional<std::string> imap_spool::read_header() const {
  constexpr std::size_t kBlock = 8192;
  std::string text;
  while (text.size() < file_.size && text.size() < kHeaderRead) {
    const std::size_t at = text.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, file_.size - at));
    text.resize(at + want);
    ssize_t n;
    do n = ::pread(file_.fd.get(), text.data() + at, want, static_cast<off_t>(at));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    text.resize(at + static_cast<std::size_t>(n));
    if (text.starts_with("\r\n")) return text.substr(0, 2);
    // The empty line may straddle two blocks: look again from just before the new one.
    const std::size_t end = text.find("\r\n\r\n", at < 3 ? 0 : at - 3);
    if (end != std::string::npos) {
      text.resize(end + 4);
      return text;
    }
  }
  if (text.size() == file_.size) return text;  // no empty line: the whole text is the header
  return std::nullopt;
}

const mime_part_t& imap_spool::tree() {
  if (!tree_) tree_ = mime_parse(bytes());
  return *tree_;
}
