// The stack of directories discovered but not yet scanned.
#include <unordered_set>

#include "traverse/traverse.h"

std::vector<Text> pendingDirectories;
int32_t pendingCount = 0;

namespace {

// The pending paths once more, so that the duplicate check costs the same
// however many paths are pending.  No two pending paths are equal, so a set
// is enough.  Paths are compared exactly, letter case included, on every
// system: they are built from listed names, which a folder lists once each,
// so a caseless compare would never catch a second visit; it would only merge
// distinct folders (case-sensitive ones, and names that upper-case alike).
std::unordered_set<Text> pendingForms;

// Beside each pending path, the identity its parent's listing gave it.
struct PendingIdentity {
    bool known;
    FileIdentity identity;
};
std::vector<PendingIdentity> pendingIdentities;

}  // namespace

void pushDirectory(const Text& path) {
    pushDirectory(path, nullptr);
}

void pushDirectory(const Text& path, const FileIdentity* identity) {
    if (pendingForms.count(path) != 0)
        return;
    pendingForms.insert(path);
    ++pendingCount;
    if (pendingDirectories.size() < static_cast<size_t>(pendingCount)) {
        pendingDirectories.resize(pendingCount);
        pendingIdentities.resize(pendingCount);
    }
    pendingDirectories[pendingCount - 1] = path;
    pendingIdentities[pendingCount - 1] = {identity != nullptr, identity != nullptr ? *identity : FileIdentity()};
    consoleLine("DIR: " + path);
}

Text popDirectory() {
    FileIdentity identity;
    bool known;
    return popDirectory(identity, known);
}

Text popDirectory(FileIdentity& identity, bool& known) {
    known = false;
    if (pendingCount <= 0)
        return Text();
    Text path = std::move(pendingDirectories[pendingCount - 1]);
    pendingDirectories[pendingCount - 1] = Text();
    known = pendingIdentities[pendingCount - 1].known;
    identity = pendingIdentities[pendingCount - 1].identity;
    --pendingCount;
    pendingForms.erase(path);
    return path;
}
