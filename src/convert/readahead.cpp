// The hand-over between the walking thread and the readers.
#include "convert/readahead.h"

#include <algorithm>
#include <cstring>

#include <atomic>
#include <new>

unsigned slotCount = 1;

namespace {

bool setUp = false;
CRITICAL_SECTION lock;

// The batches handed over: the one the walk is at (walk[0]) and the ones
// after it, listed ahead of their turn, numbered on from one another in the
// files' one sequence, so that the readers read on across a folder's end.
// Only the walking thread touches them.
struct Batch {
    uint32_t serial;
    uint32_t base;
    uint32_t count;
};
Batch walk[maxBatches];
unsigned batchesQueued = 0;
// How many batches may be handed over at once, set by setUpHandOver.
unsigned batchLimit = 1;

// The batch files are handed out from, and how far it has come: files
// before `taken` have been handed out; nameBlock and nameAt are where the
// name of file `taken` begins.  The ones queued behind it, in order, follow
// once every file of this one is handed out.  Files of the sequence
// before givenEnd have been given back, before takenEnd handed out, and
// before queuedEnd handed over.
struct HandOut {
    const Text* prefix;
    HANDLE folder;
    const NameList* names;
    uint32_t count;
    uint32_t serial;
};
HandOut current = {nullptr, INVALID_HANDLE_VALUE, nullptr, 0, 0};
HandOut following[maxBatches];
unsigned followingCount = 0;
uint32_t batchBase = 0;
uint32_t taken = 0;
size_t nameBlock = 0;
size_t nameAt = 0;
uint32_t serials = 0;
// Set by the walking thread without the lock as it gives files back, so that
// giving one back costs no lock while every reader is busy.
std::atomic<uint32_t> givenEnd(0);
uint32_t takenEnd = 0;
uint32_t queuedEnd = 0;
bool closed = false;
// Set, under the lock, once the process ran out of descriptors: no reader
// begins a file.  Read without the lock between the files of a run.
std::atomic<bool> halted(false);
unsigned readerTotal = 0;
// Readers inside a run (from its taking to the end of its last file): only
// they can hold a file's descriptor; and the walking thread's wait for none.
unsigned readersHolding = 0;
bool walkerQuiets = false;
CONDITION_VARIABLE readersQuiet;

// Readers asleep until a run can be handed out, and readers spinning for
// one, which need no wake.
// (Changed under the lock; the walking thread looks at idleReaders without
// it when it gives a file back, after giving it, and a reader that goes to
// sleep looks for a file given back after counting itself, so one of the
// two always sees the other.)
std::atomic<unsigned> idleReaders(0);
unsigned spinningReaders = 0;
// Sleeping readers woken that have not yet woken up.
unsigned readersWoken = 0;
// How many more readers the walk has shown it needs: one more each time its
// next result was not ready, one less for each reader woken.  So readers are
// woken only while the walk waits for them (on a cold disk, all of them),
// and the rest sleep while one or two keep ahead of it.
unsigned wakesWanted = 0;
CONDITION_VARIABLE fileReady;

// Per result slot: the file it is for and how far that file has come, in
// one word (batch, file number, state), so that a reader goes from one file
// of its run to the next without the lock: it begins a file by changing
// its word from queued to reading, which fails when the walk has begun it
// first.  The walking thread's wait for a slot, told to the reader that
// finishes it without the lock: the reader sets its word first, then looks
// whether the walk waits; the walk says it waits first, then looks at the
// word, so one of the two always sees the other.
enum SlotState : uint8_t { slotFree, slotQueued, slotReading, slotDone };
std::atomic<uint64_t> slotWords[maxSlots];
const char* slotName[maxSlots];
bool slotLink[maxSlots];
const Text* slotPrefix[maxSlots];
HANDLE slotFolder[maxSlots];
std::atomic<bool> walkerWaits[maxSlots];
CONDITION_VARIABLE resultDone[maxSlots];

uint64_t slotWord(uint32_t batch, uint32_t number, SlotState state) {
    return (static_cast<uint64_t>(batch & 0xFFFFFFu) << 40) | (static_cast<uint64_t>(number) << 8) | state;
}

// Set, under the lock, when a reader could take a run now, or the hand-over
// is closed: what a spinning reader watches.
std::atomic<bool> runOffered(false);

// How many times a short wait asks again before it sleeps: some tens of
// microseconds, about the time one small file takes.
const unsigned spinLimit = 2048;

// The large buffer kept for the file the walk is at, and the walk waiting
// for it; the buffers made out of the budget, one per result slot at most,
// and the bytes they take.
LargeBuffer keptBuffer;
bool keptWaited = false;
CONDITION_VARIABLE keptFree;
LargeBuffer budgetBuffers[maxSlots];
size_t budgetUsed = 0;

bool outputKnown = false;
FileIdentity outputIdentity;

// The files that may be handed out now: in the batch, with their slots
// free.
uint32_t filesAvailable() {
    const uint32_t free = givenEnd + slotCount - takenEnd;
    return std::min(free, current.count - std::min(current.count, taken));
}

// Moves the hand-out on to the batch queued behind, once every file of its
// own is handed out (past any without files); with the lock held.
void moveOn() {
    while (taken >= current.count && followingCount > 0) {
        batchBase += current.count;
        current = following[0];
        std::copy(following + 1, following + followingCount, following);
        --followingCount;
        taken = 0;
        nameBlock = nameAt = 0;
    }
}

// The files of the next reader's run: runLength, or the rest of the batch;
// 0 while fewer may be handed out.  While the walk waits for the readers
// (on a cold disk: each file waits for the disk), a run is of one file, so
// that as many files as readers are read at once.
uint32_t nextRun() {
    const uint32_t length = wakesWanted > 0 ? 1 : runLength;
    const uint32_t wanted = std::min(length, current.count - std::min(current.count, taken));
    return wanted > 0 && filesAvailable() >= wanted ? wanted : 0;
}

// Tells spinning readers whether a run is there; with the lock held, after
// anything that changes it.
void offerRuns() {
    runOffered.store(closed || (!halted.load(std::memory_order_relaxed) && nextRun() > 0),
                     std::memory_order_release);
}

// Wakes one sleeping reader when there are more runs to hand out than the
// spinning and woken readers will take; with the lock held.
void wakeOne(bool unasked = false) {
    const uint32_t run = nextRun();
    if (run == 0 || (wakesWanted == 0 && !unasked))
        return;
    const uint32_t runs = (filesAvailable() + run - 1) / run;
    if (spinningReaders + readersWoken < runs && readersWoken < idleReaders) {
        ++readersWoken;
        if (wakesWanted > 0)
            --wakesWanted;
        WakeConditionVariable(&fileReady);
    }
}

// wakeOne, where the thread can spare the wake: a reader, or the walk when
// it would wait or read a file itself.  Only one: a reader that takes a run
// or finishes a file wakes the next one when more runs are left, so the
// wakes are the readers' work, not the walk's.
void wakeReaders() {
    offerRuns();
    if (idleReaders == 0 || halted.load(std::memory_order_relaxed))
        return;
    wakeOne();
}

// The walking thread, where it is busy: wakes a reader only when none is
// awake at all, since an awake one wakes the others as it takes its runs.
void wakeIfAllAsleep(bool unasked = false) {
    offerRuns();
    if (idleReaders < readerTotal + readersWoken || halted.load(std::memory_order_relaxed))
        return;
    wakeOne(unasked);
}

// Hands out the next count files, queued for whoever begins them; with the
// lock held.
void queueFiles(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned slot = (batchBase + taken) % slotCount;
        slotName[slot] = nextName(*current.names, nameBlock, nameAt, slotLink[slot]);
        slotPrefix[slot] = current.prefix;
        slotFolder[slot] = current.folder;
        slotWords[slot].store(slotWord(current.serial, taken, slotQueued), std::memory_order_release);
        ++taken;
        ++takenEnd;
    }
    moveOn();
    offerRuns();
}

