// bench_mime.cpp - prints the MIME parser's throughput on large and on hostile messages
// against one pass of std::count over the same bytes (the least any line-counting parse does),
// and the time to render BODYSTRUCTURE and ENVELOPE. Figures only: the work should stay linear
// in the message's size whatever its shape. Then the peak of live heap bytes while a message is
// imported as the account engine imports it (its POP3 answer fed piece by piece, a spool file
// written, the structures made), for hostile 50 MB headers against an ordinary 50 MB message,
// whose peak is what writing the spool file takes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "account_import.h"
#include "bench_clock.h"
#include "bench_heap.h"
#include "mime.h"
#include "zarneo_stream.h"

namespace {

const std::string base64_line = std::string(76, 'A') + "\r\n";

std::string attachment(std::size_t size) {
  std::string m =
      "From: a@example.org\r\nSubject: big\r\nContent-Type: multipart/mixed; boundary=xyz\r\n\r\n"
      "--xyz\r\nContent-Type: text/plain\r\n\r\nhello\r\n--xyz\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  while (m.size() < size) m += base64_line;
  return m + "--xyz--\r\n";
}

std::string nested_messages(std::size_t size) {
  std::string m;
  for (int i = 0; i + 1 < MIME_MAX_DEPTH; ++i) m += "Content-Type: message/rfc822\r\n\r\n";
  m += "\r\n";
  while (m.size() < size) m += base64_line;
  return m;
}

std::string many_parts(std::size_t size) {
  std::string m = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
  while (m.size() < size) m += "--p\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx\r\n";
  return m + "--p--\r\n";
}

std::string long_address_list(std::size_t size) {
  std::string m = "To: ";
  while (m.size() < size) m += "Some Name <some@example.org>, group: p@example.org;, ";
  return m + "\r\n\r\nbody\r\n";
}

void report(const char* name, const std::string& msg) {
  volatile std::size_t sink = 0;
  const double floor = best_of(5, [&] { sink = std::count(msg.begin(), msg.end(), '\n'); });
  mime_part_t root;
  const double parse = best_of(5, [&] { root = mime_parse(msg); });
  std::string out;
  const double render =
      best_of(3, [&] { out = mime_bodystructure(msg, root, true) + mime_envelope(msg, root); });
  const double mib = msg.size() / 1048576.0;
  std::printf(
      "%-34s %7.1f MiB  parse %8.1f MiB/s (count: %8.1f MiB/s, ratio %5.2f)  "
      "render %7.2f ms, %zu bytes\n",
      name, mib, mib / parse, mib / floor, floor / parse, render * 1e3, out.size());
}

// A header of addresses addresses in one To field, then a short body.
std::string many_addresses(std::size_t addresses) {
  std::string m = "From: a@example.org\r\nTo: ";
  for (std::size_t i = 0; i < addresses; ++i) m += "a" + std::to_string(i) + "@x.io, ";
  return m + "z@x.io\r\nSubject: many\r\n\r\nbody\r\n";
}

// A header of size bytes of short fields, then a short body.
std::string short_fields(std::size_t size) {
  std::string m = "From: a@example.org\r\n";
  while (m.size() < size) m += "X: y\r\n";
  return m + "Subject: fields\r\n\r\nbody\r\n";
}

// Imports msg into store as the account engine does: its POP3 answer in pieces of 64 KiB into
// an account_received (a spool file past kAccountInMemory), then prepared and committed.
// Prints the peak of live heap bytes above what was live before, and the sizes of the texts
// the store keeps.
void report_import(imap_store& store, const char* name, const std::string& msg) {
  const std::string answer = msgstream_whole(msg, -1);
  const long long before = live_bytes.load();
  peak_bytes.store(before);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t envelope = 0, structure = 0;
  {
    account_received got(store);
    for (std::size_t at = 0; at < answer.size(); at += 65536)
      got.feed(std::string_view(answer).substr(at, 65536));
    std::string why;
    std::optional<store_new_message> m = got.prepare("bench", 0, &why);
    if (!m) {
      std::printf("%-40s failed: %s\n", name, why.c_str());
      return;
    }
    envelope = m->envelope.size();
    structure = m->bodystructure.size();
    store.spool_discard(m->spool);
  }
  const double s = seconds_since(t0);
  std::printf(
      "%-40s %6.1f MB  heap peak %8.2f MB  %6.2f s  ENVELOPE %8zu bytes, "
      "BODYSTRUCTURE %zu bytes\n",
      name, msg.size() / 1e6, (peak_bytes.load() - before) / 1e6, s, envelope, structure);
}

}  // namespace

int main() {
  report("50 MiB base64 attachment", attachment(50u << 20));
  report("39 nested message/rfc822, 50 MiB", nested_messages(50u << 20));
  report("10 MiB of small parts (limited)", many_parts(10u << 20));
  report("1 MB address list", long_address_list(1000000));

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvmime-bench.XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  {
    std::unique_ptr<imap_store> store = imap_store::open(dir, "bench@example.org");
    if (!store) return 1;
    std::printf("\nImport of one message (heap peak above the start)\n");
    report_import(*store, "ordinary: 50 MB base64 attachment", attachment(50000000));
    report_import(*store, "header of 3.5 million To addresses", many_addresses(3500000));
    report_import(*store, "50 MB header of short fields", short_fields(50000000));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
