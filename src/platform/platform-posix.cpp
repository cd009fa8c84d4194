// The program's platform operations over POSIX.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

const char pathSeparator[] = "/";
const char consoleLineEnd[] = "\n";
const bool drivesInPaths = false;
const bool wildcardsRefused = false;

namespace {

// What a HANDLE points to: an open file, with the status taken when it was
// opened, or a directory listing.
struct PosixHandle {
    int fd;
    DIR* listing;
    bool statusKnown;
    struct stat status;
};

PosixHandle standardHandles[3] = {
    {0, nullptr, false, {}},
    {1, nullptr, false, {}},
    {2, nullptr, false, {}},
};

std::string commandLine;

PosixHandle* handleOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<PosixHandle*>(handle);
}

bool isStandard(const PosixHandle* handle) {
    return handle >= standardHandles && handle < standardHandles + 3;
}

const struct stat* statusOf(PosixHandle* handle) {
    if (!handle->statusKnown) {
        if (fstat(handle->fd, &handle->status) != 0)
            return nullptr;
        handle->statusKnown = true;
    }
    return &handle->status;
}

// The next entry of a listing other than the ones whose name does not fit;
// false at the end or on an error.
bool nextEntry(DIR* listing, WIN32_FIND_DATAA* data) {
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(listing);
        if (entry == nullptr)
            return false;
        size_t length = strlen(entry->d_name);
        if (length >= sizeof data->cFileName)
            continue;
        memcpy(data->cFileName, entry->d_name, length + 1);
        unsigned char type = entry->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            // Links count as what they lead to; a broken link is a file.
            struct stat target;
            if (fstatat(dirfd(listing), entry->d_name, &target, 0) == 0)
                type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_FIFO;
            else
                type = DT_REG;
        }
        data->dwFileAttributes = type == DT_DIR   ? FILE_ATTRIBUTE_DIRECTORY
                                 : type == DT_REG ? FILE_ATTRIBUTE_NORMAL
                                                  : FILE_ATTRIBUTE_DEVICE;
        return true;
    }
}

}  // namespace

bool platformStart(int argc, char** argv) {
    // A console line written to a closed pipe is lost, as any failed write;
    // it must not end the run.
    signal(SIGPIPE, SIG_IGN);
    // Standard handles that were closed are opened on /dev/null, so that no
    // file the program opens later takes their place and receives messages.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return false;
    // The program name in quotes, then each argument after one blank, quoted
    // when splitting at blanks would otherwise change it.
    std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    commandLine = "\"";
    for (char c : name)
        if (c != '"')
            commandLine += c;
    commandLine += '"';
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool quoted = argument.empty() || argument.find(' ') != std::string::npos;
        commandLine += ' ';
        if (quoted)
            commandLine += '"';
        commandLine += argument;
        if (quoted)
            commandLine += '"';
    }
    return true;
}

const char* GetCommandLineA() {
    return commandLine.c_str();
}

HANDLE GetStdHandle(DWORD which) {
    switch (which) {
    case STD_INPUT_HANDLE:
        return &standardHandles[0];
    case STD_OUTPUT_HANDLE:
        return &standardHandles[1];
    case STD_ERROR_HANDLE:
        return &standardHandles[2];
    }
    return INVALID_HANDLE_VALUE;
}

void GetStartupInfoA(STARTUPINFOA* info) {
    info->dwFlags = 0;
    info->hStdInput = info->hStdOutput = info->hStdError = nullptr;
}

BOOL GetConsoleMode(HANDLE, DWORD*) {
    return FALSE;
}

BOOL SetConsoleMode(HANDLE, DWORD) {
    return FALSE;
}

UINT SetErrorMode(UINT) {
    return 0;
}

