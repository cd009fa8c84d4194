// The names of one folder's files, as its listing gave them.
#pragma once

#include <cstddef>
#include <vector>

#include "text/text.h"

// The names held compactly: each name followed by a NUL byte and a byte that
// tells whether it was listed as a link, in blocks of at most nameBlockSize
// bytes (a longer name has a block of its own), so that a list of any length
// grows without ever being copied whole.
typedef std::vector<Text> NameList;
constexpr size_t nameBlockSize = 1 << 20;

// Adds a name (without NUL bytes) at the end of names.  Without memory for
// it, throws std::bad_alloc with the list as it was.
void addName(NameList& names, const char* name, size_t length, bool listedAsLink);

// The name at block and at, which then stand on the next one.
const char* nextName(const NameList& names, size_t& block, size_t& at, bool& listedAsLink);
