// bench_heap.h - counts the live heap bytes of a benchmark program and their peak, by replacing
// the global operator new and delete. Include it in exactly one source file of a program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// The bytes allocated and not yet released, and the highest that has been since it was last
// set (a benchmark sets it to live_bytes before what it measures).
inline std::atomic<long long> live_bytes{0};
inline std::atomic<long long> peak_bytes{0};

inline void bench_note_alloc(std::size_t n) {
  const long long now = live_bytes.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

// Each block carries its size in front of it, so that delete can count it off.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + sizeof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  bench_note_alloc(n);
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - sizeof(std::max_align_t);
  live_bytes.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
