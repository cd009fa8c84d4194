// Directory traversal: the directories still to be scanned, and the scan of
// one directory.
#pragma once

#include <cstdint>
#include <vector>

#include "text/text.h"

// The number of pending directories.
extern int32_t pendingCount;

// The pending path in slot number, 1 (the oldest) to pendingCount; the empty
// text for any other number.
Text pendingPath(int32_t number);

// Puts path on the stack and writes its "DIR: " line, unless the same path is
// already pending (then nothing happens).  Without memory for it, throws
// std::bad_alloc with the stack and the console as they were.  With identity, the folder that
// its parent listed there, which must still be there when it is scanned.
void pushDirectory(const Text& path);
void pushDirectory(const Text& path, const FileIdentity* identity);

// Takes the most recently pushed pending path off the stack; the empty text
// when none is pending.  With identity, the folder's identity goes there
// when it was pushed with one (then known is true).  Without memory for the
// path, throws std::bad_alloc with the stack as it was.
Text popDirectory();
Text popDirectory(FileIdentity& identity, bool& known);

// Takes the most recently pushed pending path off the stack, needing no
// memory; nothing happens when none is pending.
void dropDirectory();

// The most recently pushed pending path, left on the stack, and its
// identity as popDirectory would give them; false when none is pending.
// Without memory for the path, throws std::bad_alloc.
bool topDirectory(Text& path, FileIdentity& identity, bool& known);

// Scans the start folder, open on startFolder (closed by the walk), then
// every folder pushed on the way, most recent first, until none is
// left or a stop is requested: the walk.  While the readers read one
// folder's last files, the next folders are listed ahead of their turn, in
// the walk's order, and their lines are written at their turn.  Each folder
// is listed, its subdirectories pushed and its files converted, the ones the
// listing showed, relative to the folder as it was listed; a folder whose
// parent's listing gave its identity must still be that folder (another
// folder there now is reported and not scanned).  A folder that is gone is
// "Found 0" in silence; one that cannot be listed is reported, and sets
// entryIgnored.  False when the start folder could not be listed.
bool walkTree(const Text& startPath, HANDLE startFolder);

// Writes the two lines of a folder that could not be listed, and sets
// entryIgnored.
void reportUnlisted(const Text& path);
