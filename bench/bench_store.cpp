// bench_store.cpp - prints what the account store costs for 1,000 messages of 20 KB: imports
// one transaction each and in batches (spool write, flush, rename, row), the listing of a later
// sync with nothing new, a lookup of every message, one flag change over all of them and
// opening every spool file. Figures only; the store sits in a temporary folder under TMPDIR.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store.h"

namespace {

constexpr int kMessages = 1000;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

store_new_message message(imap_store& s, const std::string& site, const std::string& text) {
  store_new_message m;
  m.site_id = site;
  m.spool = s.spool_write(text).value_or("");
  m.internaldate = 1700000000;
  m.envelope = "(\"Mon, 1 Jan 2024 00:00:00 +0000\" \"subject " + site + "\" NIL NIL NIL NIL)";
  m.bodystructure = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 20000 400)";
  m.body = m.bodystructure;
  return m;
}

// Imports kMessages messages in batches of batch; returns the milliseconds, -1 on failure.
double import_all(const std::string& dir, const char* account, int batch) {
  auto s = imap_store::open(dir, account);
  if (!s) return -1;
  std::string text(20000, 'x');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; i += batch) {
    std::vector<store_new_message> msgs;
    for (int j = i; j < i + batch && j < kMessages; ++j)
      msgs.push_back(message(*s, "site" + std::to_string(j), text));
    if (!s->add(msgs)) return -1;
  }
  return ms_since(t0);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvstore-bench.XXXXXX";
  if (!::mkdtemp(templ.data())) return 1;
  std::string dir = templ;

  double one = import_all(dir, "one@example.com", 1);
  double batched = import_all(dir, "batch@example.com", 50);
  std::printf("import %d messages of 20 KB, one transaction each: %.1f ms (%.2f ms a message)\n",
              kMessages, one, one / kMessages);
  std::printf("import %d messages of 20 KB, batches of 50:       %.1f ms (%.2f ms a message)\n",
              kMessages, batched, batched / kMessages);

  auto s = imap_store::open(dir, "one@example.com");
  if (!s || one < 0 || batched < 0) return 1;
  auto t0 = std::chrono::steady_clock::now();
  auto list = s->list();
  auto counts = s->counts();
  auto keywords = s->keywords();
  std::printf("later sync (list, counts, keywords) of %zu messages: %.2f ms\n",
              list ? list->size() : 0, ms_since(t0));

  t0 = std::chrono::steady_clock::now();
  for (const store_entry& e : *list) s->find(e.uid);
  std::printf("find of every message (with ENVELOPE, BODYSTRUCTURE): %.2f ms\n", ms_since(t0));

  std::vector<std::uint32_t> uids;
  for (const store_entry& e : *list) uids.push_back(e.uid);
  t0 = std::chrono::steady_clock::now();
  s->change_flags(uids, store_change::add, STORE_SEEN, {});
  std::printf("\\Seen on every message, one transaction: %.2f ms\n", ms_since(t0));

  t0 = std::chrono::steady_clock::now();
  for (std::uint32_t uid : uids) s->open_spool(uid);
  std::printf("open_spool of every message: %.2f ms\n", ms_since(t0));

  s.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return counts && keywords ? 0 : 1;
}
