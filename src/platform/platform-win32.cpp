// The program's own platform operations (platform.h) on Windows, over Win32
// calls alone.
#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/platform.h"

// The system's ANSI functions convert names with a best-fit mapping and
// rewrite paths (trailing dots and blanks, device names, the path length
// limit), so a name could reach another file than the one listed.  Every
// name is handed to the system here in an exact wide form instead: a text
// is converted only when it converts back to exactly the same bytes, and a
// path is made absolute in the \\?\ form, which the system takes as it is.
//
// Each object of the program's own holds the system's handle for it, and a
// folder the record of its own below: Windows works on folders by path.
// Handles are kept as they are, 0 standing for none.

struct SystemAccess {
    template <class Object>
    static intptr_t& held(Object& object) {
        return object.held;
    }
    template <class Object>
    static intptr_t held(const Object& object) {
        return object.held;
    }
};

const char pathSeparator[] = "\\";
const char consoleLineEnd[] = "\r\n";
const bool drivesInPaths = true;
const bool wildcardsRefused = true;
const bool opensExcludeEachOther = true;

namespace {

// The system's handle that an object of the program's own holds.
template <class Object>
HANDLE handleOf(const Object& object) {
    const intptr_t held = SystemAccess::held(object);
    return held == 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(held);
}

template <class Object>
void holdHandle(Object& object, HANDLE handle) {
    SystemAccess::held(object) = handle == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<intptr_t>(handle);
}

// The ANSI code page, in which the program holds every name.
UINT codePage = CP_ACP;

// The command line in that code page, and whether it converted exactly.
std::string commandLine;
bool commandLineExact = false;

// The roots fixed by fixPathRoots: the ANSI texts as the core holds them, and
// the absolute wide paths that the system is handed for them.
std::string baseText;
std::wstring baseSystemPath;
std::string outputText;
std::wstring outputSystemPath;

// The ANSI form of a wide text, with "?" for each character that has none.
// True when it is exact: it converts back to the same wide text, and each
// "\" byte in it stands for a "\" of the wide text, never for the trail byte
// of a double-byte character, which the program would take for a separator.
bool ansiForm(const wchar_t* wide, size_t length, std::string& ansi) {
    ansi.clear();
    if (length == 0)
        return true;
    // UTF-8 has no best fit to leave out, and refuses the flag.
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    BOOL* usedDefault = utf8 ? nullptr : &defaulted;
    const char* defaultChar = utf8 ? nullptr : "?";
    const int wideLength = static_cast<int>(length);
    int size = WideCharToMultiByte(codePage, flags, wide, wideLength, nullptr, 0, defaultChar, usedDefault);
    if (size <= 0)
        return false;
    ansi.resize(size);
    WideCharToMultiByte(codePage, flags, wide, wideLength, &ansi[0], size, defaultChar, usedDefault);
    if (defaulted)
        return false;
    std::wstring back(length, L'\0');
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, ansi.data(), size, &back[0], wideLength) !=
            wideLength ||
        back.compare(0, length, wide, length) != 0)
        return false;
    size_t wideSeparators = 0, ansiSeparators = 0;
    for (size_t i = 0; i < length; ++i)
        wideSeparators += wide[i] == L'\\';
    for (char c : ansi)
        ansiSeparators += c == '\\';
    return wideSeparators == ansiSeparators;
}

// The wide form of an ANSI text; false when there is none that converts back
// to exactly the same bytes.
bool wideForm(const std::string& ansi, std::wstring& wide) {
    wide.clear();
    if (ansi.empty())
        return true;
    const int size = static_cast<int>(ansi.size());
    int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, ansi.data(), size, nullptr, 0);
    if (length <= 0)
        return false;
    wide.resize(length);
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, ansi.data(), size, &wide[0], length);
    std::string back;
    return ansiForm(wide.data(), wide.size(), back) && back == ansi;
}

// The absolute path that the system takes as it stands (the \\?\ form) for a
// path as a user typed it, made by the system's own rules for typed paths;
// empty when there is none.  A path typed in that form is taken as it
// stands: the system's rules would rewrite it (GetFullPathNameW drops its
// trailing dots and resolves its "..").  A path typed in the \\.\ form is
// made the \\?\ form of its full path when names are to be appended to it
// (asBase), since the system would rewrite every path built on it; else,
// like the device path that the system makes of NUL, it stays one.
std::wstring fullSystemPath(const std::string& typed, bool asBase = false) {
    std::wstring wide;
    if (typed.empty() || !wideForm(typed, wide))
        return std::wstring();
    if (wide.compare(0, 4, L"\\\\?\\") == 0)
        return wide;
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return std::wstring();
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size)
        return std::wstring();
    full.resize(length);
    if (full.compare(0, 4, L"\\\\.\\") == 0 && asBase && wide.compare(0, 4, L"\\\\.\\") == 0)
        return L"\\\\?\\" + full.substr(4);
    if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path the system is handed for a path of the core.  The output name and
