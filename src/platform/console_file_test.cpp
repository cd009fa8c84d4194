// The system's side of ConsoleCapture: a file opened in place of the
// console, and read back.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "text/console_capture_test.h"

#ifdef _WIN32

bool openConsoleFile(const Text& path, ConsoleStream* stream) {
    const std::wstring wide = std::filesystem::path(path).wstring();
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    stream->held = reinterpret_cast<intptr_t>(file);
    return file != INVALID_HANDLE_VALUE;
}

// Read back through the capture's own handle: a second open of the file
// would be refused while the capture lives, since it is opened unshared.
Text consoleFileText(ConsoleStream stream) {
    const HANDLE file = reinterpret_cast<HANDLE>(stream.held);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return "";
    Text bytes;
    char chunk[4096];
    DWORD done = 0;
    while (ReadFile(file, chunk, sizeof chunk, &done, nullptr) && done > 0)
        bytes.append(chunk, done);
    SetFilePointerEx(file, start, nullptr, FILE_END);
    return bytes;
}

void closeConsoleFile(ConsoleStream stream) {
    CloseHandle(reinterpret_cast<HANDLE>(stream.held));
}

#else

bool openConsoleFile(const Text& path, ConsoleStream* stream) {
    stream->held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return stream->held >= 0;
}

Text consoleFileText(ConsoleStream stream) {
    const int fd = static_cast<int>(stream.held);
    Text bytes;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t got; (got = pread(fd, chunk, sizeof chunk, at)) > 0; at += got)
        bytes.append(chunk, static_cast<size_t>(got));
    return bytes;
}

void closeConsoleFile(ConsoleStream stream) {
    close(static_cast<int>(stream.held));
}

#endif
