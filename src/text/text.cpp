/*
 * Text helpers that count positions from 1 and use 0 for "not found", together with console output
 * and a memory reserve. The text functions leave their arguments alone and return new texts;
 * out-of-range positions give 0 or an empty text instead of an exception. consoleLine depends on
 * two globals: lines go to heldConsoleLines while that is set, otherwise to messageStream.
 */
#include "text/text.h"

#include <cstdlib>
#include <cstring>

ConsoleStream messageStream = noConsoleStream;
// While this is not null, consoleLine appends to it and writes nothing.
std::vector<Text>* heldConsoleLines = nullptr;

Text numberText(int32_t value) {
    // Work on the magnitude as unsigned so that -2147483648 comes out whole.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // The longest result, -2147483648, takes 11 bytes; no terminator is needed, as the length is
    // passed on.
    char digits[12];
    int at = sizeof digits;
    // The digits come out last first, so the buffer fills from its end; testing after the step
    // lets 0 give "0".
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[--at] = '-';
    return Text(digits + at, sizeof digits - at);
}

namespace {

// The capitals of every byte.  Fixed, so that neither the locale nor the
// console's code page changes which bytes count as the same letter.
struct UpperTable {
    unsigned char to[256];
    UpperTable() {
        for (int c = 0; c < 256; ++c)
            to[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // The lower-case letters of code page 437 that have a capital there.
        to[0x81] = 0x9A;
        to[0x82] = 0x90;
        to[0x84] = 0x8E;
        to[0x86] = 0x8F;
        to[0x87] = 0x80;
        to[0x94] = 0x99;
        to[0xA4] = 0xA5;
    }
};

const UpperTable upper;

}  // namespace

Text upperCase(const Text& text) {
    Text result(text.size(), '\0');
    const unsigned char* from = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i)
        result[i] = static_cast<char>(upper.to[from[i]]);
    return result;
}

// A negative start searches backwards, -1 meaning the whole text. In "abcabc", "bc" from -1 has
// limit 6 and is found at 5; from -2 the limit is 5, so the match ending at 6 is out and the
// result is 2.
int32_t findText(int32_t start, const Text& text, const Text& pattern) {
    const int64_t length = static_cast<int64_t>(text.size());
    if (length == 0 || start == 0)
        return 0;
    if (start > 0) {
        if (start > length)
            return 0;
        if (pattern.empty())
            return start;
        size_t at = text.find(pattern, static_cast<size_t>(start - 1));
        return at == Text::npos ? 0 : static_cast<int32_t>(at + 1);
    }
    // Backwards: the occurrence must end at or before the limit.
    int64_t limit = length + start + 1;
    if (limit <= 0)
        return 0;
    if (pattern.empty())
        return static_cast<int32_t>(limit);
    if (static_cast<int64_t>(pattern.size()) > limit)
        return 0;
    // rfind bounds where a match starts, so the pattern's size is taken off to bound where it
    // ends.
    size_t at = text.rfind(pattern, static_cast<size_t>(limit) - pattern.size());
    return at == Text::npos ? 0 : static_cast<int32_t>(at + 1);
}

// A negative count means the text's length less that many: for "abcdef", start 1 and count -2 give
// "abcd". A count reaching past the end is cut off there by substr.
Text midText(const Text& text, int32_t start, int32_t count) {
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t wanted = count;
    if (wanted < 0)
        wanted = length + wanted;
    if (start < 1 || start > length || wanted <= 0)
        return Text();
    return text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(wanted));
}

Text leftText(const Text& text, int32_t count) {
    return midText(text, 1, count);
}

Text rightText(const Text& text, int32_t count) {
    if (count <= 0)
        return Text();
    if (static_cast<size_t>(count) >= text.size())
        return text;
    return text.substr(text.size() - static_cast<size_t>(count));
}

// Removes whole copies of removed, not any of its bytes: "aaab" without "aa" leaves "ab".
Text trimLeading(const Text& text, const Text& removed) {
    if (text.empty() || removed.empty() || removed.size() > text.size())
        return text;
    size_t from = 0;
    while (text.size() - from >= removed.size() && text.compare(from, removed.size(), removed) == 0)
        from += removed.size();
    return text.substr(from);
}

Text trimTrailing(const Text& text, const Text& removed) {
    if (text.empty() || removed.empty() || removed.size() > text.size())
        return text;
    size_t end = text.size();
    while (end >= removed.size() && text.compare(end - removed.size(), removed.size(), removed) == 0)
        end -= removed.size();
    return text.substr(0, end);
}

// The search resumes behind each match in the original text, so a replacement that contains the
// searched text is not replaced again and the loop ends.
Text replaceText(const Text& text, const Text& searched, const Text& replacement) {
    if (text.empty() || searched.empty())
        return text;
    size_t at = text.find(searched);
    if (at == Text::npos)
        return text;
    Text result;
    // Only a first guess at the size; result still grows if the replacements need more.
    result.reserve(replacement.size() > searched.size() ? text.size() + text.size() / 8 : text.size());
    size_t from = 0;
    while (at != Text::npos) {
        result.append(text, from, at - from);
        result += replacement;
        from = at + searched.size();
        at = text.find(searched, from);
    }
    result.append(text, from, Text::npos);
    return result;
}

void consoleLine(const Text& message) {
    if (heldConsoleLines != nullptr) {
        // Held without the line end, which is added only on writing.
        heldConsoleLines->push_back(message);
        return;
    }
    QuietErrors quiet;
    if (!message.empty())
        writeConsole(messageStream, message.data(), message.size());
    writeConsole(messageStream, consoleLineEnd, strlen(consoleLineEnd));
}

namespace {

// Memory set aside so that runMain, after a failed allocation, can release it and still finish the
// output.
void* memoryReserve = nullptr;
const size_t memoryReserveSize = 256 * 1024;

}  // namespace

void useMemoryReserve() {
    free(memoryReserve);
    // Clearing the pointer makes a second call harmless and lets renewMemoryReserve allocate
    // again.
    memoryReserve = nullptr;
}

// Does nothing while a reserve is held. A failed malloc leaves null without throwing, so a later
// call tries again.
void renewMemoryReserve() {
    if (memoryReserve == nullptr)
        memoryReserve = malloc(memoryReserveSize);
}
