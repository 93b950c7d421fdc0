// fuzz_inbox_page.cpp - an inbox page as the web site might send it: the HTML tokenizer and
// matcher with the row patterns of the shipped zarneo.cfg, then the UIDL and size of every row
// as the backend extracts them, and the page as the reading reads it (zarneo_read_page).
// Nothing may crash; every kept text comes from the page, the page is left as it was, every
// UIDL a client would be shown is valid for RFC 1939, and the reading never gives a row
// without an id: each row the pattern matched is a message with its id or is counted unnamed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "list.h"
#include "log.h"
#include "mlex.h"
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_init("/dev/null", 0);
  configfile = KV_SOURCE_DIR "/zarneo.cfg";
  zarneo_init_string_db();
  exp_pattern = zarneo_search_string_db("NEWFILLMESGMLEXE");
  get_pattern = zarneo_search_string_db("NEWFILLMESGMLEXG");
  uidl_regex = zarneo_search_string_db("UIDLREGEX");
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
