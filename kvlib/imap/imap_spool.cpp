// imap_spool.cpp - see imap_spool.h.
#include "imap_spool.h"

#include <sys/mman.h>

#include <cstring>
#include <utility>

// Opens a message's file through the store and puts off the costlier work: the first look at its
// bytes maps the file, and the first request for the MIME tree parses those bytes. Both results
// then stay in the object for later calls.
std::optional<imap_spool> imap_spool::open(imap_store& store, std::uint32_t uid) {
  std::optional<store_spool_fd> f = store.open_spool(uid);
  if (!f) return std::nullopt;
  return imap_spool(std::move(*f));
}

// Leaves o with a null map_, so only one of the two objects unmaps the pages.
imap_spool::imap_spool(imap_spool&& o) noexcept
    : file_(std::move(o.file_)), map_(std::exchange(o.map_, nullptr)), tree_(std::move(o.tree_)) {}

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

std::string_view imap_spool::header() {
  const std::string_view all = bytes();
  // The text is stored with CR LF line ends; an empty first line is an empty header.
  if (all.starts_with("\r\n")) return all.substr(0, 2);
  const std::size_t end = all.find("\r\n\r\n");
  return end == std::string_view::npos ? all : all.substr(0, end + 4);
}

const mime_part_t& imap_spool::tree() {
  if (!tree_) tree_ = mime_parse(bytes());
  return *tree_;
}
