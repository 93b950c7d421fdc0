// karvel_tls_test.cpp - the karvel daemon for the HTTPS end-to-end tests: karvel_fastwaits
// (every long wait divided by KV_FASTWAITS_DIVISOR) that also reaches the simulated site
// directly, every host name of a direct connection resolving to 127.0.0.1 and the site's port.
//
//   karvel_tls_test SITEPORT [karvel's own options...]
//
// The first argument is the site's port; the others go to the ordinary start-up unchanged.
#include <cstdio>
#include <cstdlib>

#include "karvel.h"
#include "libhttp.h"
#include "waits.h"

int main(int argc, char** argv) {
  long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s SITEPORT [karvel options]\n", argv[0]);
    return 2;
  }
  waits_shorten_for_tests(KV_FASTWAITS_DIVISOR);
  http_resolve_for_tests(static_cast<unsigned short>(port));
  argv[1] = argv[0];
  return karvel_main(argc - 1, argv + 1);
}
