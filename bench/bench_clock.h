// bench_clock.h - the timing helpers of the C++ benchmarks: seconds since a moment, and the best
// of a few runs.
#pragma once

#include <algorithm>
#include <chrono>

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shortest of runs runs of fn, in seconds.
template <typename F>
double best_of(int runs, F fn) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}
