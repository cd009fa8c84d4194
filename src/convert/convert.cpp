// The conversion of a folder's files, in listing order.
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

}  // namespace

Text recordText(const Text& sourcePath, const Text& sourceText, bool readWhole) {
    const size_t room = sourcePath.size() + 1;
    Text text(room + sourceText.size() + endMarkerSize, '\0');
    sourceText.copy(&text[room], sourceText.size());
    size_t start = 0, size = 0;
    const RecordOutcome outcome = buildRecord(recordKey(sourcePath) + '\t', &text[0], room, sourceText.size(),
                                              readWhole, start, size);
    writeOutcomeLines(sourcePath, outcome);
    return outcome == recordWithClose || outcome == recordWithoutClose ? text.substr(start, size) : Text();
}

void offerFiles(const Text& prefix, const Folder* folder, const NameList& names, uint32_t count) {
    beginBatch(prefix, folder, names, count);
}

bool readersWantFiles() {
    return batchWanted();
}

bool convertNextFile(const Text& prefix, const Folder* folder, const NameList& names, uint32_t count,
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
        job = {{}, slot, &prefix, folder, name, listedAsLink, outputKnown, outputLeft.identity};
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
