// The command tail, its splitting into arguments, and the packed list in
// which the arguments travel.
#include <cstring>

#include "run/cmdline.h"

namespace {

Text fixedCommandTail;

const char quote = '"';

bool beginsWithQuote(const Text& piece) {
    return !piece.empty() && piece.front() == quote;
}

bool endsWithQuote(const Text& piece) {
    return !piece.empty() && piece.back() == quote;
}

// Reads the length of the entry at 'at'; false when the list is malformed
// there.  On success 'at' stands on the entry's first byte.
bool readEntryLength(const Text& list, size_t& at, uint32_t& length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(list.data());
    if (list.size() - at < 2)
        return false;
    length = bytes[at] | (bytes[at + 1] << 8);
    at += 2;
    if (length == 0xFFFF) {
        if (list.size() - at < 4)
            return false;
        length = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                 (static_cast<uint32_t>(bytes[at + 3]) << 24);
        at += 4;
    }
    return true;
}

}  // namespace

bool helpWanted(const Text& tail, bool exact, const std::vector<Text>& arguments) {
    if (tail.empty() || tail == "-h" || tail == "--help")
        return true;
    if (!exact)
        return findText(1, tail, "/?") > 0;
    for (const Text& argument : arguments)
        if (argument == "/?")
            return true;
    return false;
}

Text tailOfCommandLine(const Text& line) {
    size_t at = 0;
    if (line.empty())
        return Text();
    if (line[0] == quote) {
        size_t close = line.find(quote, 1);
        // A program name whose quote never closes takes the whole line.
        if (close == Text::npos)
            return Text();
        at = close + 1;
    } else if (line[0] != ' ') {
        at = 1;
        while (at < line.size() && static_cast<unsigned char>(line[at]) > 0x20)
            ++at;
        if (at < line.size() && line[at] != ' ')
            return line.substr(at);
    }
    while (at < line.size() && line[at] == ' ')
        ++at;
    return line.substr(at);
}

bool fixCommandTail() {
    const char* line = programCommandLine();
    if (line == nullptr)
        return false;
    fixedCommandTail = tailOfCommandLine(Text(line, strlen(line)));
    return true;
}

Text commandTail() {
    return fixedCommandTail;
}

Text splitCommandTail(const Text& tail, const Text& delimiter) {
    const char cut = delimiter.empty() ? ' ' : delimiter[0];
    std::vector<Text> pieces;
    size_t delimiters = 0;
    for (char c : tail)
        delimiters += c == cut;
    pieces.reserve(delimiters + 1);

    // Every delimiter ends a piece; a delimiter at the very end starts none.
    size_t from = 0;
    while (from < tail.size()) {
        size_t at = tail.find(cut, from);
        if (at == Text::npos)
            at = tail.size();
        pieces.push_back(tail.substr(from, at - from));
        from = at + 1;
    }

    // A piece that begins with a quote takes in the pieces after it, each
    // after one blank, until one ends with a quote or none is left.
    std::vector<Text> arguments;
    size_t next = 0;
    while (next < pieces.size()) {
        Text argument = std::move(pieces[next++]);
        if (beginsWithQuote(argument)) {
            argument.erase(0, 1);
            while (!endsWithQuote(argument) && next < pieces.size()) {
                argument += ' ';
                argument += pieces[next++];
            }
            if (endsWithQuote(argument))
                argument.pop_back();
        }
        arguments.push_back(std::move(argument));
    }
    return joinFields(arguments);
}

Text joinFields(const std::vector<Text>& fields) {
    Text list;
    for (const Text& field : fields) {
        const size_t length = field.size();
        if (length < 0xFFFF) {
            list += static_cast<char>(length & 0xFF);
            list += static_cast<char>(length >> 8);
        } else {
            list += '\xFF';
            list += '\xFF';
            for (int shift = 0; shift < 32; shift += 8)
                list += static_cast<char>((length >> shift) & 0xFF);
        }
        list += field;
    }
    return list;
}

int32_t fieldCount(const Text& list) {
    int32_t count = 0;
    size_t at = 0;
    while (at < list.size()) {
        uint32_t length = 0;
        if (!readEntryLength(list, at, length))
            return -1;
        ++count;
        if (list.size() - at < length)
            return -1;
        at += length;
    }
    return count;
}

Text fieldAt(const Text& list, int32_t n) {
    size_t at = 0;
    for (int32_t entry = 1; entry <= n && at < list.size(); ++entry) {
        uint32_t length = 0;
        if (!readEntryLength(list, at, length))
            return Text();
        const bool complete = list.size() - at >= length;
        if (entry == n)
            return complete ? list.substr(at, length) : Text();
        if (!complete)
            return Text();
        at += length;
    }
    return Text();
}
