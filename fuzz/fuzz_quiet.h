// fuzz_quiet.h - for fuzz targets whose code under test writes a line to standard error for
// every input it refuses, thousands a second.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>

// Sends standard error to /dev/null, while the sanitizers' reports still reach the real
// standard error, where scripts/fuzz.sh shows them.
inline void quiet_stderr() {
  int real = ::dup(2);
  if (real < 0 || std::freopen("/dev/null", "w", stderr) == nullptr) return;
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<long>(real)));
}
