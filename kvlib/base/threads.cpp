// threads.cpp - the worker-thread register; see threads.h.
//
// Every slot field is read and written under register_lock. The one write outside it is the
// thread handle that pthread_create stores into the slot the listener has just reserved: that
// slot stays "being created" (the register's `creating`) until the listener's next call into
// the register, and until then only its own thread, for which the handle was written before it
// started, reads the handle.
#include "threads.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "log.h"

namespace {
std::mutex register_lock;
std::condition_variable slot_finished;  // a worker has marked its slot finished
std::unique_ptr<thread_t[]> thread_register;
int max_threads = 0;                 // the slots of every pool
std::vector<int> pool_start{0, 0};   // pool i holds the slots pool_start[i] .. pool_start[i+1]-1
int creating = -1;                   // the slot whose handle pthread_create may still be writing
unsigned long long connections = 0;  // connections given to slots so far
bool stopping = false;               // the daemon stops: no worker waits or starts a command
idle_loop* parking = nullptr;        // where parked connections go; null: none

// The running slot of thread t, or -1. Slots whose creation is over first; the slot still
// being created can only be the caller's own when none of the others is.
int own_slot(pthread_t t) {
  for (int i = 0; i < max_threads; ++i)
    if (i != creating && thread_register[i].active == 1 && !thread_register[i].parked &&
        pthread_equal(thread_register[i].pth, t))
      return i;
  if (creating >= 0 && thread_register[creating].active == 1 && !thread_register[creating].parked &&
      pthread_equal(thread_register[creating].pth, t))
    return creating;
  return -1;
}

// Shuts the slot's connection down (both ways, or for the stop only its receiving side, so
// that the worker can still say goodbye): the worker's wait for its client ends at once.
void take_client(thread_t& slot, int how = SHUT_RDWR) {
  ::shutdown(slot.fd, how);
  slot.taken = true;
  slot.waiting = false;
}

void forget_client(thread_t& slot) {
  slot.fd = -1;
  slot.waiting = false;
  slot.evictable = false;
}

int running_slots() {
  int n = 0;
  for (int i = 0; i < max_threads; ++i) n += thread_register[i].active == 1 ? 1 : 0;
  return n;
}

// The first slot of the pool and the one past its last; an empty range for no such pool.
std::pair<int, int> pool_slots(int pool) {
  if (pool < 0 || pool + 1 >= static_cast<int>(pool_start.size())) return {0, 0};
  return {pool_start[pool], pool_start[pool + 1]};
}

}  // namespace

void thread_init_pools(const std::vector<int>& limits) {
  std::lock_guard<std::mutex> held(register_lock);
  pool_start.assign(1, 0);
  for (int n : limits) pool_start.push_back(pool_start.back() + (n > 0 ? n : 0));
  max_threads = pool_start.back();
  thread_register = std::make_unique<thread_t[]>(static_cast<std::size_t>(max_threads));
  creating = -1;
  stopping = false;
}

void thread_init(int n) {
  thread_init_pools({n});
}

void thread_get_free(pthread_t** t, pthread_attr_t** a, int pool) {
  std::lock_guard<std::mutex> held(register_lock);
  creating = -1;  // the listener is back: the last creation has returned
  *t = nullptr;
  *a = nullptr;
  const auto [first, end] = pool_slots(pool);
  for (int i = first; i < end; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active != 0) continue;
    slot = thread_t{};
    pthread_attr_init(&slot.att);
    slot.active = 1;
    creating = i;
    *t = &slot.pth;
    *a = &slot.att;
    return;
  }
}

void thread_die(pthread_t t) {
  {
    std::lock_guard<std::mutex> held(register_lock);
    int found = own_slot(t);
    if (found < 0) return;
    KV_DEBUG("POPSERVER", "thread %d will die\n", found);
    forget_client(thread_register[found]);
    thread_register[found].active = 2;
  }
  slot_finished.notify_all();
}