// Begins file number of batch, when it is queued and no one has begun it:
// it goes to job, as a file of the run that ends at runEnd.  Needs no lock:
// a slot whose file is begun is neither handed out again nor changed by
// anyone else until that file is given back.
bool begin(uint32_t batch, uint32_t base, uint32_t number, uint32_t runEnd, Job& job) {
    const unsigned slot = (base + number) % slotCount;
    uint64_t expected = slotWord(batch, number, slotQueued);
    if (!slotWords[slot].compare_exchange_strong(expected, slotWord(batch, number, slotReading),
                                                 std::memory_order_acq_rel))
        return false;
    job.batch = batch;
    job.base = base;
    job.slot = slot;
    job.number = number;
    job.runEnd = runEnd;
    job.prefix = slotPrefix[slot];
    job.folder = slotFolder[slot];
    job.name = slotName[slot];
    job.listedAsLink = slotLink[slot];
    return true;
}

// Puts job's result in place, and wakes the walk if it waits for it.
void markFinished(const Job& job) {
    const unsigned slot = job.slot;
    slotWords[slot].store(slotWord(job.batch, job.number, slotDone), std::memory_order_seq_cst);
    if (walkerWaits[slot].load(std::memory_order_seq_cst)) {
        EnterCriticalSection(&lock);
        WakeConditionVariable(&resultDone[slot]);
        LeaveCriticalSection(&lock);
    }
}

}  // namespace

