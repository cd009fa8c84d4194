// The program's own platform operations on Windows; the Win32 API itself is
// the system's.
#include "platform/platform.h"

const char pathSeparator[] = "\\";
const char consoleLineEnd[] = "\r\n";
const bool drivesInPaths = true;
const bool wildcardsRefused = true;
const bool pathsIgnoreCase = true;
const unsigned maxSystemPathBytes = 255;
const bool opensExcludeEachOther = true;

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

bool platformStart(int, char**) {
    // The command line comes from GetCommandLineA as the system has it.
    return GetCommandLineA() != nullptr;
}

bool handleIdentity(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

bool pathIdentity(const char* path, FileIdentity* identity) {
    // Asking for no access with full sharing disturbs no one who holds the
    // entry open; backup semantics let a directory be opened at all.  Readers
    // ask too, so the error mode is this thread's alone.
    DWORD mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &mode);
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool known = handle != INVALID_HANDLE_VALUE && handleIdentity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    SetThreadErrorMode(mode, nullptr);
    return known;
}