// the base path were made absolute once; the names behind the base path were
// listed, and are appended as they are: the system's rules for typed paths
// (trailing dots and blanks dropped, device names, "." and "..") must never
// make another entry of them.  A source's path may be the same text as the
// typed output name (a page "out.tsv." beside an output typed so): opened
// to be read, it is read under its own name; every other request for that
// text (writing, attributes, deletion, identity) is one for the output.
// False when the path has no exact wide form.
bool systemPath(const char* path, std::wstring& result, bool asSource = false) {
    const std::string text(path);
    const bool listed = !baseText.empty() && text.compare(0, baseText.size(), baseText) == 0;
    if (!outputText.empty() && text == outputText && !(asSource && listed)) {
        result = outputSystemPath;
        return !result.empty();
    }
    // The start folder itself, however many separators end it, is the one
    // that is listed.
    if (!baseText.empty() && text.size() < baseText.size() && baseText.compare(0, text.size(), text) == 0 &&
        baseText.find_first_not_of('\\', text.size()) == std::string::npos && text.size() > 0 &&
        text.find_first_not_of('\\') != std::string::npos) {
        result = baseSystemPath;
        if (result.size() > 1 && result.back() == L'\\' && result[result.size() - 2] != L':')
            result.pop_back();
        return !result.empty();
    }
    if (listed) {
        std::wstring rest;
        if (baseSystemPath.empty() || !wideForm(text.substr(baseText.size()), rest))
            return false;
        result = baseSystemPath + rest;
        return true;
    }
    result = fullSystemPath(text);
    return !result.empty();
}

// The form in which a name that is not held is reported: each character in
// its ANSI form where it has one, one "?" where it has none, whether it
// takes one wide unit or two (a surrogate pair).
std::string reportedForm(const wchar_t* wide, size_t length) {
    std::string reported, character;
    for (size_t i = 0; i < length;) {
        size_t units = i + 1 < length && IS_HIGH_SURROGATE(wide[i]) && IS_LOW_SURROGATE(wide[i + 1]) ? 2 : 1;
        const bool exact = ansiForm(wide + i, units, character);
        reported += exact || character.find('?') == std::string::npos ? character : "?";
        i += units;
    }
    return reported;
}

// The length of the program's name at the start of a command line, as the
// command tail is derived from it: up to the closing quote of a quoted name
// (the whole line when it has none), else every character above the blank.
// Only what follows it is ever used, so only that must convert exactly: a
// program kept in a folder whose name has no ANSI form still runs.
size_t programNameLength(const wchar_t* line, size_t length) {
    if (length == 0 || line[0] == L' ')
        return 0;
    if (line[0] == L'"') {
        const wchar_t* close = wcschr(line + 1, L'"');
        return close == nullptr ? length : close - line + 1;
    }
    size_t at = 1;
    while (at < length && line[at] > L' ')
        ++at;
    return at;
}

// True for a character that no name made by the system holds: a separator,
// a control character, one of the wildcard and redirection characters, and,
// under UTF-8, U+FFFD, which Wine lists for each byte of a Linux name that it
// could not decode, so that names made of other bytes look alike.  Wine lists
// Linux names as they are, so such names do come.
bool foreignCharacter(wchar_t c) {
    return c < L' ' || wcschr(L"\\/<>\"|*?", c) != nullptr || (c == 0xFFFD && codePage == CP_UTF8);
}

// Fills in the name of a listed entry from the system's wide one: its exact
// ANSI form, or, when it has none or is one that the system could never have
// made, the reported form, nameHeld false.
void fillName(const wchar_t* wide, size_t length, ListedEntry* entry) {
    std::string name;
    bool foreign = false;
    for (size_t i = 0; i < length; ++i)
        foreign = foreign || foreignCharacter(wide[i]);
    entry->nameHeld = true;
    entry->nameForeign = foreign;
    // A name whose ANSI form does not fit the entry (possible in a
    // double-byte code page) is not held either; both kinds are reported
    // with as much of the name as fits.
    if (foreign) {
        std::wstring shown(wide, length);
        for (wchar_t& c : shown)
            c = foreignCharacter(c) ? L'?' : c;
        entry->nameHeld = false;
        name = reportedForm(shown.data(), length).substr(0, sizeof entry->name - 1);
    } else if (!ansiForm(wide, length, name) || name.size() >= sizeof entry->name) {
        entry->nameHeld = false;
        name = reportedForm(wide, length).substr(0, sizeof entry->name - 1);
    }
    memcpy(entry->name, name.c_str(), name.size() + 1);
}

}  // namespace

