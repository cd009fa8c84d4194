// The hand-over between the walking thread and the readers.
#include "convert/readahead.h"

#include <algorithm>
#include <cstring>

#include <new>

unsigned slotCount = 1;

namespace {

bool setUp = false;
CRITICAL_SECTION lock;

// The batch, and how far it has come: files before `taken` have been handed
// out, files before `given` given back.  nameBlock and nameAt are where the
// name of file `taken` begins.
const Text* batchPrefix = nullptr;
HANDLE batchFolder = INVALID_HANDLE_VALUE;
const NameList* batchNames = nullptr;
uint32_t batchCount = 0;
uint32_t taken = 0;
uint32_t given = 0;
size_t nameBlock = 0;
size_t nameAt = 0;
bool closed = false;
// Set once the process ran out of descriptors: no reader takes a file.
bool halted = false;
// Files that readers hold (taken, not yet finished), and the walking
// thread's wait for none.
unsigned readersHolding = 0;
bool walkerQuiets = false;
CONDITION_VARIABLE readersQuiet;

// Readers waiting for a file, and the condition they wait on.
unsigned idleReaders = 0;
CONDITION_VARIABLE fileReady;

// Per result slot: whether its result stands, and the wait of the walking
// thread for it.
bool resultReady[maxSlots];
bool walkerWaits[maxSlots];
CONDITION_VARIABLE resultDone[maxSlots];

// The large buffers, and the borrowers waiting for one.
LargeBuffer largeBuffers[maxLargeBuffers];
unsigned largeBufferCount = 1;
unsigned largeBorrowersWaiting = 0;
CONDITION_VARIABLE largeBufferFree;

bool outputKnown = false;
FileIdentity outputIdentity;

// Whether file `taken` may be handed out: it is in the batch and its slot is
// free.
bool fileAvailable() {
    return taken < batchCount && taken < given + slotCount;
}

// Hands out file `taken`, with the lock held.
void handOut(Job& job) {
    job.number = taken;
    job.prefix = batchPrefix;
    job.folder = batchFolder;
    job.name = nextName(*batchNames, nameBlock, nameAt, job.listedAsLink);
    job.outputKnown = outputKnown;
    job.output = outputIdentity;
    ++taken;
}

// Puts job's result in place, with the lock held.
void markFinished(const Job& job) {
    const unsigned slot = job.number % slotCount;
    resultReady[slot] = true;
    if (walkerWaits[slot])
        WakeConditionVariable(&resultDone[slot]);
}

}  // namespace

void setUpHandOver(unsigned readers) {
    if (!setUp) {
        InitializeCriticalSection(&lock);
        InitializeConditionVariable(&fileReady);
        InitializeConditionVariable(&largeBufferFree);
        InitializeConditionVariable(&readersQuiet);
        for (unsigned slot = 0; slot < maxSlots; ++slot)
            InitializeConditionVariable(&resultDone[slot]);
    }
    closed = false;
    halted = false;
    slotCount = readers == 0 ? 1 : std::min(maxSlots, 4 * readers);
    largeBufferCount = readers == 0 ? 1 : maxLargeBuffers;
    setUp = true;
}

void addName(NameList& names, const char* name, size_t length, bool listedAsLink) {
    if (names.empty() || names.back().size() + length + 2 > nameBlockSize) {
        names.emplace_back();
        // A first block grows as it is filled, so that a small folder takes
        // little; the next ones are made whole.
        if (names.size() > 1)
            names.back().reserve(std::max(nameBlockSize, length + 2));
    }
    names.back().append(name, length);
    names.back() += '\0';
    names.back() += listedAsLink ? 'L' : 'F';
}

const char* nextName(const NameList& names, size_t& block, size_t& at, bool& listedAsLink) {
    if (at == names[block].size()) {
        ++block;
        at = 0;
    }
    const char* name = names[block].data() + at;
    at += strlen(name) + 1;
    listedAsLink = names[block][at] == 'L';
    ++at;
    return name;
}

unsigned makeLargeBuffers(unsigned count) {
    unsigned made = 0;
    for (; made < count && made < maxLargeBuffers; ++made) {
        LargeBuffer& buffer = largeBuffers[made];
        if (buffer.size >= largeBufferSize)
            continue;
        char* bytes = new (std::nothrow) char[largeBufferSize];
        if (bytes == nullptr)
            break;
        delete[] buffer.bytes;
        buffer.bytes = bytes;
        buffer.size = largeBufferSize;
    }
    return made;
}

void beginBatch(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count) {
    if (!setUp)
        setUpHandOver(0);
    EnterCriticalSection(&lock);
    batchPrefix = &prefix;
    batchFolder = folder;
    batchNames = &names;
    batchCount = count;
    taken = given = 0;
    nameBlock = nameAt = 0;
    // The walking thread reads the first file itself; readers are woken for
    // the others, one for each.  (On a cold disk every one is needed: each
    // waits for the disk most of the time.)
    for (unsigned woken = 1; woken < count && woken < slotCount && woken <= idleReaders; ++woken)
        WakeConditionVariable(&fileReady);
    LeaveCriticalSection(&lock);
}

