// The hand-over between the thread that walks the tree and the readers that
// read ahead of it.
//
// The files of one directory are handed over as a batch: numbered from 0 in
// listing order, read by whoever takes them first (a reader thread, or the
// walking thread itself when it finds its next file not yet taken), and
// taken back by the walking thread strictly in that order.  The result of
// file n stands in result slot n % slotCount, so at most slotCount files are
// ahead of the walk: a file is handed out only once the result slot it needs
// has been given back.  All of it is guarded by one lock; each wait has its
// own condition variable, and a wake goes only to a thread that waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "text/text.h"

// The names of one folder's files, held compactly: each name followed by a
// NUL byte and a byte that tells whether it was listed as a link, in blocks
// of at most nameBlockSize bytes (a longer name has a block of its own), so
// that a list of any length grows without ever being copied whole.
typedef std::vector<Text> NameList;
constexpr size_t nameBlockSize = 1 << 20;

// Adds a name (without NUL bytes) at the end of names.
void addName(NameList& names, const char* name, size_t length, bool listedAsLink);

// The name at block and at, which then stand on the next one.
const char* nextName(const NameList& names, size_t& block, size_t& at, bool& listedAsLink);

// The most result slots there are.
constexpr unsigned maxSlots = 32;

// The result slots in use: a fixed number, set by setUpHandOver.
extern unsigned slotCount;

// One file handed out: its number in the batch, its path (the directory
// prefix and the name) and the open folder it is in, whether it was listed
// as a link, and the output file's identity as far as the walking thread
// knows it.
struct Job {
    uint32_t number;
    const Text* prefix;
    HANDLE folder;
    const char* name;
    bool listedAsLink;
    bool outputKnown;
    FileIdentity output;
};

// A buffer for a source larger than a result slot's own; there are only a
// few, lent out one file at a time.
struct LargeBuffer {
    char* bytes;
    size_t size;
    bool lent;
};

// Sets up the hand-over for this many reader threads (0: the walking thread
// reads every file itself).  Called once, before any reader starts; a batch
// begun without it runs as with no readers.
void setUpHandOver(unsigned readers);

// The largest source, room and end included, that a large buffer holds.
constexpr size_t largeBufferSize = 4194304 + 64 * 1024;

// Makes the first count large buffers (at most maxLargeBuffers) before any
// reader starts, the one kept for the walking thread first; the number made.
constexpr unsigned maxLargeBuffers = 4;
unsigned makeLargeBuffers(unsigned count);

// The walking thread: hands out the batch of count files named in names
// below prefix, in the open folder.  All stay unchanged until every file of
// the batch has been given back.
void beginBatch(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count);

// The walking thread, for the next file in order, number: when finished,
// the result of the file that job held stands in its slot, as a reader's
// would.  Then, while the result of file number is not in place, the walk
// reads rather than waits: a file to read goes to job, file number itself
// when no one has taken it, else the next one not taken, and the result is
// true.  False once the result of file number stands, and nothing is left
// to read meanwhile.
bool claimFile(uint32_t number, Job& job, bool finished);

// The walking thread, when it stops before the end of the batch: no further
// file is handed out; the number of files handed out so far, each of which
// is still waited for with claimFile and given back.
uint32_t endBatch();

// The walking thread: file number is done; its result slot, and the large
// buffer it held (or nullptr), may be used again.
void giveBack(uint32_t number, LargeBuffer* large);

// The walking thread: the output file's identity has changed.
void publishOutputIdentity(const FileIdentity& identity);

// A reader: when finished, the result of the file job held stands in its
// slot; then waits for the next file to read and puts it in job.  False once
// the hand-over is closed.
bool takeFile(Job& job, bool finished);

// A reader or the walking thread: a large buffer for job's file, of at least
// size bytes.  Waits while the buffers are lent out, except for the one kept
// for the file the walking thread waits for, so that it can always go on;
// without mayWait, nullptr instead of waiting.
LargeBuffer* borrowLargeBuffer(const Job& job, size_t size, bool mayWait);

// A large buffer lent for a file that was not read after all.
void returnLargeBuffer(LargeBuffer* large);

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
