// threads.cpp - the worker-thread register; see threads.h.
//
// Every slot field is read and written under register_lock. The one write outside it is the
// thread handle that pthread_create stores into the slot the listener has just reserved: that
// slot stays "being created" (the register's `creating`) until the listener's next call into
// the register, and until then only its own thread, for which the handle was written before it
// started, reads the handle.
#include "threads.h"

#include <memory>
#include <mutex>

#include "log.h"

namespace {
std::mutex register_lock;
std::unique_ptr<thread_t[]> thread_register;
int max_threads = 0;
int creating = -1;  // the slot whose handle pthread_create may still be writing, or -1
}  // namespace

void thread_init(int n) {
  std::lock_guard<std::mutex> held(register_lock);
  max_threads = n > 0 ? n : 0;
  thread_register = std::make_unique<thread_t[]>(static_cast<std::size_t>(max_threads));
  creating = -1;
}

void thread_get_free(pthread_t** t, pthread_attr_t** a) {
  std::lock_guard<std::mutex> held(register_lock);
  creating = -1;  // the listener is back: the last creation has returned
  *t = nullptr;
  *a = nullptr;
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active != 0) continue;
    slot.pth = pthread_t{};
    pthread_attr_init(&slot.att);
    slot.active = 1;
    creating = i;
    *t = &slot.pth;
    *a = &slot.att;
    return;
  }
}

void thread_die(pthread_t t) {
  std::lock_guard<std::mutex> held(register_lock);
  // Slots whose creation is over first; the slot still being created can only be the
  // caller's own when none of the others is.
  int found = -1;
  for (int i = 0; i < max_threads && found < 0; ++i)
    if (i != creating && thread_register[i].active == 1 && pthread_equal(thread_register[i].pth, t))
      found = i;
  if (found < 0 && creating >= 0 && thread_register[creating].active == 1 &&
      pthread_equal(thread_register[creating].pth, t))
    found = creating;
  if (found < 0) return;
  KV_DEBUG("POPSERVER", "thread %d will die\n", found);
  thread_register[found].active = 2;
}

void thread_clean() {
  std::lock_guard<std::mutex> held(register_lock);
  creating = -1;
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active != 2) continue;
    pthread_join(slot.pth, nullptr);  // the worker has marked itself finished: it is ending
    pthread_attr_destroy(&slot.att);
    slot.pth = pthread_t{};
    KV_DEBUG("POPSERVER", "cleaning thread %d\n", i);
    slot.active = 0;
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
    slot.pth = pthread_t{};
    KV_DEBUG("POPSERVER", "aborting thread %d\n", i);
    slot.active = 0;
    return;
  }
}
