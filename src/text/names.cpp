// A folder's names, in blocks that are filled and never copied.
#include "text/names.h"

#include <algorithm>
#include <cstring>
#include <utility>

void addName(NameList& names, const char* name, size_t length, bool listedAsLink) {
    // The room is made before the name goes in, so that without memory the
    // list stays as it was: never a block without a name, nor half a name.
    if (names.empty() || names.back().size() + length + 2 > nameBlockSize) {
        // A first block grows as it is filled, so that a small folder takes
        // little; the next ones are made whole.
        Text block;
        block.reserve(names.empty() ? length + 2 : std::max(nameBlockSize, length + 2));
        names.push_back(std::move(block));
    }
    Text& block = names.back();
    if (block.capacity() < block.size() + length + 2)
        block.reserve(std::max(block.size() + length + 2, 2 * block.capacity()));
    block.append(name, length);
    block += '\0';
    block += listedAsLink ? 'L' : 'F';
}

const char* nextName(const NameList& names, size_t& block, size_t& at, bool& listedAsLink) {
    if (at == names[block].size()) {
        ++block;
        at = 0;
    }
    const char* name = names[block].data() + at;
    at += strlen(name) + 1;
    listedAsLink = names[block][at] == 'L';
    ++at;
    return name;
}