unsigned processorCount() {
    DWORD_PTR process = 0, system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            ++count;
    if (count == 0) {
        SYSTEM_INFO information;
        GetSystemInfo(&information);
        count = information.dwNumberOfProcessors;
    }
    return count > 0 ? count : 1;
}

namespace {

// Set by the console control handler; read by every thread.
volatile LONG stopFlag = 0;

// Runs on a thread of its own that the system starts for each event.  A key
// press or a break is only noted: the run stops between two records.  For a
// closed console, a logoff or a shutdown the system ends the process as soon
// as the handler returns, so the handler never returns: the run stops as it
// would for a key press and ends the process itself, unless the system's
// grace time runs out first.
BOOL WINAPI noteStop(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        InterlockedExchange(&stopFlag, 1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        InterlockedExchange(&stopFlag, 1);
        for (;;)
            Sleep(INFINITE);
    }
    return FALSE;
}

}  // namespace

bool platformStart(int, char**) {
    // A Ctrl+C that the process was started to ignore (a new process group)
    // stays ignored; Ctrl+Break and the rest come whatever the parent did.
    // Without the handler the system's own ends the process, as before.
    SetConsoleCtrlHandler(noteStop, TRUE);
    codePage = GetACP();
    const wchar_t* line = GetCommandLineW();
    if (line == nullptr)
        return false;
    const size_t length = wcslen(line);
    const size_t name = programNameLength(line, length);
    std::string arguments;
    commandLineExact = ansiForm(line + name, length - name, arguments);
    commandLine = reportedForm(line, name) + arguments;
    return true;
}

size_t literalPrefixLength(const char* path) {
    return strncmp(path, "\\\\?\\", 4) == 0 || strncmp(path, "\\\\.\\", 4) == 0 ? 4 : 0;
}

bool commandLineHeld() {
    return commandLineExact;
}

void fixPathRoots(const char* basePath, const char* outputFileName) {
    baseText = basePath;
    // The full form is taken of the start path as typed, without the
    // separator that ends basePath: the system's rules for a last segment's
    // trailing blanks and dots ("site " is site) then apply once, to the
    // start folder itself, as they do when it is opened, and the folder
    // listed, and the root of every path below it, is the folder that was
    // opened.  A drive keeps its separator ("S:" is the drive's current
    // folder, "S:\\" its root).
    std::string typed = baseText;
    while (typed.size() > 1 && typed.back() == '\\' && typed[typed.size() - 2] != ':' &&
           typed.size() > literalPrefixLength(typed.c_str()))
        typed.pop_back();
    baseSystemPath = fullSystemPath(typed, true);
    if (!baseSystemPath.empty() && baseSystemPath.back() != L'\\')
        baseSystemPath += L'\\';
    outputText = outputFileName;
    outputSystemPath = fullSystemPath(outputText);
}

const char* programCommandLine() {
    return commandLine.c_str();
}

bool exactArguments(std::vector<std::string>&) {
    return false;
}

bool stopRequested() {
    return InterlockedCompareExchange(&stopFlag, 0, 0) != 0;
}

