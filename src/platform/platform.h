// The platform seam: everything the program needs from the operating system.
//
// The core calls the system by its Win32 names.  On Windows these are the
// system's own, from <windows.h>; elsewhere win32-posix.h declares the subset
// the program uses, implemented over POSIX in platform-posix.cpp.  Below them
// are the few operations and constants of the program's own whose form differs
// between the two systems; each system's file implements them.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win32-posix.h"
#endif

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

// True where the file system ignores letter case in names, so that two paths
// that differ only in case name the same directory.
extern const bool pathsIgnoreCase;

// The longest path, in bytes, handed to the system; 0 when there is no limit
// of the program's own.  A longer path is refused, never shortened.
extern const unsigned maxSystemPathBytes;

// The CreateFileA flag that opens the entry at a path's last component
// itself, never what a link there leads to, so that the open of a link
// fails; 0 where the program lets the system follow links as it does.
extern const DWORD linkNotFollowed;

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
