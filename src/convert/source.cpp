// Reading sources, on the readers and on the walking thread alike.
#include "convert/source.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/convert.h"
#include "convert/descriptors.h"
#include "convert/opening.h"

static_assert(maxReadBytes + 8192 < largeBufferSize, "a large buffer holds a source read whole");

ReadResult results[maxSlots];

namespace {

// Where job's source of size bytes, room and end included, is read;
// nullptr when it needs a large buffer and none is free while mayWait is
// false.
char* bufferFor(const Job& job, ReadResult& result, size_t size, bool mayWait) {
    if (size > slotBufferSize) {
        result.large = borrowLargeBuffer(job, size, mayWait);
        return result.large == nullptr ? nullptr : result.large->bytes;
    }
    if (result.bytes == nullptr)
        result.bytes = new char[slotBufferSize];
    return result.bytes;
}

// Opens job's source; one held by another is asked for again, for up to a
// second, by the walking thread at the file's turn (ownTurn), and left to
// that turn by everyone else.  Where an open keeps every other one out, the
// output, which the run holds and lets no one else write, refuses to be
// opened as a source under any of its names: entryOther, never a page.
EntryOutcome openJobSource(const Job& job, const Text& sourcePath, bool ownTurn, SourceFile& source) {
    EntryOutcome opened = openSource(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, source);
    FileIdentity identity;
    if (opened == entryBusy && job.outputKnown && sourceIdentity(sourcePath.c_str(), &identity) &&
        identity == job.output)
        return entryOther;
    for (unsigned waited = 0; opened == entryBusy && ownTurn && waited < busyWaitMilliseconds;
         waited += busyStepMilliseconds) {
        sleepFor(busyStepMilliseconds);
        opened = openSource(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, source);
    }
    if (askOnceMore(opened, ownTurn ? Refused::walk : Refused::reader))
        opened = openSource(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, source);
    return opened;
}

// Reads count bytes of job's source into into, or up to its end.  A read
// that would wait for the disk tells the hand-over first, which then has
// more files read at once (a cold tree); one served from memory costs no
// more than a plain read.
bool readSized(const Job& job, SourceFile& source, char* into, size_t count, size_t& done) {
    const EntryOutcome first = readSourceWithoutWait(source, into, count, &done);
    if (first == entryBusy)
        noteDiskWait(job);
    else if (first != entryDone)
        return false;
    if (done == count || (first == entryDone && done == 0))
        return true;
    size_t rest = 0;
    const bool read = readSource(source, into + done, count - done, &rest) == entryDone;
    done += rest;
    return read;
}

// The bytes of the buffer that bufferFor last gave for result.
size_t capacityOf(const ReadResult& result) {
    return result.large != nullptr ? result.large->size : slotBufferSize;
}

// Reads a source whose status tells no size (0: the files of /proc and /sys
// tell none, an empty file neither) to its end, up to the limit, into text
// from room on: into the result slot's own buffer first, and into a large buffer only
// when that fills up, so that an empty file costs no large buffer.  One byte
// more than the limit tells whether the file ends there; it is left behind
// the first maxReadBytes, in the room kept for the end marker, and counted
// in carried.  False on a read error; a file that would have to wait for a
// large buffer is deferred, with nothing read (length 0).
bool readUnsized(const Job& job, ReadResult& result, SourceFile& source, bool ownTurn, size_t room,
                 char*& text, size_t& capacity, size_t& length, bool& readWhole, size_t& carried) {
    const size_t ends = endMarkerSize + lineEndSize;
    const size_t limitCapacity = room + maxReadBytes + ends;
    length = 0;
    if (text == nullptr && room + ends < slotBufferSize) {
        text = bufferFor(job, result, room + ends, ownTurn);
        capacity = capacityOf(result);
    }
    if (text != nullptr && capacity > room + ends) {
        const size_t first = std::min(capacity - room - ends, static_cast<size_t>(maxReadBytes) + 1);
        size_t done = 0;
        if (readSource(source, &text[room], first, &done) != entryDone)
            return false;
        length = done;
        if (length < first) {
            readWhole = true;
            return true;
        }
    }
    if (capacity < limitCapacity) {
        // A buffer borrowed for the size the listing told, which the file no
        // longer tells: it goes back, and the file waits for its turn.
        if (result.large != nullptr) {
            returnLargeBuffer(result.large);
            result.large = nullptr;
            length = 0;
            result.deferred = true;
            return true;
        }
        char* large = bufferFor(job, result, limitCapacity, ownTurn);
        if (large == nullptr) {
            length = 0;
            result.deferred = true;
            return true;
        }
        if (length != 0)
            memcpy(&large[room], &text[room], length);
        text = large;
        capacity = capacityOf(result);
    }
    if (length <= maxReadBytes) {
        size_t done = 0;
        if (readSource(source, &text[room + length], maxReadBytes + 1 - length, &done) != entryDone)
            return false;
        length += done;
    }
    readWhole = length <= maxReadBytes;
    carried = readWhole ? 0 : length - maxReadBytes;
    length -= carried;
    return true;
}

// The bytes of a piece kept for the next one when the search for an opening
// tag reads on, so that a tag across their border is found whole.
const size_t openerOverlap = sizeof "<body" - 2;

// Reads on from source, in pieces of at most pieceSize bytes at piece, whose
// first kept bytes are the end of what was read before, for an opening
// tag: true when one comes before the file's end and before any NUL byte.
// A stop requested by the user ends the search; failed on a read error.
bool readOnForOpeningTag(SourceFile& source, char* piece, size_t pieceSize, size_t kept, bool& failed) {
    for (;;) {
        size_t done = 0;
        if (readSource(source, piece + kept, pieceSize - kept, &done) != entryDone) {
            failed = true;
            return false;
        }
        const size_t length = kept + done;
        const size_t opening = findTag(piece, length, 0, "<body");
        if (memchr(piece, '\0', opening) != nullptr)
            return false;
        if (opening < length)
            return true;
        if (done == 0 || stopRequested())
            return false;
        kept = std::min(length, openerOverlap);
        memmove(piece, piece + length - kept, kept);
    }
}

// Reads job's source and builds its record into result: the whole file when
// it is at most maxReadBytes, else its first maxReadBytes, and, when these
// leave the search for an opening tag to go on, the rest in pieces until
// one is found (the file is then too large) or the file ends.  Writes nothing
// and changes no program-wide state (but for telling the hand-over of a read
// that waits for the disk): it runs on a reader as well as on the walking
// thread.  A source that is gone, is no
// longer a plain file, or is the output file yields no record.  A source
// that cannot be opened or read is unreadable when it is the walking
// thread's at its turn (ownTurn); anyone else leaves it for that turn
// (deferred), as a source that would have to wait for a large buffer, or for
// memory, so that no one but the walking thread at the file's turn ever
// gives up on a file.
void readAndBuild(const Job& job, ReadResult& result, bool ownTurn) {
    result.deferred = false;
    result.unreadable = false;
    result.outcome = noRecord;
    result.large = nullptr;
    const Text sourcePath = *job.prefix + job.name;
    if (!openablePath(sourcePath))
        return;
    // The key is never longer than the path it is made of, plus its TAB.
    const size_t room = sourcePath.size() + 1;
    const size_t ends = endMarkerSize + lineEndSize;
    char* text = nullptr;
    size_t length = 0;
    bool readWhole = true;
    bool failed = false;
    // Set when the first part of a larger file held no opening tag, so that
    // the search read on: whether it found one.
    bool searched = false;
    bool foundPastLimit = false;
    // Closed, and the error mode restored, whichever way this ends: a
    // buffer that cannot be had throws.
    QuietThreadErrors quiet;
    SourceFile source;
    // Ahead of the walk, the source's bytes are had before it is opened, so
    // that a source is opened twice only when its size changed meanwhile: a
    // source whose bytes the budget has not is left for its turn unopened.
    size_t capacity = 0;
    int64_t listedSize = 0;
    if (!ownTurn && sourceSize(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, &listedSize) &&
        listedSize > 0) {
        const size_t wanted = listedSize > static_cast<int64_t>(maxReadBytes)
                                  ? maxReadBytes
                                  : static_cast<size_t>(listedSize);
        text = bufferFor(job, result, room + wanted + ends, false);
        if (text == nullptr) {
            result.deferred = true;
            return;
        }
        capacity = capacityOf(result);
    }
    const EntryOutcome opened = openJobSource(job, sourcePath, ownTurn, source);
    if (opened == entryDone) {
        int64_t size = 0;
        // The output, made before the first folder is listed, is never a page.
        const bool isOutput = job.outputKnown && sourceHasIdentity(source, job.output);
        size_t carried = 0;
        if (!isOutput && heldSourceSize(source, &size) && size > 0) {
            readWhole = size <= static_cast<int64_t>(maxReadBytes);
            const size_t wanted = readWhole ? static_cast<size_t>(size) : maxReadBytes;
            const size_t needed = room + wanted + ends;
            if (text == nullptr || needed > capacity) {
                if (result.large != nullptr)
                    returnLargeBuffer(result.large);
                result.large = nullptr;
                text = bufferFor(job, result, needed, ownTurn);
                result.deferred = text == nullptr;
                capacity = capacityOf(result);
            }
            if (text != nullptr) {
                size_t done = 0;
                failed = !readSized(job, source, &text[room], wanted, done);
                length = done;
            }
        } else if (!isOutput) {
            failed = !readUnsized(job, result, source, ownTurn, room, text, capacity, length, readWhole,
                                  carried);
        }
        // A larger file without an opening tag in its first part is read on
        // for one, unless a NUL byte there tells a file that is not a page
        // (an image, an archive), which then costs no more than before.
        if (!failed && length + carried != 0 && !readWhole &&
            findTag(&text[room], length, 0, "<body") == length) {
            searched = true;
            if (memchr(&text[room], '\0', length) == nullptr) {
                const size_t kept = std::min(length, openerOverlap);
                memmove(&text[room], &text[room + length - kept], kept + carried);
                foundPastLimit = readOnForOpeningTag(source, &text[room], maxReadBytes, kept + carried,
                                                     failed);
            }
        }
        closeSource(source);
    } else {
        failed = opened != entryGone && opened != entryOther;
    }
    if (failed) {
        // Reported at the file's turn, and only by the walking thread.
        if (result.large != nullptr)
            returnLargeBuffer(result.large);
        result.large = nullptr;
        result.unreadable = ownTurn;
        result.deferred = !ownTurn;
        return;
    }
    if (searched) {
        result.outcome = foundPastLimit ? sourceTooLarge : noRecord;
        return;
    }
    if (length == 0)
        return;
    size_t start = 0, size = 0;
    result.outcome = buildRecord(recordKey(sourcePath) + '\t', text, room, length, readWhole, start, size);
    if (result.outcome == recordWithClose || result.outcome == recordWithoutClose) {
        memcpy(text + start + size, lineEnd, lineEndSize);
        result.record = text + start;
        result.size = size + lineEndSize;
    }
}

}  // namespace

// readAndBuild, where running out of memory is one more failure to read:
// left to the walking thread's turn, and there reported.
void readSafely(const Job& job, ReadResult& result, bool ownTurn) {
    try {
        readAndBuild(job, result, ownTurn);
    } catch (const std::bad_alloc&) {
        if (result.large != nullptr)
            returnLargeBuffer(result.large);
        result.large = nullptr;
        result.outcome = noRecord;
        result.unreadable = ownTurn;
        result.deferred = !ownTurn;
    }
}

void readAheadFile(const Job& job) {
    readSafely(job, results[job.slot], false);
}

bool makeResultBuffer(unsigned slot) {
    if (results[slot].bytes == nullptr)
        results[slot].bytes = new (std::nothrow) char[slotBufferSize];
    return results[slot].bytes != nullptr;
}
