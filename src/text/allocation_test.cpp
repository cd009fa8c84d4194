// The test program's own operator new and delete: see allocation_test.h.
#include "text/allocation_test.h"

#include <cstdlib>
#include <new>

#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the free below for one of memory from new once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

std::atomic<long> allocationsLeft{-1};

void* operator new(size_t size) {
    if (allocationsLeft.load() >= 0 && allocationsLeft.fetch_sub(1) == 0)
        throw std::bad_alloc();
    void* bytes = malloc(size != 0 ? size : 1);
    if (bytes == nullptr)
        throw std::bad_alloc();
    return bytes;
}

void operator delete(void* bytes) noexcept {
    free(bytes);
}

void operator delete(void* bytes, size_t) noexcept {
    free(bytes);
}
