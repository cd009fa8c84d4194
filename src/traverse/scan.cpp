// The scan of one directory.
#include <cstring>
#include <new>

#include "convert/convert.h"
#include "traverse/traverse.h"

namespace {

// The directories on the path of the one being scanned, outermost first, with
// their identities, so that a link back to one of them is not followed round
// and round.  Since the walk is depth-first, the ancestors of a directory are
// exactly the entries whose prefix begins its own.
struct Ancestor {
    Text prefix;
    FileIdentity identity;
};
std::vector<Ancestor> ancestors;

bool beginsWith(const Text& text, const Text& head) {
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// True when the directory with this prefix, open on folder, is one of its
// own ancestors.
bool entersCycle(const Text& prefix, HANDLE folder) {
    while (!ancestors.empty() && !beginsWith(prefix, ancestors.back().prefix))
        ancestors.pop_back();
    FileIdentity identity;
    if (!folderIdentity(folder, &identity) && !pathIdentity(prefix.c_str(), &identity))
        return false;
    for (const Ancestor& ancestor : ancestors)
        if (ancestor.identity == identity)
            return true;
    ancestors.push_back({prefix, identity});
    return false;
}

// An entry whose name cannot be held could only be reached under another
// name: it is reported, and neither opened nor scanned.  A name that the
// system itself could never have made is told apart from one that has no
// form in the code page.
void ignoreEntry(const char* kind, const Text& path, DWORD attributes, const char* consequence) {
    entryIgnored = true;
    const char* reason = (attributes & nameForeignAttribute) != 0 ? "Windows cannot hold"
                                                                  : "the ANSI code page cannot hold";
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

// Lists the open folder: pushes its subdirectories, collects its files and
// counts them.  False when the listing failed part way or at once.
bool listFolder(HANDLE folder, const Text& prefix, NameList& names, uint32_t& nameCount, int32_t& fileCount) {
    WIN32_FIND_DATAA entry;
    HANDLE find = INVALID_HANDLE_VALUE;
    EntryOutcome listed = listFirst(folder, (prefix + "*.*").c_str(), &find, &entry);
    if (listed == entryTooMany) {
        // The readers' descriptors are the walk's once more.
        quietReaders();
        listed = listFirst(folder, (prefix + "*.*").c_str(), &find, &entry);
    }
    for (; listed == entryDone; listed = listNext(find, &entry)) {
        const Text name(entry.cFileName, strnlen(entry.cFileName, sizeof entry.cFileName));
        const bool held = (entry.dwFileAttributes & nameNotHeldAttribute) == 0;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            FileIdentity identity;
            if (!held)
                ignoreEntry("Directory", prefix + name, entry.dwFileAttributes,
                            "       Its files have been ignored.");
            else if (name != "." && name != "..")
                pushDirectory(prefix + name, listedIdentity(find, &identity) ? &identity : nullptr);
        } else if (!name.empty()) {
            ++fileCount;
            if (!held) {
                ignoreEntry("Source HTML File", prefix + name, entry.dwFileAttributes,
                            "       This file has been ignored.");
                continue;
            }
            // Devices, FIFOs and sockets are counted but never opened:
            // opening some devices has effects of its own.
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
                continue;
            addName(names, name.data(), name.size(), (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
            ++nameCount;
        }
    }
    if (find != INVALID_HANDLE_VALUE)
        FindClose(find);
    return listed == entryGone;
}

}  // namespace

bool scanDirectory(const Text& path, const FileIdentity* listed, HANDLE folder) {
    const Text prefix = trimTrailing(path, pathSeparator) + pathSeparator;
    consoleLine(">>" + prefix + "*.*");

    // The files to convert, and which of them were listed as links: only
    // those are opened through a link, so that one put in place of a file
    // after the listing is not.
    NameList names;
    uint32_t nameCount = 0;
    int32_t fileCount = 0;
    EntryOutcome opened = folder != INVALID_HANDLE_VALUE ? entryDone : openFolder(path.c_str(), listed, &folder);
    if (opened == entryTooMany) {
        quietReaders();
        opened = openFolder(path.c_str(), listed, &folder);
    }
    // A folder removed since its parent was listed is no longer part of
    // the tree; any other failure is reported.
    bool scanned = opened == entryDone || opened == entryGone;
    if (opened == entryDone && !entersCycle(prefix, folder)) {
        try {
            scanned = listFolder(folder, prefix, names, nameCount, fileCount);
        } catch (const std::bad_alloc&) {
            useMemoryReserve();
            scanned = false;
        }
    }
    if (!scanned) {
        reportUnlisted(path);
        names.clear();
        nameCount = 0;
        fileCount = 0;
        renewMemoryReserve();
    }
    consoleLine("Found " + numberText(fileCount) + " files in " + path);
    convertFiles(prefix, folder, names, nameCount);
    if (folder != INVALID_HANDLE_VALUE)
        closeFolder(folder);
    return scanned;
}
