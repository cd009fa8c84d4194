// The hand-over between the thread that walks the tree and the readers that
// read ahead of it.
//
// The files of one directory are handed over as a batch: numbered from 0 in
// listing order, read by whoever takes them first (a reader thread, or the
// walking thread itself when it finds its next file not yet read), and
// taken back by the walking thread strictly in that order.  Batches follow
// one another in one sequence of files (the next folder's, listed ahead of
// its turn, is handed out once every file of the one before is), and the
// result of the sequence's file n stands in result slot n modulo the slots
// in use, so at most that many files are ahead of the walk: a file is
// handed out only once the result slot it needs has been given back.  A
// reader takes a run of several files at a time, and reads them in order;
// a file of a run that its reader has not begun yet is the walking thread's
// to read when it gets there first, so the walk never waits for a reader
// that is busy with an earlier file.  All of it is guarded
// by one lock; a thread whose wait is likely short spins briefly before it
// sleeps, and a wake goes only to a thread that waits, and only for work
// that no spinning thread will take.  While reads wait for the disk (a cold
// tree, told by the reads themselves, never by how long anyone waited),
// many more files are read at once: more readers than processors, each
// taking one file at a time, over a larger ring of result slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "text/text.h"

#include "convert/handover.h"
#include "text/names.h"

// The most result slots there are: the conversion keeps a result for each.
// Warm, at most 32 are in use; the rest only once reads wait for the disk.
constexpr unsigned maxSlots = 96;

// Where a file stands in the hand-over: its place in the sequence of all
// files, and the end of the run it belongs to (a reader's; the walking
// thread's runs are of one file).  The hand-over's own.
struct JobPlace {
    uint64_t sequence = 0;
    uint64_t runEnd = 0;
};

// One file handed out, as its read needs it: its result slot, its path (the
// directory prefix and the name) and the open folder it is in, whether it
// was listed as a link, and the output file's identity as far as the thread
// that reads it knows it.
struct Job {
    JobPlace place;
    unsigned slot;
    const Text* prefix;
    const Folder* folder;
    const char* name;
    bool listedAsLink;
    bool outputKnown;
    FileIdentity output;
};

// A buffer for a source larger than a result slot's own: the one kept for
// the file the walk is at, or one made for one file out of the read-ahead
// budget.
struct LargeBuffer {
    char* bytes;
    size_t size;
    bool lent;
};

// The most batches handed over at once: the one the walk is at, and the
// folders listed ahead of their turn (batchWanted says when one more is).
constexpr unsigned maxBatches = 16;

// Sets up the hand-over for this many reader threads (0: the walking thread
// reads every file itself) and at most this many batches at once (1 to
// maxBatches).  Called once, before any reader starts; a batch begun without
// it runs as with no readers.
void setUpHandOver(unsigned readers, unsigned batches);

// The largest source, room and end included, that a large buffer holds.
constexpr size_t largeBufferSize = 4194304 + 64 * 1024;

// The bytes that the buffers of the files read ahead of the walk may take
// together, beyond the result slots' own: sources of 64 KiB to 4 MiB share
// it, each for as long as its result waits for the walk.
// Once the ring grows beyond the warm one, the bytes of its further slots'
// buffers come out of it, as many as it has unused when they are made, so
// that the two together never take more than with the warm ring.
constexpr size_t readAheadBudget = 8 << 20;

// The bytes of each result slot's own buffer.
constexpr size_t resultSlotBytes = 64 * 1024;

// Makes the large buffer kept for the file the walking thread is at, before
// any reader starts; false when there was no memory for it.
bool makeKeptBuffer();

// The walking thread: hands out the batch of count files named in names
// below prefix, in the open folder, after the batches handed out before it;
// at most as many at a time as setUpHandOver says: the one the walk is at,
// and the next ones, each handed out once every file of the one before is.
// All stay unchanged until every file of the batch has been given back.
void beginBatch(const Text& prefix, const Folder* folder, const NameList& names, uint32_t count);