namespace {

// The attributes of the entry at a path of the core (GetFileAttributesA by
// exact wide names).
DWORD attributesAt(const char* path) {
    std::wstring wide;
    if (!systemPath(path, wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(wide.c_str());
}

// The identity of the file open on handle.
bool handleIdentity(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

// The file index of the file open on handle, the number GetFileInformation-
// ByHandle gives.  It is asked for alone because the volume serial number
// costs far more: under Wine a request to the mount manager, in another
// process, each time.
bool handleIndex(HANDLE handle, uint64_t* index) {
    IO_STATUS_BLOCK status;
    LARGE_INTEGER number;
    if (NtQueryInformationFile(handle, &status, &number, sizeof number, FileInternalInformation) != 0)
        return false;
    *index = static_cast<uint64_t>(number.QuadPart);
    return true;
}

// The identity of the entry at a system path.  Asking for no access with full
// sharing disturbs no one who holds the entry open; backup semantics let a
// directory be opened at all.  Readers ask too, so the error mode is this
// thread's alone.
bool identityAt(const std::wstring& wide, FileIdentity* identity) {
    DWORD mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &mode);
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool known = handle != INVALID_HANDLE_VALUE && handleIdentity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    SetThreadErrorMode(mode, nullptr);
    return known;
}

}  // namespace

bool pathIdentity(const char* path, FileIdentity* identity) {
    std::wstring wide;
    return systemPath(path, wide) && identityAt(wide, identity);
}

bool sourceIdentity(const char* path, FileIdentity* identity) {
    std::wstring wide;
    return systemPath(path, wide, true) && identityAt(wide, identity);
}

namespace {

// What a failed request's error says.
EntryOutcome requestFailure(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return entryGone;
    case ERROR_TOO_MANY_OPEN_FILES:
        return entryTooMany;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return entryBusy;
    }
    return entryFailed;
}

// Folders are worked on by path: an open folder holds the record of a
// folder that was there, with its identity as it was taken when it was
// opened, and the file number of each entry its listing gave, by the entry's
// name as the core holds it.  The numbers are written by the walk while it
// lists the folder, before any of its files is handed to a reader, and only
// read afterwards.
struct FolderRecord {
    bool identityKnown = false;
    FileIdentity identity = {0, 0};
    std::unordered_map<std::string, uint64_t> listed;
};

// A listing in progress: the folder's own handle, opened to be listed, and
// the entries the system gave last, in the form GetFileInformationByHandleEx
// gives them with the number of each.
struct ListingRecord {
    HANDLE directory = INVALID_HANDLE_VALUE;
    FolderRecord* folder = nullptr;
    alignas(8) char entries[64 * 1024];
    DWORD at = 0;
    bool filled = false;
};

// The output's folder, held open for the whole run, and the output's name
// in it: every open of the output is made relative to the folder, so that a
// folder put in its place mid-run never redirects a record, and the output,
// never a link, lies on the folder's volume.  The folder's identity is taken
// when it is opened.
HANDLE outputFolder = INVALID_HANDLE_VALUE;
bool outputFolderKnown = false;
FileIdentity outputFolderId = {0, 0};
std::wstring outputName;

// The record an open folder holds; nullptr for none.
FolderRecord* recordOf(const Folder* folder) {
    return folder == nullptr ? nullptr : reinterpret_cast<FolderRecord*>(SystemAccess::held(*folder));
}

ListingRecord* recordOf(const Listing& listing) {
    return reinterpret_cast<ListingRecord*>(SystemAccess::held(listing));
}

}  // namespace

EntryOutcome openFolder(const char* path, const FileIdentity* listed, Folder& folder, const Folder*, size_t) {
    closeFolder(folder);
    if (*path == '\0')
        return entryFailed;
    std::string queried = path;
    while (queried.size() > 1 && queried.back() == '\\' && queried[queried.size() - 2] != ':')
        queried.pop_back();
    if (queried.size() == 2 && queried[1] == ':')
        queried += '\\';
    if (queried.find_first_of("*?", literalPrefixLength(queried.c_str())) != std::string::npos)
        return entryFailed;
    const DWORD attributes = attributesAt(queried.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return requestFailure(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return entryGone;
    FolderRecord* record = new (std::nothrow) FolderRecord();
    if (record == nullptr)
        return entryFailed;
    record->identityKnown = pathIdentity(queried.c_str(), &record->identity);
    // Only the number is compared: the volume is the parent's, which the
    // listing does not give.
    if (listed != nullptr && record->identityKnown && record->identity.index != listed->index) {
        delete record;
        return entryOther;
    }
    SystemAccess::held(folder) = reinterpret_cast<intptr_t>(record);
    return entryDone;
}

void closeFolder(Folder& folder) {
    delete recordOf(&folder);
    SystemAccess::held(folder) = 0;
}

bool folderIdentity(const Folder& folder, FileIdentity* identity) {
    const FolderRecord* record = recordOf(&folder);
    if (record == nullptr || !record->identityKnown)
        return false;
    *identity = record->identity;
    return true;
}

namespace {

// The next entry of the listing, its number kept in the folder's record;
// entryGone at the end.
EntryOutcome nextEntry(ListingRecord& listing, ListedEntry* entry) {
    if (!listing.filled || listing.at == ~DWORD(0)) {
        const FILE_INFO_BY_HANDLE_CLASS kind = listing.filled ? FileIdBothDirectoryInfo
                                                              : FileIdBothDirectoryRestartInfo;
        if (!GetFileInformationByHandleEx(listing.directory, kind, listing.entries, sizeof listing.entries)) {
            const DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES || (error == ERROR_FILE_NOT_FOUND && !listing.filled)
                       ? entryGone
                       : entryFailed;
        }
        listing.filled = true;
        listing.at = 0;
    }
    const FILE_ID_BOTH_DIR_INFO* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing.entries +
                                                                                        listing.at);
    listing.at = found->NextEntryOffset == 0 ? ~DWORD(0) : listing.at + found->NextEntryOffset;
    const DWORD attributes = found->FileAttributes;
    entry->kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder
                  : (attributes & FILE_ATTRIBUTE_DEVICE) != 0  ? EntryKind::special
                                                               : EntryKind::file;
    entry->isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A name too long for the entry (no file system the program meets makes
    // one) is cut, and ends in "?", so that it is not held.
    wchar_t name[MAX_PATH] = {};
    const size_t length = found->FileNameLength / sizeof(wchar_t);
    const size_t kept = length < MAX_PATH ? length : MAX_PATH - 1;
    memcpy(name, found->FileName, kept * sizeof(wchar_t));
    if (kept < length)
        name[kept - 1] = L'?';
    fillName(name, wcsnlen(name, MAX_PATH), entry);
    // Number 0 is no file's: the listing could not tell it (Wine gives it for
    // a file on another file system than the folder's, such as a link's
    // target in /proc), and an open is then not checked against it.  A link
    // (a junction) is listed with its own number, not its target's, and
    // tells no identity.
    const uint64_t number = static_cast<uint64_t>(found->FileId.QuadPart);
    listing.folder->listed[entry->name] = number;
    entry->identityKnown = !entry->isLink && number != 0 && listing.folder->identityKnown;
    if (entry->identityKnown)
        entry->identity = FileIdentity{listing.folder->identity.volume, number};
    return entryDone;
}

}  // namespace

// The folder is listed on a handle of its own, by the path its check opened,
// with the number of each entry, so that a file opened later by its name
// can be told from another found under that name.  A folder that cannot be
// found when it is listed is never taken for an empty one.
EntryOutcome listFirst(Folder& folder, const char* pattern, Listing& listing, ListedEntry* entry) {
    closeListing(listing);
    std::string path = pattern;
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, "*.*") == 0)
        path.resize(path.size() - 3);
    std::wstring wide;
    FolderRecord* record = recordOf(&folder);
    if (record == nullptr || !systemPath(path.c_str(), wide))
        return entryFailed;
    ListingRecord* opened = new (std::nothrow) ListingRecord();
    if (opened == nullptr)
        return entryFailed;
    opened->folder = record;
    record->listed.clear();
    opened->directory = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened->directory == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        delete opened;
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? entryFailed
                                                                              : requestFailure(error);
    }
    SystemAccess::held(listing) = reinterpret_cast<intptr_t>(opened);
    EntryOutcome first = entryFailed;
    try {
        first = nextEntry(*opened, entry);
    } catch (...) {
        closeListing(listing);
        throw;
    }
    if (first != entryDone && first != entryGone)
        closeListing(listing);
    return first;
}

