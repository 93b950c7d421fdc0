// deadline.cpp - see deadline.h.
#include "deadline.h"

#include <algorithm>

#include "waits.h"

namespace {
thread_local deadline_t current;
}  // namespace

deadline_t deadline_after(long seconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(waits_milliseconds(seconds));
}

deadline_t deadline_current() {
  return current;
}

deadline_scope::deadline_scope(deadline_t d) : saved_(current) {
  // An empty d is stored too, so the scope then runs with no deadline.
  current = d;
}

deadline_scope::~deadline_scope() {
  // Nested scopes must end in reverse order, on the thread that opened them.
  current = saved_;
}

long deadline_cap_ms(long ms) {
  if (!current) return ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  *current - std::chrono::steady_clock::now())
                  .count();
  // The cast drops fractions: 0.9 ms left gives 0 while deadline_passed is still false. Here ms
  // must not be negative, since clamp needs ordered bounds.
  return std::clamp<long>(static_cast<long>(left), 0, ms);
}

bool deadline_passed() {
  return current && std::chrono::steady_clock::now() >= *current;
}

void deadline_lift() {
  current.reset();
}