void setUpHandOver(unsigned readers, unsigned batches) {
    if (!setUp) {
        InitializeCriticalSection(&lock);
        InitializeConditionVariable(&fileReady);
        InitializeConditionVariable(&keptFree);
        InitializeConditionVariable(&readersQuiet);
        for (unsigned slot = 0; slot < maxSlots; ++slot)
            InitializeConditionVariable(&resultDone[slot]);
    }
    closed = false;
    halted.store(false);
    readerTotal = readers;
    wakesWanted = 0;
    current.count = taken = 0;
    followingCount = 0;
    batchesQueued = 0;
    batchLimit = std::max(1u, std::min(batches, maxBatches));
    givenEnd = takenEnd = queuedEnd = batchBase = 0;
    slotCount = readers == 0 ? 1 : std::min(maxSlots, 2 * runLength * readers);
    for (unsigned slot = 0; slot < maxSlots; ++slot)
        slotWords[slot].store(slotWord(0, 0, slotFree), std::memory_order_relaxed);
    setUp = true;
}

bool makeKeptBuffer() {
    if (keptBuffer.size >= largeBufferSize)
        return true;
    char* bytes = new (std::nothrow) char[largeBufferSize];
    if (bytes == nullptr)
        return false;
    keptBuffer.bytes = bytes;
    keptBuffer.size = largeBufferSize;
    return true;
}

namespace {

// Gives back a large buffer, with the lock held; a budget's buffer goes to
// deleted, unless it is a kept one.
char* releaseLarge(LargeBuffer* large) {
    if (large == &keptBuffer) {
        keptBuffer.lent = false;
        if (keptWaited)
            WakeConditionVariable(&keptFree);
        return nullptr;
    }
    char* bytes = large->bytes;
    budgetUsed -= large->size;
    large->bytes = nullptr;
    large->size = 0;
    large->lent = false;
    return bytes;
}

}  // namespace

void beginBatch(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count) {
    if (!setUp)
        setUpHandOver(0, 1);
    EnterCriticalSection(&lock);
    const Batch queued = {++serials, queuedEnd, count};
    queuedEnd += count;
    walk[batchesQueued++] = queued;
    const HandOut given = {&prefix, folder, &names, count, queued.serial};
    if (taken >= current.count && followingCount == 0) {
        // Nothing left to hand out: the hand-out goes on with this batch.
        current = given;
        batchBase = queued.base;
        taken = 0;
        nameBlock = nameAt = 0;
    } else {
        following[followingCount++] = given;
    }
    // A batch of more than a run wakes a reader when all sleep, whether or
    // not the walk has waited yet: it has work for one.  The walking thread
    // reads the first file itself when no reader has begun it.
    if (count > runLength)
        wakeIfAllAsleep(true);
    else
        offerRuns();
    LeaveCriticalSection(&lock);
}

bool batchWanted() {
    if (!setUp || readerTotal == 0 || batchesQueued == 0 || batchesQueued >= batchLimit)
        return false;
    EnterCriticalSection(&lock);
    const bool wanted = taken >= current.count && followingCount == 0 && !halted.load(std::memory_order_relaxed);
    LeaveCriticalSection(&lock);
    return wanted;
}

unsigned resultSlot(uint32_t number) {
    return (walk[0].base + number) % slotCount;
}