void thread_clean() {
  // The joins happen outside the lock: a worker that has marked its slot finished may still be
  // sending its last reply, and nothing it does then must wait for the listener. A finished
  // slot is changed by no one but the listener.
  std::vector<int> finished;
  {
    std::lock_guard<std::mutex> held(register_lock);
    creating = -1;
    for (int i = 0; i < max_threads; ++i)
      if (thread_register[i].active == 2) finished.push_back(i);
  }
  for (int i : finished)  // it is ending (a thread of the idle loop is not the listener's)
    if (thread_register[i].joinable) pthread_join(thread_register[i].pth, nullptr);
  std::lock_guard<std::mutex> held(register_lock);
  for (int i : finished) {
    thread_t& slot = thread_register[i];
    pthread_attr_destroy(&slot.att);
    slot = thread_t{};
    KV_DEBUG("POPSERVER", "cleaning thread %d\n", i);
  }
}

void thread_notborn(pthread_t* t) {
  std::lock_guard<std::mutex> held(register_lock);
  creating = -1;
  if (t == nullptr) return;
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (&slot.pth != t) continue;
    pthread_attr_destroy(&slot.att);
    slot = thread_t{};
    KV_DEBUG("POPSERVER", "aborting thread %d\n", i);
    return;
  }
}

void thread_set_client(pthread_t* t, int fd) {
  std::lock_guard<std::mutex> held(register_lock);
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (&slot.pth != t || slot.active != 1) continue;
    slot.fd = fd;
    slot.since = ++connections;
    slot.waiting = true;
    slot.evictable = true;
    slot.taken = false;
    return;
  }
}

bool thread_wait_client(bool evictable) {
  std::lock_guard<std::mutex> held(register_lock);
  int i = own_slot(pthread_self());
  if (i < 0) return true;
  thread_t& slot = thread_register[i];
  if (stopping || slot.taken) return false;
  slot.waiting = true;
  slot.evictable = evictable;
  return true;
}

bool thread_serve_client() {
  std::lock_guard<std::mutex> held(register_lock);
  int i = own_slot(pthread_self());
  if (i < 0) return true;
  thread_t& slot = thread_register[i];
  slot.waiting = false;
  return !slot.taken && !stopping;
}

void thread_drop_client() {
  std::lock_guard<std::mutex> held(register_lock);
  int i = own_slot(pthread_self());
  if (i >= 0) forget_client(thread_register[i]);
}

// Whether the slot's worker has let its connection go (or had it shut down) and is ending.
bool ending(const thread_t& slot) {
  return slot.active == 2 || (slot.active == 1 && (slot.taken || (slot.fd < 0 && slot.since > 0)));
}

bool thread_make_room(long milliseconds, int pool) {
  std::unique_lock<std::mutex> held(register_lock);
  creating = -1;
  const auto [first, end] = pool_slots(pool);
  // A worker that is already ending frees its slot in a moment: that is waited for (a quarter
  // of the time, as the listener waits meanwhile) rather than a live connection closed.
  const auto any_finished = [&, first = first, end = end] {
    for (int i = first; i < end; ++i)
      if (thread_register[i].active == 2) return true;
    return false;
  };
  if (std::any_of(&thread_register[first], &thread_register[end], ending) &&
      slot_finished.wait_for(held, std::chrono::milliseconds(milliseconds / 4), any_finished))
    return true;
  int oldest = -1;
  for (int i = first; i < end; ++i) {
    const thread_t& slot = thread_register[i];
    if (slot.active != 1 || slot.fd < 0 || !slot.waiting || !slot.evictable || slot.taken) continue;
    if (oldest < 0 || slot.since < thread_register[oldest].since) oldest = i;
  }
  if (oldest < 0) return false;
  KV_DEBUG("POPSERVER", "closing thread %d's connection to make room\n", oldest);
  take_client(thread_register[oldest]);
  return slot_finished.wait_for(held, std::chrono::milliseconds(milliseconds),
                                [&] { return thread_register[oldest].active != 1; });
}

