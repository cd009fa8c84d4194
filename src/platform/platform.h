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

// True where an open without sharing keeps every other open of the file out,
// the program's own included, for as long as it lasts.
extern const bool opensExcludeEachOther;

// The number of processors the process may run on; at least 1.
unsigned processorCount();

// Called once at process start with what the C runtime passed to main.
// Returns false when the process cannot obtain its start-up resources.
bool platformStart(int argc, char** argv);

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