bool claimFile(uint32_t number, Job& job, bool finished) {
    const unsigned slot = number % slotCount;
    EnterCriticalSection(&lock);
    if (finished)
        markFinished(job);
    bool toRead = false;
    while (!resultReady[slot]) {
        if (fileAvailable()) {
            // The readers are behind the walk: one more joins them.
            if (number != taken && idleReaders > 0)
                WakeConditionVariable(&fileReady);
            handOut(job);
            toRead = true;
            break;
        }
        walkerWaits[slot] = true;
        SleepConditionVariableCS(&resultDone[slot], &lock, INFINITE);
        walkerWaits[slot] = false;
    }
    LeaveCriticalSection(&lock);
    return toRead;
}

uint32_t endBatch() {
    EnterCriticalSection(&lock);
    batchCount = taken;
    const uint32_t handedOut = taken;
    LeaveCriticalSection(&lock);
    return handedOut;
}

void giveBack(uint32_t number, LargeBuffer* large) {
    EnterCriticalSection(&lock);
    resultReady[number % slotCount] = false;
    given = number + 1;
    if (large != nullptr)
        large->lent = false;
    // The file the walk waits for is now another one, and it may borrow the
    // buffer kept back.
    if (largeBorrowersWaiting > 0)
        WakeAllConditionVariable(&largeBufferFree);
    // The readers are ahead of the walk: an idle one is woken only once a
    // quarter of the slots are free, so that it has several files to read in
    // a row.
    if (idleReaders > 0 && fileAvailable() && given + slotCount - taken >= (slotCount + 3) / 4)
        WakeConditionVariable(&fileReady);
    LeaveCriticalSection(&lock);
}

void publishOutputIdentity(const FileIdentity& identity) {
    // Before the hand-over is set up there is no reader to tell.
    if (!setUp)
        return;
    EnterCriticalSection(&lock);
    outputKnown = true;
    outputIdentity = identity;
    LeaveCriticalSection(&lock);
}

bool takeFile(Job& job, bool finished) {
    EnterCriticalSection(&lock);
    if (finished) {
        markFinished(job);
        --readersHolding;
        if (readersHolding == 0 && walkerQuiets)
            WakeConditionVariable(&readersQuiet);
    }
    while (!closed && (halted || !fileAvailable())) {
        ++idleReaders;
        SleepConditionVariableCS(&fileReady, &lock, INFINITE);
        --idleReaders;
    }
    const bool open = !closed;
    if (open) {
        handOut(job);
        ++readersHolding;
    }
    LeaveCriticalSection(&lock);
    return open;
}

LargeBuffer* borrowLargeBuffer(const Job& job, size_t size, bool mayWait) {
    EnterCriticalSection(&lock);
    LargeBuffer* found = nullptr;
    for (;;) {
        unsigned free = 0;
        for (unsigned i = 0; i < largeBufferCount; ++i)
            if (!largeBuffers[i].lent) {
                ++free;
                found = &largeBuffers[i];
            }
        // The last free buffer is kept for the file the walk waits for.
        if (free > 1 || (free == 1 && job.number == given))
            break;
        if (!mayWait) {
            LeaveCriticalSection(&lock);
            return nullptr;
        }
        ++largeBorrowersWaiting;
        SleepConditionVariableCS(&largeBufferFree, &lock, INFINITE);
        --largeBorrowersWaiting;
    }
    found->lent = true;
    LeaveCriticalSection(&lock);
    if (found->size < size) {
        // Made here, outside the lock; a failure gives the buffer back.
        char* bytes = new (std::nothrow) char[std::max(size, largeBufferSize)];
        if (bytes == nullptr) {
            returnLargeBuffer(found);
            throw std::bad_alloc();
        }
        delete[] found->bytes;
        found->size = std::max(size, largeBufferSize);
        found->bytes = bytes;
    }
    return found;
}

void returnLargeBuffer(LargeBuffer* large) {
    EnterCriticalSection(&lock);
    large->lent = false;
    if (largeBorrowersWaiting > 0)
        WakeAllConditionVariable(&largeBufferFree);
    LeaveCriticalSection(&lock);
}

void stopReadingAhead() {
    if (!setUp)
        return;
    EnterCriticalSection(&lock);
    halted = true;
    LeaveCriticalSection(&lock);
}

void quietReaders() {
    if (!setUp)
        return;
    EnterCriticalSection(&lock);
    halted = true;
    walkerQuiets = true;
    while (readersHolding > 0)
        SleepConditionVariableCS(&readersQuiet, &lock, INFINITE);
    walkerQuiets = false;
    LeaveCriticalSection(&lock);
}

void closeHandOver() {
    if (!setUp)
        return;
    EnterCriticalSection(&lock);
    closed = true;
    WakeAllConditionVariable(&fileReady);
    LeaveCriticalSection(&lock);
}
