// Fuzz target: the command tail of a whole command line, the help test and
// the splitting into arguments, on arbitrary bytes.
//
// The first input byte is the delimiter, the rest the command line.  The tail
// is a suffix of the line that never begins with a blank; "/?" is found in it
// exactly when it is there; the split gives as many entries as the splitting
// rules count arguments, and its entries packed again give the same list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "run/cmdline.h"
#include "text/text.h"

namespace {

void require(bool holds, const char* invariant) {
    if (!holds) {
        fprintf(stderr, "broken invariant: %s\n", invariant);
        abort();
    }
}

// The number of arguments in tail, counted from the rules alone: the pieces
// between delimiters (one at the very end begins none), where a piece that
// begins with a quote runs on to the first later piece that ends with one.
int32_t argumentCount(const Text& tail, char cut) {
    std::vector<Text> pieces;
    Text piece;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] == cut) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += tail[i];
        }
    }
    if (!tail.empty() && tail.back() != cut)
        pieces.push_back(piece);
    int32_t count = 0;
    for (size_t i = 0; i < pieces.size(); ++count) {
        const Text& first = pieces[i++];
        const bool closedAlone = first.size() >= 2 && first.back() == '"';
        if (first.empty() || first[0] != '"' || closedAlone)
            continue;
        while (i < pieces.size() && !(!pieces[i].empty() && pieces[i].back() == '"'))
            ++i;
        if (i < pieces.size())
            ++i;
    }
    return count;
}

void checkSplit(const Text& tail, const Text& delimiter) {
    const Text list = splitCommandTail(tail, delimiter);
    const int32_t count = fieldCount(list);
    require(count == argumentCount(tail, delimiter[0]), "one entry per argument");
    std::vector<Text> fields;
    for (int32_t n = 1; n <= count; ++n)
        fields.push_back(fieldAt(list, n));
    require(joinFields(fields) == list, "the entries pack into the same list");
    require(fieldAt(list, count + 1).empty() && fieldAt(list, 0).empty(), "no entry outside 1..count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const Text delimiter(1, static_cast<char>(data[0]));
    const Text line(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Text tail = tailOfCommandLine(line);
    require(tail.size() <= line.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
            "the tail is a suffix of the line");
    require(tail.empty() || tail[0] != ' ', "the tail never begins with a blank");
    require((findText(1, tail, "/?") > 0) == (tail.find("/?") != Text::npos), "the /? test");

    if (!tail.empty()) {
        checkSplit(tail, " ");
        checkSplit(tail, delimiter);
    }
    return 0;
}
