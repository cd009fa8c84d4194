// The test program's own operator new and delete: see allocation_test.h.
#include "text/allocation_test.h"

#include <cstdlib>
#include <new>

#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the free below for one of memory from new once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

std::atomic<long> allocationsLeft{-1};

// ThreadSanitizer's runtime brings every form of operator new and delete of
// its own, which a replacement here would clash with: there the tests that
// need a failing allocation are skipped.
#if defined(__SANITIZE_THREAD__)
#define BODYSKIM_OWN_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BODYSKIM_OWN_NEW 0
#endif
#endif
#ifndef BODYSKIM_OWN_NEW
#define BODYSKIM_OWN_NEW 1
#endif

const bool allocationsCanFail = BODYSKIM_OWN_NEW != 0;

#if BODYSKIM_OWN_NEW
void* operator new(size_t size) {
    if (allocationsLeft.load() >= 0 && allocationsLeft.fetch_sub(1) == 0)
        throw std::bad_alloc();
    void* bytes = malloc(size != 0 ? size : 1);
    if (bytes == nullptr)
        throw std::bad_alloc();
    return bytes;
}

// The nothrow form as the library's own would make it, over the one above:
// where a sanitizer brings its own forms, the one it would give instead
// allocates in a way the delete below does not free.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* bytes) noexcept {
    free(bytes);
}

void operator delete(void* bytes, size_t) noexcept {
    free(bytes);
}

void operator delete(void* bytes, const std::nothrow_t&) noexcept {
    free(bytes);
}
#endif
