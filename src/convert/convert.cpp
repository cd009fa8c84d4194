// Body extraction and record output.
#include "convert/convert.h"

#include "run/driver.h"

bool recordLost = false;

namespace {

// The identity of the output file, once it is known: a listed entry with this
// identity is the output itself and is never read as a source.
bool outputKnown = false;
FileIdentity outputIdentity;

const UINT quietErrors = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

// Whether path may be handed to the system as it stands: never shortened,
// never cut at a NUL byte, never a pattern.
bool openablePath(const Text& path) {
    if (path.empty() || path.find('\0') != Text::npos)
        return false;
    if (wildcardsRefused && path.find_first_of("*?") != Text::npos)
        return false;
    return maxSystemPathBytes == 0 || path.size() <= maxSystemPathBytes;
}

// The bytes of the source, at most maxReadBytes of them; empty when it cannot
// be opened or read, is not a plain file, or is the output file.
Text readSource(const Text& sourcePath, bool& readWhole) {
    Text sourceText;
    readWhole = true;
    if (!openablePath(sourcePath))
        return sourceText;
    UINT mode = SetErrorMode(quietErrors);
    HANDLE source = CreateFileA(sourcePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source != INVALID_HANDLE_VALUE) {
        FileIdentity identity;
        LARGE_INTEGER size;
        const bool isOutput = outputKnown && handleIdentity(source, &identity) && identity == outputIdentity;
        if (!isOutput && GetFileType(source) == FILE_TYPE_DISK && GetFileSizeEx(source, &size)) {
            readWhole = size.QuadPart <= static_cast<int64_t>(maxReadBytes);
            DWORD wanted = readWhole ? static_cast<DWORD>(size.QuadPart) : maxReadBytes;
            DWORD done = 0;
            sourceText.resize(wanted);
            if (wanted == 0 || !ReadFile(source, &sourceText[0], wanted, &done, nullptr))
                done = 0;
            sourceText.resize(done);
        }
        CloseHandle(source);
    }
    SetErrorMode(mode);
    return sourceText;
}

// Appends record and its line end to the output file; false when the record
// could not be stored whole, in which case the file is cut back to what it
// held before.
bool appendRecord(const Text& record) {
    if (!openablePath(outputFileName))
        return false;
    UINT mode = SetErrorMode(quietErrors);
    bool stored = false;
    HANDLE output = CreateFileA(outputFileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER zero, end;
        zero.QuadPart = 0;
        if (GetFileType(output) == FILE_TYPE_DISK && SetFilePointerEx(output, zero, &end, FILE_END)) {
            outputKnown = handleIdentity(output, &outputIdentity);
            DWORD done = 0;
            stored = WriteFile(output, record.data(), static_cast<DWORD>(record.size()), &done, nullptr) &&
                     done == record.size();
            stored = stored && WriteFile(output, "\r\n", 2, &done, nullptr) && done == 2;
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
    const Text upper = upperCase(sourceText);
    const int32_t opening = findText(1, upper, "<BODY");
    if (opening == 0)
        return Text();
    const int32_t closing = findText(opening, upper, "</BODY");
    Text body;
    if (closing != 0) {
        body = midText(leftText(sourceText, closing - 1), opening);
    } else if (!readWhole) {
        consoleLine("ERROR: Source HTML File (" + sourcePath + ") is too large!");
        consoleLine("       This file has been ignored.");
        return Text();
    } else {
        consoleLine("Warning: Source HTML file (" + sourcePath + ") has open BODY, but no close.");
        consoleLine("         Adding close body tag at end of file.");
        body = midText(sourceText, opening);
    }
    body = replaceText(body, "\t", " ");
    body = replaceText(body, "\r\n", " ");
    body = replaceText(body, "\r", " ");
    body = replaceText(body, "\n", " ");
    return recordKey(sourcePath) + '\t' + body + "</body>";
}

void convertFile(const Text& sourcePath) {
    bool readWhole = true;
    const Text sourceText = readSource(sourcePath, readWhole);
    const Text record = recordText(sourcePath, sourceText, readWhole);
    if (record.empty())
        return;
    if (!appendRecord(record)) {
        recordLost = true;
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
        consoleLine("       The record for (" + sourcePath + ") has been lost.");
    }
}
