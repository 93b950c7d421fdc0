// bench_imap_search.cpp - prints what SEARCH costs over 10,000 stored messages, 3 KB of text
// each (plain, quoted-printable Latin-1 in one of four, encoded subjects) and in one of four a
// binary attachment of 3 to 40 KB in base64, 71 MB in all: UID SEARCH TEXT and BODY of a word
// in none of them (every text read whole), of one beyond ASCII in none (the attachments then
// folded as UTF-8 too) and of one in a few, SUBJECT of an encoded word. References in the same
// run: every spool file read and scanned with memmem (the floor: no decoding, no case), and
// with the byte-by-byte tolower scan SEARCH used before. Then one message with a 50 MB header
// of short fields: SEARCH of 2,000 header keys at once and TEXT, with the growth of the
// resident set. Through a session over a socket pair, the site out of the picture; the best of
// several runs counts. The stores sit in a temporary folder under TMPDIR.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_account.h"
#include "bench_clock.h"
#include "bench_io.h"
#include "imap_session.h"
#include "mime.h"
#include "store.h"

namespace {

constexpr int kMessages = 10000;
constexpr int kRuns = 3;

// Reads until the text read ends with end; the answer's last 64 KiB.
std::string read_until(int fd, const std::string& end) {
  static char buf[64 * 1024];
  std::string got;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > 65536) got.erase(0, got.size() - 65536);
    const std::size_t at = got.find(end);
    if (at != std::string::npos && got.find("\r\n", at + end.size()) != std::string::npos)
      return got;
  }
}

// The bytes of message i's attachment: 3 to 40 KB of pseudo-random bytes (a photo, a zip).
std::string binary_bytes(int i) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
  std::string b(3000 + static_cast<std::size_t>(i) * 7919 % 37000, '\0');
  for (char& c : b) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return b;
}

// bytes in base64, lines of 76 letters.
std::string base64_lines(const std::string& bytes) {
  static const char* const kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t v = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[at + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) line += k <= n ? kLetters[(v >> (18 - 6 * k)) & 63] : '=';
    if (line.size() == 76 || at + 3 >= bytes.size()) {
      out += line + "\r\n";
      line.clear();
    }
  }
  return out;
}

// The text of message i.
std::string message(int i) {
  const std::string n = std::to_string(i);
  std::string m = "From: Sender " + n + " <s" + n + "@example.com>\r\nTo: bench@example.com\r\n";
  m += i % 3 == 0 ? "Subject: =?iso-8859-1?q?Gr=FC=DFe_aus_Z=FCrich_" + n + "?=\r\n"
                  : "Subject: message " + n + "\r\n";
  m += "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nMIME-Version: 1.0\r\n";
  const std::string words = i % 500 == 7 ? "the secretword is here\r\n" : "";
  std::string text;
  while (text.size() < 3000) text += "Some words of the body of message " + n + ", and more.\r\n";
  if (i % 4 == 0) {  // a base64 attachment
    m += "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         text + words +
         "--b\r\n"
         "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += base64_lines(binary_bytes(i));
    m += "--b--\r\n";
  } else if (i % 4 == 1) {  // quoted-printable Latin-1
    m += "Content-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (std::size_t at = 0; at < text.size(); at += 70) m += text.substr(at, 70) + "=\r\n";
    m += "Gr=FC=DFe\r\n" + words;
  } else {
    m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + words;
  }
  return m;
}

bool import_all(imap_store& s) {
  for (int i = 0; i < kMessages; ++i) {
    std::string id = "m";
    id += std::to_string(i);  // (not "m" + ...: a false -Wrestrict of g++ 12)
    if (!bench_import(s, id, mime_normalise(message(i)))) return false;
  }
  return true;
}

// How SEARCH compared texts before: Knuth-Morris-Pratt over std::tolower of every byte.
bool tolower_contains(std::string_view hay, std::string_view needle) {
  const auto fold = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && fold(needle[i]) != fold(needle[k])) k = border[k - 1];
    if (fold(needle[i]) == fold(needle[k])) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && fold(hay[i]) != fold(needle[k])) k = border[k - 1];
    if (fold(hay[i]) == fold(needle[k]) && ++k == needle.size()) return true;
  }
  return false;
}

