// The walk: each folder listed at its turn, or ahead of it, and its files
// converted.
#include "traverse/walk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "convert/convert.h"
#include "convert/descriptors.h"
#include "convert/handover.h"
#include "text/names.h"
#include "traverse/traverse.h"

namespace {

// The directories on the path of the one being scanned, outermost first, with
// their identities, so that a link back to one of them is not followed round
// and round.  Each is kept by the length of its prefix alone, which the path
// being scanned begins with: a copy of every ancestor's path would cost the
// square of the depth.  Since the walk is depth-first, the directory's
// parent, when its identity was taken, is the last entry no longer than the
// parent's prefix; the ones after it were in the subtrees of its siblings.
struct Ancestor {
    size_t prefixLength;
    FileIdentity identity;
};
std::vector<Ancestor> ancestors;

// True when the directory with this prefix, open on folder, is one of its
// own ancestors.  Throws std::bad_alloc when it cannot be remembered.
bool entersCycle(const Text& prefix, const Folder& folder) {
    const size_t parent = prefix.size() < 2 ? Text::npos : prefix.rfind(pathSeparator[0], prefix.size() - 2);
    const size_t parentLength = parent == Text::npos ? 0 : parent + 1;
    while (!ancestors.empty() && ancestors.back().prefixLength > parentLength)
        ancestors.pop_back();
    FileIdentity identity;
    if (!folderIdentity(folder, &identity) && !pathIdentity(prefix.c_str(), &identity))
        return false;
    for (const Ancestor& ancestor : ancestors)
        if (ancestor.identity == identity)
            return true;
    ancestors.push_back({prefix.size(), identity});
    return false;
}

// An entry whose name cannot be held could only be reached under another
// name: it is reported, and neither opened nor scanned.  A name that the
// system itself could never have made is told apart from one that has no
// form in the code page.
void ignoreEntry(const char* kind, const Text& path, const ListedEntry& entry, const char* consequence) {
    entryIgnored = true;
    const char* reason = entry.nameForeign ? "Windows cannot hold" : "the ANSI code page cannot hold";
    consoleLine("ERROR: " + Text(kind) + " (" + path + ") has a name that " + reason + "!");
    consoleLine(consequence);
}

}  // namespace

void reportUnlisted(const Text& path) {
    entryIgnored = true;
    consoleLine("ERROR: Directory (" + path + ") could not be listed!");
    consoleLine("       Its files have been ignored.");
}

