// The hand-over between the walking thread and the readers.
//
// Files are numbered in one sequence over every batch (64 bits: no tree
// comes near its end), and file s has result slot s % slotCount for as long
// as it is handed out.  A slot's word holds the file it is for and how far
// that file has come:
//
//   free -> queued     the file is handed out, under the lock: by a reader
//                      taking a run (takeFile), or by the walking thread
//                      claiming a file not yet handed out (claimFile); only
//                      once the file before it in the slot has been given back
//   queued -> reading  the file is begun, without the lock, by a swap of the
//                      word that only one thread wins: the reader whose run
//                      holds it, or the walking thread (claimFile)
//   reading -> done    the thread that read it, without the lock; it wakes
//                      the walk when the walk sleeps on that slot
//   done -> free       the walking thread gives the file back (giveBack),
//                      without the lock, and moves givenEnd past it
//   any -> free        the walking thread abandoning its batches, once no
//                      reader holds a file (abandonBatches)
//
// A slot's file (its name, folder and prefix) is written only by the thread
// that hands it out, before the word says queued, and read only by the one
// that begins it.
//
// The ring and the window.  Warm, slotCount is 8 a reader, at most
// warmSlots, and that many files may be out (handed out, not given back).
// A read that waits for the disk (noteDiskWait, by whichever thread read)
// moves diskWaitEnd past its file; until coldSpan more files are handed out
// after it, the hand-over is cold: runs are of one file, and the window is
// the whole ring.  At its first file after the first such wait the walking
// thread makes the buffers of a ring of up to maxSlots and starts the
// further readers (growForDisk, once a run); the ring changes size only
// while no file is out, so that no file changes slot: nothing more is handed
// out but the walk's own file until then, and the walking thread switches
// slotCount, under the lock, as it gives back the last file out (giveBack,
// abandonBatches).  A reader still going through a run whose files the walk
// has read and given back meanwhile may look at a slot of the new ring: its
// word names another file, and the swap that would begin the file fails.
//
// Folders to prime.  While cold, the walking thread queues pending folders
// (offerFolderToPrime, under the lock); a reader with no file takes the
// first before any run, under the lock, and reads its listing without it,
// counted among the readers holding a descriptor, so that quietReaders
// waits for it as for a file.  A stop (abandonBatches) empties the queue.
#include "convert/readahead.h"

#include <algorithm>
#include <cstring>

#include <atomic>
#include <new>

#include "convert/descriptors.h"

