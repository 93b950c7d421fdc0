// toolkit_mlmatch_bench.cpp - prints how fast inbox-like pages are tokenized and matched.
//
// For pages of a few sizes: tokens, time to tokenize, time to match with the inbox row
// pattern, answers found, and the cost per row. Single-threaded; the figures are for reading.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "mlex.h"

namespace {

std::string inbox_page(int rows) {
  std::string page = "<html><body><table>";
  for (int i = 0; i < rows; ++i)
    page += "<tr><td>" + std::to_string(i) + "</td><td>" + (i % 3 ? "" : "<b>") +
            std::to_string(1 + i % 97) + " KB" + (i % 3 ? "" : "</b>") + "</td></tr>\n";
  return page + "</table></body></html>";
}

}  // namespace

int main() {
  std::printf("%8s %9s %12s %12s %8s %14s\n", "rows", "tokens", "tokenize_ms", "match_ms",
              "answers", "us_per_row");
  for (int rows : {20, 200, 2000, 20000}) {
    std::string page = inbox_page(rows);

    auto t0 = std::chrono::steady_clock::now();
    list_t* tokens = tokenize_html(page.data());
    const double tokenize = seconds_since(t0);
    const int ntokens = list_len(tokens);
    list_free(tokens, std::free);

    std::string exp = "<^tr$><^td$>^[0-9]+$<^/td$><^td$>[]{^b$}KB<^/>";
    std::string get = "<O><O>X<O><O>[]{O}X<O>";
    t0 = std::chrono::steady_clock::now();
    list_t* res = mlmatch(page.data(), exp.data(), get.data());
    const double match = seconds_since(t0);
    const int answers = list_len(res);
    mlmatch_free_results(res);

    std::printf("%8d %9d %12.2f %12.2f %8d %14.2f\n", rows, ntokens, tokenize * 1e3, match * 1e3,
                answers, match * 1e6 / rows);
  }
  return 0;
}
