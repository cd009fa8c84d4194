// The platform seam: everything the program needs from the operating system.
//
// The core calls the system by its Win32 names.  On Windows these are the
// system's own, from <windows.h>, except the few below that take or give
// names; elsewhere win32-posix.h declares the subset the program uses,
// implemented over POSIX in platform-posix.cpp.  Below them are the few
// operations and constants of the program's own whose form differs between
// the two systems; each system's file implements them.
#pragma once

#ifdef _WIN32
#include <windows.h>

// The system's ANSI functions convert names with a best-fit mapping and
// rewrite paths (trailing dots and blanks, device names, the path length
// limit), so a name could reach another file than the one listed.  On Windows
// the core's calls by these names go to the program's own forms in
// platform-win32.cpp, which hand the system exact wide names instead: a text
// is converted only when it converts back to exactly the same bytes, and a
// path is made absolute in the \\?\ form, which the system takes as it is.
// Each behaves as its Win32 namesake otherwise.
#define GetCommandLineA exactCommandLine
#define CreateFileA exactCreateFile
// A listing of listFirst is the program's own (it keeps the number of each
// entry), and is closed by the program's own FindClose.
#define FindClose exactFindClose

// The command line in the ANSI code page; see commandLineHeld.
const char* exactCommandLine();
HANDLE exactCreateFile(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL exactFindClose(HANDLE find);
#else
#include "platform/win32-posix.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The path separator of this system ("\" on Windows, "/" on POSIX).
extern const char pathSeparator[];

// The end of every console line (CR LF on Windows, LF on POSIX).
extern const char consoleLineEnd[];

// True where a path may start with a drive letter and a colon (C: is the
// current directory of drive C, C:\ its root).
extern const bool drivesInPaths;

// True where "*" and "?" can never be part of a file name, so that a path
// holding them is refused before the system is asked.
extern const bool wildcardsRefused;

// Set by the listing in an entry's attributes when the entry's name cannot
// be held in the form the program works in (Windows: no exact ANSI form).
// cFileName then holds the name with "?" for each character that has none;
// the entry must be neither opened nor scanned.  Never set on POSIX.
constexpr DWORD nameNotHeldAttribute = 0x80000000u;

// Set by the listing beside nameNotHeldAttribute when the entry's name is one
// that the system could never have made itself (Windows: it holds a
// separator, a control character or one of < > " | * ?, or, under UTF-8,
// the character that stands for bytes that could not be decoded).
// cFileName then holds "?" for each such character.  Never set on POSIX.
constexpr DWORD nameForeignAttribute = 0x40000000u;

// The length of the prefix at the start of path that makes it a path the
// system takes as it stands (Windows: \\?\ and \\.\), so that the rule that
// refuses wildcards applies only to what follows it; 0 when there is none.
size_t literalPrefixLength(const char* path);

// True where an open without sharing keeps every other open of the file out,
// the program's own included, for as long as it lasts.
extern const bool opensExcludeEachOther;

// The number of processors the process may run on; at least 1.
unsigned processorCount();

// Called once at process start with what the C runtime passed to main.
// Returns false when the process cannot obtain its start-up resources.
bool platformStart(int argc, char** argv);

// The arguments one by one, exactly as the system passed them, where it
// passes them so (POSIX); false where there is only a command line to split.
bool exactArguments(std::vector<std::string>& arguments);

// True once the user has asked the program to stop (SIGINT, SIGTERM or
// SIGHUP on POSIX; on Windows a console control event: Ctrl+C, Ctrl+Break,
// the console closed, a logoff or a shutdown).  The request is only noted,
// whenever it comes and on whichever thread; the program acts on it between
// two records, so that the record in progress is finished first.
bool stopRequested();

// False when the command line, behind the program's own name, holds
// characters that the program cannot hold exactly (Windows: no exact ANSI
// form); GetCommandLineA then gives a form with "?" for them, which must not
// be used.  (The name itself, never used, is given with "?" for them in any
// case.)  Always true on POSIX.
bool commandLineHeld();

// Fixes, once, the two roots of every path the program hands the system:
// basePath, which begins every path built from listed names, and the output
// file's name.  On Windows the full forms of both are taken here, and the
// names a path holds behind basePath are appended to that as they were
// listed; elsewhere nothing happens.
void fixPathRoots(const char* basePath, const char* outputFileName);

// The identity of a file or directory: equal identities mean the same object
// on the file system, whatever path reached it.
struct FileIdentity {
    uint64_t volume;
    uint64_t index;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.index == b.index;
}

// Fills in the identity of the file open on handle; false when it cannot be
// taken (the identity is then left unchanged).
bool handleIdentity(HANDLE handle, FileIdentity* identity);

// True when the file open on handle has this identity.  Where the system
// gives a file's volume only at a cost (Windows), the file's own number is
// compared first and the volume asked for only when that matches.
bool handleHasIdentity(HANDLE handle, const FileIdentity& identity);

// Fills in the identity of the directory or file that path names, links
// followed; false when it cannot be taken.
bool pathIdentity(const char* path, FileIdentity* identity);

// The identity of the entry that a source open of path (GENERIC_READ alone)
// would reach, taken without keeping anyone out; false when it cannot be
// taken.
bool sourceIdentity(const char* path, FileIdentity* identity);

// What a request for an entry of the tree, or for the output, gave.
enum EntryOutcome {
    entryDone,     // opened, listed or made
    entryGone,     // no such entry (any more); for a listing, nothing (more) listed
    entryOther,    // another kind of entry there now: not a regular file where a
                   // file was listed, another folder where a folder was listed,
                   // an existing entry where one was to be made
    entryTooMany,  // the process or the system has no descriptor or handle left
    entryBusy,     // held by another for now: a lease, a lock, a sharing
                   // violation; worth asking again shortly
    entryFailed,   // any other failure: access refused, a link put in place
                   // of a file, a read error, no memory
};

// Opens the folder at path (links on the way followed) to be listed and to
// open its files from; with listed, the folder must be the one its parent
// listed (POSIX: the same device and inode; Windows: the same file number;
// entryOther otherwise).  With parent, the open folder that listed it, whose
// prefix path holds up to nameAt: the folder is opened as the entry of that
// name in parent, so that a deep path is not walked again from its top
// (POSIX; Windows works by path).  The handle is released with closeFolder.
EntryOutcome openFolder(const char* path, const FileIdentity* listed, HANDLE* folder,
                        HANDLE parent = INVALID_HANDLE_VALUE, size_t nameAt = 0);
void closeFolder(HANDLE folder);

// The identity of the open folder; false when it cannot be taken (Windows:
// taken by path when the folder was opened).
bool folderIdentity(HANDLE folder, FileIdentity* identity);

// Lists the open folder, whose path with the "*.*" pattern is pattern: the
// first entry goes to data, and the listing to find, closed with FindClose.
// entryGone when nothing at all is listed; a folder that cannot be found
// when it is listed is a failure, never an empty folder.
EntryOutcome listFirst(HANDLE folder, const char* pattern, HANDLE* find, WIN32_FIND_DATAA* data);
// The next entry; entryGone at the end.
EntryOutcome listNext(HANDLE find, WIN32_FIND_DATAA* data);
// The identity of the entry last listed as a folder, where the listing can
// tell it (POSIX; Windows: the entry's file number, with the open folder's
// volume); false otherwise.  A link listed is followed; a folder listed is
// taken as it is, so that one swapped for a link since it was listed gives
// the link's own identity, which no folder has.
bool listedIdentity(HANDLE find, FileIdentity* identity);

// Opens the listed file name of the open folder, whose full path is path, to
// be read: never through a link unless it was listed as one.  entryOther
// when it is no longer a regular file; the handle is a FILE_TYPE_DISK one.
// Windows, which opens by path, compares the file's number with the one the
// listing gave (a link listed as one aside): entryGone when the file found
// bears the listed name in another letter case (the listed one is gone),
// entryFailed when it is another file under that name.
// Others may read the file meanwhile (Windows: read sharing; entryBusy
// while a writer holds it), but not write it.
EntryOutcome openSource(HANDLE folder, const char* path, const char* name, bool listedAsLink,
                        HANDLE* source);

// The size of the listed file name of the open folder, whose full path is
// path, as openSource would find it, taken without opening it (POSIX:
// relative to the folder, never through a link unless it was listed as one;
// Windows: by path); false when it cannot be taken or is no regular file's,
// which leaves it to the open to tell why.
bool sourceSize(HANDLE folder, const char* path, const char* name, bool listedAsLink, int64_t* size);

// Reads up to count bytes from an open source at its current position, to
// its end; entryFailed on a read error.
EntryOutcome readSource(HANDLE source, void* buffer, DWORD count, DWORD* done);

// Opens the folder that holds the output file once, at the start, and keeps
// it for the whole run: every request below is made relative to it, so that
// a folder swapped for another mid-run never redirects a record.
// entryFailed when it cannot be opened (missing, not a folder, refused).
EntryOutcome openOutputFolder(const char* outputFileName);

// Fills in the identity of the output's folder, opened by openOutputFolder;
// false when it cannot be taken.
bool outputFolderIdentity(FileIdentity* identity);

// The attributes of the entry at the output's name, a link there not
// followed (then FILE_ATTRIBUTE_REPARSE_POINT); INVALID_FILE_ATTRIBUTES
// when there is none.
DWORD outputAttributes();

// Removes the regular file at the output's name; FALSE, nothing removed,
// otherwise.
BOOL deleteOutput();

// Opens the output for reading and writing, CREATE_NEW (made, exclusively:
// entryOther when something is there) or OPEN_EXISTING (entryGone when
// nothing is there), never through a link (entryFailed), and held
// exclusively for as long as the handle is open (POSIX: an flock, taken
// without waiting; Windows: others may read it, never write, rename or
// delete it): entryBusy while another holds it.  The handle is a
// FILE_TYPE_DISK one; anything else there is entryOther.
EntryOutcome openOutput(DWORD disposition, HANDLE* output);

// What tells the run's own output from any other file at its name: its
// identity, its size, and the time of its last change (in the system's own
// units; any write or truncation, the program's or another's, moves it).
struct OutputState {
    FileIdentity identity;
    int64_t size;
    int64_t changed;
};

inline bool operator==(const OutputState& a, const OutputState& b) {
    return a.identity == b.identity && a.size == b.size && a.changed == b.changed;
}

// The state of the output open on handle; false when it cannot be taken.
bool heldOutputState(HANDLE output, OutputState* state);

// The state of the regular file at the output's name: in the folder opened
// by openOutputFolder (asTyped false), or at the name exactly as the user
// gave it, resolved afresh (asTyped: folders on the way followed, links
// among them, so that a folder swapped for another is seen).  A link at the
// name itself is never followed.  False when there is no regular file
// there, or its state cannot be taken.
bool namedOutputState(bool asTyped, OutputState* state);

// The number of names the open file has in the file system; 0 when it
// cannot be told.
DWORD handleLinkCount(HANDLE file);

// The most files the process may hold open at once, and how many it holds
// now; 0 for both where there is no such limit to tell.
void openFileLimit(unsigned* limit, unsigned* inUse);
