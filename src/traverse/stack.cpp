// The stack of directories discovered but not yet scanned.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "traverse/traverse.h"

int32_t pendingCount = 0;

namespace {

// One pending path, held compactly: its bytes stand in pendingBytes, as the
// prefix its folder shares with the siblings pushed beside it (stored once,
// by the first of them, behind its length in 4 bytes) and its own name.  A
// folder of 300,000 subfolders then costs some 45 bytes for each, not a
// text and a set entry of its own.
struct Pending {
    uint32_t prefixStart;
    uint32_t nameStart;
    // The pending path pushed before it in the same bucket, plus one (0:
    // none).  The top of the stack is always the first of its bucket, so a
    // pop unlinks it from the front.
    uint32_t older;
    uint16_t nameLength;
    bool ownsPrefix : 1;
    bool known : 1;
    // Given to nextToPrime already.
    bool primed : 1;
    FileIdentity identity;
};

static_assert(sizeof(Pending) <= 32, "a pending path's entry stays small");

// A name is at most this long; the part of a longer one before it goes
// with the prefix (the split only decides what siblings share).
constexpr size_t longestName = UINT16_MAX;

// The pending paths' bytes, in push order: a pop gives back the bytes at the
// end.
Text pendingBytes;

// The pending entries in blocks, so that growing never copies them (a copy
// would need twice their memory at once).  Blocks are never given back.
constexpr uint32_t blockSize = 4096;
std::vector<std::unique_ptr<Pending[]>> blocks;

Pending& slot(uint32_t index) {
    return blocks[index / blockSize][index % blockSize];
}

// The duplicate check's hash table: a bucket holds the most recent pending
// path of its hash, plus one; the rest are chained through `older`.  Paths
// are compared exactly, letter case included, on every system: they are
// built from listed names, which a folder lists once each, so a caseless
// compare would never catch a second visit; it would only merge distinct
// folders (case-sensitive ones, and names that upper-case alike).
std::vector<uint32_t> buckets;

uint32_t hashOf(const char* bytes, size_t length, uint32_t hash = 2166136261u) {
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
    return hash;
}

uint32_t prefixLengthOf(const Pending& entry) {
    uint32_t length;
    memcpy(&length, pendingBytes.data() + entry.prefixStart, sizeof length);
    return length;
}

const char* prefixOf(const Pending& entry) {
    return pendingBytes.data() + entry.prefixStart + sizeof(uint32_t);
}

uint32_t hashOf(const Pending& entry) {
    return hashOf(pendingBytes.data() + entry.nameStart, entry.nameLength,
                  hashOf(prefixOf(entry), prefixLengthOf(entry)));
}

bool holds(const Pending& entry, const Text& path, size_t prefixLength) {
    return prefixLengthOf(entry) == prefixLength && entry.nameLength == path.size() - prefixLength &&
           memcmp(prefixOf(entry), path.data(), prefixLength) == 0 &&
           memcmp(pendingBytes.data() + entry.nameStart, path.data() + prefixLength, entry.nameLength) == 0;
}

Text pathOf(const Pending& entry) {
    const uint32_t prefixLength = prefixLengthOf(entry);
    Text path;
    path.reserve(prefixLength + entry.nameLength);
    path.append(prefixOf(entry), prefixLength);
    path.append(pendingBytes, entry.nameStart, entry.nameLength);
    return path;
}

// Makes room for one more pending path of `added` bytes; throws
// std::bad_alloc, with nothing changed that the stack depends on, when there
// is no memory for it.
void makeRoom(size_t added) {
    const uint32_t count = static_cast<uint32_t>(pendingCount);
    if (count == blocks.size() * blockSize) {
        std::unique_ptr<Pending[]> block(new Pending[blockSize]);
        blocks.push_back(std::move(block));
    }
    if (count + 1 > 2 * buckets.size()) {
        std::vector<uint32_t> grown(buckets.empty() ? 64 : buckets.size() * 2, 0);
        for (uint32_t index = 0; index < count; ++index) {
            uint32_t& head = grown[hashOf(slot(index)) & (grown.size() - 1)];
            slot(index).older = head;
            head = index + 1;
        }
        buckets.swap(grown);
    }
    if (added > UINT32_MAX - pendingBytes.size())
        throw std::bad_alloc();
    const size_t needed = pendingBytes.size() + added;
    if (needed > pendingBytes.capacity())
        pendingBytes.reserve(std::max(needed, 2 * pendingBytes.capacity()));
}

}  // namespace

