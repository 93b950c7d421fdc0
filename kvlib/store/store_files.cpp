// store_files.cpp - folders, the lock file, spool names and the account digest.
#include "store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>

// Handles the file side of a store: private folders and files, the account lock, folder flushing
// and listing, spool digests and UIDVALIDITY numbers. Failures go through fail(), which returns
// false so that a caller can leave in one statement; store_errno_text reads errno, so it must run
// before another call changes it. store_lock_file yields the locked descriptor whose text the mark
// functions then read or rewrite. store_file_digest reads a spool file once, passing each piece to
// the hash and, when given, to a store_header_taker.
std::string store_errno_text(const std::string& what) {
  return what + ": " + std::system_category().message(errno);
}

static bool fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// Walks the path one prefix at a time: "/a/b" gives "/a", then "/a/b". Starting at 1 keeps a
// leading slash from yielding an empty prefix. Only a folder made here has its mode set; one that
// exists keeps its own.
bool store_make_dirs(const std::string& path, std::string* why) {
  if (path.empty()) return fail(why, "no state directory");
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    std::string part = path.substr(0, end);
    if (::mkdir(part.c_str(), 0700) == 0) {
      if (::chmod(part.c_str(), 0700) != 0) return fail(why, store_errno_text(part));
      continue;
    }
    struct stat st;
    if (errno != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(why, store_errno_text(part));
  }
  return true;
}

// Opens path read-write, making it when missing; 0600 whatever the umask.
static unique_fd open_private(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Also narrows a file that already existed with a wider mode. O_NOFOLLOW above makes the open
  // fail when the last part of path is a symbolic link.
  if (fd && ::fchmod(fd.get(), 0600) != 0) fd.reset();
  return fd;
}

bool store_lock_file(const std::string& path, unique_fd* out, std::string* why) {
  unique_fd fd = open_private(path);
  if (!fd) return fail(why, store_errno_text(path));
  // The lock belongs to this open file, so it lasts until the descriptor is closed, and a second
  // open in the same process is refused too.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(why, "the store of this account is already open");
    return fail(why, store_errno_text(path));
  }
  *out = std::move(fd);
  return true;
}

namespace {

constexpr std::string_view kClosedMark = "closed\n";
constexpr std::string_view kOpenMark = "open\n";

bool write_mark(int fd, std::string_view mark, std::string* why) {
  // Emptying the file first means that a crash before the write leaves no text, which
  // store_was_closed reads as not closed.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, mark.data(), mark.size(), 0) != static_cast<ssize_t>(mark.size()) ||
      ::fdatasync(fd) != 0)
    return fail(why, store_errno_text("the store's lock file"));
  return true;
}

}  // namespace

bool store_was_closed(int lock_fd) {
  // The buffer is larger than the 7-byte mark, so longer text gives a larger n and fails the
  // length test, as do an empty file and a read error (-1).
  char buf[16];
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  return n == static_cast<ssize_t>(kClosedMark.size()) &&
         std::string_view(buf, static_cast<std::size_t>(n)) == kClosedMark;
}

bool store_mark_open(int lock_fd, std::string* why) {
  return write_mark(lock_fd, kOpenMark, why);
}

bool store_mark_closed(int lock_fd, std::string* why) {
  return write_mark(lock_fd, kClosedMark, why);
}

bool store_touch_private(const std::string& path, std::string* why) {
  if (!open_private(path)) return fail(why, store_errno_text(path));
  return true;
}

static std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string store_random_name() {
  unsigned char r[16];
  if (RAND_bytes(r, sizeof r) != 1) {
    // Without the CSPRNG a name still only needs to be unique in the folder.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& b : r) b = static_cast<unsigned char>(gen());
  }
  return hex(r, sizeof r);
}

