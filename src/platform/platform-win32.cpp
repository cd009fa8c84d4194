// The program's own platform operations on Windows; the Win32 API itself is
// the system's.
#include "platform/platform.h"

const char pathSeparator[] = "\\";
const char consoleLineEnd[] = "\r\n";
const bool drivesInPaths = true;
const bool wildcardsRefused = true;
const bool pathsIgnoreCase = true;
const unsigned maxSystemPathBytes = 255;
const DWORD linkNotFollowed = 0;

bool platformStart(int, char**) {
    // The command line comes from GetCommandLineA as the system has it.
    return GetCommandLineA() != nullptr;
}

bool exactArguments(std::vector<std::string>&) {
    return false;
}

bool stopRequested() {
    return false;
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
    // entry open; backup semantics let a directory be opened at all.
    UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool known = handle != INVALID_HANDLE_VALUE && handleIdentity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    SetErrorMode(mode);
    return known;
}