EntryOutcome listNext(Listing& listing, ListedEntry* entry) {
    ListingRecord* open = recordOf(listing);
    return open == nullptr ? entryFailed : nextEntry(*open, entry);
}

void closeListing(Listing& listing) {
    if (ListingRecord* open = recordOf(listing)) {
        CloseHandle(open->directory);
        delete open;
    }
    SystemAccess::held(listing) = 0;
}

namespace {

// True when the file open on handle is a reparse point (a link) itself.
bool isReparsePoint(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the source open on handle is the file that the folder's listing
// gave under name: a name is opened by the system, which may find another
// file under it than the one listed (one removed since, and another whose
// name differs only in letter case found in its place; under Wine a Linux
// link put in its place, followed as a plain file).  entryGone when the
// file found bears the listed name in another case (the listed one is gone),
// entryFailed when it is any other file (a link's target, or a file put in
// place of the listed one).  The volume is the folder's, and is not asked
// for.
EntryOutcome sourceAsListed(const Folder* folder, const char* name, HANDLE handle) {
    const FolderRecord* record = recordOf(folder);
    if (record == nullptr)
        return entryDone;
    const auto listed = record->listed.find(name);
    uint64_t number = 0;
    if (listed == record->listed.end() || listed->second == 0 ||
        (handleIndex(handle, &number) && number == listed->second))
        return entryDone;
    // The name the file found is known by, behind its last separator.
    alignas(8) char buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t) * 2];
    FILE_NAME_INFO* found = reinterpret_cast<FILE_NAME_INFO*>(buffer);
    std::wstring wanted;
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, found, sizeof buffer - sizeof(wchar_t)) ||
        !wideForm(name, wanted))
        return entryFailed;
    std::wstring foundName(found->FileName, found->FileNameLength / sizeof(wchar_t));
    const size_t cut = foundName.rfind(L'\\');
    if (cut != std::wstring::npos)
        foundName.erase(0, cut + 1);
    return foundName != wanted &&
                   CompareStringOrdinal(foundName.data(), static_cast<int>(foundName.size()), wanted.data(),
                                        static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL
               ? entryGone
               : entryFailed;
}

}  // namespace

