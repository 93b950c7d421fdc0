// bench_inbox_rows.cpp - prints the time and peak memory to read one inbox page of 50,000,
// 200,000 and 300,000 rows into a mailbox, as the backend reads it (zarneo_fill_msg: match the
// page, walk the answers, take each row's UIDL and size), and the time per row, which stays
// flat when the reading is linear in the page.
//
// With --indexed N the same page is also read as the backend once did, asking the matcher
// for the texts of answer k by its position (a walk of the answer list from its start for
// every row), for the pages of at most N rows: the figures before the walk in order.
//
// Each reading runs in a child process of its own, so that its peak memory is its own.
// Usage: bench_inbox_rows [--indexed N] [--rows R]... [zarneo.cfg]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_inbox_page.h"
#include "log.h"
#include "mlex.h"
#include "popstate.h"
#include "stringdb.h"
#include "zarneo_utils.h"

namespace {

struct figures_t {
  double seconds = 0;
  long max_rss_kib = 0;
  long rows = 0;
};

// The old reading: answer k found by its position, for every k.
long read_indexed(popstate_t* p, const std::string& body) {
  std::string page = body;
  std::string exp = zarneo_search_string_db("NEWFILLMESGMLEXE");
  std::string get = zarneo_search_string_db("NEWFILLMESGMLEXG");
  list_t* res = mlmatch(page.data(), exp.data(), get.data());
  const int n = list_len(res);
  for (int k = 0; k < n; ++k) {
    mail_msg_t m;
    set_msg_size_uidl(&m, mlmatch_get_result(1, k, res, page.data()),
                      mlmatch_get_result(0, k, res, page.data()));
    p->msg_list.push_back(std::move(m));
  }
  mlmatch_free_results(res);
  return p->num_msgs();
}

// One reading of a page of rows in a child process; its figures come back through a pipe.
figures_t measure(int rows, bool indexed) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string page = inbox_page(rows);
    popstate_t state;
    auto t0 = std::chrono::steady_clock::now();
    if (indexed)
      read_indexed(&state, page);
    else
      zarneo_fill_msg(&state, page);
    figures_t f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    f.max_rss_kib = ru.ru_maxrss;
    f.rows = state.num_msgs();
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  figures_t f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.rows = -1;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return f;
}

void print(const char* how, int rows, const figures_t& f) {
  std::printf("%-9s %8d %8ld %10.2f %10.2f %10ld\n", how, rows, f.rows, f.seconds,
              f.rows > 0 ? f.seconds * 1e6 / static_cast<double>(f.rows) : 0.0,
              f.max_rss_kib / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long indexed_up_to = 0;
  std::vector<int> sizes;
  const char* cfg = KV_SOURCE_DIR "/zarneo.cfg";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--indexed") == 0 && i + 1 < argc)
      indexed_up_to = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
      sizes.push_back(std::atoi(argv[++i]));
    else
      cfg = argv[i];
  }
  if (sizes.empty()) sizes = {50000, 200000, 300000};
  log_init(std::string("/dev/null"), 0);
  configfile = cfg;
  zarneo_init_string_db();

  std::printf("Reading one inbox page into the mailbox (match, then every row's UIDL and size)\n");
  std::printf("%-9s %8s %8s %10s %10s %10s\n", "reading", "rows", "messages", "seconds", "us/row",
              "peak_MiB");
  for (int rows : sizes) {
    print("walk", rows, measure(rows, false));
    if (rows <= indexed_up_to) print("indexed", rows, measure(rows, true));
  }
  return 0;
}
