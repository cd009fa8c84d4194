// Directory traversal: the directories discovered but not yet scanned, a
// stack the walk (walk.h) pushes each folder's subfolders on as it lists them.
#pragma once

#include "platform/platform.h"
#include "text/text.h"

// Puts path on the stack and writes its "DIR: " line, unless the same path is
// already pending (then nothing happens).  Without memory for it, throws
// std::bad_alloc with the stack and the console as they were.  With identity, the folder that
// its parent listed there, which must still be there when it is scanned.
void pushDirectory(const Text& path, const FileIdentity* identity);

// Takes the most recently pushed pending path off the stack; the empty text
// when none is pending.  With identity, the folder's identity goes there
// when it was pushed with one (then known is true).  Without memory for the
// path, throws std::bad_alloc with the stack as it was.
Text popDirectory(FileIdentity& identity, bool& known);

// Takes the most recently pushed pending path off the stack, needing no
// memory; nothing happens when none is pending.
void dropDirectory();

// The most recently pushed pending path, left on the stack, and its
// identity as popDirectory would give them; false when none is pending.
// Without memory for the path, throws std::bad_alloc.
bool topDirectory(Text& path, FileIdentity& identity, bool& known);

// The first pending path, from the most recently pushed down to depth of
// them, that this has not given before while it was pending, with its
// identity as popDirectory would give them; false when there is none.
// Without memory for the path, throws std::bad_alloc, with the path still
// to be given.
bool nextToPrime(int32_t depth, Text& path, FileIdentity& identity, bool& known);