// Other readers may read a source while it is read (a viewer, a second run,
// another reader thread of this run under another name of the same file);
// no one may write it.
EntryOutcome openSource(const Folder* folder, const char* path, const char* name, bool listedAsLink,
                        SourceFile& source) {
    closeSource(source);
    std::wstring wide;
    HANDLE opened = INVALID_HANDLE_VALUE;
    if (systemPath(path, wide, true))
        opened = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | (listedAsLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                             nullptr);
    else
        SetLastError(ERROR_INVALID_NAME);
    if (opened != INVALID_HANDLE_VALUE && !listedAsLink && isReparsePoint(opened)) {
        // A link put in place of a listed file.
        CloseHandle(opened);
        return entryFailed;
    }
    if (opened == INVALID_HANDLE_VALUE) {
        // A folder put in place of the file refuses a plain open.
        const DWORD error = GetLastError();
        const DWORD attributes = attributesAt(path);
        return error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                       (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? entryOther
                   : requestFailure(error);
    }
    if (GetFileType(opened) != FILE_TYPE_DISK) {
        CloseHandle(opened);
        return entryOther;
    }
    // A link listed as one is followed: its target's number is not the one
    // listed.
    const EntryOutcome listed = listedAsLink ? entryDone : sourceAsListed(folder, name, opened);
    if (listed != entryDone)
        CloseHandle(opened);
    else
        holdHandle(source, opened);
    return listed;
}

bool sourceSize(const Folder*, const char* path, const char*, bool, int64_t* size) {
    std::wstring wide;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!systemPath(path, wide, true) || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return false;
    *size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return true;
}

bool heldSourceSize(const SourceFile& source, int64_t* size) {
    LARGE_INTEGER found;
    if (!GetFileSizeEx(handleOf(source), &found))
        return false;
    *size = found.QuadPart;
    return true;
}

bool sourceHasIdentity(const SourceFile& source, const FileIdentity& identity) {
    const HANDLE handle = handleOf(source);
    uint64_t index = 0;
    FileIdentity full;
    return handleIndex(handle, &index) && index == identity.index && handleIdentity(handle, &full) &&
           full == identity;
}

EntryOutcome readSource(SourceFile& source, void* buffer, size_t count, size_t* done) {
    *done = 0;
    char* into = static_cast<char*>(buffer);
    while (*done < count) {
        // A request carries a DWORD's worth at most.
        const size_t left = count - *done;
        const DWORD wanted = left > (1u << 30) ? 1u << 30 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(handleOf(source), into + *done, wanted, &got, nullptr))
            return entryFailed;
        if (got == 0)
            break;
        *done += got;
    }
    return entryDone;
}

// No read here says that it waits for the disk, so nothing asks for this.
void primeFolder(const char*, const FileIdentity*) {}

// A buffered read cannot say beforehand whether it will wait for the disk.
EntryOutcome readSourceWithoutWait(SourceFile& source, void* buffer, size_t count, size_t* done) {
    return readSource(source, buffer, count, done);
}

void closeSource(SourceFile& source) {
    if (SystemAccess::held(source) != 0)
        CloseHandle(handleOf(source));
    SystemAccess::held(source) = 0;
}