Text pendingPath(int32_t number) {
    if (number < 1 || number > pendingCount)
        return Text();
    return pathOf(slot(static_cast<uint32_t>(number - 1)));
}

void pushDirectory(const Text& path, const FileIdentity* identity) {
    const size_t separator = path.rfind(pathSeparator[0]);
    const size_t prefixLength = std::max(separator == Text::npos ? 0 : separator + 1,
                                         path.size() > longestName ? path.size() - longestName : 0);
    const uint32_t hash = hashOf(path.data(), path.size());
    if (!buckets.empty())
        for (uint32_t at = buckets[hash & (buckets.size() - 1)]; at != 0; at = slot(at - 1).older)
            if (holds(slot(at - 1), path, prefixLength))
                return;
    // Siblings come one after another: the one on top shares its prefix.
    const Pending* top = pendingCount > 0 ? &slot(pendingCount - 1) : nullptr;
    const bool shared = top != nullptr && prefixLengthOf(*top) == prefixLength &&
                        memcmp(prefixOf(*top), path.data(), prefixLength) == 0;
    // Everything the push needs is made before anything of it is stored, so
    // that running out of memory leaves the stack as it was.  The line too: a
    // folder listed ahead keeps its lines, and a pending folder without its
    // line would be scanned unannounced.
    makeRoom(shared ? path.size() - prefixLength : sizeof(uint32_t) + path.size());
    consoleLine("DIR: " + path);
    Pending entry;
    entry.ownsPrefix = !shared;
    if (shared) {
        entry.prefixStart = top->prefixStart;
    } else {
        entry.prefixStart = static_cast<uint32_t>(pendingBytes.size());
        const uint32_t length = static_cast<uint32_t>(prefixLength);
        pendingBytes.append(reinterpret_cast<const char*>(&length), sizeof length);
        pendingBytes.append(path, 0, prefixLength);
    }
    entry.nameStart = static_cast<uint32_t>(pendingBytes.size());
    entry.nameLength = static_cast<uint16_t>(path.size() - prefixLength);
    pendingBytes.append(path, prefixLength, Text::npos);
    entry.known = identity != nullptr;
    entry.primed = false;
    entry.identity = identity != nullptr ? *identity : FileIdentity();
    uint32_t& head = buckets[hash & (buckets.size() - 1)];
    entry.older = head;
    slot(pendingCount) = entry;
    head = static_cast<uint32_t>(pendingCount) + 1;
    ++pendingCount;
}

Text popDirectory(FileIdentity& identity, bool& known) {
    known = false;
    if (pendingCount <= 0)
        return Text();
    // The path is made before the entry goes: without memory for it, the
    // stack stays as it was.
    const Pending& entry = slot(pendingCount - 1);
    Text path = pathOf(entry);
    known = entry.known;
    identity = entry.identity;
    dropDirectory();
    return path;
}

void dropDirectory() {
    if (pendingCount <= 0)
        return;
    const Pending& entry = slot(pendingCount - 1);
    buckets[hashOf(entry) & (buckets.size() - 1)] = entry.older;
    pendingBytes.resize(entry.ownsPrefix ? entry.prefixStart : entry.nameStart);
    --pendingCount;
}

bool topDirectory(Text& path, FileIdentity& identity, bool& known) {
    if (pendingCount <= 0)
        return false;
    const Pending& entry = slot(pendingCount - 1);
    path = pathOf(entry);
    known = entry.known;
    identity = entry.identity;
    return true;
}

bool nextToPrime(int32_t depth, Text& path, FileIdentity& identity, bool& known) {
    for (int32_t at = pendingCount; at > 0 && at > pendingCount - depth; --at) {
        Pending& entry = slot(static_cast<uint32_t>(at - 1));
        if (entry.primed)
            continue;
        path = pathOf(entry);
        entry.primed = true;
        known = entry.known;
        identity = entry.identity;
        return true;
    }
    return false;
}
