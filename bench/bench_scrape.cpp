// bench_scrape.cpp - prints the time to tokenize and match an inbox page of 100 and 1,000 rows
// with the shipped row pattern, next to the time an HTML parser (libgumbo, when it was found
// at build time) takes to parse the same page, and the ratio of the two.
//
// The page has the markup of the simulated site's inbox. Each figure is the median of several
// runs on one thread. Usage: bench_scrape [zarneo.cfg]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_inbox_page.h"
#include "mlex.h"

#ifdef KV_HAVE_GUMBO
#include <gumbo.h>
#endif

#ifndef KV_SOURCE_DIR
#define KV_SOURCE_DIR "."
#endif

namespace {

// The value of key in the configuration file, or "" when it has no such line.
std::string config_value(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
  return "";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(times);
}

// Tokenize, match and read both kept texts of every answer, as the inbox scraping does.
// Returns the number of answers whose two texts were found.
int scrape(const std::string& page_text, const std::string& exp_text, const std::string& get_text) {
  std::string page = page_text, exp = exp_text, get = get_text;
  list_t* res = mlmatch(page.data(), exp.data(), get.data());
  int found = 0;
  for (int y = 0, n = list_len(res); y < n; ++y)
    found +=
        mlmatch_get_result(0, y, res, page.data()) && mlmatch_get_result(1, y, res, page.data());
  mlmatch_free_results(res);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cfg = argc > 1 ? argv[1] : KV_SOURCE_DIR "/zarneo.cfg";
  const std::string exp = config_value(cfg, "NEWFILLMESGMLEXE");
  const std::string get = config_value(cfg, "NEWFILLMESGMLEXG");
  if (exp.empty() || get.empty()) {
    std::fprintf(stderr, "bench_scrape: no row pattern in %s\n", cfg.c_str());
    return 1;
  }
  std::printf("Scraping an inbox page: tokenize + match + read the kept texts (median)\n");
  std::printf("%6s %8s %8s %10s %12s %12s %8s\n", "rows", "bytes", "answers", "tokens", "karvel_ms",
              "gumbo_ms", "ratio");
  for (int rows : {100, 1000}) {
    const std::string page = inbox_page(rows);
    const int runs = rows <= 100 ? 51 : 11;
    std::string copy = page;
    list_t* tokens = tokenize_html(copy.data());
    const int ntokens = list_len(tokens);
    list_free(tokens, std::free);

    int answers = 0;
    const double karvel = median_seconds(runs, [&] { answers = scrape(page, exp, get); });
#ifdef KV_HAVE_GUMBO
    const double gumbo = median_seconds(runs, [&] {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    });
    std::printf("%6d %8zu %8d %10d %12.3f %12.3f %7.2fx\n", rows, page.size(), answers, ntokens,
                karvel * 1e3, gumbo * 1e3, karvel / gumbo);
#else
    std::printf("%6d %8zu %8d %10d %12.3f %12s %8s\n", rows, page.size(), answers, ntokens,
                karvel * 1e3, "-", "-");
#endif
    if (answers != rows) std::printf("  ! expected %d answers with both texts\n", rows);
  }
#ifndef KV_HAVE_GUMBO
  std::printf(
      "libgumbo-dev was not found at build time: skipped the comparison with an HTML "
      "parser\n");
#endif
  return 0;
}
