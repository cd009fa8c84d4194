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
        const std::string name = std::string(prefix) + std::to_string(random()) + "_" + std::to_string(now) +
                                 "_" + std::to_string(counter++);
        const std::filesystem::path path = base / name;
        if (std::filesystem::create_directory(path, error))
            return path.string();
    }
    return "";
}

// A file opened in place of the console; its bytes so far; its close
// (console_file_test.cpp, which knows the system).
bool openConsoleFile(const Text& path, ConsoleStream* stream);
Text consoleFileText(ConsoleStream stream);
void closeConsoleFile(ConsoleStream stream);

class ConsoleCapture {
public:
    ConsoleCapture() {
        directory_ = freshTempDirectory("bodyskim_console_");
        if (directory_.empty())
            return;
        ready_ = openConsoleFile(directory_ + pathSeparator + "console.txt", &stream_);
        saved_ = messageStream;
        if (ready_)
            messageStream = stream_;
    }

    ~ConsoleCapture() {
        if (directory_.empty())
            return;
        messageStream = saved_;
        if (ready_)
            closeConsoleFile(stream_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // False when the capture file could not be opened.
    bool ready() const { return ready_; }

    // Everything written to the console since the capture began.
    Text text() const { return ready_ ? consoleFileText(stream_) : Text(); }

private:
    Text directory_;
    bool ready_ = false;
    ConsoleStream stream_ = noConsoleStream;
    ConsoleStream saved_ = noConsoleStream;
};

// The console bytes of the given lines, each followed by the line end.
inline Text consoleLines(std::initializer_list<Text> lines) {
    Text bytes;
    for (const Text& line : lines)
        bytes += line + consoleLineEnd;
    return bytes;
}
