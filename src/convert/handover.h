// The hand-over as the walk sees it beside the conversion (convert.h):
// letting go of the folders handed over when it stops early, and the
// folders it would have read into memory ahead of their listing while reads
// wait for the disk.  The rest of the hand-over is the conversion's own
// (readahead.h).
#pragma once

#include "platform/platform.h"
#include "text/text.h"

// The walking thread, when it stops before the end of its batches: no file
// is handed out, and none read, from now on; waits until no reader reads one
// any more.
void abandonBatches();

// The walking thread: true while reads wait for the disk, there are readers
// and there is room for one more folder to prime (taking the lock only once
// a read has waited for the disk in this run).
bool primeWanted();

// The walking thread: the folder pending at path (the one its parent listed,
// with identity) is to be read into memory by a reader ahead of its listing
// (primeFolder), which the walk alone makes; path is taken (left empty).
void offerFolderToPrime(Text& path, const FileIdentity* identity);
