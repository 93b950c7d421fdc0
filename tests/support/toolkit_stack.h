// toolkit_stack.h - runs a piece of a test on a thread with a small stack.
//
// A walk that recurses once per list node or page token overflows such a stack long before
// the default 8 MiB one, so a test run there shows that the code loops instead.
#pragma once

#include <cstddef>

// Runs fn on a new thread whose stack holds stack_bytes, and waits for it. Returns false when
// the thread cannot be started.
bool toolkit_on_small_stack(void (*fn)(), std::size_t stack_bytes = 1 << 20);
