// idle_loop.h - one event loop (epoll) that holds connections whose sessions wait for their
// client, so that no thread waits for them, and a small pool of threads that go on with them.
//
// A waiter (a connection's session, parked) is woken, exactly once, by the first of: its
// connection readable or hung up, its notice descriptor readable (a change elsewhere, such as
// new mail; one notice descriptor may be shared by many waiters), its deadline. It is then
// resumed on a thread of the pool, which owns it from then on; the pool starts threads as
// waiters wake and lets a thread go after some seconds without work. Any thread may park.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

// What a parked connection waits for.
struct idle_wait_t {
  int fd = -1;                                    // the connection: readable (or hung up) wakes it
  std::chrono::steady_clock::time_point until{};  // the deadline
  int notice_fd = -1;                             // readable wakes it too; -1: none
  std::shared_ptr<const void> notice_keep;        // holds notice_fd open while parked
};

// A parked session. resume runs once, on a thread of the pool; the waiter is destroyed after.
// A waiter still parked when the loop ends is destroyed without being resumed.
class idle_waiter {
 public:
  virtual ~idle_waiter() = default;
  virtual void resume() = 0;
};

class idle_loop {
 public:
  // Starts the loop's thread; throws std::system_error when it cannot.
  idle_loop();
  // Stops the loop (the waiters still parked are destroyed), then waits a few seconds at most
  // for the pool's threads to finish what they run.
  ~idle_loop();
  idle_loop(const idle_loop&) = delete;
  idle_loop& operator=(const idle_loop&) = delete;

  // Parks waiter until w wakes it: true, and waiter is taken. False (waiter stays with the
  // caller) when the loop is stopping or cannot watch w.fd.
  bool park(const idle_wait_t& w, std::unique_ptr<idle_waiter>& waiter);

  // The waiters parked now (not those woken and waiting for a thread or running).
  std::size_t parked() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
  std::thread loop_thread_;
};