// The walking thread: true when there are readers, fewer batches than the
// most are handed over, and every file of them is handed out: the readers
// would run dry at their end without the next one.  While reads wait for the
// disk, also while the files handed over reach less than two windows past
// the walk, so that the readers have the whole window to read even while the
// walk waits for one file.
bool batchWanted();

// The walking thread: the result slot of file number of the batch it is at.
unsigned resultSlot(uint32_t number);

// The walking thread, for the next file in order, number of the batch it is
// at: when finished,
// the result of the file that job held stands in its slot, as a reader's
// would.  Then, while the result of file number is not in place, the walk
// reads rather than waits: a file to read goes to job, file number itself
// when no one has begun it (handed out or not), else, after a short spin
// for the reader that reads it, the first file no one has begun, and the
// result is true.  False once the result of file number stands, and
// nothing is left to read meanwhile.
bool claimFile(uint32_t number, Job& job, bool finished);

// The walking thread, once every file of the batch it is at has been given
// back: the walk goes on to the next one.
void finishBatch();

// The walking thread: file number is done; its result slot, and the large
// buffer it held (or nullptr), may be used again.
void giveBack(uint32_t number, LargeBuffer* large);

// A reader or the walking thread: the read of job's file had to wait for the
// disk.  From then on, until a stretch of files has been handed out without
// such a wait, files are handed out one at a time to as many readers as
// there are and as far ahead as the larger ring lets; the walk makes that
// ring and starts the further readers at its next file, once.
void noteDiskWait(const Job& job);

// The walking thread: the output file's identity, as the readers are to
// know it from now on (may be called before the readers start).
void publishOutputIdentity(const FileIdentity& identity);

// A reader: when finished, the result of the file job held stands in its
// slot; then the next file of its run that the walk has not taken goes to
// job, or, the run done, a new run is taken: a few files, or the rest
// of the batch, once that many may be handed out (a short spin, then a
// sleep, until then).  False once the hand-over is closed.
bool takeFile(Job& job, bool finished);

// A reader or the walking thread: a large buffer for job's file, of at least
// size bytes.  At the file's own turn (mayWait), the one kept for it (grown
// when it must be: a failure throws std::bad_alloc); any other file gets one
// made for it out of the read-ahead budget, or nullptr, never a wait, when
// the budget or the memory is short.  A buffer goes back with giveBack, or
// with returnLargeBuffer for a file that was not read after all.
LargeBuffer* borrowLargeBuffer(const Job& job, size_t size, bool mayWait);
void returnLargeBuffer(LargeBuffer* large);

// The bytes of the read-ahead budget in use.
size_t budgetInUse();

// A reader or the walking thread, when the process has run out of
// descriptors: the readers take no further file for the rest of the run;
// the walking thread reads every file at its turn.
void stopReadingAhead();

// The walking thread: as stopReadingAhead, and waits until no reader holds a
// file any more, so that every descriptor the readers held is free again.
void quietReaders();

// The walking thread, once its walk is over: every reader's takeFile returns
// false from now on.
void closeHandOver();

// Starts the reader threads, as many as help on this machine (none on a
// single processor, none where the descriptors would not do), each once its
// result slots' buffers are made and the walk still has room for its own
// work beside them; then sets up the hand-over for them.  Called once by the
// driver before the first scan, with the output made.  How many more may
// start once reads wait for the disk is fixed here too, from the descriptors
// left.
void startReaders();

// Closes the hand-over and waits for the end of every reader thread, once
// the walk is over.
void stopReaders();

// Defined by the conversion, for the readers: reads job's file into its
// result slot (never throws: a file it cannot read is left to the walking
// thread's turn); and makes result slot slot's buffer, false without memory.
void readAheadFile(const Job& job);
bool makeResultBuffer(unsigned slot);
