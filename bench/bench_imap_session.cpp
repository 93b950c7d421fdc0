// bench_imap_session.cpp - prints what an IMAP session itself costs, with the site out of the
// picture (an account whose listing is free): a later sync of 1,000 stored messages with
// nothing new (SELECT, UID FETCH 1:* (FLAGS)); the session's part of a desktop client's first
// sync of them (flags, header fields, BODYSTRUCTURE, every text); and BODY[] of one stored
// 50 MiB message against sending its spool file over a socket directly (throughput, ratio, and
// how far the resident set grows during the fetch). Everything runs over local socket pairs
// whose reader throws the bytes away; the best of several runs counts. The stores sit in a
// temporary folder under TMPDIR.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_account.h"
#include "bench_clock.h"
#include "bench_io.h"
#include "imap_session.h"
#include "mime.h"
#include "store.h"

namespace {

constexpr std::uint64_t kSize = 50ull << 20;
constexpr int kRuns = 5;
constexpr int kMessages = 1000;

// Sets the high-water mark of the resident set back to the current level.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Reads from fd until the text read ends with end; returns the bytes read.
char read_buffer[64 * 1024];

std::uint64_t read_until(int fd, const std::string& end) {
  char* buf = read_buffer;
  const std::size_t size = sizeof read_buffer;
  std::string tail;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n <= 0) return total;
    total += static_cast<std::uint64_t>(n);
    tail.append(buf, static_cast<std::size_t>(n));
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    if (tail.find(end) != std::string::npos) return total;
  }
}

// The message: a short header, then numbered lines, written to the spool in pieces.
std::uint32_t import_big(imap_store& s) {
  std::optional<store_spool_writer> w = s.spool_begin();
  if (!w) return 0;
  std::uint64_t written = 0;
  std::string block = "From: big@example.com\r\nSubject: big\r\n\r\n";
  while (written < kSize) {
    while (block.size() < 65536) block += "line " + std::to_string(written + block.size()) + "\r\n";
    block.resize(std::min<std::uint64_t>(block.size(), kSize - written));
    if (!w->write(block)) return 0;
    written += block.size();
    block.clear();
  }
  store_new_message m;
  m.site_id = "big";
  m.spool = w->commit().value_or("");
  m.envelope = "(NIL \"big\" NIL NIL NIL NIL NIL NIL NIL NIL)";
  m.bodystructure = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 52428800 1 NIL NIL NIL NIL)";
  m.body = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 52428800 1)";
  return s.add(m);
}

// One BODY[] through a logged-in session; the seconds, and the peak growth of the resident set.
double imap_run(bench_backend& backend, long* grown_kib) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  imap_session_config_t config;
  config.backend = &backend;
  std::thread server([&] { imap_session_run(sock_adopt(fds[1], 4096, nullptr), config); });
  send_all(fds[0], "a LOGIN u p\r\nb SELECT INBOX\r\n");
  read_until(fds[0], "b OK");
  const long before = status_kib("VmRSS");
  reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  send_all(fds[0], "c FETCH 1 BODY[]\r\n");
  const std::uint64_t got = read_until(fds[0], "c OK");
  const double s = seconds_since(t0);
  *grown_kib = status_kib("VmHWM") - before;
  send_all(fds[0], "d LOGOUT\r\n");
  read_until(fds[0], "d OK");
  ::close(fds[0]);
  server.join();
  return got >= kSize ? s : -1;
}

// The spool file sent over a socket pair in blocks, as a plain copy would.
double direct_run(imap_store& store, std::uint32_t uid) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  std::optional<store_spool_fd> f = store.open_spool(uid);
  if (!f) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] {
    static char buf[64 * 1024];
    for (std::uint64_t off = 0; off < f->size;) {
      const ssize_t n = ::pread(f->fd.get(), buf, sizeof buf, static_cast<off_t>(off));
      if (n <= 0) break;
      send_all(fds[1], std::string(buf, static_cast<std::size_t>(n)));
      off += static_cast<std::uint64_t>(n);
    }
    ::close(fds[1]);
  });
  std::uint64_t got = read_until(fds[0], "\x01never");
  const double s = seconds_since(t0);
  sender.join();
  ::close(fds[0]);
  return got == kSize ? s : -1;
}

