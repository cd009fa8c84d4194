// Body extraction: finding the body, flattening it and framing it as a record.
#include "convert/record.h"

#include <cstdint>
#include <cstring>

#include "convert/convert.h"

Text basePath;

// Only a to z have other forms than their own, so comparing the letters
// without regard to case matches exactly what an upper-cased copy would.
size_t findTag(const char* text, size_t length, size_t from, const char* opener) {
    const size_t openerSize = strlen(opener);
    while (from + openerSize <= length) {
        const void* found = memchr(text + from, '<', length - openerSize + 1 - from);
        if (found == nullptr)
            return length;
        size_t at = static_cast<const char*>(found) - text;
        size_t i = 1;
        while (i < openerSize &&
               (text[at + i] == opener[i] || (opener[i] >= 'a' && (text[at + i] | 0x20) == opener[i])))
            ++i;
        if (i == openerSize)
            return at;
        from = at + 1;
    }
    return length;
}

namespace {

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
