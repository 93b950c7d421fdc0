// karvel_fastwaits.cpp - the karvel daemon for end-to-end tests: every long wait (the
// 500-second pauses, the HTTP time-outs) divided by KV_FASTWAITS_DIVISOR (set in
// tests/backend.cmake), then the ordinary start-up.
#include "karvel.h"
#include "waits.h"

int main(int argc, char** argv) {
  waits_shorten_for_tests(KV_FASTWAITS_DIVISOR);
  return karvel_main(argc, argv);
}
