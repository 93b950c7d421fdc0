// waits.cpp - see waits.h.
#include "waits.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<long> test_divisor{1};
}

void waits_shorten_for_tests(long divisor) {
  // A divisor below 1 becomes 1, so waits_milliseconds cannot divide by zero.
  test_divisor = divisor < 1 ? 1 : divisor;
}

long waits_milliseconds(long seconds) {
  // Multiplying first keeps short waits: 15 seconds with divisor 1000 gives 15.
  return seconds * 1000 / test_divisor.load();
}

void waits_pause(long seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(waits_milliseconds(seconds)));
}
