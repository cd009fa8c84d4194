// Reading a source: one file handed out, opened in its folder, read into its
// result slot's buffer or a large one, and built into its record there.
#pragma once

#include <cstddef>

#include "convert/readahead.h"
#include "convert/record.h"

// What reading one source gave: the record, built where the source was read,
// line end included, and what the walk writes about it (deferred: left for
// the walking thread at the file's turn; unreadable: to be reported).  Each
// result slot has a buffer of its own, of slotBufferSize bytes, made on first
// use and kept (the readers' start makes them ahead); a source that does not
// fit it is read into a large buffer from the hand-over: the one kept for the
// walk's own file, or one made out of the read-ahead budget (large, given
// back with the file).  A record is built where its source was read: the key
// goes into the room left in front of the source bytes, the end marker and
// line end behind them, so no byte of a body is copied.  Buffers are never
// filled: only the pages a source is read into are ever touched.
struct ReadResult {
    bool deferred;
    bool unreadable;
    RecordOutcome outcome;
    const char* record;
    size_t size;
    char* bytes;
    LargeBuffer* large;
};
constexpr size_t slotBufferSize = resultSlotBytes;
extern ReadResult results[maxSlots];

// Reads job's source and builds its record into result: the whole file when
// it is at most maxReadBytes, else its first maxReadBytes, and, when these
// leave the search for an opening tag to go on, the rest in pieces until one
// is found (the file is then too large) or the file ends; a NUL byte before
// any opening tag there ends the search (not a page).  Writes nothing and
// changes no program-wide state (but for telling the hand-over of a read that
// waits for the disk, noteDiskWait): it runs on a reader as well as on the
// walking thread.  A source that is gone, is no longer a plain file, or is
// the output file yields no record.  A source that cannot be opened or read,
// or that runs out of memory, is unreadable when it is the walking thread's
// at its turn (ownTurn); anyone else leaves it for that turn (deferred), as
// a source that would have to wait for a large buffer, so that no one but the
// walking thread at the file's turn ever gives up on a file.
void readSafely(const Job& job, ReadResult& result, bool ownTurn);
