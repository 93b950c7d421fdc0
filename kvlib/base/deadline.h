// deadline.h - the time by which the command a thread works for must be answered.
//
// Thread-local: a POP3 worker sets it for the command it serves, and a page-fetch thread takes
// over the one of the worker that started it. Every wait of the HTTP client is cut short at
// it, so that a client always gets its answer before it gives up on the connection.
#pragma once

#include <chrono>
#include <optional>

using deadline_t = std::optional<std::chrono::steady_clock::time_point>;

// A deadline seconds from now (after the test divisor of waits.h).
deadline_t deadline_after(long seconds);

// This thread's deadline; nothing when none is set.
deadline_t deadline_current();

// Sets this thread's deadline for the scope's life and restores the previous one after it.
class deadline_scope {
 public:
  explicit deadline_scope(deadline_t d);
  ~deadline_scope();
  deadline_scope(const deadline_scope&) = delete;
  deadline_scope& operator=(const deadline_scope&) = delete;

 private:
  deadline_t saved_;
};

// ms, or the milliseconds left before this thread's deadline when fewer (0 once it has passed).
long deadline_cap_ms(long ms);

// Whether this thread's deadline has passed.
bool deadline_passed();

// Clears this thread's deadline (an enclosing scope still restores its own when it ends).
void deadline_lift();
