// The walk of the tree from the start folder: every folder listed, its
// subfolders pushed on the pending stack (traverse.h), its files converted.
#pragma once

#include "platform/platform.h"
#include "text/text.h"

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
// entryIgnored.  False when the start folder could not be listed.  Every
// folder it opened is closed by its end, an exception passing included.
bool walkTree(const Text& startPath, Folder& startFolder);

// Writes the two lines of a folder that could not be listed, and sets
// entryIgnored.
void reportUnlisted(const Text& path);
