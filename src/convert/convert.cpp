// Body extraction and record output.
#include "convert/convert.h"

#include <algorithm>
#include <cstring>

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
    return !wildcardsRefused || path.find_first_of("*?") == Text::npos;
}

// The read buffer, kept for the whole run.  A record is built where its
// source was read: the key goes into the room left in front of the source
// bytes, the end marker behind them, so no byte of a body is copied.
// It is made once, big enough for any source, and never copied or filled:
// only the pages a source is read into are ever touched.
char* buffer = nullptr;
size_t bufferSize = 0;

// The end marker and line end of every record, and the room kept behind the
// source bytes for them.
const char endMarker[] = "</body>";
const size_t endMarkerSize = sizeof endMarker - 1;
const char lineEnd[] = "\r\n";
const size_t lineEndSize = sizeof lineEnd - 1;

// Reads at most maxReadBytes of the source into buffer, behind room bytes,
// through a link at sourcePath only when listedAsLink;
// the number read, or 0 when it cannot be opened or read, is not a plain
// file, or is the output file.
size_t readSource(const Text& sourcePath, bool listedAsLink, size_t room, bool& readWhole) {
    readWhole = true;
    if (!openablePath(sourcePath))
        return 0;
    UINT mode = SetErrorMode(quietErrors);
    size_t length = 0;
    HANDLE source = CreateFileA(sourcePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | (listedAsLink ? 0 : linkNotFollowed), nullptr);
    if (source != INVALID_HANDLE_VALUE) {
        FileIdentity identity;
        LARGE_INTEGER size;
        const bool isOutput = outputKnown && handleIdentity(source, &identity) && identity == outputIdentity;
        if (!isOutput && GetFileType(source) == FILE_TYPE_DISK && GetFileSizeEx(source, &size)) {
            readWhole = size.QuadPart <= static_cast<int64_t>(maxReadBytes);
            DWORD wanted = readWhole ? static_cast<DWORD>(size.QuadPart) : maxReadBytes;
            const size_t needed = room + wanted + endMarkerSize + lineEndSize;
            if (bufferSize < needed) {
                delete[] buffer;
                bufferSize = std::max<size_t>(needed, 4096 + maxReadBytes + endMarkerSize + lineEndSize);
                buffer = new char[bufferSize];
            }
            DWORD done = 0;
            if (wanted != 0 && ReadFile(source, &buffer[room], wanted, &done, nullptr))
                length = done;
        }
        CloseHandle(source);
    }
    SetErrorMode(mode);
    return length;
}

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

// Builds the record of the length source bytes at buffer + room in place; the
// record's first byte goes to start and its size is the result, 0 when the
// source has no record.  Writes the warning and error lines.
size_t buildRecord(const Text& sourcePath, char* text, size_t room, size_t length, bool readWhole,
                   size_t& start) {
    char* source = text + room;
    const size_t opening = findTag(source, length, 0, "<body");
    if (opening == length)
        return 0;
    size_t closing = findTag(source, length, opening, "</body");
    if (closing == length) {
        if (!readWhole) {
            consoleLine("ERROR: Source HTML File (" + sourcePath + ") is too large!");
            consoleLine("       This file has been ignored.");
            return 0;
        }
        consoleLine("Warning: Source HTML file (" + sourcePath + ") has open BODY, but no close.");
        consoleLine("         Adding close body tag at end of file.");
    }
    const size_t bodySize = flatten(source + opening, closing - opening);
    const Text key = recordKey(sourcePath) + '\t';
    start = room + opening - key.size();
    memcpy(text + start, key.data(), key.size());
    memcpy(source + opening + bodySize, endMarker, endMarkerSize);
    return key.size() + bodySize + endMarkerSize;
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
            outputKnown = handleIdentity(output, &outputIdentity);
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
    size_t start = 0;
    const size_t size = buildRecord(sourcePath, &text[0], room, sourceText.size(), readWhole, start);
    return text.substr(start, size);
}

void convertFile(const Text& sourcePath, bool listedAsLink) {
    // The key is never longer than the path it is made of, plus its TAB.
    const size_t room = sourcePath.size() + 1;
    bool readWhole = true;
    const size_t length = readSource(sourcePath, listedAsLink, room, readWhole);
    size_t start = 0;
    const size_t size = length == 0 ? 0 : buildRecord(sourcePath, buffer, room, length, readWhole, start);
    if (size == 0)
        return;
    memcpy(buffer + start + size, lineEnd, lineEndSize);
    if (!appendRecord(buffer + start, size + lineEndSize)) {
        recordLost = true;
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
        consoleLine("       The record for (" + sourcePath + ") has been lost.");
    }
}
