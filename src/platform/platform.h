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
#define GetFileAttributesA exactFileAttributes
#define DeleteFileA exactDeleteFile
#define FindFirstFileA exactFindFirstFile
#define FindNextFileA exactFindNextFile
#define CreateFileA exactCreateFile

// The command line in the ANSI code page; see commandLineHeld.
const char* exactCommandLine();
DWORD exactFileAttributes(const char* path);
BOOL exactDeleteFile(const char* path);
// Names without an exact ANSI form, or whose ANSI form holds a "\" byte that
// is no separator (a double-byte trail byte), or is too long for cFileName,
// come with nameNotHeldAttribute set.
HANDLE exactFindFirstFile(const char* pattern, WIN32_FIND_DATAA* data);
BOOL exactFindNextFile(HANDLE find, WIN32_FIND_DATAA* data);
HANDLE exactCreateFile(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE templateFile);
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

// The CreateFileA flag that opens the entry at a path's last component
// itself, never what a link there leads to, so that the open of a link
// fails; 0 where the program lets the system follow links as it does.
extern const DWORD linkNotFollowed;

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

// True once the user has asked the program to stop (SIGINT or SIGTERM on
// POSIX; never on Windows).  The request is only noted, whenever it comes
// and on whichever thread; the program acts on it between two records, so
// that the record in progress is finished first.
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

// Fills in the identity of the directory or file that path names, links
// followed; false when it cannot be taken.
bool pathIdentity(const char* path, FileIdentity* identity);

// The identity of the entry that a source open of path (GENERIC_READ alone)
// would reach, taken without keeping anyone out; false when it cannot be
// taken.
bool sourceIdentity(const char* path, FileIdentity* identity);
