// karvel_crashpoint.cpp - karvel_fastwaits that kills itself with SIGKILL, as a crash or a power
// cut would stop it, when a copy or move in an account's store reaches the step named by its
// first argument ("copy: linked", "copy: committed", "copy: done"; see store_steps_for_tests).
// The other arguments are karvel's.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "karvel.h"
#include "store.h"
#include "waits.h"

namespace {

const char* die_at = "";  // set once in main, before any other thread exists

void step(const char* name) {
  if (std::strcmp(name, die_at) == 0) ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  die_at = argv[1];
  argv[1] = argv[0];
  waits_shorten_for_tests(KV_FASTWAITS_DIVISOR);
  store_steps_for_tests(step);
  return karvel_main(argc - 1, argv + 1);
}
