// What the run's opens of its sources and of its output share.
#pragma once

#include "platform/platform.h"
#include "text/text.h"

// How long a source or the output held by another (a lease, a lock, a
// sharing violation) is asked for again, and how often.
const unsigned busyWaitMilliseconds = 1000;
const unsigned busyStepMilliseconds = 10;

// Whether path may be handed to the system as it stands: never cut at a NUL
// byte, never a pattern.
inline bool openablePath(const Text& path) {
    if (path.empty() || path.find('\0') != Text::npos)
        return false;
    return !wildcardsRefused || path.find_first_of("*?", literalPrefixLength(path.c_str())) == Text::npos;
}
