// Directory traversal: the directories still to be scanned, and the scan of
// one directory.
#pragma once

#include <cstdint>
#include <vector>

#include "text/text.h"

// The pending directories, oldest first: slots 1 to pendingCount are
// pendingDirectories[0] to pendingDirectories[pendingCount - 1].
extern std::vector<Text> pendingDirectories;
extern int32_t pendingCount;

// Puts path on the stack and writes its "DIR: " line, unless the same path is
// already pending (then nothing happens).
void pushDirectory(const Text& path);

// Takes the most recently pushed pending path off the stack; the empty text
// when none is pending.
Text popDirectory();

// Lists the directory path, pushes its subdirectories and converts its
// files.  False when the directory could not be listed.
bool scanDirectory(const Text& path);

// Set when a listed entry was reported and ignored, its name not being one
// the program can hold.
extern bool entryIgnored;