bool claimFile(uint32_t number, Job& job, bool finished) {
    const Batch batch = walk[0];
    const unsigned slot = (batch.base + number) % slotCount;
    if (finished)
        markFinished(job);
    // The result stands already: the walk goes on without the lock.
    const uint64_t done = slotWord(batch.serial, number, slotDone);
    if (slotWords[slot].load(std::memory_order_acquire) == done)
        return false;
    EnterCriticalSection(&lock);
    // The readers are behind the walk: one more is wanted, unless so few
    // files are left that the walk reads them sooner than a reader wakes.
    // Not for a wait that the short spin ends: a reader was at the file,
    // and more readers (and runs of one file) would only add to the lock's
    // traffic.
    const bool wantOneMore = batch.count - number > runLength;
    bool toRead = false;
    bool spun = false;
    for (;;) {
        // Not handed out yet: the hand-out is at this batch, and at this file.
        if (current.serial == batch.serial && number >= taken)
            queueFiles(1);
        if (slotWords[slot].load(std::memory_order_acquire) == done)
            break;
        if (begin(batch.serial, batch.base, number, number + 1, job)) {
            if (wantOneMore && wakesWanted < readerTotal)
                ++wakesWanted;
            wakeReaders();
            toRead = true;
            break;
        }
        // A reader is at the file: it is likely done soon.
        if (!spun) {
            spun = true;
            LeaveCriticalSection(&lock);
            for (unsigned spin = 0; spin < spinLimit && slotWords[slot].load(std::memory_order_acquire) != done;
                 ++spin)
                YieldProcessor();
            EnterCriticalSection(&lock);
            continue;
        }
        // Still not: the walk reads the first file no one has begun, rather
        // than wait; a reader asleep joins in when it can have a run.
        if (wantOneMore && wakesWanted < readerTotal)
            ++wakesWanted;
        const uint32_t handedOut = current.serial == batch.serial ? taken : batch.count;
        for (uint32_t next = number + 1; next < handedOut && !toRead; ++next)
            toRead = begin(batch.serial, batch.base, next, next + 1, job);
        if (!toRead && filesAvailable() > 0) {
            const uint32_t serial = current.serial, base = batchBase, first = taken;
            queueFiles(1);
            toRead = begin(serial, base, first, first + 1, job);
        }
        if (toRead) {
            wakeReaders();
            break;
        }
        // Nothing left to read: only the reader at the file can end the wait.
        walkerWaits[slot].store(true, std::memory_order_seq_cst);
        while (slotWords[slot].load(std::memory_order_seq_cst) != done)
            SleepConditionVariableCS(&resultDone[slot], &lock, INFINITE);
        walkerWaits[slot].store(false, std::memory_order_relaxed);
        break;
    }
    LeaveCriticalSection(&lock);
    return toRead;
}

void finishBatch() {
    EnterCriticalSection(&lock);
    if (batchesQueued > 0) {
        std::copy(walk + 1, walk + batchesQueued, walk);
        --batchesQueued;
    }
    LeaveCriticalSection(&lock);
}

void abandonBatches() {
    quietReaders();
    EnterCriticalSection(&lock);
    current.count = taken = 0;
    followingCount = 0;
    batchesQueued = 0;
    givenEnd = takenEnd = queuedEnd;
    batchBase = queuedEnd;
    for (unsigned slot = 0; slot < maxSlots; ++slot)
        slotWords[slot].store(slotWord(0, 0, slotFree), std::memory_order_relaxed);
    offerRuns();
    LeaveCriticalSection(&lock);
}

