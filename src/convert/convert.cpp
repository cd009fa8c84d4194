// Body extraction and record output.
#include "convert/convert.h"

#include <algorithm>
#include <cstring>

#include "convert/readahead.h"
#include "run/driver.h"

bool recordLost = false;

namespace {

// The identity of the output file, once it is known: a listed entry with this
// identity is the output itself and is never read as a source.
bool outputKnown = false;
FileIdentity outputIdentity;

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
// not fit it is read into a large buffer lent by the hand-over.  A record is
// built where its source was read: the key goes into the room left in front
// of the source bytes, the end marker and line end behind them, so no byte of
// a body is copied.  Buffers are never filled: only the pages a source is
// read into are ever touched.
struct ReadResult {
    bool deferred;
    RecordOutcome outcome;
    const char* record;
    size_t size;
    bool identityKnown;
    FileIdentity identity;
    char* bytes;
    LargeBuffer* large;
};
const size_t slotBufferSize = 64 * 1024;
ReadResult results[maxSlots];

// The reader threads; none on a single processor, and never more than help.
const unsigned maxReaders = 8;
unsigned readerCount = 0;
HANDLE readers[maxReaders];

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

// Reads job's source, at most maxReadBytes of it, and builds its record into
// result.  Writes nothing and changes no program-wide state: it runs on a
// reader as well as on the walking thread.  A source that cannot be opened
// or read, is not a plain file, or is the output file yields no record.
// Without mayWait, a source that would have to wait for a large buffer is
// closed unread and left for its turn (deferred).
void readAndBuild(const Job& job, ReadResult& result, bool mayWait) {
    result.deferred = false;
    result.outcome = noRecord;
    result.identityKnown = false;
    result.large = nullptr;
    const Text sourcePath = *job.prefix + job.name;
    if (!openablePath(sourcePath))
        return;
    // Where an open keeps every other one out, the output is never opened as
    // a source, lest a record being appended find it held.
    FileIdentity identity;
    if (opensExcludeEachOther && job.outputKnown && sourceIdentity(sourcePath.c_str(), &identity) &&
        identity == job.output)
        return;
    // The key is never longer than the path it is made of, plus its TAB.
    const size_t room = sourcePath.size() + 1;
    char* text = nullptr;
    size_t length = 0;
    bool readWhole = true;
    DWORD mode = 0;
    SetThreadErrorMode(quietErrors, &mode);
    HANDLE source = CreateFileA(sourcePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | (job.listedAsLink ? 0 : linkNotFollowed), nullptr);
    if (source != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size;
        result.identityKnown = handleIdentity(source, &result.identity);
        const bool isOutput = job.outputKnown && result.identityKnown && result.identity == job.output;
        if (!isOutput && GetFileType(source) == FILE_TYPE_DISK && GetFileSizeEx(source, &size)) {
            readWhole = size.QuadPart <= static_cast<int64_t>(maxReadBytes);
            DWORD wanted = readWhole ? static_cast<DWORD>(size.QuadPart) : maxReadBytes;
            DWORD done = 0;
            if (wanted != 0) {
                text = bufferFor(job, result, room + wanted + endMarkerSize + lineEndSize, mayWait);
                result.deferred = text == nullptr;
                if (text != nullptr && ReadFile(source, &text[room], wanted, &done, nullptr))
                    length = done;
            }
        }
        CloseHandle(source);
    }
    SetThreadErrorMode(mode, nullptr);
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

// Appends record, line end included, to the output file in one request.
// The output is held without sharing (locked, on POSIX) from the open to the
// close, so that no other run's record comes between the seek to its end and
// the write; it is opened with linkNotFollowed.  False when the record could
// not be stored whole, in which case the file is cut back to what it held
// before, so that no partial record stays.  (Record and line end go in one
// write: as two, a failure between them would need the same cut back, and
// every record would cost one more request.)
bool appendRecord(const char* record, size_t size) {
    if (!openablePath(outputFileName))
        return false;
    UINT mode = SetErrorMode(quietErrors);
    bool stored = false;
    HANDLE output = CreateFileA(outputFileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | linkNotFollowed, nullptr);
    if (output != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER zero, end;
        zero.QuadPart = 0;
        if (GetFileType(output) == FILE_TYPE_DISK && SetFilePointerEx(output, zero, &end, FILE_END)) {
            FileIdentity identity;
            const bool known = handleIdentity(output, &identity);
            if (known && !(outputKnown && identity == outputIdentity))
                publishOutputIdentity(identity);
            outputKnown = known;
            outputIdentity = identity;
            DWORD done = 0;
            stored = WriteFile(output, record, static_cast<DWORD>(size), &done, nullptr) && done == size;
            if (!stored && SetFilePointerEx(output, end, nullptr, FILE_BEGIN))
                SetEndOfFile(output);
        }
        stored = CloseHandle(output) && stored;
    }
    SetErrorMode(mode);
    return stored;
}

// Writes the console lines of one source and appends its record: on the
// walking thread, in listing order.
void emitRecord(const Text& sourcePath, const ReadResult& result) {
    // A source read before the output's identity was known may be the output.
    if (result.outcome == noRecord ||
        (result.identityKnown && outputKnown && result.identity == outputIdentity))
        return;
    writeOutcomeLines(sourcePath, result.outcome);
    if (result.outcome == sourceTooLarge)
        return;
    if (!appendRecord(result.record, result.size)) {
        recordLost = true;
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
        consoleLine("       The record for (" + sourcePath + ") has been lost.");
    }
}

DWORD WINAPI readerMain(LPVOID) {
    Job job;
    for (bool finished = false; takeFile(job, finished); finished = true)
        readAndBuild(job, results[job.number % slotCount], true);
    return 0;
}

}  // namespace

void noteOutputIdentity() {
    outputKnown = openablePath(outputFileName) && pathIdentity(outputFileName.c_str(), &outputIdentity);
}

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

void convertFiles(const Text& prefix, const NameList& names, uint32_t count) {
    beginBatch(prefix, names, count);
    size_t block = 0, at = 0;
    uint32_t number = 0;
    for (; number < count && !stopRequested(); ++number) {
        bool listedAsLink = false;
        const char* name = nextName(names, block, at, listedAsLink);
        ReadResult& result = results[number % slotCount];
        // Until its result stands, the walk reads: this file, or later ones.
        Job job;
        for (bool finished = false; claimFile(number, job, finished); finished = true) {
            job.outputKnown = outputKnown;
            job.output = outputIdentity;
            readAndBuild(job, results[job.number % slotCount], job.number == number);
        }
        if (result.deferred) {
            // Left for its turn, when a large buffer is kept for it.
            job = {number, &prefix, name, listedAsLink, outputKnown, outputIdentity};
            readAndBuild(job, result, true);
        }
        emitRecord(prefix + name, result);
        giveBack(number, result.large);
    }
    // Stopped: the files handed out are waited for, and nothing more is read.
    for (const uint32_t handedOut = endBatch(); number < handedOut; ++number) {
        Job job;
        claimFile(number, job, false);
        giveBack(number, results[number % slotCount].large);
    }
}

void convertFile(const Text& sourcePath, bool listedAsLink) {
    NameList names;
    addName(names, "", 0, listedAsLink);
    convertFiles(sourcePath, names, 1);
}

void startReaders() {
    const unsigned wanted = std::min(processorCount() - 1, maxReaders);
    setUpHandOver(wanted);
    if (outputKnown)
        publishOutputIdentity(outputIdentity);
    while (readerCount < wanted) {
        readers[readerCount] = CreateThread(nullptr, 0, readerMain, nullptr, 0, nullptr);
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