// Every spool file read and scanned; the messages that hold needle.
int scan_spools(imap_store& s, const char* needle, bool old_way) {
  int hits = 0;
  for (std::uint32_t uid = 1; uid <= kMessages; ++uid) {
    std::optional<store_spool_fd> f = s.open_spool(uid);
    if (!f) continue;
    std::string text(f->size, '\0');
    if (::pread(f->fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      continue;
    const bool hit =
        old_way ? tolower_contains(text, needle)
                : ::memmem(text.data(), text.size(), needle, std::strlen(needle)) != nullptr;
    hits += hit ? 1 : 0;
  }
  return hits;
}

// The number of UIDs a "* SEARCH" line of the answer lists.
int listed(const std::string& answer) {
  const std::size_t at = answer.find("* SEARCH");
  if (at == std::string::npos) return -1;
  int n = 0;
  for (std::size_t i = at + 8; i < answer.size() && answer[i] != '\r'; ++i) n += answer[i] == ' ';
  return n;
}

void run(bench_backend& backend, imap_store& store) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  imap_session_config_t config;
  config.backend = &backend;
  std::thread server([&] { imap_session_run(sock_adopt(fds[1], 4096, nullptr), config); });
  send_all(fds[0], "a LOGIN u p\r\nb SELECT INBOX\r\n");
  read_until(fds[0], "b OK");
  static const struct {
    const char* what;
    const char* command;
  } searches[] = {
      {"UID SEARCH TEXT of a word in none", "UID SEARCH TEXT nowhereword"},
      {"UID SEARCH BODY of a word in none", "UID SEARCH BODY nowhereword"},
      {"UID SEARCH BODY of a word in 20", "UID SEARCH BODY SECRETWORD"},
      // A needle beyond ASCII: the attachments' bytes folded as UTF-8 too.
      {"UID SEARCH BODY of a non-ASCII word", "UID SEARCH BODY \"nowh\xC3\xA9reword\""},
      {"UID SEARCH SUBJECT of an encoded word", "UID SEARCH SUBJECT \"z\xC3\xBCrich\""},
      {"UID SEARCH FROM", "UID SEARCH FROM s1234@"},
  };
  for (const auto& s : searches) {
    int hits = -1;
    const double t = best_of(kRuns, [&] {
      send_all(fds[0], std::string("c ") + s.command + "\r\n");
      hits = listed(read_until(fds[0], "\r\nc "));
    });
    std::printf("%-40s %7.1f ms (%d found)\n", s.what, t * 1000, hits);
  }
  send_all(fds[0], "d LOGOUT\r\n");
  read_until(fds[0], "d OK");
  ::close(fds[0]);
  server.join();
  int hits = 0;
  double t = best_of(kRuns, [&] { hits = scan_spools(store, "nowhereword", false); });
  std::printf("%-40s %7.1f ms (%d found)\n", "reference: memmem over every spool file", t * 1000,
              hits);
  t = best_of(kRuns, [&] { hits = scan_spools(store, "nowhereword", true); });
  std::printf("%-40s %7.1f ms (%d found)\n", "before: tolower scan of every spool file", t * 1000,
              hits);
}

// One message whose header is 50 MB of short fields, written to the spool in pieces.
std::uint32_t import_huge_header(imap_store& s) {
  std::optional<store_spool_writer> w = s.spool_begin();
  if (!w) return 0;
  std::string block = "From: big@example.com\r\nSubject: huge header\r\n";
  for (std::uint64_t written = 0; written < (50ull << 20);) {
    while (block.size() < 65536) block += "X-F: " + std::to_string(written + block.size()) + "\r\n";
    if (!w->write(block)) return 0;
    written += block.size();
    block.clear();
  }
  if (!w->write("\r\nbody\r\n")) return 0;
  store_new_message m;
  m.site_id = "huge";
  m.spool = w->commit().value_or("");
  m.envelope = "(NIL \"huge header\" NIL NIL NIL NIL NIL NIL NIL NIL)";
  m.bodystructure = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 6 1 NIL NIL NIL NIL)";
  m.body = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 6 1)";
  return s.add(m);
}

void huge_header(const std::string& dir) {
  std::unique_ptr<imap_store> s = imap_store::open(dir, "huge@example.com");
  if (!s || import_huge_header(*s) == 0) return;
  bench_backend backend(std::make_shared<bench_account>(std::move(s)));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  imap_session_config_t config;
  config.backend = &backend;
  std::thread server([&] { imap_session_run(sock_adopt(fds[1], 4096, nullptr), config); });
  send_all(fds[0], "a LOGIN u p\r\nb SELECT INBOX\r\n");
  read_until(fds[0], "b OK");
  std::string keys;
  for (int i = 0; i < 1000; ++i) keys += " SUBJECT huge FROM big@";
  static const struct {
    const char* what;
    std::string command;
  } searches[] = {
      {"2,000 header keys", "SEARCH" + keys},
      {"TEXT of a word in none", "SEARCH TEXT nowhereword"},
  };
  for (const auto& q : searches) {
    const long before = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak back to the current level
    int hits = -1;
    const auto t0 = std::chrono::steady_clock::now();
    send_all(fds[0], "c " + q.command + "\r\n");
    hits = listed(read_until(fds[0], "\r\nc "));
    const double t = seconds_since(t0);
    std::printf("50 MB header, %-30s %7.1f ms (%d found), resident set +%ld KiB\n", q.what,
                t * 1000, hits, status_kib("VmHWM") - before);
  }
  send_all(fds[0], "d LOGOUT\r\n");
  read_until(fds[0], "d OK");
  ::close(fds[0]);
  server.join();
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvsearch-bench.XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  int rc = 1;
  {
    std::unique_ptr<imap_store> s = imap_store::open(dir, "search@example.com");
    if (s && import_all(*s)) {
      imap_store& store = *s;
      auto account = std::make_shared<bench_account>(std::move(s));
      bench_backend backend(account);
      std::printf("SEARCH over %d stored messages, 71 MB\n", kMessages);
      run(backend, store);
      rc = 0;
    }
  }
  huge_header(dir);
  std::filesystem::remove_all(dir);
  return rc;
}
