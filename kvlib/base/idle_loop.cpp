// idle_loop.cpp - the event loop of parked connections; see idle_loop.h.
//
// How it works: every parked connection is in the epoll set (level-triggered) under its own
// descriptor, and in a map of deadlines. A notice descriptor is in the set once, whatever the
// number of its waiters, with the list of their connections; it leaves the set (and its
// keeper is let go) once its last waiter has gone. The loop's thread waits for the first
// event or deadline and moves each woken waiter, under the lock, out of every index into the
// queue of the pool, which a thread of the pool takes it from. All of it is guarded by one
// lock; the waiters run without it.
#include "idle_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A thread of the pool that has had no work for this long ends.
constexpr auto kLinger = std::chrono::seconds(10);
// The end of the loop waits at most this long for the pool's threads.
constexpr auto kEndWait = std::chrono::seconds(5);

// The epoll data of a notice descriptor carries this bit; a connection's is its descriptor.
constexpr std::uint64_t kNoticeBit = std::uint64_t{1} << 32;
constexpr std::uint64_t kWakeData = std::uint64_t{1} << 33;

// Runs make() with the stop signals blocked, so that the threads it starts (and theirs) leave
// those signals to the daemon's main thread.
template <typename F>
void with_stop_signals_blocked(F make) {
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  try {
    make();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

struct idle_loop::state {
  struct entry {
    idle_wait_t wait;
    std::unique_ptr<idle_waiter> waiter;
    std::multimap<clock_type::time_point, int>::iterator timer;
  };
  struct notice {
    std::shared_ptr<const void> keep;
    std::vector<int> fds;  // the connections that wait for it
  };

  mutable std::mutex mu;
  std::condition_variable work;   // the queue has a waiter, or the loop is stopping
  std::condition_variable ended;  // a thread of the pool has ended
  unique_fd epoll, wake;
  bool stopping = false;
  std::unordered_map<int, entry> parked;
  std::unordered_map<int, notice> notices;
  std::multimap<clock_type::time_point, int> deadlines;
  std::deque<std::unique_ptr<idle_waiter>> queue;
  int threads = 0;  // the pool's
  int idle = 0;     // ... of them waiting for work

  // Moves the waiter of connection fd into the queue. Under mu.
  void wake_one(int fd) {
    auto it = parked.find(fd);
    if (it == parked.end()) return;
    entry& e = it->second;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    deadlines.erase(e.timer);
    if (e.wait.notice_fd >= 0) leave_notice(e.wait.notice_fd, fd);
    queue.push_back(std::move(e.waiter));
    parked.erase(it);
  }

  // Connection fd no longer waits for notice n. Under mu.
  void leave_notice(int n, int fd) {
    auto it = notices.find(n);
    if (it == notices.end()) return;
    std::erase(it->second.fds, fd);
    if (!it->second.fds.empty()) return;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, n, nullptr);
    notices.erase(it);
  }

  void wake_notice(int n) {
    auto it = notices.find(n);
    if (it == notices.end()) return;
    const std::vector<int> fds = it->second.fds;  // wake_one changes the list
    for (int fd : fds) wake_one(fd);
  }

  // Starts threads of the pool until there is one for each waiter in the queue. Under mu.
  void staff(const std::shared_ptr<state>& self) {
    while (static_cast<std::size_t>(idle) < queue.size()) {
      try {
        std::thread(&state::serve, self).detach();
      } catch (const std::system_error& e) {
        // The waiters wait in the queue for a thread that frees itself, or for the next wake.
        const std::string why = std::string("no thread to resume a parked connection: ") + e.what();
        KV_ERROR("IDLELOOP", (why + "\n").c_str());
        break;
      }
      ++threads;
      ++idle;
    }
    work.notify_all();
  }

  // The body of a thread of the pool.
  static void serve(std::shared_ptr<state> self) {
    std::unique_lock<std::mutex> held(self->mu);
    for (;;) {
      if (self->queue.empty()) {
        if (self->stopping) break;
        if (!self->work.wait_for(held, kLinger,
                                 [&] { return !self->queue.empty() || self->stopping; }))
          break;
        continue;
      }
      std::unique_ptr<idle_waiter> w = std::move(self->queue.front());
      self->queue.pop_front();
      --self->idle;
      held.unlock();
      w->resume();
      w.reset();
      held.lock();
      ++self->idle;
    }
    --self->idle;
    --self->threads;
    self->ended.notify_all();
  }

  // Milliseconds until the first deadline, for epoll_wait; -1 without any. Under mu.
  int timeout() const {
    if (!queue.empty() && idle == 0) return 100;  // a thread could not be had: try again soon
    if (deadlines.empty()) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - clock_type::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
  }

  // The body of the loop's thread.
  static void run(std::shared_ptr<state> self) {
    epoll_event events[256];
    std::unique_lock<std::mutex> held(self->mu);
    while (!self->stopping) {
      const int wait_ms = self->timeout();
      held.unlock();
      const int n = ::epoll_wait(self->epoll.get(), events, 256, wait_ms);
      held.lock();
      for (int i = 0; i < n; ++i) {
        const std::uint64_t data = events[i].data.u64;
        if (data == kWakeData) {
          std::uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(self->wake.get(), &count, sizeof count);
        } else if (data & kNoticeBit) {
          self->wake_notice(static_cast<int>(data & 0xffffffffu));
        } else {
          self->wake_one(static_cast<int>(data));
        }
      }
      const auto now = clock_type::now();
      while (!self->deadlines.empty() && self->deadlines.begin()->first <= now)
        self->wake_one(self->deadlines.begin()->second);
      if (!self->queue.empty()) self->staff(self);
    }
  }
};

idle_loop::idle_loop() : state_(std::make_shared<state>()) {
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->epoll || !state_->wake) throw std::system_error(errno, std::generic_category());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, state_->wake.get(), &ev) != 0)
    throw std::system_error(errno, std::generic_category());
  with_stop_signals_blocked([&] { loop_thread_ = std::thread(&state::run, state_); });
}

