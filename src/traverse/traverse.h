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
// already pending (then nothing happens).  With identity, the folder that
// its parent listed there, which must still be there when it is scanned.
void pushDirectory(const Text& path);
void pushDirectory(const Text& path, const FileIdentity* identity);

// Takes the most recently pushed pending path off the stack; the empty text
// when none is pending.  With identity, the folder's identity goes there
// when it was pushed with one (then known is true).
Text popDirectory();
Text popDirectory(FileIdentity& identity, bool& known);

// The most recently pushed pending path, left on the stack, and its
// identity as popDirectory would give them; false when none is pending.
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