// The 32 digest bytes become 64 characters from 0-9a-f, so a '/' in account does not reach a file
// name.
std::string store_digest(std::string_view account) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(account.data(), account.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

void store_header_taker::feed(std::string_view bytes) {
  if (state_ != state::open || bytes.empty()) return;
  // The empty line may straddle two pieces: look again from just before the new bytes.
  const std::size_t from = header_.size() < 3 ? 0 : header_.size() - 3;
  // While the state is open, header_ holds at most max_ bytes, so this count is at least 1. One
  // byte past the limit is enough to show a header that is too long: with max_ 10 and 8 bytes
  // held, at most 3 are added.
  header_.append(bytes.substr(0, max_ + 1 - header_.size()));
  // The text is stored with CR LF line ends; an empty first line is an empty header.
  std::size_t end = std::string::npos;
  if (header_.starts_with("\r\n"))
    end = 2;
  else if (const std::size_t at = header_.find("\r\n\r\n", from); at != std::string::npos)
    end = at + 4;
  if (end != std::string::npos && end <= max_) {
    header_.resize(end);
    state_ = state::ended;
  } else if (end != std::string::npos || header_.size() > max_) {
    std::string().swap(header_);
    state_ = state::too_long;
  }
}

std::optional<std::string> store_header_taker::take() && {
  // A text that ended before its header did is all header.
  if (state_ == state::too_long) return std::nullopt;
  return std::move(header_);
}

bool store_file_digest(int fd, std::string* out, std::string* why, store_header_taker* header) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(why, "no SHA-256 digest to be had");
  std::string buf(1 << 16, '\0');
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(why, store_errno_text("spool read"));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1)
      return fail(why, "no SHA-256 digest to be had");
    if (header != nullptr) header->feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return fail(why, "no SHA-256 digest to be had");
  // These are raw bytes, not hex as from store_digest, and *out is written only on success.
  out->assign(reinterpret_cast<const char*>(md), n);
  return true;
}

bool store_sync_dir(const std::string& dir, std::string* why) {
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(why, store_errno_text(dir));
  return true;
}

bool store_list_dir(const std::string& dir, std::vector<std::string>* names, std::string* why) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return fail(why, store_errno_text(dir));
  names->clear();
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  return true;
}

bool store_take_uidvalidity(const std::string& state_dir, unsigned count, std::uint32_t* first,
                            std::string* why) {
  unique_fd lock;
  const std::string lock_path = state_dir + "/uidvalidity.lock";
  lock = open_private(lock_path);
  if (!lock) return fail(why, store_errno_text(lock_path));
  // Waits for its turn, unlike store_lock_file. The lock goes when the descriptor closes on
  // return, whatever the result.
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(why, store_errno_text(lock_path));
  const std::string path = state_dir + "/uidvalidity";
  std::uint64_t last = 0;
  {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A missing file leaves last at 0, as an empty one does, so the numbers then start from the
    // clock.
    if (!fd && errno != ENOENT) return fail(why, store_errno_text(path));
    char buf[32] = {};
    if (fd) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
      if (n < 0) return fail(why, store_errno_text(path));
      for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        last = last * 10 + static_cast<unsigned>(buf[i] - '0');
      if (n > 0 && last == 0) return fail(why, path + " does not hold a number");
    }
  }
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // With last 1700000005, now 1700000000 and count 3, from is 1700000006 and to is 1700000008;
  // only to is stored. A count of 0 still uses up one number.
  const std::uint64_t from = std::max(last + 1, now);
  const std::uint64_t to = from + (count ? count - 1 : 0);
  if (to > 0xFFFFFFFFULL) return fail(why, "the UIDVALIDITY counter is used up");
  // A new file named in place of the old one: a crash leaves either number, never half of one.
  const std::string tmp = path + ".new";
  {
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::fchmod(fd.get(), 0600) != 0) return fail(why, store_errno_text(tmp));
    const std::string text = std::to_string(to) + "\n";
    // The text must be on disk before the rename, or a crash could leave the name on an empty
    // file.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd.get()) != 0)
      return fail(why, store_errno_text(tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(why, store_errno_text(path));
  if (!store_sync_dir(state_dir, why)) return false;
  *first = static_cast<std::uint32_t>(from);
  return true;
}
