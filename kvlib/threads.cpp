// threads.cpp - the worker-thread register; see threads.h.
#include "threads.h"

#include <memory>

#include "log.h"

namespace {
std::unique_ptr<thread_t[]> thread_register;
int max_threads = 0;
}  // namespace

void thread_init(int n) {
  max_threads = n > 0 ? n : 0;
  thread_register = std::make_unique<thread_t[]>(static_cast<std::size_t>(max_threads));
}

void thread_get_free(pthread_t** t, pthread_attr_t** a) {
  *t = nullptr;
  *a = nullptr;
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active.load() != 0) continue;
    slot.pth = pthread_t{};
    pthread_attr_init(&slot.att);
    slot.active.store(1);
    *t = &slot.pth;
    *a = &slot.att;
    return;
  }
}

void thread_die(pthread_t t) {
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active.load() == 1 && pthread_equal(slot.pth, t)) {
      KV_DEBUG("POPSERVER", "thread %d will die\n", i);
      slot.active.store(2);
      return;
    }
  }
}

void thread_clean() {
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (slot.active.load() != 2) continue;
    pthread_join(slot.pth, nullptr);
    pthread_attr_destroy(&slot.att);
    slot.pth = pthread_t{};
    KV_DEBUG("POPSERVER", "cleaning thread %d\n", i);
    slot.active.store(0);
  }
}

void thread_notborn(pthread_t* t) {
  if (t == nullptr) return;
  for (int i = 0; i < max_threads; ++i) {
    thread_t& slot = thread_register[i];
    if (&slot.pth != t) continue;
    pthread_attr_destroy(&slot.att);
    slot.pth = pthread_t{};
    KV_DEBUG("POPSERVER", "aborting thread %d\n", i);
    slot.active.store(0);
    return;
  }
}