namespace {

// The most result slots a reader brings, and the most files it takes at a
// time.
constexpr uint32_t runLength = 4;
constexpr unsigned slotsPerReader = 2 * runLength;

// The most result slots, and so files out at once, while warm.
constexpr unsigned warmSlots = 32;
static_assert(warmSlots <= maxSlots, "the warm ring is part of the whole ring");

// How many files are handed out after the last read that waited for the
// disk before the hand-over is warm again: twice the largest ring, so that a
// cold tree, whose reads nearly all wait, stays cold throughout.
constexpr uint64_t coldSpan = 2 * maxSlots;

// The one lock, and the waits and wakes that go with it.
bool lockMade = false;
Lock lock;

struct Locked {
    Locked() { takeLock(lock); }
    ~Locked() { releaseLock(lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Within a Locked scope: the lock let go for a short spin.
struct Unlocked {
    Unlocked() { releaseLock(lock); }
    ~Unlocked() { takeLock(lock); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
};

// With the lock held: lets it go until a wake (or none: the caller looks
// again), then has it again.
void sleepOn(Wakeup& wakeup) {
    waitForWakeup(wakeup, lock);
}

void wakeOneOn(Wakeup& wakeup) {
    wakeOne(wakeup);
}

void wakeAllOn(Wakeup& wakeup) {
    wakeAll(wakeup);
}

// How many times a short wait asks again before it sleeps: some tens of
// microseconds, about the time one small file takes.
const unsigned spinLimit = 2048;

void pause() {
    spinPause();
}

// One batch as the walking thread sees it: its serial, its first place in
// the sequence, its files.
struct Batch {
    uint64_t serial;
    uint64_t base;
    uint32_t count;
};

// The walking thread's own, touched by no other thread and so without the
// lock: the batches handed over, the one the walk is at (batches[0]) and
// the folders listed ahead of their turn, in order.
struct WalkState {
    Batch batches[maxBatches];
    unsigned count;
    // How many batches may be handed over at once, set by setUpHandOver.
    unsigned limit;
    uint64_t serials;
    // Whether the ring and the readers have grown for the disk (or tried to)
    // in this run, and whether the larger ring waits for no file to be out.
    bool grown;
    bool ringPending;
};
WalkState walk = {{}, 0, 1, 0, false, false};

// One batch as the hand-out sees it.
struct HandOut {
    const Text* prefix;
    const Folder* folder;
    const NameList* names;
    uint32_t count;
    uint64_t serial;
};

// Under the lock: the batch files are handed out from and how far it has
// come (files before `taken`; nameBlock and nameAt are where the name of
// file `taken` begins), the ones queued behind it; the files of the sequence
// handed out (before takenEnd) and handed over (before queuedEnd).
struct HandOutState {
    HandOut current;
    HandOut following[maxBatches];
    unsigned followingCount;
    uint64_t base;
    uint32_t taken;
    size_t nameBlock;
    size_t nameAt;
    uint64_t takenEnd;
    uint64_t queuedEnd;
    bool closed;
    // How many more readers the walk has shown it needs: one more each time
    // its next result was not ready, one less for each reader woken.  While
    // it is above 0, runs are of one file (on a cold disk, each waits for
    // the disk), so that as many files as readers are read at once.
    unsigned wakesWanted;
    // The files that may be out while warm (the ring set up for the readers
    // started at first), and the ring that growForDisk has made, which takes
    // over once no file is out (0: none waits).
    unsigned warmWindow;
    unsigned ringWanted;
};
HandOutState handOut = {{nullptr, nullptr, nullptr, 0, 0}, {}, 0, 0, 0, 0, 0, 0, 0, false, 0, 1, 0};

// Looked at without the lock, changed as each says.
// The files of the sequence given back: by the walking thread alone,
// without the lock, so that giving one back costs no lock while every
// reader is busy.
std::atomic<uint64_t> givenEnd(0);
// Set, under the lock, once the process ran out of descriptors: no reader
// begins a file.  Read without the lock between the files of a run.
std::atomic<bool> halted(false);
// Set, under the lock, when a reader could take a run now, or the hand-over
// is closed: what a spinning reader watches.
std::atomic<bool> runOffered(false);
// One past the latest file whose read waited for the disk (0: none yet), by
// whichever thread read it, without the lock.
std::atomic<uint64_t> diskWaitEnd(0);

// The readers, under the lock.
struct ReaderState {
    unsigned total;
    // Inside a run (from its taking to the end of its last file): only they
    // can hold a file's descriptor; and the walking thread's wait for none.
    unsigned holding;
    bool walkWaitsForQuiet;
    Wakeup quiet;
    // Asleep until a run can be handed out (the walking thread looks at it
    // without the lock when it gives a file back, after giving it, and a
    // reader that goes to sleep looks for a file given back after counting
    // itself, so one of the two always sees the other); spinning for one,
    // which needs no wake; woken and not yet up.
    std::atomic<unsigned> asleep;
    unsigned spinning;
    unsigned woken;
    Wakeup fileReady;
};
ReaderState readers = {};

// The result slots: their words, and the file each was handed out for.
// The walking thread's wait for a slot is told to the reader that finishes
// it without the lock: the reader sets the word first, then looks whether
// the walk waits; the walk says it waits first, then looks at the word, so
// one of the two always sees the other.
enum SlotState : uint8_t { slotFree, slotQueued, slotReading, slotDone };
struct Slot {
    std::atomic<uint64_t> word;
    const char* name;
    bool listedAsLink;
    const Text* prefix;
    const Folder* folder;
    std::atomic<bool> walkWaits;
    Wakeup resultDone;
};
Slot slots[maxSlots];
// The slots in use: changed by the walking thread alone, under the lock,
// while no file is out; read without the lock (see the ring, above).
std::atomic<unsigned> slotCount(1);

uint64_t slotWord(uint64_t sequence, SlotState state) {
    return sequence << 2 | state;
}

unsigned slotOf(uint64_t sequence) {
    return static_cast<unsigned>(sequence % slotCount.load(std::memory_order_relaxed));
}

// The large buffers, under the lock: the one kept for the file the walk is
// at, and the walk waiting for it; the ones made out of the budget, one per
// result slot at most, and the bytes they take.
struct Buffers {
    LargeBuffer kept;
    bool keptWaited;
    Wakeup keptFree;
    LargeBuffer budget[maxSlots];
    size_t budgetUsed;
    // The result slots beyond the warm ring whose buffers growForDisk has
    // made, or is making: their bytes come out of the budget from before
    // they are made.
    unsigned further;
};
Buffers buffers = {};

// The folders pending for their turn that the walk has asked to have read
// into memory ahead of their listing, under the lock: a few, in order, from
// first.  A reader takes one before any run.
constexpr unsigned primeQueueSize = 16;
struct FolderToPrime {
    Text path;
    bool known;
    FileIdentity identity;
};
struct PrimeQueue {
    FolderToPrime folders[primeQueueSize];
    unsigned first;
    unsigned count;
};
PrimeQueue primes = {};

// The output's identity as the readers are to know it, under the lock.
struct OutputSeen {
    bool known;
    FileIdentity identity;
};
OutputSeen outputSeen = {};

bool setUp = false;

// How many reader threads may run once reads wait for the disk, the ones
// started at first included: set by startReaders (0 by setUpHandOver: no
// thread is started for readers that the caller runs itself).  The walking
// thread's alone.
unsigned coldReaders = 0;

// Makes the larger ring and starts the further readers: the walking thread,
// once a run, at its first file after a read that waited for the disk.
void growForDisk();

void makeLock() {
    if (lockMade)
        return;
    setUpLock(lock);
    setUpWakeup(readers.fileReady);
    setUpWakeup(readers.quiet);
    setUpWakeup(buffers.keptFree);
    for (Slot& slot : slots)
        setUpWakeup(slot.resultDone);
    lockMade = true;
}

// Whether reads have waited for the disk lately: fewer than coldSpan files
// handed out since the last that did; with the lock held.
bool coldNow() {
    const uint64_t waited = diskWaitEnd.load(std::memory_order_relaxed);
    return waited != 0 && handOut.takenEnd < waited + coldSpan;
}

// The read-ahead budget beside the slots' buffers: less the further slots'
// own; with the lock held.
size_t budgetLeftBeside() {
    return readAheadBudget - std::min(readAheadBudget, buffers.further * resultSlotBytes);
}

// The files that may be out at once now: the warm window, or while cold the
// whole ring; with the lock held.
unsigned window() {
    const unsigned ring = slotCount.load(std::memory_order_relaxed);
    return coldNow() ? ring : std::min(ring, handOut.warmWindow);
}

// The files that may be handed out now: in the batch, with their slots
// free and within the window; none while a larger ring waits for no file
// to be out.
uint32_t filesAvailable() {
    if (handOut.ringWanted != 0)
        return 0;
    const uint64_t out = handOut.takenEnd - givenEnd;
    const uint64_t free = window() > out ? window() - out : 0;
    const uint32_t left = handOut.current.count - std::min(handOut.current.count, handOut.taken);
    return static_cast<uint32_t>(std::min<uint64_t>(free, left));
}

// Puts the larger ring in use once no file is out; the walking thread, with
// the lock held.
void switchRing() {
    if (handOut.ringWanted == 0 || handOut.takenEnd != givenEnd)
        return;
    slotCount.store(handOut.ringWanted, std::memory_order_relaxed);
    handOut.ringWanted = 0;
    walk.ringPending = false;
}

// Moves the hand-out on to the batch queued behind, once every file of its
// own is handed out (past any without files); with the lock held.
void moveOn() {
    while (handOut.taken >= handOut.current.count && handOut.followingCount > 0) {
        handOut.base += handOut.current.count;
        handOut.current = handOut.following[0];
        std::copy(handOut.following + 1, handOut.following + handOut.followingCount, handOut.following);
        --handOut.followingCount;
        handOut.taken = 0;
        handOut.nameBlock = handOut.nameAt = 0;
    }
}

// The files of the next reader's run: runLength, or the rest of the batch;
// 0 while fewer may be handed out.  While the walk waits for the readers,
// a run is of one file, so that as many files as readers are read at once.
uint32_t nextRun() {
    const uint32_t length = handOut.wakesWanted > 0 || coldNow() ? 1 : runLength;
    const uint32_t left = handOut.current.count - std::min(handOut.current.count, handOut.taken);
    const uint32_t wanted = std::min(length, left);
    return wanted > 0 && filesAvailable() >= wanted ? wanted : 0;
}

// Whether a reader has something to take: a folder to prime or a run;
// with the lock held.
bool workLeft() {
    return !halted.load(std::memory_order_relaxed) && (primes.count > 0 || nextRun() > 0);
}

// Tells spinning readers whether a run is there; with the lock held, after
// anything that changes it.
void offerRuns() {
    runOffered.store(handOut.closed || workLeft(), std::memory_order_release);
}

// Wakes one sleeping reader when there are more runs to hand out than the
// spinning and woken readers will take; with the lock held, after anything
// that makes runs.  The walk wakes one for whatever it hands out or gives
// back, whether it has waited or not, and a reader that takes a run wakes
// the next one when more are left, so the readers never sleep through work
// while the walk is at its own.  (Waking only when every reader slept, and
// further ones only once the walk had waited, left one reader to keep
// ahead of the walk alone: the walk spun for it at a third of its files.)
void wakeReaders() {
    offerRuns();
    if (readers.asleep == 0 || halted.load(std::memory_order_relaxed))
        return;
    const uint32_t run = nextRun();
    if (run == 0 && primes.count == 0)
        return;
    const uint32_t runs = (run == 0 ? 0 : (filesAvailable() + run - 1) / run) + primes.count;
    if (readers.spinning + readers.woken < runs && readers.woken < readers.asleep) {
        ++readers.woken;
        if (handOut.wakesWanted > 0)
            --handOut.wakesWanted;
        wakeOneOn(readers.fileReady);
    }
}

// Hands out the next count files, queued for whoever begins them; with the
// lock held.
void queueFiles(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t sequence = handOut.base + handOut.taken;
        Slot& slot = slots[slotOf(sequence)];
        slot.name = nextName(*handOut.current.names, handOut.nameBlock, handOut.nameAt, slot.listedAsLink);
        slot.prefix = handOut.current.prefix;
        slot.folder = handOut.current.folder;
        slot.word.store(slotWord(sequence, slotQueued), std::memory_order_release);
        ++handOut.taken;
        ++handOut.takenEnd;
    }
    moveOn();
    offerRuns();
}

// Begins file `sequence` when it is queued and no one has begun it: it goes
// to job, as a file of the run that ends at runEnd.  Needs no lock: a slot
// whose file is begun is neither handed out again nor changed by anyone
// else until that file is given back.
bool begin(uint64_t sequence, uint64_t runEnd, Job& job) {
    const unsigned at = slotOf(sequence);
    Slot& slot = slots[at];
    uint64_t expected = slotWord(sequence, slotQueued);
    if (!slot.word.compare_exchange_strong(expected, slotWord(sequence, slotReading),
                                           std::memory_order_acq_rel))
        return false;
    job.slot = at;
    job.prefix = slot.prefix;
    job.folder = slot.folder;
    job.name = slot.name;
    job.listedAsLink = slot.listedAsLink;
    job.place.sequence = sequence;
    job.place.runEnd = runEnd;
    return true;
}

// Puts job's result in place, and wakes the walk if it waits for it.
void markFinished(const Job& job) {
    Slot& slot = slots[job.slot];
    slot.word.store(slotWord(job.place.sequence, slotDone), std::memory_order_seq_cst);
    if (slot.walkWaits.load(std::memory_order_seq_cst)) {
        Locked locked;
        wakeOneOn(slot.resultDone);
    }
}

// Gives back a large buffer, with the lock held; a budget's buffer goes to
// be deleted, the kept one to the next file at the walk's turn.
char* releaseLarge(LargeBuffer* large) {
    if (large == &buffers.kept) {
        buffers.kept.lent = false;
        if (buffers.keptWaited)
            wakeOneOn(buffers.keptFree);
        return nullptr;
    }
    char* bytes = large->bytes;
    buffers.budgetUsed -= large->size;
    large->bytes = nullptr;
    large->size = 0;
    large->lent = false;
    return bytes;
}

// A reader, with the lock held: until there is work to take or the
// hand-over is closed, a short spin (one reader at a time), then a sleep.
void waitForWork() {
    bool spun = false;
    while (!handOut.closed && !workLeft()) {
        if (!spun && !halted.load(std::memory_order_relaxed) && readers.spinning == 0) {
            // The walk gives a slot back every few microseconds while it is
            // busy: a short spin, watched without the lock, often finds a run.
            // One reader spins at a time; more would only race for the run.
            spun = true;
            ++readers.spinning;
            const uint64_t given = givenEnd.load(std::memory_order_acquire);
            {
                Unlocked unlocked;
                for (unsigned spin = 0; spin < spinLimit && !runOffered.load(std::memory_order_acquire) &&
                                        givenEnd.load(std::memory_order_acquire) == given;
                     ++spin)
                    pause();
            }
            --readers.spinning;
            continue;
        }
        ++readers.asleep;
        // A file given back meanwhile, without the lock: no sleep.
        if (workLeft()) {
            --readers.asleep;
            continue;
        }
        sleepOn(readers.fileReady);
        --readers.asleep;
        if (readers.woken > 0)
            --readers.woken;
        spun = false;
    }
}

// A reader, with the lock held and a folder queued: reads the first one's
// listing into memory, without the lock, holding its descriptor as a file's.
void primeOne() {
    FolderToPrime folder;
    FolderToPrime& queued = primes.folders[primes.first];
    folder.path.swap(queued.path);
    folder.known = queued.known;
    folder.identity = queued.identity;
    primes.first = (primes.first + 1) % primeQueueSize;
    --primes.count;
    ++readers.holding;
    wakeReaders();
    {
        Unlocked unlocked;
        primeFolder(folder.path.c_str(), folder.known ? &folder.identity : nullptr);
    }
    --readers.holding;
    if (readers.holding == 0 && readers.walkWaitsForQuiet)
        wakeOneOn(readers.quiet);
}

}  // namespace

void setUpHandOver(unsigned readerCount, unsigned batches) {
    makeLock();
    handOut.closed = false;
    halted.store(false);
    readers.total = readerCount;
    handOut.wakesWanted = 0;
    handOut.current.count = handOut.taken = 0;
    handOut.followingCount = 0;
    walk.count = 0;
    walk.limit = std::max(1u, std::min(batches, maxBatches));
    givenEnd = handOut.takenEnd = handOut.queuedEnd = handOut.base = 0;
    const unsigned ring = readerCount == 0 ? 1 : std::min(warmSlots, slotsPerReader * readerCount);
    slotCount.store(ring, std::memory_order_relaxed);
    handOut.warmWindow = ring;
    handOut.ringWanted = 0;
    primes.first = primes.count = 0;
    walk.grown = walk.ringPending = false;
    buffers.further = 0;
    diskWaitEnd.store(0, std::memory_order_relaxed);
    coldReaders = 0;
    for (Slot& slot : slots)
        slot.word.store(slotWord(0, slotFree), std::memory_order_relaxed);
    setUp = true;
}

bool makeKeptBuffer() {
    if (buffers.kept.size >= largeBufferSize)
        return true;
    char* bytes = new (std::nothrow) char[largeBufferSize];
    if (bytes == nullptr)
        return false;
    buffers.kept.bytes = bytes;
    buffers.kept.size = largeBufferSize;
    return true;
}

void beginBatch(const Text& prefix, const Folder* folder, const NameList& names, uint32_t count) {
    if (!setUp)
        setUpHandOver(0, 1);
    const Batch queued = {++walk.serials, handOut.queuedEnd, count};
    walk.batches[walk.count++] = queued;
    const HandOut given = {&prefix, folder, &names, count, queued.serial};
    Locked locked;
    handOut.queuedEnd += count;
    if (handOut.taken >= handOut.current.count && handOut.followingCount == 0) {
        // Nothing left to hand out: the hand-out goes on with this batch.
        handOut.current = given;
        handOut.base = queued.base;
        handOut.taken = 0;
        handOut.nameBlock = handOut.nameAt = 0;
    } else {
        handOut.following[handOut.followingCount++] = given;
    }
    // Work for the readers, whether or not the walk has waited yet.  The
    // walking thread reads the first file itself when no reader has begun
    // it.
    wakeReaders();
}

bool batchWanted() {
    if (!setUp || readers.total == 0 || walk.count == 0 || walk.count >= walk.limit)
        return false;
    Locked locked;
    if (halted.load(std::memory_order_relaxed))
        return false;
    return (handOut.taken >= handOut.current.count && handOut.followingCount == 0) ||
           (coldNow() && handOut.queuedEnd - givenEnd < 2 * uint64_t(window()));
}

unsigned resultSlot(uint32_t number) {
    return slotOf(walk.batches[0].base + number);
}

bool claimFile(uint32_t number, Job& job, bool finished) {
    const Batch batch = walk.batches[0];
    const uint64_t sequence = batch.base + number;
    Slot& slot = slots[slotOf(sequence)];
    if (finished)
        markFinished(job);
    if (!walk.grown && diskWaitEnd.load(std::memory_order_relaxed) != 0)
        growForDisk();
    // The result stands already: the walk goes on without the lock.
    const uint64_t done = slotWord(sequence, slotDone);
    if (slot.word.load(std::memory_order_acquire) == done)
        return false;
    Locked locked;
    // The readers are behind the walk: one more is wanted, unless so few
    // files are left that the walk reads them sooner than a reader wakes.
    // Not for a wait that the short spin ends: a reader was at the file,
    // and more readers (and runs of one file) would only add to the lock's
    // traffic.
    const bool wantOneMore = batch.count - number > runLength;
    bool spun = false;
    for (;;) {
        // Not handed out yet: the hand-out is at this batch, and at this file.
        if (handOut.current.serial == batch.serial && number >= handOut.taken)
            queueFiles(1);
        if (slot.word.load(std::memory_order_acquire) == done)
            return false;
        if (begin(sequence, sequence + 1, job)) {
            if (wantOneMore && handOut.wakesWanted < readers.total)
                ++handOut.wakesWanted;
            wakeReaders();
            return true;
        }
        // A reader is at the file: it is likely done soon.
        if (!spun) {
            spun = true;
            Unlocked unlocked;
            for (unsigned spin = 0; spin < spinLimit && slot.word.load(std::memory_order_acquire) != done;
                 ++spin)
                pause();
            continue;
        }
        // Still not: the walk reads the first file no one has begun, rather
        // than wait; a reader asleep joins in when it can have a run.
        if (wantOneMore && handOut.wakesWanted < readers.total)
            ++handOut.wakesWanted;
        const uint32_t handedOut = handOut.current.serial == batch.serial ? handOut.taken : batch.count;
        bool toRead = false;
        for (uint32_t next = number + 1; next < handedOut && !toRead; ++next)
            toRead = begin(batch.base + next, batch.base + next + 1, job);
        if (!toRead && filesAvailable() > 0) {
            const uint64_t first = handOut.base + handOut.taken;
            queueFiles(1);
            toRead = begin(first, first + 1, job);
        }
        if (toRead) {
            wakeReaders();
            return true;
        }
        // Nothing left to read: only the reader at the file can end the wait.
        slot.walkWaits.store(true, std::memory_order_seq_cst);
        while (slot.word.load(std::memory_order_seq_cst) != done)
            sleepOn(slot.resultDone);
        slot.walkWaits.store(false, std::memory_order_relaxed);
        return false;
    }
}

void finishBatch() {
    if (walk.count > 0) {
        std::copy(walk.batches + 1, walk.batches + walk.count, walk.batches);
        --walk.count;
    }
}

void abandonBatches() {
    quietReaders();
    Locked locked;
    handOut.current.count = handOut.taken = 0;
    handOut.followingCount = 0;
    walk.count = 0;
    givenEnd = handOut.takenEnd = handOut.queuedEnd;
    handOut.base = handOut.queuedEnd;
    for (Slot& slot : slots)
        slot.word.store(slotWord(0, slotFree), std::memory_order_relaxed);
    primes.count = 0;
    switchRing();
    offerRuns();
}

void giveBack(uint32_t number, LargeBuffer* large) {
    const uint64_t sequence = walk.batches[0].base + number;
    slots[slotOf(sequence)].word.store(slotWord(sequence, slotFree), std::memory_order_release);
    givenEnd.store(sequence + 1, std::memory_order_seq_cst);
    // Every reader awake, no buffer to give back and no ring to switch: a
    // reader finds the slot at its next look (a spinning one watches
    // givenEnd), and no wake is due.
    if (large == nullptr && !walk.ringPending && readers.asleep.load(std::memory_order_seq_cst) == 0)
        return;
    char* bytes = nullptr;
    {
        Locked locked;
        if (large != nullptr)
            bytes = releaseLarge(large);
        switchRing();
        wakeReaders();
    }
    delete[] bytes;
}

bool primeWanted() {
    if (!walk.grown || readers.total == 0)
        return false;
    // Warm again: every file given back was handed out, so no lock is
    // needed to tell.
    const uint64_t waited = diskWaitEnd.load(std::memory_order_relaxed);
    if (givenEnd.load(std::memory_order_relaxed) >= waited + coldSpan)
        return false;
    Locked locked;
    return !halted.load(std::memory_order_relaxed) && !handOut.closed && coldNow() &&
           primes.count < primeQueueSize;
}

void offerFolderToPrime(Text& path, const FileIdentity* identity) {
    Locked locked;
    if (primes.count == primeQueueSize)
        return;
    FolderToPrime& queued = primes.folders[(primes.first + primes.count) % primeQueueSize];
    queued.path.swap(path);
    queued.known = identity != nullptr;
    queued.identity = identity != nullptr ? *identity : FileIdentity();
    ++primes.count;
    wakeReaders();
}

void noteDiskWait(const Job& job) {
    const uint64_t end = job.place.sequence + 1;
    uint64_t seen = diskWaitEnd.load(std::memory_order_relaxed);
    while (seen < end && !diskWaitEnd.compare_exchange_weak(seen, end, std::memory_order_relaxed))
        ;
}

void publishOutputIdentity(const FileIdentity& identity) {
    makeLock();
    Locked locked;
    outputSeen.known = true;
    outputSeen.identity = identity;
}

bool takeFile(Job& job, bool finished) {
    if (finished) {
        markFinished(job);
        // The rest of the run, without the lock, but the files the walk has
        // begun meanwhile.
        for (uint64_t next = job.place.sequence + 1;
             next < job.place.runEnd && !halted.load(std::memory_order_acquire); ++next)
            if (begin(next, job.place.runEnd, job))
                return true;
    }
    Locked locked;
    if (finished) {
        --readers.holding;
        if (readers.holding == 0 && readers.walkWaitsForQuiet)
            wakeOneOn(readers.quiet);
    }
    for (;;) {
        waitForWork();
        if (handOut.closed)
            return false;
        if (primes.count == 0)
            break;
        primeOne();
    }
    const uint64_t first = handOut.base + handOut.taken;
    const uint32_t run = nextRun();
    queueFiles(run);
    begin(first, first + run, job);
    job.outputKnown = outputSeen.known;
    job.output = outputSeen.identity;
    ++readers.holding;
    // More runs than readers awake to take them: the next one is woken.
    wakeReaders();
    return true;
}

LargeBuffer* borrowLargeBuffer(const Job& job, size_t size, bool mayWait) {
    if (mayWait) {
        {
            Locked locked;
            // Lent only to the file the walk is at, and given back with it.
            while (buffers.kept.lent) {
                buffers.keptWaited = true;
                sleepOn(buffers.keptFree);
                buffers.keptWaited = false;
            }
            buffers.kept.lent = true;
        }
        if (buffers.kept.size < size) {
            // Made here, outside the lock; a failure gives the buffer back.
            char* bytes = new (std::nothrow) char[std::max(size, largeBufferSize)];
            if (bytes == nullptr) {
                returnLargeBuffer(&buffers.kept);
                throw std::bad_alloc();
            }
            delete[] buffers.kept.bytes;
            buffers.kept.size = std::max(size, largeBufferSize);
            buffers.kept.bytes = bytes;
        }
        return &buffers.kept;
    }
    // The file's result slot is the file's alone until it is given back, and
    // so is the slot's budget buffer.
    LargeBuffer* large = &buffers.budget[job.slot];
    {
        Locked locked;
        if (large->lent || buffers.budgetUsed + size > budgetLeftBeside())
            return nullptr;
        buffers.budgetUsed += size;
        large->lent = true;
        large->size = size;
    }
    large->bytes = new (std::nothrow) char[size];
    if (large->bytes == nullptr) {
        returnLargeBuffer(large);
        return nullptr;
    }
    return large;
}

void returnLargeBuffer(LargeBuffer* large) {
    char* bytes;
    {
        Locked locked;
        bytes = releaseLarge(large);
    }
    delete[] bytes;
}

size_t budgetInUse() {
    Locked locked;
    return buffers.budgetUsed;
}

void stopReadingAhead() {
    if (!setUp)
        return;
    Locked locked;
    halted.store(true);
    offerRuns();
}

void quietReaders() {
    if (!setUp)
        return;
    Locked locked;
    halted.store(true);
    offerRuns();
    readers.walkWaitsForQuiet = true;
    while (readers.holding > 0)
        sleepOn(readers.quiet);
    readers.walkWaitsForQuiet = false;
}

void closeHandOver() {
    if (!setUp)
        return;
    Locked locked;
    handOut.closed = true;
    offerRuns();
    readers.woken = readers.asleep.load();
    wakeAllOn(readers.fileReady);
}

namespace {

// The reader threads; none on a single processor, and never more than help:
// at first one fewer than the processors, at most warmReaders; once reads
// wait for the disk, up to maxReaders (a reader waiting for the disk costs
// no processor).
const unsigned warmReaders = 8;
const unsigned maxReaders = 32;
static_assert(maxReaders * 3 <= maxSlots, "the larger ring has slots for three files a reader");
unsigned threadCount = 0;
Thread threads[maxReaders];

// A reader's stack: its work needs little, and a memory limit counts every
// byte reserved.  The sanitizers' own frames need more.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BODYSKIM_BIG_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(BODYSKIM_BIG_FRAMES)
const size_t readerStackSize = 8 << 20;
#else
const size_t readerStackSize = 256 << 10;
#endif

// Whether the walking thread would still have room for its own work (its
// name lists, its paths) with one more reader's buffers made: so much is
// made and let go at once, and a memory limit that refuses it refuses the
// reader.
const size_t walkRoom = 8 << 20;

bool roomLeftForWalk() {
    char* room = new (std::nothrow) char[walkRoom];
    delete[] room;
    return room != nullptr;
}

void readerMain(void*) {
    Job job;
    for (bool finished = false; takeFile(job, finished); finished = true)
        readAheadFile(job);
}

// The ring's further slots get their buffers before any is used, as many as
// the budget left unused has room for and the memory gives with the walk's
// room kept; each further reader starts while the walk keeps its room.  The
// threads are the walking thread's own, as at the start.
void growForDisk() {
    walk.grown = true;
    if (readers.total == 0 || halted.load(std::memory_order_relaxed))
        return;
    const unsigned ring = slotCount.load(std::memory_order_relaxed);
    unsigned room = 0;
    {
        Locked locked;
        const size_t unused = readAheadBudget - std::min(readAheadBudget, buffers.budgetUsed);
        room = static_cast<unsigned>(std::min<size_t>(maxSlots - ring, unused / resultSlotBytes));
        buffers.further = room;
    }
    unsigned made = ring;
    while (made < ring + room && makeResultBuffer(made))
        ++made;
    const bool grows = made > ring && roomLeftForWalk();
    {
        Locked locked;
        buffers.further = made - ring;
    }
    if (grows) {
        Locked locked;
        // Switched as the walk gives back the last file out, never here:
        // the walk has taken its file's slot already.
        handOut.ringWanted = made;
        walk.ringPending = true;
        offerRuns();
    }
    while (threadCount < coldReaders && roomLeftForWalk() &&
           startThread(threads[threadCount], readerMain, nullptr, readerStackSize)) {
        ++threadCount;
        Locked locked;
        ++readers.total;
    }
}

}  // namespace

void startReaders() {
    unsigned wanted = std::min(processorCount() - 1, warmReaders);
    unsigned cold = maxReaders;
#ifdef BODYSKIM_READERS
    // A build for the benchmark fixes the number, to measure what helps.
    wanted = cold = std::min(static_cast<unsigned>(BODYSKIM_READERS), maxReaders);
#endif
    // As many as the descriptors allow (descriptors.cpp gives the rule).
    const ReadAheadShare share = readAheadShare(wanted, cold, maxBatches - 1);
    wanted = share.readers;
    cold = share.coldReaders;
    const unsigned foldersAhead = share.foldersAhead;
    // Every reader's slot buffers are made before it starts, the walk's large
    // buffer first, so that a reader can never take the memory the walk
    // would need: no more readers start than there is memory for.  What the
    // readers read into beyond them comes out of the read-ahead budget, made
    // as it is needed; a reader that cannot have it leaves the file to the
    // walk.
    unsigned ready = 0;
    if (wanted > 0 && makeKeptBuffer()) {
        for (; ready < wanted; ++ready) {
            bool made = true;
            const unsigned end = std::min(warmSlots, slotsPerReader * (ready + 1));
            for (unsigned slot = slotsPerReader * ready; slot < end && made; ++slot)
                made = makeResultBuffer(slot);
            if (!made || !roomLeftForWalk())
                break;
        }
    }
    setUpHandOver(ready, 1 + foldersAhead);
    // Short of memory for the first readers: none more later.
    coldReaders = ready < wanted ? ready : std::max(ready, cold);
    while (threadCount < ready && startThread(threads[threadCount], readerMain, nullptr, readerStackSize))
        ++threadCount;
}

void stopReaders() {
    closeHandOver();
    for (unsigned i = 0; i < threadCount; ++i)
        waitForThread(threads[i]);
    threadCount = 0;
}

// For the tests alone (declared there): the result slots in use, the files
// of a reader's run, the readers asleep that no wake is on its way to, and
// the sequence made to begin at first, with nothing handed over; whether
// the hand-over is cold, the files that may be out at once, and how many
// files are handed out after a read that waited before it is warm again.
unsigned slotsInUse() {
    return slotCount;
}

bool handOverCold() {
    Locked locked;
    return coldNow();
}

unsigned filesAllowedOut() {
    Locked locked;
    return window();
}

uint64_t filesColdAfterWait() {
    return coldSpan;
}

uint32_t filesPerRun() {
    return runLength;
}

unsigned readersLeftAsleep() {
    Locked locked;
    return readers.asleep - readers.woken;
}

void startSequenceAt(uint64_t first) {
    Locked locked;
    givenEnd = handOut.takenEnd = handOut.queuedEnd = handOut.base = first;
}