EntryOutcome openOutputFolder(const char* outputFileName) {
    if (outputText != outputFileName) {
        outputText = outputFileName;
        outputSystemPath = fullSystemPath(outputText);
    }
    // The folder of an output named before is let go.
    if (outputFolder != INVALID_HANDLE_VALUE)
        CloseHandle(outputFolder);
    outputFolder = INVALID_HANDLE_VALUE;
    outputFolderKnown = false;
    outputName.clear();
    if (outputSystemPath.empty())
        return entryFailed;
    // A name that Windows cannot hold would only fail at each record.
    for (size_t i = 4; i < outputSystemPath.size(); ++i)
        if (outputSystemPath[i] < L' ' || wcschr(L"\"<>|", outputSystemPath[i]) != nullptr)
            return entryFailed;
    // A device (\\.\NUL) has no folder to check.
    if (outputSystemPath.compare(0, 4, L"\\\\.\\") == 0)
        return entryDone;
    const size_t cut = outputSystemPath.rfind(L'\\');
    if (cut == std::wstring::npos || cut + 1 == outputSystemPath.size())
        return entryFailed;
    // Any access but none to the folder's contents: a folder that may be
    // written but not listed is opened too.
    outputFolder = CreateFileW(outputSystemPath.substr(0, cut + 1).c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (outputFolder == INVALID_HANDLE_VALUE)
        return entryFailed;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(outputFolder, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(outputFolder);
        outputFolder = INVALID_HANDLE_VALUE;
        return entryFailed;
    }
    outputFolderKnown = handleIdentity(outputFolder, &outputFolderId);
    outputName = outputSystemPath.substr(cut + 1);
    return entryDone;
}

bool outputFolderIdentity(FileIdentity* identity) {
    if (!outputFolderKnown)
        return false;
    *identity = outputFolderId;
    return true;
}

OutputNameHolds outputNameHolds() {
    if (outputSystemPath.empty())
        return OutputNameHolds::nothing;
    // A device (\\.\NUL) is kept.
    const DWORD attributes = outputSystemPath.compare(0, 4, L"\\\\.\\") == 0
                                 ? FILE_ATTRIBUTE_DEVICE
                                 : GetFileAttributesW(outputSystemPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return OutputNameHolds::nothing;
    const DWORD kept = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((attributes & kept) != 0)
        return OutputNameHolds::keptEntry;
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? OutputNameHolds::readOnlyFile
                                                       : OutputNameHolds::plainFile;
}

bool deleteOutput() {
    return !outputSystemPath.empty() && DeleteFileW(outputSystemPath.c_str());
}

namespace {

// Opens the entry at the output's name relative to its folder, in the
// system's own form of the request (CreateFileW has none), never through a
// link; the system's status (0 when opened; nonzero, and no handle, else).
NTSTATUS openOutputEntry(ACCESS_MASK access, ULONG attributesMade, ULONG share, ULONG disposition,
                         ULONG options, HANDLE* entry) {
    *entry = INVALID_HANDLE_VALUE;
    if (outputFolder == INVALID_HANDLE_VALUE || outputName.empty())
        return static_cast<NTSTATUS>(0xC0000034L);  // STATUS_OBJECT_NAME_NOT_FOUND
    UNICODE_STRING name;
    name.Buffer = &outputName[0];
    name.Length = name.MaximumLength = static_cast<USHORT>(outputName.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, outputFolder, nullptr);
    IO_STATUS_BLOCK status;
    const NTSTATUS result = NtCreateFile(entry, access | SYNCHRONIZE, &attributes, &status, nullptr,
                                         attributesMade, share, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                         nullptr, 0);
    if (result != 0)
        *entry = INVALID_HANDLE_VALUE;
    return result;
}

}  // namespace

EntryOutcome openOutput(OutputOpening how, OutputFile& output) {
    closeOutput(output);
    if (outputFolder == INVALID_HANDLE_VALUE || outputName.empty())
        return entryFailed;
    HANDLE opened = INVALID_HANDLE_VALUE;
    const NTSTATUS result = openOutputEntry(GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL,
                                            FILE_SHARE_READ,
                                            how == OutputOpening::made ? FILE_CREATE : FILE_OPEN,
                                            FILE_NON_DIRECTORY_FILE, &opened);
    if (result != 0) {
        const DWORD error = RtlNtStatusToDosError(result);
        // Something already there, or a folder there: another entry than the
        // run's own file.
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
            result == static_cast<NTSTATUS>(0xC00000BAL))  // STATUS_FILE_IS_A_DIRECTORY
            return entryOther;
        return requestFailure(error);
    }
    // A link there is opened itself, and is not the run's file.
    if (GetFileType(opened) != FILE_TYPE_DISK || isReparsePoint(opened)) {
        CloseHandle(opened);
        return entryOther;
    }
    holdHandle(output, opened);
    return entryDone;
}

namespace {

// The state of the file open on handle; false when it is no regular file's.
bool stateOf(HANDLE handle, OutputState* state) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!handleIdentity(handle, &state->identity) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        standard.Directory || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    state->size = standard.EndOfFile.QuadPart;
    state->changed = basic.ChangeTime.QuadPart;
    return true;
}

}  // namespace

bool heldOutputState(const OutputFile& output, OutputState* state) {
    return stateOf(handleOf(output), state);
}

// Asking for the attributes alone takes no part in sharing: the run's own
// handle, which lets others only read, does not refuse it.
bool namedOutputState(bool asTyped, OutputState* state) {
    HANDLE named = INVALID_HANDLE_VALUE;
    if (asTyped) {
        if (outputSystemPath.empty())
            return false;
        named = CreateFileW(outputSystemPath.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    } else {
        openOutputEntry(FILE_READ_ATTRIBUTES, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        FILE_OPEN, 0, &named);
    }
    if (named == INVALID_HANDLE_VALUE)
        return false;
    const bool known = GetFileType(named) == FILE_TYPE_DISK && stateOf(named, state);
    CloseHandle(named);
    return known;
}

void openFileLimit(unsigned* limit, unsigned* inUse) {
    *limit = *inUse = 0;
}

// Handles are bounded by the memory of the system alone: there is no small
// table for a spare to keep a place in.
bool takeSpareDescriptor() {
    return true;
}

void giveUpSpareDescriptor() {}

bool writeOutput(OutputFile& output, const void* bytes, size_t count) {
    DWORD done = 0;
    return WriteFile(handleOf(output), bytes, static_cast<DWORD>(count), &done, nullptr) && done == count;
}

bool cutOutput(OutputFile& output, int64_t size) {
    LARGE_INTEGER end;
    end.QuadPart = size;
    return SetFilePointerEx(handleOf(output), end, nullptr, FILE_BEGIN) && SetEndOfFile(handleOf(output));
}

unsigned outputLinkCount(const OutputFile& output) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handleOf(output), &information) ? information.nNumberOfLinks : 0;
}