idle_loop::~idle_loop() {
  {
    std::lock_guard<std::mutex> held(state_->mu);
    state_->stopping = true;
    state_->work.notify_all();
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(state_->wake.get(), &one, sizeof one);
  loop_thread_.join();
  // Waiters still parked are destroyed outside the lock (their sessions close).
  std::unordered_map<int, state::entry> left;
  std::unique_lock<std::mutex> held(state_->mu);
  left.swap(state_->parked);
  state_->deadlines.clear();
  state_->notices.clear();
  state_->ended.wait_for(held, kEndWait, [&] { return state_->threads == 0; });
  held.unlock();
  left.clear();
}

bool idle_loop::park(const idle_wait_t& w, std::unique_ptr<idle_waiter>& waiter) {
  std::lock_guard<std::mutex> held(state_->mu);
  if (state_->stopping || w.fd < 0 || state_->parked.count(w.fd) != 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = static_cast<std::uint64_t>(static_cast<unsigned>(w.fd));
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, w.fd, &ev) != 0) return false;
  if (w.notice_fd >= 0) {
    state::notice& n = state_->notices[w.notice_fd];
    if (n.fds.empty()) {
      epoll_event nev{};
      nev.events = EPOLLIN;
      nev.data.u64 = kNoticeBit | static_cast<unsigned>(w.notice_fd);
      if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, w.notice_fd, &nev) != 0) {
        state_->notices.erase(w.notice_fd);
        ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, w.fd, nullptr);
        return false;
      }
      n.keep = w.notice_keep;
    }
    n.fds.push_back(w.fd);
  }
  // The loop's thread may be waiting for a later deadline than this one.
  const bool earliest = state_->deadlines.empty() || w.until < state_->deadlines.begin()->first;
  state::entry& e = state_->parked[w.fd];
  e.wait = w;
  e.waiter = std::move(waiter);
  e.timer = state_->deadlines.emplace(w.until, w.fd);
  if (earliest) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(state_->wake.get(), &one, sizeof one);
  }
  return true;
}

std::size_t idle_loop::parked() const {
  std::lock_guard<std::mutex> held(state_->mu);
  return state_->parked.size();
}
