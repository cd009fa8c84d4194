// The scan of one directory.
#include <cstring>

#include "convert/convert.h"
#include "traverse/traverse.h"

bool entryIgnored = false;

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

// True when the directory with this prefix is one of its own ancestors.
bool entersCycle(const Text& prefix) {
    while (!ancestors.empty() && !beginsWith(prefix, ancestors.back().prefix))
        ancestors.pop_back();
    FileIdentity identity;
    if (!pathIdentity(prefix.c_str(), &identity))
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

bool scanDirectory(const Text& path) {
    const Text prefix = trimTrailing(path, pathSeparator) + pathSeparator;
    const Text search = prefix + "*.*";
    consoleLine(">>" + search);

    // The files to convert, and which of them were listed as links: only
    // those are opened through a link, so that one put in place of a file
    // after the listing is not.
    NameList names;
    uint32_t nameCount = 0;
    int32_t fileCount = 0;
    bool listed = true;
    if (!entersCycle(prefix)) {
        WIN32_FIND_DATAA entry;
        HANDLE find = FindFirstFileA(search.c_str(), &entry);
        listed = find != INVALID_HANDLE_VALUE;
        if (listed) {
            do {
                const Text name(entry.cFileName, strnlen(entry.cFileName, sizeof entry.cFileName));
                const bool held = (entry.dwFileAttributes & nameNotHeldAttribute) == 0;
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    if (!held)
                        ignoreEntry("Directory", prefix + name, entry.dwFileAttributes,
                                    "       Its files have been ignored.");
                    else if (name != "." && name != "..")
                        pushDirectory(prefix + name);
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
                    addName(names, name.data(), name.size(),
                            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
                    ++nameCount;
                }
            } while (FindNextFileA(find, &entry));
            FindClose(find);
        }
    }

    consoleLine("Found " + numberText(fileCount) + " files in " + path);
    convertFiles(prefix, names, nameCount);
    return listed;
}