DWORD GetFileAttributesA(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0)
        return INVALID_FILE_ATTRIBUTES;
    if (S_ISDIR(status.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return S_ISREG(status.st_mode) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DEVICE;
}

BOOL DeleteFileA(const char* path) {
    struct stat status;
    if (lstat(path, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
        return FALSE;
    return unlink(path) == 0;
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
    std::string directory = pattern;
    const std::string every = "*.*";
    if (directory.size() < every.size() || directory.compare(directory.size() - 3, 3, every) != 0)
        return INVALID_HANDLE_VALUE;
    directory.erase(directory.size() - 3);
    if (directory.empty())
        directory = ".";
    else if (directory.back() != '/')
        return INVALID_HANDLE_VALUE;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return INVALID_HANDLE_VALUE;
    if (!nextEntry(listing, data)) {
        closedir(listing);
        return INVALID_HANDLE_VALUE;
    }
    return new PosixHandle{-1, listing, false, {}};
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    PosixHandle* handle = handleOf(find);
    return handle != nullptr && handle->listing != nullptr && nextEntry(handle->listing, data);
}

BOOL FindClose(HANDLE find) {
    PosixHandle* handle = handleOf(find);
    if (handle == nullptr || handle->listing == nullptr)
        return FALSE;
    closedir(handle->listing);
    delete handle;
    return TRUE;
}

HANDLE CreateFileA(const char* path, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
    int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    flags |= (access & GENERIC_WRITE) ? O_RDWR : O_RDONLY;
    if (disposition == OPEN_ALWAYS)
        flags |= O_CREAT;
    else if (disposition != OPEN_EXISTING)
        return INVALID_HANDLE_VALUE;
    int fd;
    do
        fd = open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    PosixHandle* handle = new PosixHandle{fd, nullptr, false, {}};
    const struct stat* status = statusOf(handle);
    if (status == nullptr || S_ISDIR(status->st_mode)) {
        close(fd);
        delete handle;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

DWORD GetFileType(HANDLE file) {
    PosixHandle* handle = handleOf(file);
    const struct stat* status = handle != nullptr && handle->fd >= 0 ? statusOf(handle) : nullptr;
    if (status == nullptr)
        return FILE_TYPE_UNKNOWN;
    if (S_ISREG(status->st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(status->st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(status->st_mode) || S_ISSOCK(status->st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    PosixHandle* handle = handleOf(file);
    const struct stat* status = handle != nullptr && handle->fd >= 0 ? statusOf(handle) : nullptr;
    if (status == nullptr)
        return FALSE;
    size->QuadPart = status->st_size;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
    PosixHandle* handle = handleOf(file);
    if (handle == nullptr || handle->fd < 0)
        return FALSE;
    off_t position = lseek(handle->fd, distance.QuadPart, method == FILE_END ? SEEK_END : SEEK_SET);
    if (position < 0)
        return FALSE;
    if (newPosition != nullptr)
        newPosition->QuadPart = position;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    PosixHandle* handle = handleOf(file);
    if (handle == nullptr || handle->fd < 0)
        return FALSE;
    off_t position = lseek(handle->fd, 0, SEEK_CUR);
    return position >= 0 && ftruncate(handle->fd, position) == 0;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void*) {
    PosixHandle* handle = handleOf(file);
    *done = 0;
    if (handle == nullptr || handle->fd < 0)
        return FALSE;
    char* into = static_cast<char*>(buffer);
    while (*done < count) {
        ssize_t got = read(handle->fd, into + *done, count - *done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return FALSE;
        if (got == 0)
            break;
        *done += static_cast<DWORD>(got);
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, void*) {
    PosixHandle* handle = handleOf(file);
    *done = 0;
    if (handle == nullptr || handle->fd < 0)
        return FALSE;
    const char* from = static_cast<const char*>(buffer);
    while (*done < count) {
        ssize_t put = write(handle->fd, from + *done, count - *done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return FALSE;
        *done += static_cast<DWORD>(put);
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE object) {
    PosixHandle* handle = handleOf(object);
    if (handle == nullptr || handle->fd < 0 || isStandard(handle))
        return FALSE;
    int result = close(handle->fd);
    delete handle;
    return result == 0 || errno == EINTR;
}

bool handleIdentity(HANDLE file, FileIdentity* identity) {
    PosixHandle* handle = handleOf(file);
    const struct stat* status = handle != nullptr && handle->fd >= 0 ? statusOf(handle) : nullptr;
    if (status == nullptr)
        return false;
    identity->volume = status->st_dev;
    identity->index = status->st_ino;
    return true;
}

bool pathIdentity(const char* path, FileIdentity* identity) {
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    identity->volume = status.st_dev;
    identity->index = status.st_ino;
    return true;
}

bool commandLineHeld() {
    return true;
}

void fixPathRoots(const char*, const char*) {}