void giveBack(uint32_t number, LargeBuffer* large) {
    slotWords[resultSlot(number)].store(slotWord(walk[0].serial, number, slotFree), std::memory_order_release);
    givenEnd.store(walk[0].base + number + 1, std::memory_order_seq_cst);
    // Every reader awake and no buffer to give back: a reader finds the slot
    // at its next look (a spinning one watches givenEnd), and no wake is due.
    if (large == nullptr && idleReaders.load(std::memory_order_seq_cst) == 0)
        return;
    EnterCriticalSection(&lock);
    char* bytes = large != nullptr ? releaseLarge(large) : nullptr;
    wakeIfAllAsleep();
    LeaveCriticalSection(&lock);
    delete[] bytes;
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
    if (finished) {
        markFinished(job);
        // The rest of the run, without the lock, but the files the walk has
        // begun meanwhile.
        for (uint32_t next = job.number + 1; next < job.runEnd && !halted.load(std::memory_order_acquire); ++next)
            if (begin(job.batch, job.base, next, job.runEnd, job))
                return true;
        EnterCriticalSection(&lock);
        --readersHolding;
        if (readersHolding == 0 && walkerQuiets)
            WakeConditionVariable(&readersQuiet);
    } else {
        EnterCriticalSection(&lock);
    }
    bool spun = false;
    while (!closed && (halted.load(std::memory_order_relaxed) || nextRun() == 0)) {
        if (!spun && !halted.load(std::memory_order_relaxed) && spinningReaders == 0) {
            // The walk gives a slot back every few microseconds while it is
            // busy: a short spin, watched without the lock, often finds a run.
            // One reader spins at a time; more would only race for the run.
            spun = true;
            ++spinningReaders;
            const uint32_t given = givenEnd.load(std::memory_order_acquire);
            LeaveCriticalSection(&lock);
            for (unsigned spin = 0; spin < spinLimit && !runOffered.load(std::memory_order_acquire) &&
                                    givenEnd.load(std::memory_order_acquire) == given;
                 ++spin)
                YieldProcessor();
            EnterCriticalSection(&lock);
            --spinningReaders;
            continue;
        }
        ++idleReaders;
        // A file given back meanwhile, without the lock: no sleep.
        if (!halted.load(std::memory_order_relaxed) && nextRun() > 0) {
            --idleReaders;
            continue;
        }
        SleepConditionVariableCS(&fileReady, &lock, INFINITE);
        --idleReaders;
        if (readersWoken > 0)
            --readersWoken;
        spun = false;
    }
    const bool open = !closed;
    if (open) {
        const uint32_t serial = current.serial, base = batchBase, first = taken;
        const uint32_t run = nextRun();
        queueFiles(run);
        begin(serial, base, first, first + run, job);
        job.outputKnown = outputKnown;
        job.output = outputIdentity;
        ++readersHolding;
        // More runs than readers awake to take them: the next one is woken.
        wakeReaders();
    }
    LeaveCriticalSection(&lock);
    return open;
}

LargeBuffer* borrowLargeBuffer(const Job& job, size_t size, bool mayWait) {
    if (mayWait) {
        EnterCriticalSection(&lock);
        // Lent only to the file the walk is at, and given back with it.
        while (keptBuffer.lent) {
            keptWaited = true;
            SleepConditionVariableCS(&keptFree, &lock, INFINITE);
            keptWaited = false;
        }
        keptBuffer.lent = true;
        LeaveCriticalSection(&lock);
        if (keptBuffer.size < size) {
            // Made here, outside the lock; a failure gives the buffer back.
            char* bytes = new (std::nothrow) char[std::max(size, largeBufferSize)];
            if (bytes == nullptr) {
                returnLargeBuffer(&keptBuffer);
                throw std::bad_alloc();
            }
            delete[] keptBuffer.bytes;
            keptBuffer.size = std::max(size, largeBufferSize);
            keptBuffer.bytes = bytes;
        }
        return &keptBuffer;
    }
    // The file's result slot is the file's alone until it is given back, and
    // so is the slot's budget buffer.
    LargeBuffer* large = &budgetBuffers[job.slot];
    EnterCriticalSection(&lock);
    const bool room = !large->lent && budgetUsed + size <= readAheadBudget;
    if (room) {
        budgetUsed += size;
        large->lent = true;
        large->size = size;
    }
    LeaveCriticalSection(&lock);
    if (!room)
        return nullptr;
    large->bytes = new (std::nothrow) char[size];
    if (large->bytes == nullptr) {
        returnLargeBuffer(large);
        return nullptr;
    }
    return large;
}

void returnLargeBuffer(LargeBuffer* large) {
    EnterCriticalSection(&lock);
    char* bytes = releaseLarge(large);
    LeaveCriticalSection(&lock);
    delete[] bytes;
}

size_t budgetInUse() {
    EnterCriticalSection(&lock);
    const size_t used = budgetUsed;
    LeaveCriticalSection(&lock);
    return used;
}

void stopReadingAhead() {
    if (!setUp)
        return;
    EnterCriticalSection(&lock);
    halted.store(true);
    offerRuns();
    LeaveCriticalSection(&lock);
}

void quietReaders() {
    if (!setUp)
        return;
    EnterCriticalSection(&lock);
    halted.store(true);
    offerRuns();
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
    offerRuns();
    readersWoken = idleReaders.load();
    WakeAllConditionVariable(&fileReady);
    LeaveCriticalSection(&lock);
}