bool closeOutput(OutputFile& output) {
    if (SystemAccess::held(output) == 0)
        return true;
    const bool closed = CloseHandle(handleOf(output));
    SystemAccess::held(output) = 0;
    return closed;
}

ConsoleStream setUpConsole() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    const DWORD outputMode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    if (GetConsoleMode(output, &mode))
        SetConsoleMode(output, outputMode);
    else
        SetConsoleMode(error, outputMode);
    SetConsoleMode(input, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    const HANDLE lines = (startup.dwFlags & STARTF_USESTDHANDLES) ? startup.hStdOutput : output;
    return ConsoleStream{reinterpret_cast<intptr_t>(lines)};
}

bool writeConsole(ConsoleStream stream, const void* bytes, size_t count) {
    const HANDLE lines = reinterpret_cast<HANDLE>(stream.held);
    DWORD written = 0;
    return WriteFile(lines, bytes, static_cast<DWORD>(count), &written, nullptr) && written == count;
}

QuietErrors::QuietErrors() : saved(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)) {}
QuietErrors::~QuietErrors() {
    SetErrorMode(saved);
}

QuietThreadErrors::QuietThreadErrors() : saved(0) {
    DWORD mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &mode);
    saved = mode;
}
QuietThreadErrors::~QuietThreadErrors() {
    SetThreadErrorMode(saved, nullptr);
}

void sleepFor(unsigned milliseconds) {
    Sleep(milliseconds);
}

namespace {

struct ThreadLaunch {
    void (*procedure)(void*);
    void* argument;
};

DWORD WINAPI launchThread(LPVOID given) {
    const ThreadLaunch launch = *static_cast<ThreadLaunch*>(given);
    free(given);
    launch.procedure(launch.argument);
    return 0;
}

}  // namespace

bool startThread(Thread& thread, void (*procedure)(void*), void* argument, size_t stackSize) {
    letThreadGo(thread);
    // Made with malloc: the thread frees it, and no operator new of a test
    // program's own is paired with the system's free there.
    ThreadLaunch* launch = static_cast<ThreadLaunch*>(malloc(sizeof(ThreadLaunch)));
    if (launch == nullptr)
        return false;
    *launch = ThreadLaunch{procedure, argument};
    const HANDLE started = CreateThread(nullptr, stackSize, launchThread, launch, 0, nullptr);
    if (started == nullptr) {
        free(launch);
        return false;
    }
    SystemAccess::held(thread) = reinterpret_cast<intptr_t>(started);
    return true;
}

void waitForThread(Thread& thread) {
    if (SystemAccess::held(thread) != 0)
        WaitForSingleObject(handleOf(thread), INFINITE);
    letThreadGo(thread);
}

void letThreadGo(Thread& thread) {
    if (SystemAccess::held(thread) != 0)
        CloseHandle(handleOf(thread));
    SystemAccess::held(thread) = 0;
}

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Lock) && alignof(CRITICAL_SECTION) <= alignof(Lock),
              "a lock holds the system's");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Wakeup) && alignof(CONDITION_VARIABLE) <= alignof(Wakeup),
              "a wake-up holds the system's");

void setUpLock(Lock& lock) {
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}

void takeLock(Lock& lock) {
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}

void releaseLock(Lock& lock) {
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock.storage));
}

void setUpWakeup(Wakeup& wakeup) {
    InitializeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(wakeup.storage));
}

void waitForWakeup(Wakeup& wakeup, Lock& lock) {
    SleepConditionVariableCS(reinterpret_cast<CONDITION_VARIABLE*>(wakeup.storage),
                             reinterpret_cast<CRITICAL_SECTION*>(lock.storage), INFINITE);
}

void wakeOne(Wakeup& wakeup) {
    WakeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(wakeup.storage));
}

void wakeAll(Wakeup& wakeup) {
    WakeAllConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(wakeup.storage));
}
