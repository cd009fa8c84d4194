// Body extraction and record output.
#include "convert/convert.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/readahead.h"

Text outputFileName;
Text basePath;
bool recordLost = false;
bool entryIgnored = false;

namespace {

// The output file as the run made it (created, or emptied at the start),
// held open for the whole run: its identity, so that a listed entry with it
// is never read as a source; and its state as the run's last write left it,
// which the name must still show before every write and at the end.  Once
// another file stands at the name, every record from then on is lost.
HANDLE heldOutput = INVALID_HANDLE_VALUE;
bool outputReplaced = false;
bool outputKnown = false;
OutputState outputLeft;
// The identity of the output's folder, which the walk lists at its turn.
bool outputFolderKnown = false;
FileIdentity outputFolder;

// Records are gathered and written a buffer at a time: each write request
// costs about as much as the bytes it carries at this size.  What is
// gathered is written before any console line of the conversion, at the
// end of each folder's files and at the end of the run, so that the console
// and the output tell the story in the same order.  With each record, the
// end of its bytes and of its source's path (each path ends in a NUL), to
// report it lost.
const size_t gatherSize = 256 * 1024;
const size_t gatherRecords = 1024;
char* gathered = nullptr;
size_t gatheredSize = 0;
size_t gatheredCount = 0;
size_t gatheredEnds[gatherRecords];
const size_t gatherPathsSize = 64 * 1024;
Text gatheredPaths;

const UINT quietErrors = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

// Whether path may be handed to the system as it stands: never cut at a NUL
// byte, never a pattern.
bool openablePath(const Text& path) {
    if (path.empty() || path.find('\0') != Text::npos)
        return false;
    return !wildcardsRefused ||
           path.find_first_of("*?", literalPrefixLength(path.c_str())) == Text::npos;
}

// The end marker and line end of every record, and the room kept behind the
// source bytes for them.
const char endMarker[] = "</body>";
const size_t endMarkerSize = sizeof endMarker - 1;
const char lineEnd[] = "\r\n";
const size_t lineEndSize = sizeof lineEnd - 1;

// What reading one source gave: the record, built where the source was read,
// line end included, and what the walk writes about it.  Each result slot
// has a buffer of its own, made on first use and kept; a source that does
// not fit it is read into a large buffer from the hand-over: the one kept
// for the walk's own file, or one made out of the read-ahead budget.  A record is
// built where its source was read: the key goes into the room left in front
// of the source bytes, the end marker and line end behind them, so no byte of
// a body is copied.  Buffers are never filled: only the pages a source is
// read into are ever touched.
struct ReadResult {
    bool deferred;
    bool unreadable;
    RecordOutcome outcome;
    const char* record;
    size_t size;
    char* bytes;
    LargeBuffer* large;
};
const size_t slotBufferSize = 64 * 1024;
ReadResult results[maxSlots];

// How long a source or the output held by another (a lease, a lock, a
// sharing violation) is asked for again, and how often.
const DWORD busyWaitMilliseconds = 1000;
const DWORD busyStepMilliseconds = 10;

// The position of the first tag at or after from that begins with opener
// (given in lower case), in any letter case: "<body" finds "<BODY", "<Body"
// and "<BodyX"; length when there is none.  Only a to z have other forms than their own, so comparing
// the letters without regard to case matches exactly what an upper-cased
// copy would.
size_t findTag(const char* text, size_t length, size_t from, const char* opener) {
    const size_t openerSize = strlen(opener);
    while (from + openerSize <= length) {
        const void* found = memchr(text + from, '<', length - openerSize + 1 - from);
        if (found == nullptr)
            return length;
        size_t at = static_cast<const char*>(found) - text;
        size_t i = 1;
        while (i < openerSize && (text[at + i] == opener[i] ||
                                  (opener[i] >= 'a' && (text[at + i] | 0x20) == opener[i])))
            ++i;
        if (i == openerSize)
            return at;
        from = at + 1;
    }
    return length;
}

// Puts one blank in place of every TAB and LF of text.  Kept free of
// branches so that the compiler can work on many bytes at once.
void blankTabsAndLineFeeds(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        text[i] = c == '\t' || c == '\n' ? ' ' : c;
    }
}

