// The conversion of a folder's files, in listing order, and the reader
// threads that read them ahead of it.
#include "convert/convert.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/output.h"
#include "convert/readahead.h"
#include "convert/source.h"

static_assert(maxFoldersAhead + 1 == maxBatches,
              "the walk lists ahead as many folders as the hand-over takes beside its own");

bool entryIgnored = false;

namespace {

// The reader threads; none on a single processor, and never more than help.
const unsigned maxReaders = 8;
unsigned readerCount = 0;
HANDLE readers[maxReaders];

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

// The memory kept free for the walking thread's own work, whatever the
// readers take.
const size_t walkRoom = 8 << 20;

// Writes the warning or error lines that outcome calls for.
void writeOutcomeLines(const Text& sourcePath, RecordOutcome outcome) {
    if (outcome == sourceTooLarge) {
        consoleLine("ERROR: Source HTML File (" + sourcePath + ") is too large!");
        consoleLine("       This file has been ignored.");
    } else if (outcome == recordWithoutClose) {
        consoleLine("Warning: Source HTML file (" + sourcePath + ") has open BODY, but no close.");
        consoleLine("         Adding close body tag at end of file.");
    }
}

void reportUnreadable(const Text& sourcePath) {
    entryIgnored = true;
    consoleLine("ERROR: Source HTML File (" + sourcePath + ") could not be read!");
    consoleLine("       This file has been ignored.");
}

// Writes the console lines of one source and appends its record: on the
// walking thread, in listing order.  Kept a function of its own, never
// inlined, so that a debugger can stop the run at a record.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void emitRecord(const Text& sourcePath, const ReadResult& result) {
    if (result.unreadable) {
        writeGathered();
        reportUnreadable(sourcePath);
        return;
    }
    if (result.outcome == noRecord)
        return;
    if (result.outcome != recordWithClose)
        writeGathered();
    writeOutcomeLines(sourcePath, result.outcome);
    if (result.outcome == sourceTooLarge) {
        entryIgnored = true;
        return;
    }
    appendRecord(sourcePath, result.record, result.size);
}

DWORD WINAPI readerMain(LPVOID) {
    Job job;
    for (bool finished = false; takeFile(job, finished); finished = true)
        readSafely(job, results[job.slot], false);
    return 0;
}

}  // namespace

Text recordText(const Text& sourcePath, const Text& sourceText, bool readWhole) {
    const size_t room = sourcePath.size() + 1;
    Text text(room + sourceText.size() + endMarkerSize, '\0');
    sourceText.copy(&text[room], sourceText.size());
    size_t start = 0, size = 0;
    const RecordOutcome outcome =
        buildRecord(recordKey(sourcePath) + '\t', &text[0], room, sourceText.size(), readWhole, start, size);
    writeOutcomeLines(sourcePath, outcome);
    return outcome == recordWithClose || outcome == recordWithoutClose ? text.substr(start, size) : Text();
}

void offerFiles(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count) {
    beginBatch(prefix, folder, names, count);
}

bool readersWantFiles() {
    return batchWanted();
}

bool convertNextFile(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count,
                     FileCursor& cursor) {
    const uint32_t number = cursor.number;
    if (number >= count) {
        finishBatch();
        writeGathered();
        return false;
    }
    if (stopRequested()) {
        // Stopped: nothing more is read, and what is being read is waited for.
        abandonBatches();
        writeGathered();
        return false;
    }
    bool listedAsLink = false;
    const char* name = nextName(names, cursor.block, cursor.at, listedAsLink);
    const unsigned slot = resultSlot(number);
    ReadResult& result = results[slot];
    // Until its result stands, the walk reads: this file, or later ones.
    Job job;
    for (bool finished = false; claimFile(number, job, finished); finished = true) {
        job.outputKnown = outputKnown;
        job.output = outputLeft.identity;
        readSafely(job, results[job.slot], job.slot == slot);
    }
    if (result.deferred) {
        // Left for its turn, when a large buffer is kept for it.
        job = {0, 0, slot, number, number + 1, &prefix, folder, name, listedAsLink, outputKnown,
               outputLeft.identity};
        readSafely(job, result, true);
    }
    try {
        emitRecord(prefix + name, result);
    } catch (const std::bad_alloc&) {
        // The memory held back for this is what the report is made in.
        useMemoryReserve();
        writeGathered();
        reportUnreadable(prefix + name);
        renewMemoryReserve();
    }
    giveBack(number, result.large);
    ++cursor.number;
    return true;
}

void startReaders() {
    unsigned wanted = std::min(processorCount() - 1, maxReaders);
#ifdef BODYSKIM_READERS
    // A build for the benchmark fixes the number, to measure what helps.
    wanted = std::min(static_cast<unsigned>(BODYSKIM_READERS), maxReaders);
#endif
    // Each reader holds one descriptor at a time; the walk needs up to six
    // at once (a folder, the next one listed ahead, a listing, a source, two
    // on the way to a long path); the output and its folder hold theirs
    // already.
    // Each further folder listed ahead holds one more, out of what is left.
    unsigned limit = 0, inUse = 0;
    openFileLimit(&limit, &inUse);
    const unsigned walkNeeds = 6;
    unsigned foldersAhead = maxBatches - 1;
    if (limit != 0) {
        wanted = limit > inUse + walkNeeds ? std::min(wanted, limit - inUse - walkNeeds) : 0;
        const unsigned left = limit > inUse + walkNeeds + wanted ? limit - inUse - walkNeeds - wanted : 0;
        foldersAhead = std::min(foldersAhead, 1 + left);
    }
    // Every reader's slot buffers are made before it starts, the walk's large
    // buffer first, so that a reader can never take the memory the walk
    // would need: no more readers start than there is memory for.  What the
    // readers read into beyond them comes out of the read-ahead budget, made
    // as it is needed; a reader that cannot have it leaves the file to the
    // walk.
    // Each reader leaves room behind it for the walk's own work (its name
    // lists, its paths), which a memory limit would otherwise refuse it.
    unsigned ready = 0;
    if (wanted > 0 && makeKeptBuffer()) {
        for (; ready < wanted; ++ready) {
            bool made = true;
            const unsigned perReader = 2 * runLength;
            for (unsigned slot = perReader * ready; slot < perReader * (ready + 1) && slot < maxSlots && made;
                 ++slot)
                if (results[slot].bytes == nullptr)
                    made = (results[slot].bytes = new (std::nothrow) char[slotBufferSize]) != nullptr;
            char* room = made ? new (std::nothrow) char[walkRoom] : nullptr;
            delete[] room;
            if (room == nullptr)
                break;
        }
    }
    setUpHandOver(ready, 1 + foldersAhead);
    if (outputKnown)
        publishOutputIdentity(outputLeft.identity);
    while (readerCount < ready) {
        readers[readerCount] = CreateThread(nullptr, readerStackSize, readerMain, nullptr, 0, nullptr);
        if (readers[readerCount] == nullptr)
            break;
        ++readerCount;
    }
}

void stopReaders() {
    closeHandOver();
    for (unsigned i = 0; i < readerCount; ++i) {
        WaitForSingleObject(readers[i], INFINITE);
        CloseHandle(readers[i]);
    }
    readerCount = 0;
}