namespace {

// Lists the open folder from its first entry, listed already (listed): pushes
// its subdirectories, collects its files and counts them.  False when the
// listing failed part way or at once.
bool listEntries(Listing& listing, ListedEntry& entry, EntryOutcome listed, const Text& prefix,
                 NameList& names, uint32_t& nameCount, int32_t& fileCount) {
    for (; listed == entryDone; listed = listNext(listing, &entry)) {
        const Text name(entry.name, strnlen(entry.name, sizeof entry.name));
        if (entry.kind == EntryKind::folder) {
            if (!entry.nameHeld)
                ignoreEntry("Directory", prefix + name, entry, "       Its files have been ignored.");
            else if (name != "." && name != "..")
                pushDirectory(prefix + name, entry.identityKnown ? &entry.identity : nullptr);
        } else if (!name.empty()) {
            // Counted once what the entry needs is made.
            if (!entry.nameHeld) {
                ignoreEntry("Source HTML File", prefix + name, entry, "       This file has been ignored.");
            } else if (entry.kind != EntryKind::special) {
                // Devices, FIFOs and sockets are counted but never opened:
                // opening some devices has effects of its own.
                addName(names, name.data(), name.size(), entry.isLink);
                ++nameCount;
            }
            ++fileCount;
        }
    }
    return listed == entryGone;
}

// A folder listed: its path, its files, its handle (kept until its last
// file is given back), and, when it was listed ahead of its turn, the lines
// its listing wrote, which are written at its turn.
struct ListedFolder {
    Text path;
    Text prefix;
    Folder folder;
    NameList names;
    uint32_t nameCount = 0;
    bool scanned = false;
    // Listed ahead, but its lines could not all be kept for want of memory:
    // at its turn it is reported as not listed.
    bool linesLost = false;
    std::vector<Text> lines;
};

// The folders listed ahead of their turn, in the order the walk converts
// them: the first is the next one after the folder being converted; and the
// one taken from them for its turn, while it is converted.  Every handle
// they hold is closed by the walk's end, whichever way it ends (FoldersLetGo).
std::unique_ptr<ListedFolder> ahead[maxFoldersAhead];
unsigned aheadCount = 0;
std::unique_ptr<ListedFolder> atTurn;

// Lists the folder path, open on folder as opened gave it (a failure to open
// tried once more, at its turn, when descriptors ran out), with its first
// entry in entry as firstListed gave it when the listing is begun already
// (find), and writes its ">>" line before and its "Found" line after.
void listFolder(ListedFolder& listed, const Text& path, EntryOutcome opened, Listing& listing,
                ListedEntry& entry, EntryOutcome firstListed) {
    listed.path = path;
    listed.prefix = trimTrailing(path, pathSeparator) + pathSeparator;
    consoleLine(">>" + listed.prefix + "*.*");
    int32_t fileCount = 0;
    // A folder removed since its parent was listed is no longer part of
    // the tree; any other failure is reported.
    listed.scanned = opened == entryDone || opened == entryGone;
    if (opened == entryDone) {
        try {
            // A folder that is its own ancestor is not listed again.
            if (!entersCycle(listed.prefix, listed.folder)) {
                if (!listing.isOpen()) {
                    firstListed = listFirst(listed.folder, (listed.prefix + "*.*").c_str(), listing, &entry);
                    if (askOnceMore(firstListed, Refused::walk))
                        firstListed = listFirst(listed.folder, (listed.prefix + "*.*").c_str(), listing,
                                                &entry);
                }
                listed.scanned = listEntries(listing, entry, firstListed, listed.prefix, listed.names,
                                             listed.nameCount, fileCount);
            }
        } catch (const std::bad_alloc&) {
            useMemoryReserve();
            listed.scanned = false;
        }
    }
    closeListing(listing);
    if (!listed.scanned) {
        reportUnlisted(path);
        listed.names.clear();
        listed.nameCount = 0;
        fileCount = 0;
        renewMemoryReserve();
    }
    consoleLine("Found " + numberText(fileCount) + " files in " + path);
}

// Lists the folder on top of the pending stack ahead of its turn, when it
// can be opened and its listing begun, and is not the folder of the output
// (whose listing must see the output as it is at its turn): popped then,
// listed with its lines kept, its files handed to the readers, and true.
// Left on the stack for its turn otherwise, a folder that cannot be opened
// or listed included (for want of memory too), so that only its turn
// reports it; nothing is thrown, since the folder at its turn goes on.
// The length of the prefix of path that names the open folder that listed
// it, when that is listed (the last folder listed ahead, or else the one
// being converted): the folder is then opened in it, not by its whole path
// again from the top; 0 otherwise.
size_t listedIn(const Text& path, const ListedFolder& listed) {
    const Text& prefix = listed.prefix;
    if (!listed.folder.isOpen() || prefix.empty() || path.size() <= prefix.size() ||
        path.compare(0, prefix.size(), prefix) != 0 ||
        path.find(pathSeparator[0], prefix.size()) != Text::npos)
        return 0;
    return prefix.size();
}

bool listAhead(const ListedFolder& converting) {
    Text path;
    FileIdentity identity;
    bool known = false;
    std::unique_ptr<ListedFolder> listed;
    Listing listing;
    ListedEntry entry;
    EntryOutcome opened = entryFailed;
    EntryOutcome firstListed = entryFailed;
    try {
        if (!topDirectory(path, identity, known) || !outputFolderTold())
            return false;
        if (!known && !pathIdentity(path.c_str(), &identity))
            return false;
        if (holdsOutput(identity))
            return false;
        listed.reset(new ListedFolder);
        const ListedFolder& parent = aheadCount > 0 ? *ahead[aheadCount - 1] : converting;
        const size_t nameAt = listedIn(path, parent);
        opened = openFolder(path.c_str(), known ? &identity : nullptr, listed->folder,
                            nameAt > 0 ? &parent.folder : nullptr, nameAt);
        if (opened == entryDone) {
            const Text prefix = trimTrailing(path, pathSeparator) + pathSeparator;
            firstListed = listFirst(listed->folder, (prefix + "*.*").c_str(), listing, &entry);
        }
    } catch (const std::bad_alloc&) {
        opened = entryFailed;
    }
    if (opened != entryDone || (firstListed != entryDone && firstListed != entryGone)) {
        closeListing(listing);
        if (listed != nullptr)
            closeFolder(listed->folder);
        return false;
    }
    dropDirectory();
    heldConsoleLines = &listed->lines;
    try {
        listFolder(*listed, path, opened, listing, entry, firstListed);
    } catch (const std::bad_alloc&) {
        // Only the lines can fail here: the folder is reported at its turn
        // as not listed, with none of its files.
        listed->lines.clear();
        listed->linesLost = true;
        listed->names.clear();
        listed->nameCount = 0;
    }
    heldConsoleLines = nullptr;
    offerFiles(listed->prefix, &listed->folder, listed->names, listed->nameCount);
    ahead[aheadCount++] = std::move(listed);
    return true;
}

// How far down the pending stack folders are primed: some folders' worth
// of reads beyond the ones listed ahead.
const int32_t primeDepth = 64;

// While reads wait for the disk, the next pending folders are read into
// memory by the readers (primeFolder) ahead of their listing, which the walk
// alone still makes, at their turn or ahead of it, with every line and rule
// as before: the walk's listings then wait for no disk, while the readers'
// own reads keep it busy.  A folder that cannot be had for want of memory is
// only not primed.
void primeAhead() {
    Text path;
    FileIdentity identity;
    bool known = false;
    try {
        while (primeWanted() && nextToPrime(primeDepth, path, identity, known))
            offerFolderToPrime(path, known ? &identity : nullptr);
    } catch (const std::bad_alloc&) {
    }
}

// Converts the listed folder's files, already offered when it was listed
// ahead; meanwhile lists the next folders ahead, one after another, while
// the readers have taken every file handed over and the hand-over has room.
// Closes the folder at the end.
void convertListed(ListedFolder& listed, bool offered) {
    if (!offered)
        offerFiles(listed.prefix, &listed.folder, listed.names, listed.nameCount);
    FileCursor cursor = {0, 0, 0};
    bool aheadEnds = false;
    for (;;) {
        primeAhead();
        while (!aheadEnds && aheadCount < maxFoldersAhead && !stopRequested() && readersWantFiles())
            aheadEnds = !listAhead(listed);
        if (!convertNextFile(listed.prefix, &listed.folder, listed.names, listed.nameCount, cursor))
            break;
    }
    closeFolder(listed.folder);
}

// Lists the folder path at its turn, open on folder already when that is
// given, and converts its files.
bool scanDirectory(const Text& path, const FileIdentity* identity, Folder&& folder) {
    ListedFolder listed;
    listed.folder = static_cast<Folder&&>(folder);
    EntryOutcome opened = listed.folder.isOpen() ? entryDone
                                                 : openFolder(path.c_str(), identity, listed.folder);
    if (askOnceMore(opened, Refused::walk))
        opened = openFolder(path.c_str(), identity, listed.folder);
    Listing listing;
    ListedEntry entry;
    try {
        listFolder(listed, path, opened, listing, entry, entryFailed);
    } catch (const std::bad_alloc&) {
        // Its lines could not be made: the caller reports it, and its
        // handle goes now, so that a run short of memory does not run out of
        // descriptors too.
        closeFolder(listed.folder);
        throw;
    }
    convertListed(listed, false);
    return listed.scanned;
}

// Lets the folders listed ahead go once the walk is over, stopped, or left
// for want of memory: their lines are never written, and their handles are
// closed once no reader reads one of their files (nor one of the folder at
// its turn, left part way).
struct FoldersLetGo {
    ~FoldersLetGo() {
        const bool atTurnOpen = atTurn != nullptr && atTurn->folder.isOpen();
        if (aheadCount > 0 || atTurnOpen)
            abandonBatches();
        if (atTurnOpen)
            closeFolder(atTurn->folder);
        atTurn.reset();
        for (; aheadCount > 0; --aheadCount) {
            std::unique_ptr<ListedFolder>& listed = ahead[aheadCount - 1];
            closeFolder(listed->folder);
            listed.reset();
        }
    }
};

}  // namespace

