// Test helpers: a fresh temporary directory, and ConsoleCapture, which sends
// console lines to a temporary file for as long as it lives so that a test can
// compare them byte for byte.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "text/text.h"

// Makes a new, empty directory below the system's temporary directory, its
// name starting with prefix; its path, or "" when none could be made.  The
// name mixes a counter, the time and a random number, and a name already taken
// (by another test process) is never reused, since creation is what decides.
inline Text freshTempDirectory(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        return "";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        const std::string name = std::string(prefix) + std::to_string(random()) + "_" +
                                 std::to_string(now) + "_" + std::to_string(counter++);
        const std::filesystem::path path = base / name;
        if (std::filesystem::create_directory(path, error))
            return path.string();
    }
    return "";
}

class ConsoleCapture {
public:
    ConsoleCapture() {
        directory_ = freshTempDirectory("bodyskim_console_");
        if (directory_.empty())
            return;
        const Text path = directory_ + pathSeparator + "console.txt";
        handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        saved_ = messageHandle;
        messageHandle = handle_;
    }

    ~ConsoleCapture() {
        if (directory_.empty())
            return;
        messageHandle = saved_;
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // False when the capture file could not be opened.
    bool ready() const { return handle_ != INVALID_HANDLE_VALUE; }

    // Everything written to the console since the capture began.  Read back
    // through the capture's own handle: where files are opened unshared, a
    // second open of the file would be refused while the capture lives.
    Text text() const {
        if (!ready())
            return "";
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN))
            return "";
        Text bytes;
        char chunk[4096];
        DWORD done = 0;
        while (ReadFile(handle_, chunk, sizeof chunk, &done, nullptr) && done > 0)
            bytes.append(chunk, done);
        SetFilePointerEx(handle_, start, nullptr, FILE_END);
        return bytes;
    }

private:
    Text directory_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE saved_ = INVALID_HANDLE_VALUE;
};

// The console bytes of the given lines, each followed by the line end.
inline Text consoleLines(std::initializer_list<Text> lines) {
    Text bytes;
    for (const Text& line : lines)
        bytes += line + consoleLineEnd;
    return bytes;
}
