// The stack of directories discovered but not yet scanned.
#include <unordered_set>

#include "traverse/traverse.h"

std::vector<Text> pendingDirectories;
int32_t pendingCount = 0;

namespace {

// The comparison forms of the pending paths, so that the duplicate check
// costs the same however many paths are pending.  No two pending paths share
// a form, so a set is enough.
std::unordered_set<Text> pendingForms;

Text comparisonForm(const Text& path) {
    return pathsIgnoreCase ? upperCase(path) : path;
}

}  // namespace

void pushDirectory(const Text& path) {
    Text form = comparisonForm(path);
    if (pendingForms.count(form) != 0)
        return;
    pendingForms.insert(std::move(form));
    ++pendingCount;
    if (pendingDirectories.size() < static_cast<size_t>(pendingCount))
        pendingDirectories.resize(pendingCount);
    pendingDirectories[pendingCount - 1] = path;
    consoleLine("DIR: " + path);
}

Text popDirectory() {
    if (pendingCount <= 0)
        return Text();
    Text path = std::move(pendingDirectories[pendingCount - 1]);
    pendingDirectories[pendingCount - 1] = Text();
    --pendingCount;
    pendingForms.erase(comparisonForm(path));
    return path;
}
