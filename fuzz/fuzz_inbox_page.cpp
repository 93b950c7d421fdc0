// fuzz_inbox_page.cpp - an inbox page as the web site might send it: the HTML tokenizer and
// matcher with the row patterns of the shipped zarneo.cfg, then the UIDL and size of every row
// as the backend extracts them, and the page as the reading reads it (zarneo_read_page).
// Nothing may crash; every kept text comes from the page, the page is left as it was, every
// UIDL a client would be shown is valid for RFC 1939, and the reading never gives a row
// without an id: each row the pattern matched is a message with its id or is counted unnamed.
// The configuration's patterns searched through the cache find on the page what the library
// finds.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <regex.h>

#include "list.h"
#include "log.h"
#include "mlex.h"
#include "regularexp.h"
#include "stringdb.h"
#include "zarneo_text.h"
#include "zarneo_utils.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_inbox_page: %s\n", what);
  std::abort();
}

struct results_deleter {
  void operator()(list_t* l) const { mlmatch_free_results(l); }
};

std::string exp_pattern, get_pattern, uidl_regex;

// The page-wide patterns of the configuration and the row items' own patterns, each compiled
// by the library directly and through the cache, so that the cache's plain scans can be held
// against the library's search.
struct searched_t {
  explicit searched_t(const std::string& exp)
      : ok(::regcomp(&library, exp.c_str(), REG_EXTENDED | REG_ICASE | REG_NEWLINE) == 0),
        cached(regfind_compile(exp.c_str())) {}
  ~searched_t() {
    if (ok) ::regfree(&library);
  }
  searched_t(const searched_t&) = delete;
  searched_t& operator=(const searched_t&) = delete;

  regex_t library{};
  bool ok;
  std::shared_ptr<const regfind_pattern> cached;
};
std::vector<std::unique_ptr<searched_t>> searched;

void add_searched(const std::string& exp) {
  auto s = std::make_unique<searched_t>(exp);
  if (s->ok) searched.push_back(std::move(s));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_init("/dev/null", 0);
  configfile = KV_SOURCE_DIR "/zarneo.cfg";
  zarneo_init_string_db();
  exp_pattern = zarneo_search_string_db("NEWFILLMESGMLEXE");
  get_pattern = zarneo_search_string_db("NEWFILLMESGMLEXG");
  uidl_regex = zarneo_search_string_db("UIDLREGEX");
  for (const char* key : {"UIDLREGEX", "TIMEOUTREGEX", "NEXTPAGEREGEX", "PAGEENDREGEX",
                          "MSGCOUNTREGEX", "LOGINERRREGEX"})
    if (const char* exp = zarneo_search_optional_string(key)) add_searched(exp);
  std::string items = exp_pattern;
  list_t* tokens = tokenize_exp(items.data());
  for (list_t* t = tokens; t != nullptr; t = t->next) {
    const token_t* item = static_cast<token_t*>(t->data);
    add_searched(exp_pattern.substr(item->start, item->stop - item->start));
  }
  list_free(tokens, std::free);
  for (const char* exp : {"KB", "^/td$", "^td align=", "&msgid=[0-9]+&"}) add_searched(exp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // As the backend does it: the page text up to its first NUL, and copies of both patterns,
  // which the matcher writes into.
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string page = input.c_str();
  const std::string before = page;
  std::string exp = exp_pattern;
  std::string get = get_pattern;
  std::unique_ptr<list_t, results_deleter> res(mlmatch(page.data(), exp.data(), get.data()));
  check(page == before, "the matcher changed the page");
  const int rows = list_len(res.get());
  for (int k = 0; k < rows; ++k) {
    std::optional<std::string> link = mlmatch_get_result(0, k, res.get(), page.data());
    std::optional<std::string> size_text = mlmatch_get_result(1, k, res.get(), page.data());
    check(!link || before.find(*link) != std::string::npos, "kept link is not in the page");
    check(!size_text || before.find(*size_text) != std::string::npos, "kept size is not in page");
    if (link) {
      std::optional<std::string> uidl = parse_uidl(link->c_str(), uidl_regex.c_str());
      check(!uidl || (!uidl->empty() && link->find(*uidl) != std::string::npos),
            "UIDL is empty or not in its link");
      check(!uidl || uidl->find_first_of("&\"") == std::string::npos, "UIDL holds its delimiter");
      // What a client is shown: RFC 1939's 1 to 70 characters from 0x21 to 0x7E.
      const std::string shown = uidl_shown(uidl.value_or("00000"));
      check(!shown.empty() && shown.size() <= 70, "shown UIDL of a wrong length");
      for (unsigned char c : shown) check(c >= 0x21 && c <= 0x7e, "shown UIDL with a bad byte");
    }
    if (size_text) {
      std::optional<int> bytes = parse_size(size_text->c_str());
      check(!bytes || *bytes >= 2, "size below the 2 bytes every size item adds");
    }
  }
  check(page == before, "the results changed the page");

  // Every search through the cache, over the page as a view and as a C string, finds what
  // the library finds.
  for (const auto& each : searched) {
    const searched_t& e = *each;
    regmatch_t want[1];
    if (::regexec(&e.library, before.c_str(), 1, want, 0) != 0) want[0] = {-1, -1};
    const regmatch_t got = regfind_span(before, e.cached.get());
    check(got.rm_so == want[0].rm_so && got.rm_eo == want[0].rm_eo,
          "a search through the cache differs from the library's");
    const regmatch_t again = regfind_compiled(before.c_str(), e.cached.get());
    check(again.rm_so == want[0].rm_so && again.rm_eo == want[0].rm_eo,
          "a compiled search differs from the library's");
  }

  const zarneo_page_t read = zarneo_read_page(before);
  if (!read.cut_short) {
    check(read.matched == rows, "the reading matched other rows than the matcher");
    check(read.matched == static_cast<int>(read.rows.size()) + read.unnamed,
          "a matched row is neither a message nor unnamed");
    check((read.unnamed == 0) == (read.first_unnamed == 0), "the first unnamed row is wrong");
    for (const mail_msg_t& m : read.rows)
      check(m.uidl && !m.uidl->empty() && before.find(*m.uidl) != std::string::npos,
            "a message of the reading has no id from the page");
    check(!read.count || *read.count >= 0, "a negative message count");
  }
  return 0;
}