// kMessages messages of about 20 KB, each parsed as the account's import does.
bool import_many(imap_store& s) {
  for (int i = 0; i < kMessages; ++i) {
    std::string text = "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                       "@example.com>\r\nTo: bench@example.com\r\nSubject: message " +
                       std::to_string(i) + "\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n" +
                       "Message-ID: <" + std::to_string(i) + "@example.com>\r\n" +
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    while (text.size() < 20000) text += "some words of the body of the message\r\n";
    std::string id = "m";
    id += std::to_string(i);
    if (!bench_import(s, id, text)) return false;
  }
  return true;
}

// A logged-in session over a socket pair; the commands are sent one at a time.
class bench_client {
 public:
  explicit bench_client(bench_backend& backend) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) return;
    config_.backend = &backend;
    server_ =
        std::thread([this] { imap_session_run(sock_adopt(fds_[1], 4096, nullptr), config_); });
    command("LOGIN u p");
  }
  ~bench_client() {
    command("LOGOUT");
    ::close(fds_[0]);
    server_.join();
  }
  // Sends one command and reads its whole answer; the bytes read.
  std::uint64_t command(const std::string& text) {
    std::string tag = "Q";
    tag += std::to_string(++tags_);
    send_all(fds_[0], tag + " " + text + "\r\n");
    std::string end = "\r\n";
    end += tag;
    end += ' ';
    return read_until(fds_[0], end);
  }

 private:
  int fds_[2] = {-1, -1};
  imap_session_config_t config_;
  std::thread server_;
  int tags_ = 0;
};

// The best time of runs of what a fresh logged-in session does.
template <typename Steps>
double best_of(int runs, bench_backend& backend, Steps steps) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    bench_client c(backend);
    const auto t0 = std::chrono::steady_clock::now();
    steps(c);
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void many_messages(const std::string& dir) {
  std::unique_ptr<imap_store> s = imap_store::open(dir, "many@example.com");
  if (!s || !import_many(*s)) return;
  auto account = std::make_shared<bench_account>(std::move(s));
  bench_backend backend(account);
  const double later = best_of(10, backend, [](bench_client& c) {
    c.command("SELECT INBOX");
    c.command("UID FETCH 1:* (FLAGS)");
  });
  std::printf(
      "later sync of %d messages, nothing new (SELECT, UID FETCH 1:* (FLAGS)): %.2f ms "
      "(under 5 ms wanted)\n",
      kMessages, later * 1000);
  const double first = best_of(3, backend, [](bench_client& c) {
    c.command("SELECT INBOX");
    c.command("UID FETCH 1:* (FLAGS)");
    c.command(
        "UID FETCH 1:* (UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (From To Cc Bcc "
        "Subject Date Message-ID Priority X-Priority References Newsgroups In-Reply-To "
        "Content-Type Reply-To)])");
    c.command("UID FETCH 1:* (UID BODYSTRUCTURE)");
    c.command("UID FETCH 1:* (UID BODY.PEEK[])");
  });
  std::printf(
      "the session's part of a first sync of %d messages of 20 KB (flags, header "
      "fields, BODYSTRUCTURE, every text): %.1f ms\n",
      kMessages, first * 1000);
}

}  // namespace

int main() {
  std::fill(std::begin(read_buffer), std::end(read_buffer), 0);  // resident before any figure
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvimap-bench.XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  int rc = 1;
  many_messages(dir);
  {
    std::unique_ptr<imap_store> s = imap_store::open(dir, "bench@example.com");
    const std::uint32_t uid = s ? import_big(*s) : 0;
    if (uid != 0) {
      imap_store& store = *s;
      auto account = std::make_shared<bench_account>(std::move(s));
      bench_backend backend(account);
      double imap = 1e9, direct = 1e9;
      long grown = 0;
      for (int i = 0; i < kRuns; ++i) {
        long g = 0;
        const double a = imap_run(backend, &g);
        const double b = direct_run(store, uid);
        if (a < 0 || b < 0) break;
        imap = std::min(imap, a);
        direct = std::min(direct, b);
        grown = std::max(grown, g);
      }
      const double mib = static_cast<double>(kSize) / (1 << 20);
      std::printf("BODY[] of a 50 MiB message through IMAP: %.0f MiB/s\n", mib / imap);
      std::printf("the spool file sent directly:           %.0f MiB/s\n", mib / direct);
      std::printf("ratio: %.2fx (at least 0.9x wanted)\n", direct / imap);
      std::printf("resident set during the fetch: +%ld KiB (at most 256 KiB wanted)\n", grown);
      rc = 0;
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