// Puts one blank in place of every TAB, CR LF pair, lone CR and lone LF of
// text; the new length.  Works line by line from one CR to the next, since
// only a CR LF pair shortens the text.
size_t flatten(char* text, size_t length) {
    char* out = text;
    const char* in = text;
    const char* const end = text + length;
    while (in < end) {
        const char* cr = static_cast<const char*>(memchr(in, '\r', end - in));
        if (cr == nullptr)
            cr = end;
        const size_t run = cr - in;
        if (out != in)
            memmove(out, in, run);
        blankTabsAndLineFeeds(out, run);
        out += run;
        in = cr;
        if (in < end) {
            *out++ = ' ';
            ++in;
            if (in < end && *in == '\n')
                ++in;
        }
    }
    return out - text;
}

}  // namespace

RecordOutcome buildRecord(const Text& key, char* text, size_t room, size_t length, bool readWhole,
                          size_t& start, size_t& size) {
    char* source = text + room;
    const size_t opening = findTag(source, length, 0, "<body");
    if (opening == length)
        return noRecord;
    size_t closing = findTag(source, length, opening, "</body");
    if (closing == length && !readWhole)
        return sourceTooLarge;
    const size_t bodySize = flatten(source + opening, closing - opening);
    start = room + opening - key.size();
    memcpy(text + start, key.data(), key.size());
    memcpy(source + opening + bodySize, endMarker, endMarkerSize);
    size = key.size() + bodySize + endMarkerSize;
    return closing == length ? recordWithoutClose : recordWithClose;
}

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
EntryOutcome openJobSource(const Job& job, const Text& sourcePath, bool ownTurn, HANDLE* source) {
    EntryOutcome opened = openSource(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, source);
    FileIdentity identity;
    if (opened == entryBusy && job.outputKnown && sourceIdentity(sourcePath.c_str(), &identity) &&
        identity == job.output)
        return entryOther;
    for (DWORD waited = 0; opened == entryBusy && ownTurn && waited < busyWaitMilliseconds;
         waited += busyStepMilliseconds) {
        Sleep(busyStepMilliseconds);
        opened = openSource(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, source);
    }
    if (opened == entryTooMany) {
        // Out of descriptors: no one reads ahead any more, and the walking
        // thread asks once more when the readers' descriptors are free, so
        // that a file is refused only where one thread alone would be.
        if (!ownTurn) {
            stopReadingAhead();
            return opened;
        }
        quietReaders();
        opened = openSource(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, source);
    }
    return opened;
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
bool readUnsized(const Job& job, ReadResult& result, HANDLE source, bool ownTurn, size_t room, char*& text,
                 size_t& capacity, size_t& length, bool& readWhole, size_t& carried) {
    const size_t ends = endMarkerSize + lineEndSize;
    const size_t limitCapacity = room + maxReadBytes + ends;
    length = 0;
    if (text == nullptr && room + ends < slotBufferSize) {
        text = bufferFor(job, result, room + ends, ownTurn);
        capacity = capacityOf(result);
    }
    if (text != nullptr && capacity > room + ends) {
        const size_t first = std::min(capacity - room - ends, static_cast<size_t>(maxReadBytes) + 1);
        DWORD done = 0;
        if (readSource(source, &text[room], static_cast<DWORD>(first), &done) != entryDone)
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
        DWORD done = 0;
        if (readSource(source, &text[room + length], static_cast<DWORD>(maxReadBytes + 1 - length), &done) !=
            entryDone)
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
bool readOnForOpeningTag(HANDLE source, char* piece, size_t pieceSize, size_t kept, bool& failed) {
    for (;;) {
        DWORD done = 0;
        if (readSource(source, piece + kept, static_cast<DWORD>(pieceSize - kept), &done) != entryDone) {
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
// and changes no program-wide state: it runs on a
// reader as well as on the walking thread.  A source that is gone, is no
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
    DWORD mode = 0;
    SetThreadErrorMode(quietErrors, &mode);
    // Ahead of the walk, the source's bytes are had before it is opened, so
    // that a source is opened twice only when its size changed meanwhile: a
    // source whose bytes the budget has not is left for its turn unopened.
    size_t capacity = 0;
    int64_t listedSize = 0;
    if (!ownTurn && sourceSize(job.folder, sourcePath.c_str(), job.name, job.listedAsLink, &listedSize) &&
        listedSize > 0) {
        const size_t wanted = listedSize > static_cast<int64_t>(maxReadBytes) ? maxReadBytes
                                                                              : static_cast<size_t>(listedSize);
        text = bufferFor(job, result, room + wanted + ends, false);
        if (text == nullptr) {
            SetThreadErrorMode(mode, nullptr);
            result.deferred = true;
            return;
        }
        capacity = capacityOf(result);
    }
    HANDLE source = INVALID_HANDLE_VALUE;
    const EntryOutcome opened = openJobSource(job, sourcePath, ownTurn, &source);
    if (opened == entryDone) {
        LARGE_INTEGER size;
        // The output, made before the first folder is listed, is never a page.
        const bool isOutput = job.outputKnown && handleHasIdentity(source, job.output);
        size_t carried = 0;
        if (!isOutput && GetFileSizeEx(source, &size) && size.QuadPart > 0) {
            readWhole = size.QuadPart <= static_cast<int64_t>(maxReadBytes);
            const DWORD wanted = readWhole ? static_cast<DWORD>(size.QuadPart) : maxReadBytes;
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
                DWORD done = 0;
                failed = readSource(source, &text[room], wanted, &done) != entryDone;
                length = done;
            }
        } else if (!isOutput) {
            failed = !readUnsized(job, result, source, ownTurn, room, text, capacity, length, readWhole, carried);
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
                foundPastLimit = readOnForOpeningTag(source, &text[room], maxReadBytes, kept + carried, failed);
            }
        }
        CloseHandle(source);
    } else {
        failed = opened != entryGone && opened != entryOther;
    }
    SetThreadErrorMode(mode, nullptr);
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

// Opens the output, asking again for up to a second while another holds
// it (a lock, a sharing violation).
EntryOutcome openOutputWaiting(DWORD disposition, HANDLE* output) {
    EntryOutcome opened = openOutput(disposition, output);
    for (DWORD waited = 0; opened == entryBusy && waited < busyWaitMilliseconds;
         waited += busyStepMilliseconds) {
        Sleep(busyStepMilliseconds);
        opened = openOutput(disposition, output);
    }
    return opened;
}

// Holds the output on handle, empty, as the run's own; false, the handle
// closed, when its state cannot be taken.
bool holdOutput(HANDLE output) {
    if (!heldOutputState(output, &outputLeft) || outputLeft.size != 0) {
        CloseHandle(output);
        return false;
    }
    heldOutput = output;
    outputKnown = true;
    publishOutputIdentity(outputLeft.identity);
    return true;
}

// Another file than the run's own stands at the output's name (another run
// or program made, replaced or removed it): said once, and no record is
// written from then on.
void reportReplaced(const char* consequence) {
    outputReplaced = true;
    recordLost = true;
    consoleLine("ERROR: Output file (" + outputFileName + ") was replaced by another program!");
    consoleLine(consequence);
}

// True while the output's name, in its folder (and, atEnd, as the user gave
// it), holds the run's own file as its last write left it: another file
// there, none, or the run's own rewritten or grown by another is not.
bool outputStillOwn(bool atEnd) {
    OutputState named;
    if (!namedOutputState(false, &named) || !(named == outputLeft))
        return false;
    return !atEnd || (namedOutputState(true, &named) && named == outputLeft);
}

// Writes size bytes to the held output, at the end of the run's records;
// false when they could not be stored whole, and the file is then cut back
// to what it held before, so that no partial record stays.
bool writeWhole(const char* bytes, size_t size) {
    DWORD done = 0;
    const bool stored = WriteFile(heldOutput, bytes, static_cast<DWORD>(size), &done, nullptr) && done == size;
    const int64_t before = outputLeft.size;
    if (!stored) {
        LARGE_INTEGER end;
        end.QuadPart = before;
        if (SetFilePointerEx(heldOutput, end, nullptr, FILE_BEGIN))
            SetEndOfFile(heldOutput);
    }
    // The size is the run's own count; the change time is the one the run's
    // own request left.
    OutputState left;
    if (heldOutputState(heldOutput, &left))
        outputLeft.changed = left.changed;
    outputLeft.size = stored ? before + static_cast<int64_t>(size) : before;
    return stored;
}

void reportLost(const char* sourcePath) {
    recordLost = true;
    consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
    consoleLine("       The record for (" + Text(sourcePath) + ") has been lost.");
}

// Writes the gathered records, in one request when they go in whole; else,
// the file cut back to its last whole record, one at a time, each stored
// whole or reported lost, as if each had been written alone.
void writeGathered() {
    if (gatheredCount == 0)
        return;
    const size_t count = gatheredCount;
    gatheredCount = 0;
    const size_t size = gatheredSize;
    gatheredSize = 0;
    if (outputReplaced) {
        gatheredPaths.clear();
        return;
    }
    UINT mode = SetErrorMode(quietErrors);
    if (!outputStillOwn(false)) {
        SetErrorMode(mode);
        gatheredPaths.clear();
        reportReplaced("       Its records from now on are lost.");
        return;
    }
    const bool stored = writeWhole(gathered, size);
    SetErrorMode(mode);
    if (!stored) {
        size_t start = 0;
        const char* path = gatheredPaths.c_str();
        for (size_t i = 0; i < count; ++i) {
            mode = SetErrorMode(quietErrors);
            const bool one = writeWhole(gathered + start, gatheredEnds[i] - start);
            SetErrorMode(mode);
            if (!one)
                reportLost(path);
            start = gatheredEnds[i];
            path += strlen(path) + 1;
        }
    }
    gatheredPaths.clear();
}

// Appends record, line end included, to the output through the held
// handle: gathered when it fits, else written at once after what is
// gathered.  Records only ever go to the file the run made, and only while
// its name still holds it.  (Record and line end are one record here: as
// two, a failure between them would need the same cut back.)
void appendRecord(const Text& sourcePath, const char* record, size_t size) {
    if (outputReplaced)
        return;
    const size_t room = gathered == nullptr ? 0 : gatherSize - gatheredSize;
    const size_t pathSize = sourcePath.size() + 1;
    if (size > room || gatheredCount == gatherRecords || pathSize > gatheredPaths.capacity() - gatheredPaths.size())
        writeGathered();
    if (outputReplaced)
        return;
    if (gathered == nullptr || size > gatherSize || pathSize > gatheredPaths.capacity()) {
        UINT mode = SetErrorMode(quietErrors);
        if (!outputStillOwn(false)) {
            SetErrorMode(mode);
            reportReplaced("       Its records from now on are lost.");
            return;
        }
        const bool stored = writeWhole(record, size);
        SetErrorMode(mode);
        if (!stored)
            reportLost(sourcePath.c_str());
        return;
    }
    memcpy(gathered + gatheredSize, record, size);
    gatheredSize += size;
    gatheredEnds[gatheredCount++] = gatheredSize;
    gatheredPaths.append(sourcePath.c_str(), pathSize);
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

Text recordKey(const Text& sourcePath) {
    Text key = midText(sourcePath, static_cast<int32_t>(basePath.size()));
    // Only the file name's own last extension goes; the dots that begin a
    // name (.htaccess, ..foo) never start one.
    size_t name = key.rfind(pathSeparator[0]);
    name = name == Text::npos ? 0 : name + 1;
    size_t stem = key.find_first_not_of('.', name);
    if (stem != Text::npos) {
        size_t dot = key.rfind('.');
        if (dot != Text::npos && dot > stem)
            key.erase(dot);
    }
    key = replaceText(key, pathSeparator, "/");
    // A key is one field of one line, whatever bytes the file name holds.
    for (char& c : key)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    return key;
}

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

namespace {

// An old output that cannot be removed (its folder is read-only) is emptied
// when it is a plain file of one name that the run can hold: of several
// names, it would be another file's bytes too (a page's).  It is opened as
// a new output would be, never through a link, and held exclusively, so
// that another run holding it is not cut short; emptied, it is held as the
// run's output.
bool emptyOldOutput() {
    HANDLE output = INVALID_HANDLE_VALUE;
    if (openOutputWaiting(OPEN_EXISTING, &output) != entryDone)
        return false;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (handleLinkCount(output) != 1 || !SetFilePointerEx(output, start, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(output)) {
        CloseHandle(output);
        return false;
    }
    return holdOutput(output);
}

// Deletes an old output, or empties it; false when it can be neither.  Only
// a plain file is ever deleted or emptied; a folder, a device, a link, and
// a file the system keeps (hidden, system) or that is read-only are left as
// they are.
bool clearOldOutput() {
    const DWORD attributes = outputAttributes();
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD kept = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((attributes & kept) != 0)
        return false;
    return deleteOutput() || ((attributes & FILE_ATTRIBUTE_READONLY) == 0 && emptyOldOutput());
}

}  // namespace

bool outputFolderTold() {
    return outputFolderKnown;
}

bool holdsOutput(const FileIdentity& folder) {
    return outputFolderKnown && folder == outputFolder;
}

bool startOutput() {
    // An output held from an earlier start is let go.
    if (heldOutput != INVALID_HANDLE_VALUE)
        CloseHandle(heldOutput);
    heldOutput = INVALID_HANDLE_VALUE;
    outputReplaced = outputKnown = false;
    gatheredCount = gatheredSize = 0;
    gatheredPaths.clear();
    UINT mode = SetErrorMode(quietErrors);
    const bool folderOpen = openablePath(outputFileName) && openOutputFolder(outputFileName.c_str()) == entryDone;
    outputFolderKnown = folderOpen && outputFolderIdentity(&outputFolder);
    const bool cleared = folderOpen && clearOldOutput();
    // Made now, and held, unless the old one was emptied and is held already.
    HANDLE output = INVALID_HANDLE_VALUE;
    const bool made = cleared && (heldOutput != INVALID_HANDLE_VALUE ||
                                  (openOutputWaiting(CREATE_NEW, &output) == entryDone && holdOutput(output)));
    SetErrorMode(mode);
    if (!folderOpen || (cleared && !made)) {
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
        return false;
    }
    if (!cleared) {
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be deleted or emptied!");
        return false;
    }
    // Without the memory to gather in, each record is written at once.
    if (gathered == nullptr)
        gathered = new (std::nothrow) char[gatherSize];
    try {
        gatheredPaths.reserve(gatherPathsSize);
    } catch (const std::bad_alloc&) {
        delete[] gathered;
        gathered = nullptr;
    }
    return true;
}

void finishOutput() {
    if (heldOutput == INVALID_HANDLE_VALUE)
        return;
    writeGathered();
    UINT mode = SetErrorMode(quietErrors);
    const bool own = outputReplaced || outputStillOwn(true);
    const bool closed = CloseHandle(heldOutput);
    heldOutput = INVALID_HANDLE_VALUE;
    SetErrorMode(mode);
    if (!own) {
        reportReplaced("       The records written to it are not there any more.");
    } else if (!closed) {
        recordLost = true;
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
    }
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

void convertFiles(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count) {
    offerFiles(prefix, folder, names, count);
    FileCursor cursor = {0, 0, 0};
    while (convertNextFile(prefix, folder, names, count, cursor)) {
    }
}

void convertFile(const Text& sourcePath, bool listedAsLink) {
    NameList names;
    addName(names, "", 0, listedAsLink);
    convertFiles(sourcePath, INVALID_HANDLE_VALUE, names, 1);
}

void readAheadFile(const Job& job) {
    readSafely(job, results[job.slot], false);
}

bool makeResultBuffer(unsigned slot) {
    if (results[slot].bytes == nullptr)
        results[slot].bytes = new (std::nothrow) char[slotBufferSize];
    return results[slot].bytes != nullptr;
}
