// The part of the Win32 API that the program uses, declared for POSIX systems
// and implemented over POSIX calls in platform-posix.cpp.  Only what the
// program relies on is provided; each comment states that contract.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef char CHAR;
typedef void* HANDLE;
typedef void* LPVOID;

#define WINAPI

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_END = 2;

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001;
constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002;

constexpr DWORD STARTF_USESTDHANDLES = 0x0100;

struct LARGE_INTEGER {
    int64_t QuadPart;
};

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    CHAR cFileName[MAX_PATH];
};

struct STARTUPINFOA {
    DWORD cb;
    DWORD dwFlags;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

// The process command line: the program name, then each argument after one
// blank, in double quotes when it is empty or holds a blank.  Only the help
// test reads it: the arguments themselves come whole from exactArguments.
const char* GetCommandLineA();

// Handles 0, 1 and 2 of the process; never fails.
HANDLE GetStdHandle(DWORD which);

// The process was never started with explicit standard handles: dwFlags is 0.
void GetStartupInfoA(STARTUPINFOA* info);

// There are no console modes here: both fail and change nothing, so a
// terminal is left exactly as it was found.
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
BOOL SetConsoleMode(HANDLE console, DWORD mode);

// There are no error boxes here; returns 0 and changes nothing.
UINT SetErrorMode(UINT mode);

// Every operation on a path below takes a path of any length: one that the
// system refuses as too long is reached piece by piece from open folders.

// Ends a listing of listFirst.  In a listing, entries that are directories,
// or links to directories, carry FILE_ATTRIBUTE_DIRECTORY; devices, FIFOs and
// sockets, or links to them, carry FILE_ATTRIBUTE_DEVICE; links carry
// FILE_ATTRIBUTE_REPARSE_POINT as well.
BOOL FindClose(HANDLE find);

// Opens path with GENERIC_READ, optionally with GENERIC_WRITE, and the
// OPEN_EXISTING or OPEN_ALWAYS disposition; OPEN_ALWAYS creates a missing file
// empty.  The open never blocks (a FIFO opens at once).  A directory is never
// opened.  With FILE_FLAG_OPEN_REPARSE_POINT in flags a link at the path's
// last component is not followed, and the open fails.  A regular file opened
// with GENERIC_WRITE is locked (flock, exclusive) for as long as the handle
// is open, the lock taken without waiting: the open fails while another
// process holds that lock.  Sharing, security and template are not supported
// and must be 0.  INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);

// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a character device,
// FILE_TYPE_PIPE for a FIFO or socket, FILE_TYPE_UNKNOWN otherwise.
DWORD GetFileType(HANDLE file);

// The size of the open file; FALSE when it cannot be taken.
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

// Moves the file position; the new position goes to newPosition if given.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD method);

// Cuts the file at its current position.
BOOL SetEndOfFile(HANDLE file);

// Read until count bytes are read or the file ends; the number read goes to
// *done.  Overlapped I/O is not supported: overlapped must be null.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);

// Writes count bytes, or fails; the number stored goes to *done.  A write
// that would block waits until it can go on.  To a regular file every byte
// is written, whatever signal comes; elsewhere (the console), once a stop is
// requested, a write that cannot go on at once fails.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, void* overlapped);

BOOL CloseHandle(HANDLE handle);

// Waits at least milliseconds (a signal may end the wait sooner).
void Sleep(DWORD milliseconds);

// There are no error boxes here; succeeds and changes nothing, with 0 as the
// old mode when one is asked for.
BOOL SetThreadErrorMode(DWORD mode, DWORD* oldMode);

// Tells the processor that the thread spins in a short wait.
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Threads, over POSIX threads.  A thread started here receives no
// asynchronous signal: they all go to the threads of the program's own.
// Security and creation flags are not supported and must be 0.  The stack
// size may be 0 for the system's default.
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, DWORD* threadId);
// Waits for the end of a thread (the time-out must be INFINITE): 0 once it
// has ended; CloseHandle releases the handle afterwards.
DWORD WaitForSingleObject(HANDLE thread, DWORD milliseconds);

// A lock held by one thread at a time, and the condition variables that wait
// with it.  Neither is ever deleted: they live as long as the process.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
struct CONDITION_VARIABLE {
    pthread_cond_t condition;
};
void InitializeCriticalSection(CRITICAL_SECTION* lock);
void EnterCriticalSection(CRITICAL_SECTION* lock);
void LeaveCriticalSection(CRITICAL_SECTION* lock);
void InitializeConditionVariable(CONDITION_VARIABLE* condition);
// Releases the lock, waits for a wake (the time-out must be INFINITE; a
// wake may come without cause) and takes the lock again.
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* condition, CRITICAL_SECTION* lock, DWORD milliseconds);
void WakeConditionVariable(CONDITION_VARIABLE* condition);
void WakeAllConditionVariable(CONDITION_VARIABLE* condition);
