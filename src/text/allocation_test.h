// Test helper: the test program's operator new fails on demand, so that a
// test can show what running out of memory at a chosen allocation leaves.
#pragma once

#include <atomic>

// -1: every allocation succeeds.  n >= 0: the allocation after n more
// throws std::bad_alloc, and every later one succeeds.  Set it on one
// thread, and back to -1, around the code under test.
extern std::atomic<long> allocationsLeft;

// False where the test program cannot have its own operator new (under
// ThreadSanitizer): allocationsLeft then does nothing.
extern const bool allocationsCanFail;
