// account_import.cpp - download, description and storing of one message (see account_import.h).
#include "account_import.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

// The two flags outlive the call, so a line break or a stuffed dot may fall on the border of two
// pieces. If one piece ends in CR LF and the next starts with "..", the first dot is dropped and
// the second kept, because dropping clears line_start_.
void account_unstuffer::feed(std::string_view piece, std::string& out) {
  out.reserve(out.size() + piece.size());
  for (char c : piece) {
    if (line_start_ && c == '.') {
      line_start_ = false;
      after_cr_ = false;
      continue;
    }
    out += c;
    // Only LF straight after CR opens a new line; a dot after a bare LF is message text and stays.
    line_start_ = after_cr_ && c == '\n';
    after_cr_ = c == '\r';
  }
}

namespace {

// The first size bytes of the file fd, mapped read-only while this lives.
class mapped_t {
 public:
  mapped_t(int fd, std::size_t size)
      : size_(size), map_(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0)) {}
  ~mapped_t() {
    if (ok()) ::munmap(map_, size_);
  }
  mapped_t(const mapped_t&) = delete;
  mapped_t& operator=(const mapped_t&) = delete;

  bool ok() const { return map_ != MAP_FAILED; }
  std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }

 private:
  std::size_t size_;
  void* map_;
};

}  // namespace

void account_received::feed(std::string_view piece) {
  if (!why_.empty()) return;
  if (spool_) text_.clear();
  unstuff_.feed(piece, text_);
  if (!spool_ && text_.size() <= kAccountInMemory) return;
  if (!spool_) spill();
  if (spool_) write_normalised(text_);
  text_.clear();  // written, or of no use once the spool file failed
}

// The text so far goes into a new spool file, and from now on each piece as it comes.
void account_received::spill() {
  std::optional<store_spool_writer> w = store_->spool_begin(&why_);
  if (w) spool_.emplace(std::move(*w));
  else if (why_.empty()) why_ = "no spool file";
}

void account_received::write_normalised(std::string_view text) {
  out_.clear();
  mime_normalise_piece(text, after_cr_, out_);
  if (!spool_->write(out_, &why_)) {
    if (why_.empty()) why_ = "spool write failed";
    spool_.reset();  // the unnamed or temporary file goes with it
    text_.clear();
    return;
  }
  written_ += out_.size();
  if (out_.capacity() > 2 * kAccountInMemory) std::string().swap(out_);
}

std::optional<store_new_message> account_received::prepare(std::string_view site_id,
                                                            std::int64_t first_seen,
                                                            std::string* why) {
  if (!why_.empty()) {
    if (why != nullptr) *why = why_;
    return std::nullopt;
  }
  if (!spool_) return account_prepare(*store_, site_id, text_, first_seen, why);
  store_new_message m;
  {
    const mapped_t map(spool_->fd(), static_cast<std::size_t>(written_));
    if (!map.ok()) {
      if (why != nullptr) *why = std::string("spool file not mapped: ") + std::strerror(errno);
      return std::nullopt;
    }
    m = account_describe(site_id, map.bytes(), first_seen);
  }
  std::optional<std::string> spool = spool_->commit(why);
  if (!spool) return std::nullopt;
  m.spool = std::move(*spool);
  return m;
}

int account_download(const popserver_functions_t* f, popstate_t* p, int msg,
                     account_received* got) {
  asyncop_t a;  // no client connection to watch: the account's own work
  for (;;) {
    std::optional<std::string> piece;
    int code = f->retr(p, msg, piece, &a);
    if (code != 0 && code != POPSERVER_END_OF_STREAM) return code;
    if (piece) {
      got->feed(*piece);
      a.spent = std::move(*piece);  // the storage goes back to the download
    }
    if (code == POPSERVER_END_OF_STREAM) return 0;
  }
}

// A Received: field whose date cannot be read does not end the search: Date: is tried next.
std::optional<mime_date_t> account_internaldate(std::string_view msg, const mime_part_t& root) {
  if (std::optional<std::string> received = mime_header_value(msg, root, "Received"))
    if (std::optional<mime_date_t> d = mime_received_date(*received)) return d;
  if (std::optional<std::string> date = mime_header_value(msg, root, "Date"))
    return mime_date_parse(*date);
  return std::nullopt;
}

store_new_message account_describe(std::string_view site_id, std::string_view msg,
                                   std::int64_t first_seen) {
  const mime_part_t root = mime_parse(msg);
  store_new_message m;
  m.site_id = std::string(site_id);
  m.envelope = mime_envelope(msg, root);
  m.bodystructure = mime_bodystructure(msg, root, true);
  m.body = mime_bodystructure(msg, root, false);
  const std::optional<mime_date_t> date = account_internaldate(msg, root);
  // With no readable date, first_seen goes with zone 0, that is, as UTC.
  m.internaldate = date ? date->seconds : first_seen;
  m.zone = date ? date->zone : 0;
  return m;
}

namespace {

// Whether mime_normalise would leave text as it is (no NUL, every LF after a CR): a download
// always is, but for its NUL bytes, so most messages need no second copy.
bool is_normal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // The test for at == 0 comes first, as an LF that opens the text has no byte before it to look
  // at.
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    if (at == 0 || text[at - 1] != '\r') return false;
  return true;
}

}  // namespace

std::optional<store_new_message> account_prepare(imap_store& store, std::string_view site_id,
                                                 std::string_view text, std::int64_t first_seen,
                                                 std::string* why) {
  std::string normalised;
  if (!is_normal(text)) normalised = mime_normalise(text);
  // An empty normalised means no copy was made. The view borrows from text or from normalised, and
  // both last until the spool file is written.
  const std::string_view served = normalised.empty() ? text : std::string_view(normalised);
  store_new_message m = account_describe(site_id, served, first_seen);
  std::optional<std::string> spool = store.spool_write(served, why);
  if (!spool) return std::nullopt;
  m.spool = std::move(*spool);
  return m;
}

std::uint32_t account_import(imap_store& store, std::string_view site_id, std::string_view text,
                             std::int64_t first_seen, std::string* why) {
  std::optional<store_new_message> m = account_prepare(store, site_id, text, first_seen, why);
  if (!m) return 0;
  const std::uint32_t uid = store.add(*m, why);
  // UID 0 means the store did not take the message, so its spool file is dropped here rather than
  // left behind.
  if (uid == 0) store.spool_discard(m->spool);
  return uid;
}
