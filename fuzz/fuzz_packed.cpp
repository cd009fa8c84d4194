// Fuzz target: fieldCount and fieldAt on arbitrary packed lists.
//
// The input is the list.  Its entries are read here by the format alone (a
// little-endian length of 2 bytes, or FF FF and 4 bytes, then the bytes);
// fieldCount must give their number, or -1 exactly when an entry runs past
// the end, and fieldAt each complete entry and the empty text elsewhere.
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

// The complete entries of list, in order; malformed tells whether an entry
// runs past its end.
std::vector<Text> entriesOf(const uint8_t* data, size_t size, bool& malformed) {
    std::vector<Text> entries;
    size_t at = 0;
    malformed = false;
    while (at < size) {
        if (size - at < 2) {
            malformed = true;
            break;
        }
        uint64_t length = data[at] + 256u * data[at + 1];
        at += 2;
        if (length == 0xFFFF) {
            if (size - at < 4) {
                malformed = true;
                break;
            }
            length = 0;
            for (int i = 3; i >= 0; --i)
                length = length * 256 + data[at + i];
            at += 4;
        }
        if (size - at < length) {
            malformed = true;
            break;
        }
        entries.emplace_back(reinterpret_cast<const char*>(data) + at, length);
        at += length;
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Text list(reinterpret_cast<const char*>(data), size);
    bool malformed = false;
    const std::vector<Text> entries = entriesOf(data, size, malformed);
    const int32_t complete = static_cast<int32_t>(entries.size());

    require(fieldCount(list) == (malformed ? -1 : complete), "fieldCount: the entries, or -1");

    // Every entry of a short list; the ends and a few in between of a long one.
    std::vector<int32_t> probes = {INT32_MIN, -1, 0, complete + 1, complete + 2, INT32_MAX};
    const int32_t step = complete <= 64 ? 1 : complete / 16;
    for (int32_t n = 1; n <= complete; n += step)
        probes.push_back(n);
    probes.push_back(complete);
    for (int32_t n : probes) {
        const bool inside = n >= 1 && n <= complete;
        require(fieldAt(list, n) == (inside ? entries[n - 1] : Text()), "fieldAt: entry n, or empty");
    }

    const Text packed = joinFields(entries);
    require(fieldCount(packed) == complete, "the entries packed again count the same");
    if (complete > 0)
        require(fieldAt(packed, complete) == entries.back(), "the last entry packed again");
    return 0;
}