void thread_stop_clients() {
  std::lock_guard<std::mutex> held(register_lock);
  creating = -1;
  stopping = true;
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active == 1 && slot.fd >= 0 && slot.waiting && !slot.taken) take_client(slot, SHUT_RD);
  }
}

bool thread_stopping() {
  std::lock_guard<std::mutex> held(register_lock);
  return stopping;
}

bool thread_wait_all(long milliseconds) {
  std::unique_lock<std::mutex> held(register_lock);
  return slot_finished.wait_for(held, std::chrono::milliseconds(milliseconds),
                                [] { return running_slots() == 0; });
}

int thread_reset_clients() {
  std::lock_guard<std::mutex> held(register_lock);
  int reset = 0;
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active != 1) continue;
    ++reset;
    if (slot.fd < 0) continue;
    // Disconnecting a TCP socket (a connect to no address) sends a reset at once and fails the
    // worker's sends and receives, without closing the descriptor that the worker owns.
    linger no_linger{1, 0};
    ::setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(slot.fd, &unspecified, sizeof unspecified);
    slot.taken = true;
  }
  return reset;
}

// ---- Parking ----------------------------------------------------------------------------

namespace {

// A parked task with its slot: resumed by a thread of the idle loop, which takes the slot over.
class slot_waiter : public idle_waiter {
 public:
  slot_waiter(int slot, std::unique_ptr<thread_task_t> task)
      : slot_(slot), task_(std::move(task)) {}
  void resume() override {
    {
      std::lock_guard<std::mutex> held(register_lock);
      thread_t& slot = thread_register[slot_];
      slot.pth = pthread_self();
      slot.parked = false;
    }
    thread_run_task(std::move(task_));
  }
  std::unique_ptr<thread_task_t> take() { return std::move(task_); }

 private:
  int slot_;
  std::unique_ptr<thread_task_t> task_;
};

// Parks task, which waits for its client, with the idle loop: true, and task is taken.
bool park(std::unique_ptr<thread_task_t>& task) {
  std::lock_guard<std::mutex> held(register_lock);
  const int i = own_slot(pthread_self());
  if (i < 0 || parking == nullptr || stopping || thread_register[i].taken) return false;
  const idle_wait_t wait = task->wait();
  const bool evictable = task->evictable();
  auto waiter = std::make_unique<slot_waiter>(i, std::move(task));
  std::unique_ptr<idle_waiter> handed = std::move(waiter);
  // The loop may wake the task at once: its thread then waits for this lock to take the slot.
  if (!parking->park(wait, handed)) {
    task = static_cast<slot_waiter*>(handed.get())->take();
    return false;
  }
  thread_t& slot = thread_register[i];
  if (slot.joinable) pthread_detach(slot.pth);  // this thread ends without the listener
  slot.joinable = false;
  slot.pth = pthread_t{};
  slot.parked = true;
  slot.waiting = true;
  slot.evictable = evictable;
  return true;
}

}  // namespace

void thread_run_task(std::unique_ptr<thread_task_t> task) {
  for (;;) {
    if (!task->step()) return;
    if (park(task)) return;
    task->wait_here();
  }
}

void thread_use_idle_loop(idle_loop* loop) {
  std::lock_guard<std::mutex> held(register_lock);
  parking = loop;
}

bool thread_can_park() {
  std::lock_guard<std::mutex> held(register_lock);
  const int i = own_slot(pthread_self());
  return i >= 0 && parking != nullptr && !stopping && !thread_register[i].taken;
}

int thread_parked() {
  std::lock_guard<std::mutex> held(register_lock);
  int n = 0;
  for (int i = 0; i < max_threads; ++i) n += thread_register[i].parked ? 1 : 0;
  return n;
}