bool walkTree(const Text& startPath, Folder& startFolder) {
    bool startListed = true;
    FoldersLetGo letGo;
    if (stopRequested()) {
        closeFolder(startFolder);
    } else {
        try {
            startListed = scanDirectory(startPath, nullptr, static_cast<Folder&&>(startFolder));
        } catch (const std::bad_alloc&) {
            useMemoryReserve();
            reportUnlisted(startPath);
            renewMemoryReserve();
            startListed = false;
        }
    }
    while (!stopRequested()) {
        if (aheadCount > 0) {
            // Its turn: its lines, then its files.
            atTurn = std::move(ahead[0]);
            std::move(ahead + 1, ahead + aheadCount, ahead);
            --aheadCount;
            for (const Text& line : atTurn->lines)
                consoleLine(line);
            if (atTurn->linesLost) {
                useMemoryReserve();
                reportUnlisted(atTurn->path);
                renewMemoryReserve();
            }
            convertListed(*atTurn, true);
            atTurn.reset();
            continue;
        }
        FileIdentity pending;
        bool known = false;
        Text path;
        try {
            path = popDirectory(pending, known);
        } catch (const std::bad_alloc&) {
            // The stack is as it was: the reserve makes room for its path.
            // Without it, the run ends here for want of memory.
            useMemoryReserve();
            path = popDirectory(pending, known);
            renewMemoryReserve();
        }
        if (path.empty())
            break;
        try {
            scanDirectory(path, known ? &pending : nullptr, Folder());
        } catch (const std::bad_alloc&) {
            // What the folder's scan was making is gone with it.
            useMemoryReserve();
            reportUnlisted(path);
            renewMemoryReserve();
        }
    }
    return startListed;
}
