// toolkit_stack.cpp - runs a piece of a test on a thread with a small stack.
#include "toolkit_stack.h"

#include <pthread.h>

bool toolkit_on_small_stack(void (*fn)(), std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  auto body = [](void* f) -> void* {
    reinterpret_cast<void (*)()>(f)();
    return nullptr;
  };
  const bool started = pthread_create(&th, &attr, body, reinterpret_cast<void*>(fn)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(th, nullptr);
  return started;
}
