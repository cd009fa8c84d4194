// For the tests only: the pending stack seen from outside, and its push and
// pop without the identities the walk keeps.
#pragma once

#include <cstdint>

#include "traverse/traverse.h"

// The number of pending directories.
extern int32_t pendingCount;

// The pending path in slot number, 1 (the oldest) to pendingCount; the empty
// text for any other number.
Text pendingPath(int32_t number);

inline void pushDirectory(const Text& path) {
    pushDirectory(path, nullptr);
}

inline Text popDirectory() {
    FileIdentity identity;
    bool known;
    return popDirectory(identity, known);
}
